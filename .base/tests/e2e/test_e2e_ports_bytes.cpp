// The exact bytes that clients' requests and service messages put on a modem port: the SYNC
// request of an open, the control requests built from their command blocks, raw control
// messages, service-client ids obtained and released, service messages, and the wrap of the
// port's transaction ids.
#include <string>
#include <vector>

#include "tests/e2e/tavod_modem_fixture.h"

namespace {

using namespace std::chrono_literals;

constexpr const char *kSyncOfTxn = "01 0B 00 00 00 00 00 TT 27 00 00 00";

// The modem says nothing by itself here: every answer is scripted, so that what reaches the
// port and the client is exactly what the test caused.
class tavod_port_bytes : public tavod_modem_fixture {
 protected:
  void SetUp() override {
    tavod_modem_fixture::SetUp();
    modem_answers = false;
  }

  // Starts the daemon with port 0, takes the SYNC request of its open (txn 1) and connects c.
  void start_with_port0(tavo_client *c) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(expect_frame(0, "01 0B 00 00 00 00 00 01 27 00 00 00"));
    ASSERT_TRUE(connect_client(c));
  }
};

TEST_F(tavod_port_bytes, client_ids_are_requested_and_released_with_their_items) {
  tavo_client c;
  start_with_port0(&c);

  // The SYNC request was the port's first control message, so this one has txn 2.
  ASSERT_TRUE(obtain_client_id(&c, 0, 3, 5, 2, 100));
  ASSERT_TRUE(obtain_client_id(&c, 0, 227, 7, 3, 101));

  // A release of an id the client does not own never reaches the port.
  ASSERT_TRUE(
      send_request(&c, TAVO_MSG_RELEASE_CLIENT_ID, 0, 102, tavo_cmd_release_client_id(227, 8)));
  EXPECT_TRUE(tavod_expect_reply(&c, TAVO_MSG_RELEASE_CLIENT_ID, 102, -1));

  ASSERT_TRUE(
      send_request(&c, TAVO_MSG_RELEASE_CLIENT_ID, 0, 103, tavo_cmd_release_client_id(227, 7)));
  ASSERT_TRUE(expect_frame(0, "01 10 00 00 00 00 00 04 23 00 05 00 01 02 00 E3 07"));
  tavo_emu::bytes items = tavo_emu::make_result_tlv(0, 0);
  const tavo_emu::bytes id_item = tavo_emu::make_tlv(1, {227, 7});
  items.insert(items.end(), id_item.begin(), id_item.end());
  ASSERT_TRUE(modem().push(0, tavo_emu::make_ctl_frame(tavo_emu::CTL_FLAGS_RESPONSE, 4,
                                                       tavo_emu::CTL_RELEASE_CLIENT_ID, items)));
  // The reply to a release carries the result only: its block stays zero.
  tavo_client_frame reply;
  ASSERT_TRUE(tavod_expect_reply(&c, TAVO_MSG_RELEASE_CLIENT_ID, 103, 0, &reply));
  EXPECT_EQ(reply.body, std::vector<uint8_t>(TAVO_CMD_DATA_SIZE, 0));

  // Released, the id is no longer the client's: a second release is refused.
  ASSERT_TRUE(
      send_request(&c, TAVO_MSG_RELEASE_CLIENT_ID, 0, 104, tavo_cmd_release_client_id(227, 7)));
  EXPECT_TRUE(tavod_expect_reply(&c, TAVO_MSG_RELEASE_CLIENT_ID, 104, -1));
  EXPECT_EQ(modem().log(0).drain_frames().size(), 0u);
}

