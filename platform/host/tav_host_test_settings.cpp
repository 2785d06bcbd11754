// Host stand-in: settings that only the host build's test bed can change, read from the
// daemon's environment; a handset build has none of them.
#include <cerrno>
#include <cstdlib>

#include "platform/tav_platform.h"

int tav_platform_ctl_txn_timeout_ms(int default_ms) {
  const char *text = std::getenv("TAVOD_CTL_TXN_TIMEOUT_MS");
  if (text == nullptr || text[0] == '\0') return default_ms;
  errno = 0;
  char *end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // Only a whole number that shortens the time-out is taken: a test never makes it longer.
  if (errno != 0 || *end != '\0' || value < 1 || value > default_ms) return default_ms;
  return static_cast<int>(value);
}
