// Unit tests of the TLV codec: exact bytes, return values and cursor and count movement.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "util/tav_util_tlv.h"

namespace {

using bytes = std::vector<uint8_t>;

// Sentinels that show an output was left as it was.
constexpr uint32_t TYPE_UNTOUCHED = 0xDEADBEEF;
constexpr int32_t LENGTH_UNTOUCHED = -12345;
constexpr ptrdiff_t VALUE_UNTOUCHED = -1;

struct read_case {
  const char *name;
  bytes in;
  int32_t count;
  int ret;
  uint32_t type;
  int32_t length;
  ptrdiff_t value_off;  // offset of the value pointer in the buffer, or VALUE_UNTOUCHED
  ptrdiff_t advance;
  int32_t count_after;
};

TEST(TavUtilTlv, ReadOneItem) {
  uint8_t sentinel_byte = 0;
  const read_case cases[] = {
      {"whole item", {0x01, 0x02, 0x00, 0x0A, 0x14}, 5, 5, 1, 2, 3, 5, 0},
      {"item with bytes after it", {0x01, 0x01, 0x00, 0x55, 0x02, 0x00, 0x00}, 7, 4, 1, 1, 3, 4, 3},
      {"empty value", {0x07, 0x00, 0x00}, 3, 3, 7, 0, 3, 3, 0},
      {"type 255 and length 258",
       [] {
         bytes b = {0xFF, 0x02, 0x01};
         b.resize(3 + 258, 0x5A);
         return b;
       }(),
       261, 261, 255, 258, 3, 261, 0},
      {"count 2",
       {0x01, 0x00, 0x00},
       2,
       -1,
       TYPE_UNTOUCHED,
       LENGTH_UNTOUCHED,
       VALUE_UNTOUCHED,
       0,
       2},
      {"count 0",
       {0x01, 0x00, 0x00},
       0,
       -1,
       TYPE_UNTOUCHED,
       LENGTH_UNTOUCHED,
       VALUE_UNTOUCHED,
       0,
       0},
      {"negative count",
       {0x01, 0x00, 0x00},
       -1,
       -1,
       TYPE_UNTOUCHED,
       LENGTH_UNTOUCHED,
       VALUE_UNTOUCHED,
       0,
       -1},
      // A value cut short: the header stays consumed, length and value are not set.
      {"value one byte short",
       {0x10, 0x05, 0x00, 0xAA},
       4,
       -1,
       16,
       LENGTH_UNTOUCHED,
       VALUE_UNTOUCHED,
       3,
       1},
      {"count ends before the buffer does",
       {0x01, 0x02, 0x00, 0x0A, 0x14},
       4,
       -1,
       1,
       LENGTH_UNTOUCHED,
       VALUE_UNTOUCHED,
       3,
       1},
      // 0xFFFF must compare as a large length, not as a negative one.
      {"length 0xFFFF after a bare header",
       {0x01, 0xFF, 0xFF},
       3,
       -1,
       1,
       LENGTH_UNTOUCHED,
       VALUE_UNTOUCHED,
       3,
       0},
      {"length 0x8000",
       {0x03, 0x00, 0x80, 0x00},
       4,
       -1,
       3,
       LENGTH_UNTOUCHED,
       VALUE_UNTOUCHED,
       3,
       1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    bytes buf = c.in;
    uint8_t *cursor = buf.data();
    int32_t remaining = c.count;
    uint32_t type = TYPE_UNTOUCHED;
    int32_t length = LENGTH_UNTOUCHED;
    uint8_t *value = &sentinel_byte;

    EXPECT_EQ(tav_util_read_std_tlv(&cursor, &remaining, &type, &length, &value), c.ret);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(length, c.length);
    if (c.value_off == VALUE_UNTOUCHED) {
      EXPECT_EQ(value, &sentinel_byte);
    } else {
      EXPECT_EQ(value, buf.data() + c.value_off);
    }
    EXPECT_EQ(cursor - buf.data(), c.advance);
    EXPECT_EQ(remaining, c.count_after);
    EXPECT_EQ(buf, c.in) << "read must not change the buffer";
  }
}

TEST(TavUtilTlv, ReadWalksItemsBackToBackUntilTheBytesRunOut) {
  bytes buf = {0x01, 0x01, 0x00, 0xAA,         // type 1, one byte
               0x01, 0x00, 0x00,               // type 1 again, empty
               0x20, 0x02, 0x00, 0xBB, 0xCC};  // type 0x20, two bytes
  uint8_t *cursor = buf.data();
  int32_t remaining = static_cast<int32_t>(buf.size());
  struct seen_item {
    uint32_t type;
    int32_t length;
    ptrdiff_t value_off;
  };
  std::vector<seen_item> seen;
  uint32_t type = 0;
  int32_t length = 0;
  uint8_t *value = nullptr;
  while (tav_util_read_std_tlv(&cursor, &remaining, &type, &length, &value) > 0) {
    seen.push_back({type, length, value - buf.data()});
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].type, 1u);
  EXPECT_EQ(seen[0].length, 1);
  EXPECT_EQ(seen[0].value_off, 3);
  EXPECT_EQ(seen[1].type, 1u);
  EXPECT_EQ(seen[1].length, 0);
  EXPECT_EQ(seen[1].value_off, 7);
  EXPECT_EQ(seen[2].type, 0x20u);
  EXPECT_EQ(seen[2].length, 2);
  EXPECT_EQ(seen[2].value_off, 10);
  EXPECT_EQ(cursor, buf.data() + buf.size());
  EXPECT_EQ(remaining, 0);
}

struct write_case {
  const char *name;
  int32_t count;
  int type;
  bytes value;
  int length;  // passed as is, so it may differ from value.size()
  int ret;
  bytes expect;  // the area's first bytes after the call; the rest must stay 0xEE
  int32_t count_after;
};

TEST(TavUtilTlv, WriteOneItem) {
  const bytes v300 = [] {
    bytes b(300);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
    return b;
  }();
  bytes expect300(3 + v300.size());
  expect300[0] = 0x05;
  expect300[1] = 0x2C;
  expect300[2] = 0x01;
  std::copy(v300.begin(), v300.end(), expect300.begin() + 3);

  const write_case cases[] = {
      {"exact fit", 5, 1, {0x0A, 0x14}, 2, 5, {0x01, 0x02, 0x00, 0x0A, 0x14}, 0},
      {"room to spare", 9, 0x11, {0x01}, 1, 4, {0x11, 0x01, 0x00, 0x01}, 5},
      {"one byte short", 4, 1, {0x0A, 0x14}, 2, -1, {}, 4},
      {"length 300", 303, 5, v300, 300, 303, expect300, 0},
      {"only the type's low byte", 3, 0x1FF, {}, 0, 3, {0xFF, 0x00, 0x00}, 0},
      {"empty value", 3, 2, {}, 0, 3, {0x02, 0x00, 0x00}, 0},
      {"negative count", -1, 1, {}, 0, -1, {}, -1},
      // Lengths that the 16-bit field cannot carry are refused.
      {"negative length", 16, 1, {}, -2, -1, {}, 16},
      {"length above 0xFFFF", 0x10010, 1, {}, 0x10000, -1, {}, 0x10010},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const size_t area_size = c.count > 0 ? static_cast<size_t>(c.count) + 4 : 4;
    bytes area(area_size, 0xEE);
    uint8_t *cursor = area.data();
    int32_t remaining = c.count;

    EXPECT_EQ(tav_util_write_std_tlv(&cursor, &remaining, c.type, c.length,
                                     c.value.empty() ? nullptr : c.value.data()),
              c.ret);
    const ptrdiff_t advance = c.ret > 0 ? c.ret : 0;
    EXPECT_EQ(cursor - area.data(), advance);
    EXPECT_EQ(remaining, c.count_after);
    bytes expect_area(area_size, 0xEE);
    std::copy(c.expect.begin(), c.expect.end(), expect_area.begin());
    EXPECT_EQ(area, expect_area);
  }
}

TEST(TavUtilTlv, WrittenItemsReadBack) {
  bytes area(16, 0);
  uint8_t *cursor = area.data();
  int32_t remaining = 13;  // room for a 4-byte result item and a 3-byte item, not a third
  const uint8_t result[] = {0x01, 0x00, 0x30, 0x00};
  const uint8_t id[] = {0x03, 0x05, 0x07};
  ASSERT_EQ(tav_util_write_std_tlv(&cursor, &remaining, 2, 4, result), 7);
  ASSERT_EQ(tav_util_write_std_tlv(&cursor, &remaining, 0x01, 3, id), 6);
  EXPECT_EQ(tav_util_write_std_tlv(&cursor, &remaining, 0x10, 1, id), -1);
  EXPECT_EQ(remaining, 0);

  uint8_t *rd = area.data();
  int32_t left = 13;
  int32_t error = 0;
  EXPECT_EQ(tav_util_get_std_result_code(&rd, &left, &error), -2);
  EXPECT_EQ(error, 48);
  uint32_t type = 0;
  int32_t length = 0;
  uint8_t *value = nullptr;
  EXPECT_EQ(tav_util_read_std_tlv(&rd, &left, &type, &length, &value), 6);
  EXPECT_EQ(type, 1u);
  EXPECT_EQ(bytes(value, value + length), bytes(id, id + 3));
  EXPECT_EQ(left, 0);
}

struct result_case {
  const char *name;
  bytes in;
  int32_t count;
  int ret;
  int32_t error;
  ptrdiff_t advance;
};

TEST(TavUtilTlv, StandardResultCode) {
  const result_case cases[] = {
      {"modem failure", {0x02, 0x04, 0x00, 0x01, 0x00, 0x23, 0x00}, 7, -2, 35, 7},
      {"success", {0x02, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00}, 7, 0, 0, 7},
      {"result 2 counts as success, error not read",
       {0x02, 0x04, 0x00, 0x02, 0x00, 0x23, 0x00},
       7,
       0,
       0,
       7},
      {"error code uses both bytes", {0x02, 0x04, 0x00, 0x01, 0x00, 0x34, 0x12}, 7, -2, 0x1234, 7},
      {"result 0x0101 is no failure", {0x02, 0x04, 0x00, 0x01, 0x01, 0x23, 0x00}, 7, 0, 0, 7},
      {"items after the result stay",
       {0x02, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00},
       10,
       0,
       0,
       7},
      {"longer result value is consumed whole",
       {0x02, 0x05, 0x00, 0x01, 0x00, 0x02, 0x00, 0x09},
       8,
       -2,
       2,
       8},
      {"first item of type 1", {0x01, 0x04, 0x00, 0x01, 0x00, 0x23, 0x00}, 7, -1, 0, 0},
      {"result item not first",
       {0x01, 0x00, 0x00, 0x02, 0x04, 0x00, 0x01, 0x00, 0x23, 0x00},
       10,
       -1,
       0,
       0},
      {"value cut by the count", {0x02, 0x04, 0x00, 0x01, 0x00, 0x23, 0x00}, 6, -1, 0, 0},
      {"value shorter than 4 bytes", {0x02, 0x02, 0x00, 0x01, 0x00, 0x23, 0x00}, 7, -1, 0, 0},
      {"empty result value", {0x02, 0x00, 0x00}, 3, -1, 0, 0},
      {"count 2", {0x02, 0x04, 0x00}, 2, -1, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    bytes buf = c.in;
    uint8_t *cursor = buf.data();
    int32_t remaining = c.count;
    int32_t error = -77;

    EXPECT_EQ(tav_util_get_std_result_code(&cursor, &remaining, &error), c.ret);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(cursor - buf.data(), c.advance);
    EXPECT_EQ(remaining, c.count - c.advance);
  }
}

}  // namespace
