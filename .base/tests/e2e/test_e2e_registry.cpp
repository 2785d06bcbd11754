// The dispatch of client messages with no port open: registry requests and their replies,
// failure replies, requests that want no reply, and requests that name another client.
#include <string>
#include <vector>

#include "tests/e2e/tavod_fixture.h"

namespace {

class tavod_registry : public tavod_fixture {};

const std::vector<uint8_t> kZeroBlock(TAVO_CMD_DATA_SIZE, 0);

TEST_F(tavod_registry, register_twice_and_unregister_before_register_are_answered_with_0) {
  ASSERT_TRUE(start());
  tavo_client a, b;
  ASSERT_TRUE(connect_client(&a));
  ASSERT_TRUE(connect_client(&b));

  // The reply echoes the request's header fields and carries an all-zero block.
  tavo_msg_hdr h =
      tavo_client_make_hdr(TAVO_MSG_REGISTER_CLIENT, static_cast<uint32_t>(a.id()), 0xA1, 5, 7, 9);
  h.result_code = 33;
  h.tav_err_code = 44;
  h.control_flags = 0x55;
  ASSERT_EQ(a.send_msg(h, tavo_cmd_register(a.id(), 1)), 0);
  tavo_client_frame reply;
  ASSERT_TRUE(tavod_expect_reply(&a, TAVO_MSG_REGISTER_CLIENT, 0xA1, 0, &reply));
  EXPECT_EQ(reply.hdr.tav_err_code, 0);
  EXPECT_EQ(reply.hdr.conn_id, 5u);
  EXPECT_EQ(reply.hdr.service_id, 7u);
  EXPECT_EQ(reply.hdr.client_id, 9);
  EXPECT_EQ(reply.hdr.control_flags, 0);
  EXPECT_EQ(reply.body, kZeroBlock);

  ASSERT_EQ(a.send_register(0xA2), 0);
  EXPECT_TRUE(tavod_expect_reply(&a, TAVO_MSG_REGISTER_CLIENT, 0xA2, 0));
  ASSERT_EQ(b.send_unregister(0xB1), 0);
  EXPECT_TRUE(tavod_expect_reply(&b, TAVO_MSG_UNREGISTER_CLIENT, 0xB1, 0, &reply));
  EXPECT_EQ(reply.body, kZeroBlock);

  EXPECT_EQ(count_log("TAVO client ID 0 added to TAVO client ID list"), 1);
  EXPECT_EQ(count_log("TAVO client ID 0 already tavo client list, unable to add"), 1);
  EXPECT_EQ(count_log("TAVO client ID 1 not found in tavo client list, unable to remove"), 1);
  EXPECT_TRUE(wait_for_log("TAVO finish client ID 1 being deleted from TAVO client ID list"));

  // Unregistering a registered client removes it: a new register adds it again.
  ASSERT_EQ(a.send_unregister(0xA3), 0);
  EXPECT_TRUE(tavod_expect_reply(&a, TAVO_MSG_UNREGISTER_CLIENT, 0xA3, 0));
  ASSERT_EQ(a.send_register(0xA4), 0);
  EXPECT_TRUE(tavod_expect_reply(&a, TAVO_MSG_REGISTER_CLIENT, 0xA4, 0));
  EXPECT_EQ(count_log("TAVO start client ID 0 being deleted from TAVO client ID list"), 1);
  EXPECT_EQ(count_log("TAVO client ID 0 added to TAVO client ID list"), 2);
}

TEST_F(tavod_registry, failure_replies_for_unknown_ids_and_short_command_blocks) {
  struct failure_case {
    uint32_t msg_id;
    size_t body_len;
    const char *log_text;
  };
  const failure_case cases[] = {
      {TAVO_SYS_IND_PWR_SAVE_MODE, 808, nullptr},
      {TAVO_SYS_IND_SYNC, 808, nullptr},
      {TAVO_SYS_IND_MODEM_RESET, 808, nullptr},
      {TAVO_SYS_IND_MODEM_OUT_OF_RESET, 900, nullptr},
      {16, 808, "tav_tavo_tx_msg: Unknown message ID = 16\n"},
      {0x80000000u, 0, "tav_tavo_tx_msg: Unknown message ID = -2147483648\n"},
      {TAVO_MSG_REGISTER_CLIENT, 807, "tav_tavo_tx_msg: cmd_data too short size = 807\n"},
      {TAVO_MSG_UNREGISTER_CLIENT, 4, "tav_tavo_tx_msg: cmd_data too short size = 4\n"},
      {TAVO_MSG_GET_CLIENT_ID, 0, "tav_tavo_tx_msg: cmd_data too short size = 0\n"},
  };
  ASSERT_TRUE(start());
  tavo_client c;
  ASSERT_TRUE(connect_client(&c));
  uint32_t txn = 100;
  for (const failure_case &fc : cases) {
    SCOPED_TRACE("msg_id " + std::to_string(fc.msg_id) + ", " + std::to_string(fc.body_len) +
                 " bytes");
    // A short register names the sender in its first word, as far as it reaches.
    tavo_cmd_data body = tavo_cmd_register(c.id(), 0);
    body.resize(fc.body_len, 0);
    const tavo_msg_hdr h =
        tavo_client_make_hdr(fc.msg_id, static_cast<uint32_t>(c.id()), ++txn, 2, 3, 4);
    ASSERT_EQ(c.send_msg(h, body), 0);
    tavo_client_frame reply;
    ASSERT_TRUE(tavod_expect_reply(&c, fc.msg_id, txn, -1, &reply));
    EXPECT_EQ(reply.hdr.conn_id, 2u);
    EXPECT_EQ(reply.hdr.service_id, 3u);
    EXPECT_EQ(reply.hdr.client_id, 4);
    EXPECT_EQ(reply.hdr.tav_err_code, 0);
    EXPECT_EQ(reply.body, kZeroBlock);
    if (fc.log_text != nullptr) {
      EXPECT_EQ(count_log(fc.log_text), 1) << fc.log_text;
    }
  }
  EXPECT_EQ(count_log("tav_tavo_tx_msg failed....replying back to client"),
            static_cast<int>(sizeof cases / sizeof cases[0]));
  EXPECT_EQ(count_log("TAVO client ID 0 added"), 0);
}

TEST_F(tavod_registry, requests_without_a_reply_address_are_carried_out_unanswered) {
  ASSERT_TRUE(start());
  tavo_client c;
  ASSERT_TRUE(connect_client(&c));
  const uint32_t no_reply = static_cast<uint32_t>(TAVO_NO_REPLY_CLIENT_ID);

  // A register that wants no reply, a failing request that wants none, and a message too
  // short to have a header; then a request that is answered.
  ASSERT_EQ(c.send_msg(tavo_client_make_hdr(TAVO_MSG_REGISTER_CLIENT, no_reply, 1, 0),
                       tavo_cmd_register(c.id(), 0)),
            0);
  ASSERT_EQ(c.send_msg(tavo_client_make_hdr(16, no_reply, 2, 0), tavo_cmd_empty()), 0);
  std::vector<uint8_t> short_msg = tavo_client_build_frame(
      c.id(), tavo_client_make_hdr(TAVO_MSG_REGISTER_CLIENT, 0, 3, 0), nullptr, 0);
  short_msg.pop_back();
  put_host32(short_msg.data(), static_cast<uint32_t>(short_msg.size()));
  ASSERT_EQ(c.send_raw(short_msg.data(), short_msg.size()), 0);
  ASSERT_EQ(c.send_register(4), 0);

  EXPECT_TRUE(tavod_expect_reply(&c, TAVO_MSG_REGISTER_CLIENT, 4, 0));
  EXPECT_EQ(count_log("TAVO client ID 0 added to TAVO client ID list"), 1);
  EXPECT_EQ(count_log("TAVO client ID 0 already tavo client list, unable to add"), 1);
  EXPECT_EQ(count_log("tav_tavo_tx_msg: Unknown message ID = 16"), 1);
  EXPECT_EQ(count_log("tav_tavo_tx_msg: Bad input message size = 31"), 1);
}

TEST_F(tavod_registry, request_naming_another_client_is_refused_to_the_sender) {
  ASSERT_TRUE(start());
  tavo_client a, b;
  ASSERT_TRUE(connect_client(&a));
  ASSERT_TRUE(connect_client(&b));
  ASSERT_EQ(b.send_register(1), 0);
  ASSERT_TRUE(tavod_expect_reply(&b, TAVO_MSG_REGISTER_CLIENT, 1, 0));

  const uint32_t self = static_cast<uint32_t>(a.id());
  const uint32_t victim = static_cast<uint32_t>(b.id());
  struct spoof_case {
    const char *name;
    uint32_t msg_id;
    uint32_t hdr_id;
    tavo_cmd_data body;
  };
  const spoof_case cases[] = {
      {"register in the other's name", TAVO_MSG_REGISTER_CLIENT, victim,
       tavo_cmd_register(b.id(), 0)},
      {"register of the other", TAVO_MSG_REGISTER_CLIENT, self, tavo_cmd_register(b.id(), 0)},
      {"unregister of the other", TAVO_MSG_UNREGISTER_CLIENT, self, tavo_cmd_unregister(b.id())},
      {"unregister in the other's name", TAVO_MSG_UNREGISTER_CLIENT, victim,
       tavo_cmd_unregister(a.id())},
      {"control request in the other's name", TAVO_MSG_GET_CLIENT_ID, victim,
       tavo_cmd_get_client_id(3)},
      {"service message in the other's name", TAVO_MSG_SERVICE, victim, tavo_cmd_empty()},
  };
  uint32_t txn = 10;
  for (const spoof_case &sc : cases) {
    SCOPED_TRACE(sc.name);
    const tavo_msg_hdr h = tavo_client_make_hdr(sc.msg_id, sc.hdr_id, ++txn, 1, 3, 0);
    ASSERT_EQ(a.send_msg(h, sc.body), 0);
    tavo_client_frame reply;
    EXPECT_TRUE(tavod_expect_reply(&a, sc.msg_id, txn, -1, &reply));
    EXPECT_EQ(reply.body, kZeroBlock);
  }
  EXPECT_EQ(count_log("tav_tavo_tx_msg: client 0 names client 1, refused"), 6);
  // Asking for no reply does not make it any more acceptable.
  ASSERT_EQ(a.send_msg(tavo_client_make_hdr(TAVO_MSG_UNREGISTER_CLIENT,
                                            static_cast<uint32_t>(TAVO_NO_REPLY_CLIENT_ID), 20, 1),
                       tavo_cmd_unregister(b.id())),
            0);
  ASSERT_TRUE(wait_for_log("tav_tavo_tx_msg: client 0 names client 1, refused", TAVOD_WAIT_MS, 7));

  // b lost nothing and got none of it: its next frame is the reply to its own request.
  ASSERT_EQ(b.send_register(2), 0);
  EXPECT_TRUE(tavod_expect_reply(&b, TAVO_MSG_REGISTER_CLIENT, 2, 0));
  EXPECT_EQ(count_log("TAVO client ID 1 already tavo client list, unable to add"), 1);
  EXPECT_EQ(count_log("TAVO start client ID 1 being deleted"), 0);
  EXPECT_EQ(count_log("TAVO client ID 1 not found in tavo client list"), 0);
  EXPECT_EQ(count_log("TAVO client ID 0 added"), 0);
}

TEST_F(tavod_registry, port_and_control_requests_fail_while_no_port_can_open) {
  struct port_case {
    uint32_t msg_id;
    tavo_cmd_data body;
    bool exactly_inactive;  // the failure is the port's: -5
  };
  // A raw control message: ctl_flags 0, txn_id 0, msg_id 0x2B, no items.
  const tavo_cmd_data raw_get_pwr_save = {0x00, 0x00, 0x2B, 0x00, 0x00, 0x00};
  const port_case cases[] = {
      {TAVO_MSG_SERVICE, tavo_cmd_data(20, 0x5A), true},
      {TAVO_MSG_GET_CLIENT_ID, tavo_cmd_get_client_id(3), false},
      {TAVO_MSG_RELEASE_CLIENT_ID, tavo_cmd_release_client_id(3, 5), false},
      {TAVO_MSG_SET_DATA_FORMAT, tavo_cmd_set_data_format(1, 2), false},
      {TAVO_MSG_REG_PWR_SAVE_MODE, tavo_cmd_reg_pwr_save_mode(1), false},
      {TAVO_MSG_CONFIG_PWR_SAVE, tavo_cmd_config_pwr_save(1, 2, 2, {3, 4}), false},
      {TAVO_MSG_SET_PWR_SAVE_MODE, tavo_cmd_set_pwr_save_mode(1), false},
      {TAVO_MSG_GET_PWR_SAVE_MODE, tavo_cmd_empty(), false},
      {TAVO_MSG_GET_VERSION_INFO, tavo_cmd_empty(), false},
      {TAVO_MSG_RAW_CTL_REQ, raw_get_pwr_save, false},
  };
  ASSERT_TRUE(start());
  tavo_client c;
  ASSERT_TRUE(connect_client(&c));
  uint32_t txn = 0;
  for (const port_case &pc : cases) {
    SCOPED_TRACE("msg_id " + std::to_string(pc.msg_id));
    const int before = count_log("tav_tavo_tx_msg: failed to open inactive connd_id=3\n");
    const tavo_msg_hdr h =
        tavo_client_make_hdr(pc.msg_id, static_cast<uint32_t>(c.id()), ++txn, 3, 3, 5);
    ASSERT_EQ(c.send_msg(h, pc.body), 0);
    tavo_client_frame reply;
    ASSERT_EQ(c.recv_frame(&reply, TAVOD_WAIT_MS), 0);
    EXPECT_EQ(reply.hdr.msg_id, pc.msg_id);
    EXPECT_EQ(reply.hdr.clnt_txn, txn);
    EXPECT_EQ(reply.hdr.conn_id, 3u);
    if (pc.exactly_inactive) {
      EXPECT_EQ(reply.hdr.result_code, -5);
    } else {
      EXPECT_LT(reply.hdr.result_code, 0);
    }
    EXPECT_EQ(reply.body, kZeroBlock);
    // Each message first tries to open the port it names.
    EXPECT_EQ(count_log("tav_tavo_tx_msg: failed to open inactive connd_id=3\n"), before + 1);
  }
}

}  // namespace