TEST_F(tavod_port_bytes, control_requests_are_built_from_their_command_blocks) {
  tavo_client c;
  start_with_port0(&c);

  std::vector<uint16_t> ten;
  for (uint16_t v = 0x1001; v <= 0x100A; ++v) ten.push_back(v);
  std::vector<uint16_t> eleven = ten;
  eleven.push_back(0x100B);
  const std::string config_head = "01 05 00 11 22 33 44 55";
  struct request_case {
    const char *what;
    uint32_t msg_id;
    tavo_cmd_data body;
    std::string frame;  // TT: the request's txn_id
  };
  const request_case cases[] = {
      {"set data format, no link protocol", TAVO_MSG_SET_DATA_FORMAT,
       tavo_cmd_set_data_format(1, 0), "01 0F 00 00 00 00 00 TT 26 00 04 00 01 01 00 01"},
      {"set data format with link protocol", TAVO_MSG_SET_DATA_FORMAT,
       tavo_cmd_set_data_format(1, 0x0203),
       "01 14 00 00 00 00 00 TT 26 00 09 00 01 01 00 01 10 02 00 03 02"},
      {"config power save, count 0", TAVO_MSG_CONFIG_PWR_SAVE,
       tavo_cmd_config_pwr_save(0x44332211, 0x55, 0, {}),
       "01 13 00 00 00 00 00 TT 29 00 08 00 " + config_head},
      {"config power save, count 10", TAVO_MSG_CONFIG_PWR_SAVE,
       tavo_cmd_config_pwr_save(0x44332211, 0x55, 10, ten),
       "01 2A 00 00 00 00 00 TT 29 00 1F 00 " + config_head +
           " 11 14 00 01 10 02 10 03 10 04 10 05 10 06 10 07 10 08 10 09 10 0A 10"},
      {"config power save, count 11", TAVO_MSG_CONFIG_PWR_SAVE,
       tavo_cmd_config_pwr_save(0x44332211, 0x55, 11, eleven),
       "01 13 00 00 00 00 00 TT 29 00 08 00 " + config_head},
      {"register power save mode", TAVO_MSG_REG_PWR_SAVE_MODE,
       tavo_cmd_reg_pwr_save_mode(0x04030201),
       "01 12 00 00 00 00 00 TT 28 00 07 00 01 04 00 01 02 03 04"},
      {"set power save mode", TAVO_MSG_SET_PWR_SAVE_MODE, tavo_cmd_set_pwr_save_mode(0x04030201),
       "01 12 00 00 00 00 00 TT 2A 00 07 00 01 04 00 01 02 03 04"},
      {"get power save mode", TAVO_MSG_GET_PWR_SAVE_MODE, tavo_cmd_empty(),
       "01 0B 00 00 00 00 00 TT 2B 00 00 00"},
      {"get version info", TAVO_MSG_GET_VERSION_INFO, tavo_cmd_empty(),
       "01 0B 00 00 00 00 00 TT 21 00 00 00"},
  };
  uint8_t txn = 2;
  for (const request_case &rc : cases) {
    SCOPED_TRACE(rc.what);
    ASSERT_TRUE(send_request(&c, rc.msg_id, 0, txn, rc.body));
    EXPECT_TRUE(expect_frame(0, tavod_with_txn(rc.frame, txn)));
    ++txn;
  }
}

TEST_F(tavod_port_bytes, raw_requests_get_the_daemons_control_header_or_are_refused) {
  tavo_client c;
  start_with_port0(&c);

  struct raw_case {
    const char *what;
    std::string payload;
    std::string frame;  // empty: refused with -1, nothing sent; TT: the next txn_id
  };
  const raw_case cases[] = {
      {"flags and txn replaced", "05 09 22 00 04 00 01 01 00 03",
       "01 0F 00 00 00 00 00 TT 22 00 04 00 01 01 00 03"},
      {"bytes beyond srvc_msg_len stay behind", "05 09 21 00 00 00 AA BB",
       "01 0B 00 00 00 00 00 TT 21 00 00 00"},
      {"shorter than a control header", "05 09 22 00 04", ""},
      {"srvc_msg_len past the bytes sent", "05 09 22 00 05 00 01 01 00 03", ""},
      {"no bytes at all", "", ""},
  };
  uint8_t txn = 2;
  uint32_t clnt_txn = 50;
  for (const raw_case &rc : cases) {
    SCOPED_TRACE(rc.what);
    ASSERT_TRUE(send_request(&c, TAVO_MSG_RAW_CTL_REQ, 0, clnt_txn, tavod_bytes(rc.payload)));
    if (rc.frame.empty()) {
      EXPECT_TRUE(tavod_expect_reply(&c, TAVO_MSG_RAW_CTL_REQ, clnt_txn, -1));
    } else {
      EXPECT_TRUE(expect_frame(0, tavod_with_txn(rc.frame, txn)));
      ++txn;
    }
    ++clnt_txn;
  }
  // A refused message used no transaction id: the next one goes out with the following id.
  ASSERT_TRUE(send_request(&c, TAVO_MSG_GET_VERSION_INFO, 0, clnt_txn, tavo_cmd_empty()));
  EXPECT_TRUE(expect_frame(0, tavod_with_txn("01 0B 00 00 00 00 00 TT 21 00 00 00", txn)));
}

