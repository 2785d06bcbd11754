// Host stand-in: settings that only the host build's test bed can change, read from the
// daemon's environment; a handset build has none of them.
#include <cerrno>
#include <cstdlib>

#include "platform/tav_platform.h"

namespace {

// The value of the environment variable name when it is a whole number from 1 up to
// default_ms; default_ms otherwise: a test may shorten a time-out, never make it longer.
int tav_host_shortened_ms(const char *name, int default_ms) {
  const char *text = std::getenv(name);
  if (text == nullptr || text[0] == '\0') return default_ms;
  errno = 0;
  char *end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < 1 || value > default_ms) return default_ms;
  return static_cast<int>(value);
}

}  // namespace

int tav_platform_ctl_txn_timeout_ms(int default_ms) {
  return tav_host_shortened_ms("TAVOD_CTL_TXN_TIMEOUT_MS", default_ms);
}

int tav_platform_port_write_timeout_ms(int default_ms) {
  return tav_host_shortened_ms("TAVOD_PORT_WRITE_TIMEOUT_MS", default_ms);
}
