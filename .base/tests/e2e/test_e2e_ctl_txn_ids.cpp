// Transaction ids between the daemon and a modem that is slow to answer: an id still waiting
// is never given to a newer request, a full port refuses requests, and the answer to a
// client that went away reaches nobody while a grant in it goes back to the modem.
#include <string>
#include <vector>

#include "tests/e2e/tavod_rx_fixture.h"

namespace {

using tavo_emu::bytes;
using tavo_emu::make_tlv;

class tavod_ctl_txn_ids : public tavod_rx_fixture {
 protected:
  void SetUp() override {
    tavod_rx_fixture::SetUp();
    modem_answers = false;
  }
};

TEST_F(tavod_ctl_txn_ids, waiting_id_is_not_reused_and_its_answer_reaches_its_requester) {
  ASSERT_TRUE(start_ports());
  tavo_client victim;
  ASSERT_TRUE(connect_registered(&victim));
  // Four clients share the other ids: one connection may hold only 64 of a port's.
  std::vector<tavo_client> others(4);
  for (tavo_client &c : others) ASSERT_TRUE(connect_registered(&c));

  ASSERT_TRUE(send_request(&victim, TAVO_MSG_GET_CLIENT_ID, 0, 1, tavo_cmd_get_client_id(3)));
  ASSERT_TRUE(expect_frame(0, "01 0F 00 00 00 00 00 02 22 00 04 00 01 01 00 03"));

  // 254 more requests take every other id: 3..255, then 1 (the SYNC request's, which keeps
  // no record); 2 is skipped while the victim's request waits. The request for id k comes
  // from others[(k - 3) % 4] with clnt_txn 100 + k - 3: 64, 64, 63 and 63 of them.
  uint32_t clnt_txn = 100;
  for (int id = 3; id <= 256; ++id) {
    const uint8_t txn = static_cast<uint8_t>(id == 256 ? 1 : id);
    ASSERT_TRUE(
        version_request(&others[static_cast<size_t>(id - 3) % others.size()], clnt_txn++, txn))
        << "request for id " << id;
  }
  // All 255 are waiting: the next request is refused and takes no id.
  ASSERT_TRUE(send_request(&others[3], TAVO_MSG_GET_VERSION_INFO, 0, 999, tavo_cmd_empty()));
  ASSERT_TRUE(tavod_expect_reply(&others[3], TAVO_MSG_GET_VERSION_INFO, 999, -1));
  EXPECT_TRUE(wait_for_log("tav_ctl_tx_msg: all transaction ids in use on conn_id=0\n"));

  // The grant for id 2 goes to the victim alone, and the book makes it the owner.
  ASSERT_TRUE(modem().push(0, tavod_rx_grant(2, 3, 9)));
  ASSERT_TRUE(tavod_expect_grant(&victim, 0, 1, 3, 9));
  ASSERT_TRUE(modem().push_frame(0, 3, 9, {0x51}));
  EXPECT_TRUE(expect_routed(&victim, 0, 3, 9, 0, {0x51}));
  for (tavo_client &c : others) EXPECT_TRUE(expect_quiet(&c));

  // An answered id is free again: id 7 answers the fifth request (others[0]'s second), and
  // the next two requests get the two free ids, in turn from the last one used.
  ASSERT_TRUE(modem().push(0, tavod_rx_response(7, tavo_emu::CTL_GET_VERSION_INFO, 1, 0x5E)));
  tavo_client_frame version;
  ASSERT_TRUE(tavod_expect_reply(&others[0], TAVO_MSG_GET_VERSION_INFO, 104, -2, &version));
  EXPECT_EQ(version.hdr.tav_err_code, 0x5E);
  ASSERT_TRUE(version_request(&others[3], 1000, 2));
  ASSERT_TRUE(version_request(&others[2], 1001, 7));
  ASSERT_TRUE(send_request(&others[0], TAVO_MSG_GET_VERSION_INFO, 0, 1002, tavo_cmd_empty()));
  ASSERT_TRUE(tavod_expect_reply(&others[0], TAVO_MSG_GET_VERSION_INFO, 1002, -1));
  EXPECT_EQ(count_log("tav_ctl_tx_msg: all transaction ids in use on conn_id=0\n"), 2);
  EXPECT_TRUE(expect_quiet(&victim));
}

TEST_F(tavod_ctl_txn_ids, grant_for_a_client_that_went_away_goes_back_to_the_modem) {
  ASSERT_TRUE(start_ports());
  tavo_client leaving;
  tavo_client staying;
  ASSERT_TRUE(connect_registered(&leaving));
  ASSERT_TRUE(connect_registered(&staying));

  ASSERT_TRUE(send_request(&leaving, TAVO_MSG_GET_CLIENT_ID, 0, 1, tavo_cmd_get_client_id(3)));
  ASSERT_TRUE(expect_frame(0, "01 0F 00 00 00 00 00 02 22 00 04 00 01 01 00 03"));
  const std::string id = tavod_hex(static_cast<uint32_t>(leaving.id()));
  leaving.close();
  ASSERT_TRUE(
      wait_for_log("TAVO finish client ID " + id + " being deleted from TAVO client ID list\n"));

  // The gone client's record keeps id 2 until the modem answers.
  ASSERT_TRUE(version_request(&staying, 5, 3));

  const int sends = count_log("tavod: TX message on fd=");
  ASSERT_TRUE(modem().push(0, tavod_rx_grant(2, 3, 5)));
  // Given back with no requester, under the next id.
  EXPECT_TRUE(expect_frame(0, "01 10 00 00 00 00 00 04 23 00 05 00 01 02 00 03 05"));
  ASSERT_TRUE(modem().push(
      0, tavod_rx_response(4, tavo_emu::CTL_RELEASE_CLIENT_ID, 0, 0, make_tlv(1, {3, 5}))));
  ASSERT_TRUE(expect_sync_marker(0, {&staying}));
  EXPECT_EQ(count_log("tavod: TX message on fd="), sends + 1) << "only the marker was sent";
  EXPECT_EQ(count_log("tav_ctl_rx_msg Can't find txn info"), 0);

  // Nobody owns id 5 in the book: a message for it reaches nobody (the marker is the staying
  // client's next frame), and the staying client cannot talk on it.
  ASSERT_TRUE(modem().push_frame(0, 3, 5, {0x52}));
  ASSERT_TRUE(expect_sync_marker(0, {&staying}));
  const tavo_msg_hdr hdr =
      tavo_client_make_hdr(TAVO_MSG_SERVICE, static_cast<uint32_t>(staying.id()), 7, 0, 3, 5);
  ASSERT_EQ(staying.send_msg(hdr, std::vector<uint8_t>{0x53}), 0);
  ASSERT_TRUE(tavod_expect_reply(&staying, TAVO_MSG_SERVICE, 7, -1));
  EXPECT_TRUE(expect_quiet(&staying));
}

}  // namespace
