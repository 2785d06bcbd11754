// The packet hex dump: a block of bytes logged as upper-case hexadecimal, 16 bytes a line.
#include <cstdint>

#include "platform/tav_diag.h"
#include "src/tav_tavo.h"
#include "src/tav_tavo_hex_dump.h"

namespace {

constexpr int TAVO_HEX_DUMP_BYTES_PER_LINE = 16;
// Two digits and a space per byte, the newline and the terminator.
constexpr int TAVO_HEX_DUMP_LINE_SIZE = TAVO_HEX_DUMP_BYTES_PER_LINE * 3 + 2;
constexpr char tavo_hex_digits[] = "0123456789ABCDEF";

}  // namespace

void tav_tavo_hex_dump(const uint8_t *data, int len) {
  if (data == nullptr) return;
  while (len > 0) {
    const int n = len < TAVO_HEX_DUMP_BYTES_PER_LINE ? len : TAVO_HEX_DUMP_BYTES_PER_LINE;
    char line[TAVO_HEX_DUMP_LINE_SIZE];
    int pos = 0;
    for (int i = 0; i < n; ++i) {
      line[pos++] = tavo_hex_digits[data[i] >> 4];
      line[pos++] = tavo_hex_digits[data[i] & 0x0F];
      line[pos++] = ' ';
    }
    line[pos++] = '\n';
    line[pos] = '\0';
    // Every line of every dump goes through this one call site.
    TAV_LOG_INFO("%s", line);
    data += n;
    len -= n;
  }
}
