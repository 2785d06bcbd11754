// TLV codec of control messages: reads and writes one item over a moving cursor and takes the
// standard result item off the front of a response.
#include "util/tav_util_tlv.h"

#include <cstring>

#include "util/tav_util_wire.h"

namespace {

// Largest value length that the 16-bit length field can carry.
constexpr int TAV_UTIL_TLV_MAX_LEN = 0xFFFF;

// Value bytes of the standard result item: u16 result, u16 error.
constexpr int32_t TAV_UTIL_STD_RESULT_LEN = 4;
constexpr uint16_t TAV_UTIL_STD_RESULT_FAILURE = 1;

}  // namespace

// The caller passes valid addresses for cursor, remaining and the outputs; *remaining is the
// number of bytes from *cursor to the end of the caller's area.
int tav_util_read_std_tlv(uint8_t **cursor, int32_t *remaining, uint32_t *type, int32_t *length,
                          uint8_t **value) {
  if (*remaining <= 2) return -1;

  uint8_t *item = *cursor;
  *type = item[0];
  const uint16_t len = get_le16(item + 1);

  // The header is consumed before the length is checked: a caller that stops at the first
  // failure never looks at the cursor again.
  *cursor = item + TAV_UTIL_TLV_HDR_SIZE;
  *remaining -= TAV_UTIL_TLV_HDR_SIZE;
  if (static_cast<uint32_t>(*remaining) < len) return -1;

  *length = len;
  *value = *cursor;
  *cursor += len;
  *remaining -= len;
  return len + TAV_UTIL_TLV_HDR_SIZE;
}

// A length that the 16-bit field cannot carry (negative, or above 0xFFFF) is refused like a
// full area: nothing is written and nothing moves.
int tav_util_write_std_tlv(uint8_t **cursor, int32_t *remaining, int type, int length,
                           const uint8_t *value) {
  if (length < 0 || length > TAV_UTIL_TLV_MAX_LEN) return -1;
  const int32_t item_len = length + TAV_UTIL_TLV_HDR_SIZE;
  if (*remaining < item_len) return -1;

  uint8_t *item = *cursor;
  *cursor = item + item_len;
  *remaining -= item_len;

  item[0] = static_cast<uint8_t>(type & 0xFF);
  put_le16(item + 1, static_cast<uint16_t>(length));
  if (length > 0) std::memcpy(item + TAV_UTIL_TLV_HDR_SIZE, value, static_cast<size_t>(length));
  return item_len;
}

// The result item must be the first item at the cursor and hold its four value bytes; a
// shorter one is no result item. The caller's cursor moves only when the item is taken.
int tav_util_get_std_result_code(uint8_t **cursor, int32_t *remaining, int32_t *error) {
  *error = 0;

  uint8_t *local_cursor = *cursor;
  int32_t local_remaining = *remaining;
  uint32_t type = 0;
  int32_t len = 0;
  uint8_t *value = nullptr;
  if (tav_util_read_std_tlv(&local_cursor, &local_remaining, &type, &len, &value) < 0) return -1;
  if (type != TAV_UTIL_STD_RESULT_TLV_TYPE || len < TAV_UTIL_STD_RESULT_LEN) return -1;

  int ret = 0;
  if (get_le16(value) == TAV_UTIL_STD_RESULT_FAILURE) {
    *error = get_le16(value + 2);
    ret = -2;
  }
  *cursor = local_cursor;
  *remaining = local_remaining;
  return ret;
}
