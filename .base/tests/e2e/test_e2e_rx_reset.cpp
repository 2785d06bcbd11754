// Modem resets end to end: two ports reporting one reset clean up once and send indication 14
// once, the SYNC indication of each port brings a SYNC request and the last one indication
// 15, pending requests and service client ids do not survive, and a SYNC indication outside
// a reset becomes indication 13.
#include <string>

#include "tests/e2e/tavod_rx_fixture.h"

namespace {

constexpr const char *kSyncOfTxn = "01 0B 00 00 00 00 00 TT 27 00 00 00";

class tavod_rx_reset : public tavod_rx_fixture {
 protected:
  void SetUp() override {
    tavod_rx_fixture::SetUp();
    modem_answers = false;
    modem_ports = {0, 1};
  }
  bool push_sync(int port) { return modem().push(port, tavod_rx_indication(tavo_emu::CTL_SYNC)); }
};

TEST_F(tavod_rx_reset, reset_of_two_ports_cleans_up_once_and_ends_with_the_last_sync) {
  ASSERT_TRUE(start_ports());
  tavo_client c;
  ASSERT_TRUE(connect_registered(&c));
  ASSERT_TRUE(obtain_client_id(&c, 0, 3, 5, 2, 1));
  ASSERT_TRUE(obtain_client_id(&c, 1, 227, 7, 2, 2));
  // A request that the modem has not answered when it resets.
  ASSERT_TRUE(send_request(&c, TAVO_MSG_GET_VERSION_INFO, 0, 3, tavo_cmd_empty()));
  ASSERT_TRUE(expect_frame(0, tavod_with_txn("01 0B 00 00 00 00 00 TT 21 00 00 00", 3)));

  ASSERT_TRUE(modem().start_reset(0));
  EXPECT_TRUE(expect_sys_ind(&c, TAVO_SYS_IND_MODEM_RESET));
  ASSERT_TRUE(modem().start_reset(1));
  ASSERT_TRUE(wait_for_log("tav_tavo: I/O Platform EVENT callback: event=0, conn_id=1\n"));
  EXPECT_EQ(count_log("tav_tavo:  Modem is RESET!\n"), 1);
  EXPECT_EQ(count_log("Called tav_tavo_forget_all_tav_service_clients!\n"), 1);
  EXPECT_EQ(count_log("Calling tav_ctl_delete_all_txns"), 1);

  // Port 0 is back: a SYNC request there, nothing to the client while port 1 is in reset.
  ASSERT_TRUE(modem().clear_reset(0));
  ASSERT_TRUE(modem().clear_reset(1));
  ASSERT_TRUE(push_sync(0));
  EXPECT_TRUE(expect_frame(0, tavod_with_txn(kSyncOfTxn, 4)));
  // The answer to the request pending at the reset finds no transaction.
  ASSERT_TRUE(modem().push(0, tavod_rx_response(3, tavo_emu::CTL_GET_VERSION_INFO, 0, 0)));
  ASSERT_TRUE(wait_for_log("tav_ctl_rx_msg Can't find txn info for txn_id = 3\n"));
  ASSERT_TRUE(push_sync(1));
  EXPECT_TRUE(expect_frame(1, tavod_with_txn(kSyncOfTxn, 3)));
  // The client's next frame is 15: no reply to its request, no second 14, no 13.
  EXPECT_TRUE(expect_sys_ind(&c, TAVO_SYS_IND_MODEM_OUT_OF_RESET));
  EXPECT_EQ(count_log("tav_tavo:  Onboard modem is OUT of RESET!\n"), 1);

  // The client owns no id any more, on either port, and none was released at the modem.
  ASSERT_TRUE(modem().push_frame(0, 3, 5, {0x01}));
  EXPECT_TRUE(wait_for_log(
      "tavod: Unable to find tavo_client_id info for conn_id=0, service_id=3, client_id=5"));
  const tavo_msg_hdr on_port1 = tavo_client_make_hdr(TAVO_MSG_SERVICE, c.id(), 4, 1, 227, 7);
  ASSERT_EQ(c.send_msg(on_port1, tavod_bytes("AA")), 0);
  EXPECT_TRUE(tavod_expect_reply(&c, TAVO_MSG_SERVICE, 4, -1));
  EXPECT_EQ(modem().log(0).drain_frames().size(), 0u);
  EXPECT_EQ(modem().log(1).drain_frames().size(), 0u);
  EXPECT_EQ(count_log("tav_tavo_delete_all_srvc_clients: deleting tav client"), 0);
}

TEST_F(tavod_rx_reset, sync_outside_a_reset_becomes_indication_13_without_a_sync_request) {
  ASSERT_TRUE(start_ports());
  tavo_client c;
  ASSERT_TRUE(connect_registered(&c));
  ASSERT_TRUE(expect_sync_marker(1, {&c}));
  // A SYNC request would have been written before the indication went out.
  EXPECT_EQ(modem().log(1).drain_frames().size(), 0u);
  EXPECT_EQ(count_log("tav_tavo:  Onboard modem is OUT of RESET!\n"), 0);
  EXPECT_TRUE(expect_quiet(&c));
}

}  // namespace
