// Tests of the packet hex dump: the exact lines it logs for blocks of several sizes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/tav_diag.h"
#include "src/tav_tavo.h"
#include "src/tav_tavo_hex_dump.h"
#include "tests/support/tav_test_support.h"

namespace {

// Runs fn and returns what it logged: with the diagnostic service off, every log line
// goes to standard error.
template <typename Fn>
std::string log_of(Fn fn) {
  tav_platform_trax_init = 0;
  stderr_capture capture;
  fn();
  capture.restore();
  return capture.text();
}

std::string dump_of(const std::vector<uint8_t> &bytes) {
  return log_of([&] { tav_tavo_hex_dump(bytes.data(), static_cast<int>(bytes.size())); });
}

std::vector<uint8_t> counting(int n) {
  std::vector<uint8_t> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<uint8_t>(0xF0 + i);
  return v;
}

TEST(TavoHexDump, LinesByBlockSize) {
  const std::string full = "F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF \n";
  ASSERT_EQ(full.size(), 49u);
  struct Case {
    std::vector<uint8_t> bytes;
    std::string expected;
  };
  const Case cases[] = {
      {{0x01, 0xAB}, "E/Diag_Lib: 01 AB \n"},
      {{0x00, 0x0F, 0x9C}, "E/Diag_Lib: 00 0F 9C \n"},
      {counting(16), "E/Diag_Lib: " + full},
      {counting(17), "E/Diag_Lib: " + full + "E/Diag_Lib: 00 \n"},
      {{}, ""},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(dump_of(c.bytes), c.expected) << "block of " << c.bytes.size() << " bytes";
  }
}

TEST(TavoHexDump, NothingForNullOrNegativeLength) {
  const uint8_t byte = 0x42;
  EXPECT_EQ(log_of([] { tav_tavo_hex_dump(nullptr, 4); }), "");
  EXPECT_EQ(log_of([&] { tav_tavo_hex_dump(&byte, -1); }), "");
}

}  // namespace
