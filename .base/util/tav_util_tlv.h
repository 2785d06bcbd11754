// TLV codec of control messages: one item (u8 type, u16 LE length, value) at a time over a
// caller-owned cursor and remaining count, and the standard result item of responses.
#pragma once

#include <cstdint>

#include "util/tav_util_export.h"

// Type and value length of the standard result item.
constexpr uint32_t TAV_UTIL_STD_RESULT_TLV_TYPE = 2;
constexpr int TAV_UTIL_TLV_HDR_SIZE = 3;

extern "C" {

// Reads one item at *cursor. Returns length + 3 and advances, or -1.
TAV_EXPORT int tav_util_read_std_tlv(uint8_t **cursor, int32_t *remaining, uint32_t *type,
                                     int32_t *length, uint8_t **value);

// Writes one item at *cursor. Returns length + 3 and advances, or -1.
TAV_EXPORT int tav_util_write_std_tlv(uint8_t **cursor, int32_t *remaining, int type, int length,
                                      const uint8_t *value);

// Takes the standard result item off the front: 0 success, -2 modem failure (*error holds
// its code), -1 no result item at the cursor.
TAV_EXPORT int tav_util_get_std_result_code(uint8_t **cursor, int32_t *remaining, int32_t *error);

}  // extern "C"
