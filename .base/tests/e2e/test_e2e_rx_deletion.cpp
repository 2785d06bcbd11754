// A client that goes away releases its service client ids at the modem, in slot order, and
// the modem's answers to those releases reach nobody.
#include "tests/e2e/tavod_rx_fixture.h"

namespace {

class tavod_rx_deletion : public tavod_rx_fixture {
 protected:
  void SetUp() override {
    tavod_rx_fixture::SetUp();
    modem_answers = false;
    modem_ports = {0, 3};
  }
};

TEST_F(tavod_rx_deletion, closed_client_releases_its_ids_and_the_answers_reach_nobody) {
  ASSERT_TRUE(start_ports());
  tavo_client leaving;
  tavo_client staying;
  ASSERT_TRUE(connect_registered(&leaving));
  ASSERT_TRUE(connect_registered(&staying));
  ASSERT_TRUE(obtain_client_id(&leaving, 3, 227, 3, 2, 1));
  ASSERT_TRUE(obtain_client_id(&leaving, 3, 227, 7, 3, 2));
  ASSERT_TRUE(obtain_client_id(&staying, 3, 227, 9, 4, 3));

  const std::string id = tavod_hex(static_cast<uint32_t>(leaving.id()));
  leaving.close();
  EXPECT_TRUE(expect_frame(3, "01 10 00 00 00 00 00 05 23 00 05 00 01 02 00 E3 03"));
  EXPECT_TRUE(expect_frame(3, "01 10 00 00 00 00 00 06 23 00 05 00 01 02 00 E3 07"));
  ASSERT_TRUE(
      wait_for_log("TAVO finish client ID " + id + " being deleted from TAVO client ID list\n"));
  EXPECT_EQ(count_log("tav_tavo_delete_all_srvc_clients: deleting tav client 3\n"), 1);
  EXPECT_EQ(count_log("tav_tavo_delete_all_srvc_clients: deleting tav client 7\n"), 1);

  const int sends = count_log("tavod: TX message on fd=");
  const int unsent = count_log("tavod: TX error, unable to find fd");
  for (uint8_t txn : {uint8_t{5}, uint8_t{6}}) {
    const uint8_t released = txn == 5 ? 3 : 7;
    ASSERT_TRUE(modem().push(3, tavod_rx_response(txn, tavo_emu::CTL_RELEASE_CLIENT_ID, 0, 0,
                                                  tavo_emu::make_tlv(1, {227, released}))));
  }
  // Everything the daemon read before the marker has been handled when it arrives: the one
  // send since the answers is the marker's, and the other client's id is still its own.
  ASSERT_TRUE(expect_sync_marker(3, {&staying}));
  EXPECT_EQ(count_log("tavod: TX message on fd="), sends + 1);
  EXPECT_EQ(count_log("tavod: TX error, unable to find fd"), unsent);
  EXPECT_EQ(count_log("tav_ctl_rx_msg Can't find txn info"), 0);
  ASSERT_TRUE(modem().push_frame(3, 227, 9, {0x09}));
  EXPECT_TRUE(expect_routed(&staying, 3, 227, 9, 0, {0x09}));
  EXPECT_TRUE(expect_quiet(&staying));
}

}  // namespace
