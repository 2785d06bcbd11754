// Control transactions a modem withholds the answer to: each ends with a -1 to its requester
// after the time-out (shortened here through the host build's TAVOD_CTL_TXN_TIMEOUT_MS), its
// id is held one more time-out for a late answer and then freed, no connection can hold more
// than 64 of a port's ids, and an answer matches only its own request.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/tavod_rx_fixture.h"

namespace {

using tavo_emu::bytes;
using tavo_emu::make_tlv;

constexpr int kTimeoutMs = 2000;
constexpr int kPerClient = 64;

class tavod_ctl_txn_timeout : public tavod_rx_fixture {
 protected:
  void SetUp() override {
    tavod_rx_fixture::SetUp();
    modem_answers = false;
    daemon_env.push_back("TAVOD_CTL_TXN_TIMEOUT_MS=" + std::to_string(kTimeoutMs));
  }
};

TEST_F(tavod_ctl_txn_timeout, a_silent_modem_fails_every_request_back_and_frees_its_ids) {
  ASSERT_TRUE(start_ports());
  tavo_client greedy;
  tavo_client other;
  ASSERT_TRUE(connect_registered(&greedy));
  ASSERT_TRUE(connect_registered(&other));
  const std::string greedy_id = tavod_hex(static_cast<uint32_t>(greedy.id()));

  // The greedy client's 64, sent at once, well within the time-out: a get-client-id (txn 2),
  // then 63 version requests (txn 3..65). Its 65th is refused at once, unsent.
  ASSERT_TRUE(send_request(&greedy, TAVO_MSG_GET_CLIENT_ID, 0, 1, tavo_cmd_get_client_id(3)));
  for (int i = 1; i < kPerClient; ++i)
    ASSERT_TRUE(send_request(&greedy, TAVO_MSG_GET_VERSION_INFO, 0, 100 + i, tavo_cmd_empty()));
  ASSERT_TRUE(send_request(&greedy, TAVO_MSG_GET_VERSION_INFO, 0, 999, tavo_cmd_empty()));
  ASSERT_TRUE(tavod_expect_reply(&greedy, TAVO_MSG_GET_VERSION_INFO, 999, -1));
  ASSERT_TRUE(expect_frame(0, "01 0F 00 00 00 00 00 02 22 00 04 00 01 01 00 03"));
  for (int i = 1; i < kPerClient; ++i) {
    ASSERT_TRUE(expect_frame(
        0, tavod_with_txn("01 0B 00 00 00 00 00 TT 21 00 00 00", static_cast<uint8_t>(2 + i))))
        << i;
  }

  EXPECT_TRUE(wait_for_log("tav_ctl_tx_msg: tavo client " + greedy_id +
                           " has 64 transactions pending on conn_id=0\n"));
  // Another client's request goes on.
  ASSERT_TRUE(version_request(&other, 7, 66));

  // The time-out: every requester hears -1, oldest request first, with its own header
  // fields and an all-zero block.
  tavo_client_frame failed;
  ASSERT_TRUE(tavod_expect_reply(&greedy, TAVO_MSG_GET_CLIENT_ID, 1, -1, &failed));
  EXPECT_EQ(failed.hdr.conn_id, 0u);
  EXPECT_EQ(failed.body, std::vector<uint8_t>(TAVO_CMD_DATA_SIZE, 0));
  for (int i = 1; i < kPerClient; ++i)
    ASSERT_TRUE(tavod_expect_reply(&greedy, TAVO_MSG_GET_VERSION_INFO, 100 + i, -1)) << i;
  ASSERT_TRUE(tavod_expect_reply(&other, TAVO_MSG_GET_VERSION_INFO, 7, -1));
  EXPECT_TRUE(wait_for_log("tav_ctl_expire_txns: no answer to txn=2, msg_id=0x22 of tavo client " +
                           greedy_id + " on conn_id=0 in " + std::to_string(kTimeoutMs) + " ms\n"));
  // The ids are still held: another client's next request takes the one after them.
  ASSERT_TRUE(version_request(&other, 8, 67));

  // The late grant is consumed: given back with no requester, in the exact release bytes,
  // under the next id, and the greedy client hears nothing.
  ASSERT_TRUE(modem().push(0, tavod_rx_grant(2, 3, 5)));
  EXPECT_TRUE(expect_frame(0, "01 10 00 00 00 00 00 44 23 00 05 00 01 02 00 03 05"));
  EXPECT_TRUE(
      wait_for_log("tav_ctl_rx_msg late response for txn_id = 2, msg_id = 0x22 of tavo "
                   "client " +
                   greedy_id + ", consumed\n"));
  ASSERT_TRUE(expect_sync_marker(0, {&greedy, &other}));
  EXPECT_EQ(count_log("tav_ctl_rx_msg Can't find txn info"), 0);

  // One more time-out and the ids are free: the greedy client is served again. 62 of its
  // 63 others ended (txn 2 was answered), and the other client's first.
  ASSERT_TRUE(wait_for_log("tav_ctl_expire_txns: txn=", TAVOD_WAIT_MS, kPerClient));
  EXPECT_TRUE(wait_for_log("tav_ctl_expire_txns: txn=66 on conn_id=0 free again\n"));
  ASSERT_TRUE(version_request(&greedy, 2000, 69));

  // Once the last of them ended the port's thread waits without a time-out: no processor
  // time goes by while nothing is pending.
  ASSERT_TRUE(tavod_expect_reply(&other, TAVO_MSG_GET_VERSION_INFO, 8, -1));
  ASSERT_TRUE(tavod_expect_reply(&greedy, TAVO_MSG_GET_VERSION_INFO, 2000, -1));
  ASSERT_TRUE(wait_for_log("tav_ctl_expire_txns: txn=69 on conn_id=0 free again\n"));
  ASSERT_TRUE(wait_for_log("tav_ctl_expire_txns: txn=68 on conn_id=0 free again\n"));
  const long long before = tavod_cpu_ticks(daemon_pid());
  ::poll(nullptr, 0, 1000);
  const long long ticks = tavod_cpu_ticks(daemon_pid()) - before;
  std::printf("idle after the last transaction ended: %lld ticks in 1000 ms\n", ticks);
  EXPECT_LE(ticks, ::sysconf(_SC_CLK_TCK) / 10);
}

TEST_F(tavod_ctl_txn_timeout, an_answer_of_another_message_under_a_waiting_id_reaches_nobody) {
  ASSERT_TRUE(start_ports());
  tavo_client c;
  ASSERT_TRUE(connect_registered(&c));
  ASSERT_TRUE(send_request(&c, TAVO_MSG_GET_CLIENT_ID, 0, 1, tavo_cmd_get_client_id(3)));
  ASSERT_TRUE(expect_frame(0, "01 0F 00 00 00 00 00 02 22 00 04 00 01 01 00 03"));

  // Responses under the waiting get-client-id's id 2, but to other messages: a SYNC request's,
  // a version request's and a release's (granting nothing).
  const std::vector<bytes> strangers = {
      tavod_rx_response(2, tavo_emu::CTL_SYNC, 0, 0),
      tavod_rx_response(2, tavo_emu::CTL_GET_VERSION_INFO, 0, 0, make_tlv(1, {0})),
      tavod_rx_response(2, tavo_emu::CTL_RELEASE_CLIENT_ID, 0, 0, make_tlv(1, {3, 5})),
  };
  for (size_t i = 0; i < strangers.size(); ++i) {
    ASSERT_TRUE(modem().push(0, strangers[i]));
    EXPECT_TRUE(wait_for_log("tav_ctl_rx_msg Can't find txn info for txn_id = 2\n", TAVOD_WAIT_MS,
                             static_cast<int>(i + 1)))
        << i;
    ASSERT_TRUE(expect_sync_marker(0, {&c})) << i;
  }

  // The get-client-id still waits for its own answer, and that reaches the client.
  ASSERT_TRUE(modem().push(0, tavod_rx_grant(2, 3, 5)));
  EXPECT_TRUE(tavod_expect_grant(&c, 0, 1, 3, 5));
}

// A modem that answers one request every few milliseconds, and a client flooding version
// requests that ask for no reply: the flood holds 64 of the port's ids at most, so a
// bystander's requests always find one.
class tavod_ctl_txn_flood : public tavod_rx_fixture {};

TEST_F(tavod_ctl_txn_flood, a_flooding_client_leaves_ids_for_a_bystander) {
  constexpr int kAnswerEveryMs = 5;
  constexpr int kFloodEveryMs = 1;
  constexpr int kRounds = 4;
  ASSERT_TRUE(start_ports());
  modem().set_hold_answers(0, true);
  tavo_client flooder;
  tavo_client bystander;
  ASSERT_TRUE(connect_client(&flooder));
  ASSERT_TRUE(connect_registered(&bystander));

  std::atomic<bool> stop{false};
  std::atomic<int> flood_sent{0};
  std::thread slow_modem([&] {
    while (!stop.load()) {
      modem().release_held_answers(0, 1);
      ::poll(nullptr, 0, kAnswerEveryMs);
    }
  });
  std::thread flood([&] {
    const tavo_msg_hdr hdr = tavo_client_make_hdr(
        TAVO_MSG_GET_VERSION_INFO, static_cast<uint32_t>(TAVO_NO_REPLY_CLIENT_ID), 0, 0);
    const tavo_cmd_data body = tavo_cmd_empty();
    while (!stop.load()) {
      if (flooder.send_msg(hdr, body) != 0) break;
      flood_sent.fetch_add(1);
      ::poll(nullptr, 0, kFloodEveryMs);
    }
  });
  // The flood fills its share before the bystander starts.
  const std::string flooder_id = tavod_hex(static_cast<uint32_t>(flooder.id()));
  const bool flood_capped = wait_for_log("tav_ctl_tx_msg: tavo client " + flooder_id +
                                         " has 64 transactions pending on conn_id=0\n");

  int granted = 0;
  for (int round = 0; round < kRounds && flood_capped; ++round) {
    const uint32_t txn = 10 + 2 * static_cast<uint32_t>(round);
    tavo_client_frame reply;
    if (!send_request(&bystander, TAVO_MSG_GET_CLIENT_ID, 0, txn, tavo_cmd_get_client_id(3)) ||
        !tavod_expect_reply(&bystander, TAVO_MSG_GET_CLIENT_ID, txn, 0, &reply))
      break;
    tavo_client_id_reply id{};
    if (tavo_reply_client_id(reply.body, &id) != 0) break;
    if (!send_request(&bystander, TAVO_MSG_RELEASE_CLIENT_ID, 0, txn + 1,
                      tavo_cmd_release_client_id(3, id.client_id)) ||
        !tavod_expect_reply(&bystander, TAVO_MSG_RELEASE_CLIENT_ID, txn + 1, 0))
      break;
    ++granted;
  }
  stop.store(true);
  flood.join();
  slow_modem.join();

  const int refused =
      count_log("tav_ctl_tx_msg: tavo client " + flooder_id + " has 64 transactions pending");
  std::printf("flood: %d requests sent, %d refused; bystander: %d of %d rounds served\n",
              flood_sent.load(), refused, granted, kRounds);
  EXPECT_TRUE(flood_capped);
  EXPECT_EQ(granted, kRounds);
  EXPECT_EQ(count_log("tav_ctl_tx_msg: all transaction ids in use"), 0);
}

}  // namespace