TEST_F(tavod_port_bytes, service_messages_are_framed_for_an_owned_client_id_only) {
  tavo_client c;
  start_with_port0(&c);
  ASSERT_TRUE(obtain_client_id(&c, 0, 3, 5, 2, 1));

  const tavo_msg_hdr owned = tavo_client_make_hdr(TAVO_MSG_SERVICE, c.id(), 2, 0, 3, 5);
  ASSERT_EQ(c.send_msg(owned, nullptr, 0), 0);
  EXPECT_TRUE(expect_frame(0, "01 05 00 00 03 05"));

  std::vector<uint8_t> body(300);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(c.send_msg(owned, body), 0);
  tavo_emu::bytes want = tavod_bytes("01 31 01 00 03 05");
  want.insert(want.end(), body.begin(), body.end());
  EXPECT_TRUE(expect_frame(0, tavo_emu::to_hex(want)));

  // Refused with -1 and never framed: a client id the client does not own, and service 0,
  // whose messages go through the control service with their transactions.
  const tavo_msg_hdr not_owned = tavo_client_make_hdr(TAVO_MSG_SERVICE, c.id(), 3, 0, 3, 6);
  ASSERT_EQ(c.send_msg(not_owned, body), 0);
  EXPECT_TRUE(tavod_expect_reply(&c, TAVO_MSG_SERVICE, 3, -1));
  const tavo_msg_hdr control = tavo_client_make_hdr(TAVO_MSG_SERVICE, c.id(), 4, 0, 0, 0);
  const std::vector<uint8_t> sync = tavod_bytes("00 07 27 00 00 00");
  ASSERT_EQ(c.send_msg(control, sync), 0);
  EXPECT_TRUE(tavod_expect_reply(&c, TAVO_MSG_SERVICE, 4, -1));
  EXPECT_TRUE(
      wait_for_log("tav_tavo_tx_msg: service message for the control service refused, conn_id=0"));
  EXPECT_EQ(modem().log(0).drain_frames().size(), 0u);
}

TEST_F(tavod_port_bytes, transaction_ids_wrap_from_255_to_1_sync_requests_included) {
  tavo_client c;
  start_with_port0(&c);
  // The 254 unanswered requests come from four connections in turn: one may hold only 64.
  std::vector<tavo_client> more(3);
  for (tavo_client &m : more) ASSERT_TRUE(connect_client(&m));
  std::vector<tavo_client *> senders = {&c, &more[0], &more[1], &more[2]};

  for (int txn = 2; txn <= 255; ++txn) {
    ASSERT_TRUE(send_request(senders[static_cast<size_t>(txn) % senders.size()],
                             TAVO_MSG_GET_PWR_SAVE_MODE, 0, static_cast<uint32_t>(txn),
                             tavo_cmd_empty()));
    ASSERT_TRUE(expect_frame(
        0, tavod_with_txn("01 0B 00 00 00 00 00 TT 2B 00 00 00", static_cast<uint8_t>(txn))));
  }

  // A modem reset ends with the SYNC indication, which the daemon answers with a SYNC
  // request: the id after 255 is 1.
  ASSERT_TRUE(modem().start_reset(0));
  ASSERT_TRUE(wait_for_log("TAV platform I/O... MODEM RESET detected on conn_id=0"));
  ASSERT_TRUE(modem().clear_reset(0));
  ASSERT_TRUE(modem().push(
      0, tavo_emu::make_ctl_frame(tavo_emu::CTL_FLAGS_INDICATION, 0, tavo_emu::CTL_SYNC, {})));
  EXPECT_TRUE(expect_frame(0, tavod_with_txn(kSyncOfTxn, 1)));
  ASSERT_TRUE(wait_for_log("tav_tavo:  Onboard modem is OUT of RESET!"));

  ASSERT_TRUE(send_request(&c, TAVO_MSG_GET_PWR_SAVE_MODE, 0, 256, tavo_cmd_empty()));
  EXPECT_TRUE(expect_frame(0, "01 0B 00 00 00 00 00 02 2B 00 00 00"));
}

}  // namespace
