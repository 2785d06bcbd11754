// Unit tests of the protocol library's codecs: each command and reply block and each header
// written to its exact bytes, read back to the same fields, and nothing written outside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "proto/tav_proto_block.h"
#include "proto/tav_proto_msg.h"

namespace {

using bytes = std::vector<uint8_t>;

// Bytes beyond the block: a writer must leave them alone.
constexpr size_t GUARD = 16;
constexpr uint8_t GUARD_BYTE = 0xA5;

// One layout: a writer of sample fields (every field distinct and not zero), a reader that
// writes what it read back into a fresh area, and the expected non-zero bytes by offset
// (host order as on every build target: little-endian).
struct layout_case {
  const char *name;
  size_t size;
  std::function<void(uint8_t *)> write_sample;
  std::function<void(const uint8_t *, uint8_t *)> read_and_rewrite;
  std::vector<std::pair<size_t, bytes>> expected;
};

template <typename T>
layout_case block_case(const char *name, T sample, std::vector<std::pair<size_t, bytes>> expected) {
  return layout_case{name, static_cast<size_t>(TAVO_CMD_DATA_SIZE),
                     [sample](uint8_t *p) { tavo_block_write(p, sample); },
                     [](const uint8_t *in, uint8_t *out) {
                       T read{};
                       tavo_block_read(in, &read);
                       tavo_block_write(out, read);
                     },
                     std::move(expected)};
}

template <typename T>
layout_case header_case(const char *name, size_t size, T sample,
                        void (*write)(uint8_t *, const T &), void (*read)(const uint8_t *, T *),
                        std::vector<std::pair<size_t, bytes>> expected) {
  return layout_case{name, size, [sample, write](uint8_t *p) { write(p, sample); },
                     [write, read](const uint8_t *in, uint8_t *out) {
                       T got{};
                       read(in, &got);
                       write(out, got);
                     },
                     std::move(expected)};
}

tavo_config_pwr_save_cmd config_sample() {
  tavo_config_pwr_save_cmd c{0x01020304, 0x05, 3, {}};
  c.values[0] = 0x0A0B;
  c.values[1] = 0x0C0D;
  c.values[TAVO_PWR_SAVE_BLOCK_VALUES - 1] = 0x0E0F;  // the last slot, at the block's end
  return c;
}

tavo_version_list_reply version_sample() {
  tavo_version_list_reply v{2, {}};
  v.entries[0] = tavo_version_entry{0x03, 0x0102, 0x0304};
  v.entries[1] = tavo_version_entry{0xE3, 0x0506, 0x0708};
  return v;
}

tavo_msg_hdr msg_hdr_sample() {
  tavo_msg_hdr h{};
  h.msg_id = 0x11121314;
  h.tavo_client_id = 0x21222324;
  h.clnt_txn = 0x31323334;
  h.result_code = -5;
  h.tav_err_code = 0x51525354;
  h.conn_id = 0x61626364;
  h.service_id = 0x71727374;
  h.client_id = 0x81;
  h.control_flags = 0x82;
  h.reserved[0] = 0x83;
  h.reserved[1] = 0x84;
  return h;
}

std::vector<layout_case> layout_cases() {
  return {
      block_case("register", tavo_register_cmd{0x01020304, 0x05060708},
                 {{0, {4, 3, 2, 1}}, {4, {8, 7, 6, 5}}}),
      block_case("unregister", tavo_unregister_cmd{0x01020304}, {{0, {4, 3, 2, 1}}}),
      block_case("get client id", tavo_get_client_id_cmd{0x000000E3}, {{0, {0xE3}}}),
      block_case("release client id", tavo_release_client_id_cmd{0x01020304, 0x07},
                 {{0, {4, 3, 2, 1}}, {4, {7}}}),
      block_case("set data format", tavo_set_data_format_cmd{0x01020304, 0x0506},
                 {{0, {4, 3, 2, 1}}, {4, {6, 5}}}),
      block_case("power-save mode", tavo_pwr_save_mode_cmd{0x01020304}, {{0, {4, 3, 2, 1}}}),
      block_case(
          "config power save", config_sample(),
          {{0, {4, 3, 2, 1, 5}}, {8, {3}}, {12, {0x0B, 0x0A, 0x0D, 0x0C}}, {806, {0x0F, 0x0E}}}),
      block_case("version list", version_sample(),
                 {{0, {2}}, {4, {0x03, 0, 2, 1, 4, 3}}, {10, {0xE3, 0, 6, 5, 8, 7}}}),
      block_case("client id reply", tavo_client_id_reply{0x07, 0x01020304},
                 {{0, {7}}, {4, {4, 3, 2, 1}}}),
      block_case("link protocol reply", tavo_link_protocol_reply{0x0102}, {{0, {2, 1}}}),
      block_case("power-save mode reply", tavo_pwr_save_mode_reply{0x01020304},
                 {{0, {4, 3, 2, 1}}}),
      block_case("power-save indication", tavo_pwr_save_ind{0x01020304, 0x05060708},
                 {{0, {4, 3, 2, 1}}, {4, {8, 7, 6, 5}}}),
      header_case("socket header", TAVO_SOCK_HDR_SIZE, tavo_sock_hdr{0x01020304, -2},
                  tavo_sock_hdr_write, tavo_sock_hdr_read,
                  {{0, {4, 3, 2, 1, 0xFE, 0xFF, 0xFF, 0xFF}}}),
      header_case("client message header", TAVO_MSG_HDR_SIZE, msg_hdr_sample(), tavo_msg_hdr_write,
                  tavo_msg_hdr_read,
                  {{0, {0x14, 0x13, 0x12, 0x11, 0x24, 0x23, 0x22, 0x21, 0x34, 0x33, 0x32, 0x31}},
                   {12, {0xFB, 0xFF, 0xFF, 0xFF, 0x54, 0x53, 0x52, 0x51}},
                   {20, {0x64, 0x63, 0x62, 0x61, 0x74, 0x73, 0x72, 0x71}},
                   {28, {0x81, 0x82, 0x83, 0x84}}}),
      header_case("frame header", TAVO_FRAME_HDR_SIZE,
                  tavo_frame_hdr{TAVO_FRAME_IF_TYPE, 0x0102, 0x80, 0x03, 0x07},
                  tavo_frame_hdr_write, tavo_frame_hdr_read,
                  {{0, {0x01, 0x02, 0x01, 0x80, 0x03, 0x07}}}),
      header_case("control header", TAV_CTL_MSG_HDR_SIZE,
                  tav_ctl_msg_hdr{TAV_CTL_FLAGS_INDICATION, 0x09, 0x0127, 0x0304},
                  tav_ctl_msg_hdr_write, tav_ctl_msg_hdr_read, {{0, {2, 9, 0x27, 0x01, 4, 3}}}),
  };
}

TEST(proto_layout, writes_exact_bytes_and_reads_them_back) {
  const uint16_t probe = 1;
  if (*reinterpret_cast<const uint8_t *>(&probe) != 1) GTEST_SKIP() << "big-endian host";
  for (const layout_case &c : layout_cases()) {
    SCOPED_TRACE(c.name);
    bytes written(c.size + GUARD, GUARD_BYTE);
    std::fill(written.begin(), written.begin() + static_cast<ptrdiff_t>(c.size), 0);
    c.write_sample(written.data());

    bytes expected(c.size + GUARD, GUARD_BYTE);
    std::fill(expected.begin(), expected.begin() + static_cast<ptrdiff_t>(c.size), 0);
    for (const auto &[offset, run] : c.expected) {
      ASSERT_LE(offset + run.size(), c.size);
      std::copy(run.begin(), run.end(), expected.begin() + static_cast<ptrdiff_t>(offset));
    }
    EXPECT_EQ(written, expected);

    // Every field read back and written again gives the same bytes: a reader that drops,
    // swaps or truncates a field shows here, as the sample's fields all differ.
    bytes rewritten(c.size + GUARD, GUARD_BYTE);
    std::fill(rewritten.begin(), rewritten.begin() + static_cast<ptrdiff_t>(c.size), 0);
    c.read_and_rewrite(written.data(), rewritten.data());
    EXPECT_EQ(rewritten, written);
  }
}

TEST(proto_block, version_list_of_more_than_45_is_refused_and_45_fill_the_list) {
  bytes block(TAVO_CMD_DATA_SIZE, 0);
  tavo_version_list_reply full{static_cast<uint32_t>(TAVO_MAX_VERSION_ENTRIES), {}};
  for (uint32_t i = 0; i < full.count; ++i) {
    full.entries[i] = tavo_version_entry{static_cast<uint8_t>(i + 1), static_cast<uint16_t>(i),
                                         static_cast<uint16_t>(1000 + i)};
  }
  tavo_block_write(block.data(), full);
  tavo_version_list_reply got{};
  ASSERT_EQ(tavo_block_read(block.data(), &got), 0);
  EXPECT_EQ(got.count, 45u);
  EXPECT_EQ(got.entries[44].service_id, 45);
  EXPECT_EQ(got.entries[44].minor, 1044);
  // Nothing after the 45th entry.
  const size_t end = TAVO_BLOCK_VERSION_ENTRIES + 45 * TAVO_BLOCK_VERSION_ENTRY_SIZE;
  EXPECT_EQ(std::count(block.begin() + static_cast<ptrdiff_t>(end), block.end(), 0),
            static_cast<ptrdiff_t>(block.size() - end));

  block[0] = 46;
  tavo_version_list_reply untouched{};
  untouched.count = 7;
  EXPECT_EQ(tavo_block_read(block.data(), &untouched), -1);
  EXPECT_EQ(untouched.count, 7u);
}

TEST(proto_block, release_request_registry_id_and_id_word) {
  bytes block(TAVO_CMD_DATA_SIZE, 0);
  tavo_msg_hdr hdr;
  hdr.clnt_txn = 99;  // whatever was there goes
  tavo_release_request(12, static_cast<uint32_t>(TAVO_NO_REPLY_CLIENT_ID), 0xE3, 0x07, &hdr,
                       block.data());
  EXPECT_EQ(hdr.msg_id, TAVO_MSG_RELEASE_CLIENT_ID);
  EXPECT_EQ(hdr.tavo_client_id, 0xFFFFFFFFu);
  EXPECT_EQ(hdr.conn_id, 12u);
  EXPECT_EQ(hdr.clnt_txn, 0u);
  EXPECT_EQ(hdr.service_id, 0u);
  EXPECT_EQ(hdr.client_id, 0);
  tavo_release_client_id_cmd cmd{};
  tavo_block_read(block.data(), &cmd);
  EXPECT_EQ(cmd.service_id, 0xE3u);
  EXPECT_EQ(cmd.client_id, 0x07);

  const uint8_t first_word[TAVO_REGISTRY_ID_SIZE] = {0x04, 0x03, 0x02, 0x01};
  uint32_t expected;
  std::memcpy(&expected, first_word, sizeof expected);
  EXPECT_EQ(tavo_registry_cmd_client_id(first_word), expected);

  uint8_t word[TAVO_ID_WORD_SIZE + 1] = {0, 0, 0, 0, GUARD_BYTE};
  tavo_id_word_write(word, -2);
  EXPECT_EQ(tavo_id_word_read(word), -2);
  EXPECT_EQ(word[TAVO_ID_WORD_SIZE], GUARD_BYTE);
}

}  // namespace
