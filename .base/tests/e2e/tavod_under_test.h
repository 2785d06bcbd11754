// Which tavod binary the end-to-end tests run and read, and how they start it: by default the
// one this build made; the environment can name another one (a cross build's) and a program
// that runs it (an emulator such as qemu-arm).
//
//   TAVOD_TEST_BINARY           the tavod executable to run and to read the exports of
//   TAVOD_TEST_LAUNCHER         when set, tavod runs as "$TAVOD_TEST_LAUNCHER <binary>"
//   TAVOD_TEST_SYMBOL_BASELINE  the empty program linked like that tavod (export test)
#pragma once

#include <cstdlib>
#include <string>

#ifndef TAVOD_BINARY
#error "TAVOD_BINARY must name the tavod executable"
#endif

// The value of the environment variable name, or fallback when it is unset or empty.
inline std::string tavod_test_setting(const char *name, const char *fallback) {
  const char *value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? std::string(value) : std::string(fallback);
}

inline std::string tavod_test_binary() {
  return tavod_test_setting("TAVOD_TEST_BINARY", TAVOD_BINARY);
}

inline std::string tavod_test_launcher() { return tavod_test_setting("TAVOD_TEST_LAUNCHER", ""); }
