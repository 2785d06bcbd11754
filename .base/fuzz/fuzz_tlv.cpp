// libFuzzer target of the TLV codec: takes the result item off an input, walks the items
// after it, rewrites each one, and checks that the cursor never leaves the buffer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/tav_util_tlv.h"

namespace {

[[noreturn]] void fuzz_fail(const char *what, int line) {
  std::fprintf(stderr, "fuzz_tlv: check failed at line %d: %s\n", line, what);
  std::abort();
}

#define FUZZ_CHECK(cond)                     \
  do {                                       \
    if (!(cond)) fuzz_fail(#cond, __LINE__); \
  } while (0)

// The walk over one buffer of size bytes. out receives every item read, rewritten by the
// codec at the same offset.
void walk(uint8_t *buf, uint8_t *out, int32_t size) {
  uint8_t *const end = buf + size;
  uint8_t *cursor = buf;
  int32_t remaining = size;

  int32_t error = -1;
  const int rc = tav_util_get_std_result_code(&cursor, &remaining, &error);
  FUZZ_CHECK(rc == 0 || rc == -1 || rc == -2);
  if (rc == -1) {
    FUZZ_CHECK(cursor == buf && remaining == size && error == 0);
  } else {
    // A result item holds at least its header and four value bytes.
    FUZZ_CHECK(cursor >= buf + 7 && cursor <= end);
    FUZZ_CHECK(remaining == end - cursor);
    FUZZ_CHECK(buf[0] == TAV_UTIL_STD_RESULT_TLV_TYPE);
    FUZZ_CHECK((rc == -2) == (buf[3] == 1 && buf[4] == 0));
    if (rc == 0) FUZZ_CHECK(error == 0);
    if (rc == -2) FUZZ_CHECK(error == (buf[5] | (buf[6] << 8)));
  }

  uint8_t *wcursor = out + (cursor - buf);
  int32_t wremaining = remaining;
  for (;;) {
    uint8_t *const before = cursor;
    const int32_t remaining_before = remaining;
    uint32_t type = 0xFFFFFFFFu;
    int32_t length = -7;
    uint8_t *value = nullptr;
    const int n = tav_util_read_std_tlv(&cursor, &remaining, &type, &length, &value);

    FUZZ_CHECK(cursor >= buf && cursor <= end);
    FUZZ_CHECK(remaining == end - cursor);
    if (n < 0) {
      FUZZ_CHECK(n == -1);
      FUZZ_CHECK(length == -7 && value == nullptr);
      if (cursor == before) {
        FUZZ_CHECK(remaining_before <= 2 && type == 0xFFFFFFFFu);
      } else {
        // Header consumed, value cut short.
        FUZZ_CHECK(cursor == before + 3 && type == before[0]);
        FUZZ_CHECK(remaining < (before[1] | (before[2] << 8)));
      }
      break;
    }
    FUZZ_CHECK(type <= 0xFF && length >= 0 && length <= 0xFFFF && n == length + 3);
    FUZZ_CHECK(value == before + 3 && cursor == value + length);

    const int w =
        tav_util_write_std_tlv(&wcursor, &wremaining, static_cast<int>(type), length, value);
    FUZZ_CHECK(w == n);
    FUZZ_CHECK(wcursor - out == cursor - buf && wremaining == remaining);
    FUZZ_CHECK(std::memcmp(out + (before - buf), before, static_cast<size_t>(n)) == 0);
  }

  // One byte more than what is left never fits, and a refused write moves nothing.
  uint8_t *wc = wcursor;
  int32_t wr = wremaining;
  const int too_long = wremaining >= 2 ? wremaining - 2 : 0;
  FUZZ_CHECK(tav_util_write_std_tlv(&wc, &wr, 1, too_long, buf) == -1);
  FUZZ_CHECK(wc == wcursor && wr == wremaining);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 0x10000) return 0;
  // Own copies of exactly size bytes: the codec takes writable cursors, and any byte read or
  // written past the end lands outside the allocation, where AddressSanitizer sees it.
  auto *buf = static_cast<uint8_t *>(std::malloc(size == 0 ? 1 : size));
  auto *out = static_cast<uint8_t *>(std::malloc(size == 0 ? 1 : size));
  if (buf == nullptr || out == nullptr) {
    std::free(buf);
    std::free(out);
    return 0;
  }
  if (size > 0) std::memcpy(buf, data, size);
  walk(buf, out, static_cast<int32_t>(size));
  std::free(buf);
  std::free(out);
  return 0;
}
