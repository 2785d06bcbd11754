// The modem's control responses as the requesting client receives them: results and error
// codes, the reply blocks of each request, granted ids recorded in the book, raw responses
// with the client's own transaction byte, and responses that are dropped unanswered.
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/tavod_rx_fixture.h"
#include "util/tav_util_wire.h"

namespace {

using tavo_emu::bytes;
using tavo_emu::make_tlv;

class tavod_rx_control : public tavod_rx_fixture {
 protected:
  void SetUp() override {
    tavod_rx_fixture::SetUp();
    modem_answers = false;
  }

  // Sends a request on port 0 and returns the txn_id of the control message it wrote.
  std::optional<uint8_t> request(tavo_client *c, uint32_t msg_id, uint32_t clnt_txn,
                                 const std::vector<uint8_t> &body) {
    if (!send_request(c, msg_id, 0, clnt_txn, body)) return std::nullopt;
    std::optional<bytes> f = modem().next_frame(0, std::chrono::milliseconds(TAVOD_WAIT_MS));
    if (!f || f->size() < 12) return std::nullopt;
    return (*f)[7];
  }
};

// A version list item of count entries: entry i is service i + 5, major i + 1, minor 2.
bytes version_item(int count) {
  bytes v{static_cast<uint8_t>(count)};
  for (int i = 0; i < count; ++i) {
    const bytes e{static_cast<uint8_t>(i + 5), static_cast<uint8_t>(i + 1), 0, 2, 0};
    v.insert(v.end(), e.begin(), e.end());
  }
  return make_tlv(1, v);
}

// The reply block of that list: count, then 6-byte entries {service, 0, major, minor}.
bytes version_block(int count) {
  bytes b(TAVO_CMD_DATA_SIZE, 0);
  put_host32(b.data(), static_cast<uint32_t>(count));
  for (int i = 0; i < count; ++i) {
    uint8_t *e = b.data() + 4 + 6 * i;
    e[0] = static_cast<uint8_t>(i + 5);
    put_host16(e + 2, static_cast<uint16_t>(i + 1));
    put_host16(e + 4, 2);
  }
  return b;
}

bytes block_of(const std::string &hex) {
  bytes b = tavod_bytes(hex);
  b.resize(TAVO_CMD_DATA_SIZE, 0);
  return b;
}

TEST_F(tavod_rx_control, responses_are_answered_with_their_result_and_reply_block) {
  ASSERT_TRUE(start_ports());
  tavo_client c;
  ASSERT_TRUE(connect_client(&c));

  const bytes no_result = tavo_emu::make_ctl_frame(
      tavo_emu::CTL_FLAGS_RESPONSE, 0, tavo_emu::CTL_GET_CLIENT_ID, make_tlv(1, {3, 5}));
  struct reply_case {
    const char *what;
    uint32_t msg_id;
    tavo_cmd_data body;
    uint16_t ctl_msg_id;
    uint16_t result, error;  // of the result item
    bytes items;             // after the result item
    int32_t result_code, tav_err_code;
    bytes block;
  };
  const reply_case cases[] = {
      {"the modem refuses", TAVO_MSG_GET_CLIENT_ID, tavo_cmd_get_client_id(3),
       tavo_emu::CTL_GET_CLIENT_ID, 1, 48, make_tlv(1, {3, 6}), -2, 48, block_of("")},
      {"client id 5 of service 3 granted", TAVO_MSG_GET_CLIENT_ID, tavo_cmd_get_client_id(3),
       tavo_emu::CTL_GET_CLIENT_ID, 0, 0, make_tlv(1, {3, 5}), 0, 0,
       block_of("05 00 00 00 03 00 00 00")},
      {"a version list of 45 entries", TAVO_MSG_GET_VERSION_INFO, tavo_cmd_empty(),
       tavo_emu::CTL_GET_VERSION_INFO, 0, 0, version_item(45), 0, 0, version_block(45)},
      {"a version list of 46 entries", TAVO_MSG_GET_VERSION_INFO, tavo_cmd_empty(),
       tavo_emu::CTL_GET_VERSION_INFO, 0, 0, version_item(46), -1, 0, block_of("")},
      {"set data format, the last 0x10 item counts", TAVO_MSG_SET_DATA_FORMAT,
       tavo_cmd_set_data_format(1, 0x0102), tavo_emu::CTL_SET_DATA_FORMAT, 0, 0,
       tavod_cat({make_tlv(0x10, {0x02, 0x01}), make_tlv(0x10, {0x04, 0x03})}), 0, 0,
       block_of("04 03")},
      {"get power save mode without an item",
       TAVO_MSG_GET_PWR_SAVE_MODE,
       tavo_cmd_empty(),
       tavo_emu::CTL_GET_PWR_SAVE_MODE,
       0,
       0,
       {},
       0,
       0,
       block_of("")},
      {"get power save mode", TAVO_MSG_GET_PWR_SAVE_MODE, tavo_cmd_empty(),
       tavo_emu::CTL_GET_PWR_SAVE_MODE, 0, 0, make_tlv(1, {1, 2, 3, 4}), 0, 0,
       block_of("01 02 03 04")},
  };
  uint32_t clnt_txn = 100;
  for (const reply_case &rc : cases) {
    SCOPED_TRACE(rc.what);
    const std::optional<uint8_t> txn = request(&c, rc.msg_id, ++clnt_txn, rc.body);
    ASSERT_TRUE(txn.has_value());
    ASSERT_TRUE(
        modem().push(0, tavod_rx_response(*txn, rc.ctl_msg_id, rc.result, rc.error, rc.items)));
    tavo_client_frame reply;
    ASSERT_TRUE(tavod_expect_reply(&c, rc.msg_id, clnt_txn, rc.result_code, &reply));
    EXPECT_EQ(reply.hdr.tav_err_code, rc.tav_err_code);
    EXPECT_EQ(reply.hdr.conn_id, 0u);
    EXPECT_EQ(tavo_emu::to_hex(reply.body), tavo_emu::to_hex(rc.block));
  }
  EXPECT_EQ(count_log(" Num of instances greater than Max service version:45\n"), 1);
  EXPECT_EQ(count_log("Number of instances is :45\n"), 1);
  EXPECT_EQ(tavod_count_in(tavo_emu::read_file(root() + "/tavod.stdout"),
                           "  Parsing the version information ...\n"),
            2);

  // A first item that is not the result item: -1, and the id in it is not recorded.
  const std::optional<uint8_t> txn =
      request(&c, TAVO_MSG_GET_CLIENT_ID, 200, tavo_cmd_get_client_id(3));
  ASSERT_TRUE(txn.has_value());
  bytes unresulted = no_result;
  unresulted[tavo_emu::FRAME_HEADER_SIZE + 1] = *txn;
  ASSERT_TRUE(modem().push(0, unresulted));
  tavo_client_frame reply;
  ASSERT_TRUE(tavod_expect_reply(&c, TAVO_MSG_GET_CLIENT_ID, 200, -1, &reply));
  EXPECT_EQ(reply.body, block_of(""));

  // Of the three ids in the responses, the granted one alone is the client's: 6 was refused
  // by the modem, and the 5 of the response without result item changed nothing.
  ASSERT_TRUE(modem().push_frames(
      0, {tavo_emu::make_frame(3, 6, {0x06}), tavo_emu::make_frame(3, 5, {0x05})}));
  EXPECT_TRUE(expect_routed(&c, 0, 3, 5, 0, {0x05}));
  EXPECT_EQ(
      count_log(
          "tavod: Unable to find tavo_client_id info for conn_id=0, service_id=3, client_id=6"),
      1);
}

TEST_F(tavod_rx_control, raw_get_client_id_updates_the_book_and_returns_the_whole_message) {
  ASSERT_TRUE(start_ports());
  tavo_client c;
  ASSERT_TRUE(connect_client(&c));

  const uint32_t clnt_txn = 0x1234AB;
  const std::optional<uint8_t> txn =
      request(&c, TAVO_MSG_RAW_CTL_REQ, clnt_txn, tavod_bytes("05 09 22 00 04 00 01 01 00 03"));
  ASSERT_TRUE(txn.has_value());
  EXPECT_EQ(*txn, 2);
  bytes rsp = tavod_rx_response(*txn, tavo_emu::CTL_GET_CLIENT_ID, 0, 0, make_tlv(1, {3, 6}));
  rsp[3] = 0x40;  // the frame's control flags travel with a raw response
  ASSERT_TRUE(modem().push(0, rsp));

  tavo_client_frame f;
  ASSERT_EQ(c.recv_frame(&f, TAVOD_WAIT_MS), 0);
  EXPECT_EQ(f.hdr.msg_id, static_cast<uint32_t>(TAVO_MSG_SERVICE));
  EXPECT_EQ(f.hdr.tavo_client_id, static_cast<uint32_t>(c.id()));
  EXPECT_EQ(f.hdr.clnt_txn, clnt_txn);
  EXPECT_EQ(f.hdr.result_code, 0);
  EXPECT_EQ(f.hdr.conn_id, 0u);
  EXPECT_EQ(f.hdr.control_flags, 0x40);
  // The whole control message, its txn_id byte now the low byte of the client's clnt_txn.
  EXPECT_EQ(tavo_emu::to_hex(f.body),
            tavo_emu::to_hex(tavod_bytes("01 AB 22 00 0C 00 02 04 00 00 00 00 00 01 02 00 03 06")));

  // The granted id is the client's now.
  ASSERT_TRUE(modem().push_frame(0, 3, 6, {0x66}));
  EXPECT_TRUE(expect_routed(&c, 0, 3, 6, 0, {0x66}));
}

TEST_F(tavod_rx_control, malformed_and_unmatched_responses_are_dropped_unanswered) {
  ASSERT_TRUE(start_ports());
  tavo_client c;
  ASSERT_TRUE(connect_client(&c));

  struct drop_case {
    const char *what;
    bytes (*message)(uint8_t txn, const bytes &good);  // what the modem sends first
    std::string log;
  };
  const drop_case cases[] = {
      {"an unknown txn_id",
       [](uint8_t txn, const bytes &) {
         return tavod_rx_response(static_cast<uint8_t>(txn + 100), tavo_emu::CTL_GET_PWR_SAVE_MODE,
                                  0, 0);
       },
       "tav_ctl_rx_msg Can't find txn info for txn_id = %TXN+100%\n"},
      {"the response to the SYNC request of the open",
       [](uint8_t, const bytes &) { return tavod_rx_response(1, tavo_emu::CTL_SYNC, 0, 0); },
       "tav_ctl_rx_msg Can't find txn info for txn_id = 1\n"},
      {"ctl_flags 3",
       [](uint8_t, const bytes &good) {
         bytes b = good;
         b[tavo_emu::FRAME_HEADER_SIZE] = 3;
         return b;
       },
       "tav_ctl_rx_msg: tav_tavo_read_ctl_srvc_msg_hdr failed\n"},
      {"a request from the modem",
       [](uint8_t, const bytes &good) {
         bytes b = good;
         b[tavo_emu::FRAME_HEADER_SIZE] = 0;
         return b;
       },
       "tav_ctl_rx_msg received non-response msg = 2b\n"},
      {"shorter than a control header",
       [](uint8_t txn, const bytes &) {
         return tavo_emu::make_frame(0, 0, {1, txn, 0x2B, 0x00, 0x00});
       },
       "tav_ctl_rx_msg: tav_tavo_read_ctl_srvc_msg_hdr failed\n"},
      {"srvc_msg_len one more than the items",
       [](uint8_t, const bytes &good) {
         bytes b = good;
         b[tavo_emu::FRAME_HEADER_SIZE + 4]++;
         return b;
       },
       "tav_ctl_rx_msg RX: srvc_msg_len (15) != rx_msg_len (14)\n"},
  };
  uint32_t clnt_txn = 10;
  for (const drop_case &dc : cases) {
    SCOPED_TRACE(dc.what);
    const std::optional<uint8_t> txn =
        request(&c, TAVO_MSG_GET_PWR_SAVE_MODE, ++clnt_txn, tavo_cmd_empty());
    ASSERT_TRUE(txn.has_value());
    const bytes good = tavod_rx_response(*txn, tavo_emu::CTL_GET_PWR_SAVE_MODE, 0, 0,
                                         make_tlv(1, {0x0A, 0x0B, 0x0C, *txn}));
    std::string log = dc.log;
    const size_t at = log.find("%TXN+100%");
    if (at != std::string::npos) log.replace(at, 9, std::to_string(*txn + 100));
    const int logged = count_log(log);
    ASSERT_TRUE(modem().push(0, dc.message(*txn, good)));
    ASSERT_TRUE(wait_for_log(log, TAVOD_WAIT_MS, logged + 1));
    // The request is still pending: the good response is the one answered.
    ASSERT_TRUE(modem().push(0, good));
    tavo_client_frame reply;
    ASSERT_TRUE(tavod_expect_reply(&c, TAVO_MSG_GET_PWR_SAVE_MODE, clnt_txn, 0, &reply));
    EXPECT_EQ(tavo_emu::to_hex(reply.body),
              tavo_emu::to_hex(block_of("0A 0B 0C " + tavo_emu::to_hex({*txn}))));
  }
  EXPECT_TRUE(expect_quiet(&c));
}

}  // namespace
