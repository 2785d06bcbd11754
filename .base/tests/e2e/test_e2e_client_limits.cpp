// What one process may hold: at most 16 client connections, and at most 32 ids of one
// service on one port over all its connections. Beyond either it is refused (a refused grant
// goes back to the modem), the refusal is logged once, the state dump counts it, and other
// processes are served as before.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/e2e/tavod_rx_fixture.h"

namespace {

constexpr int kIdsPerConnection = 8;  // the book's most per connection, service and port

class tavod_client_limits : public tavod_rx_fixture {
 protected:
  void SetUp() override {
    tavod_rx_fixture::SetUp();
    modem_answers = false;
  }

  // Sends a get-client-id request for service 3 on port 0 and answers it as the modem
  // granting client_id in transaction txn.
  ::testing::AssertionResult request_and_grant(tavo_client *c, uint8_t client_id, uint8_t txn,
                                               uint32_t clnt_txn) {
    ::testing::AssertionResult sent =
        send_request(c, TAVO_MSG_GET_CLIENT_ID, 0, clnt_txn, tavo_cmd_get_client_id(3));
    if (!sent) return sent;
    ::testing::AssertionResult request =
        expect_frame(0, tavod_with_txn("01 0F 00 00 00 00 00 TT 22 00 04 00 01 01 00 03", txn));
    if (!request) return request;
    tavo_emu::bytes items = tavo_emu::make_result_tlv(0, 0);
    const tavo_emu::bytes id_item = tavo_emu::make_tlv(1, {3, client_id});
    items.insert(items.end(), id_item.begin(), id_item.end());
    if (!modem().push(0, tavo_emu::make_ctl_frame(tavo_emu::CTL_FLAGS_RESPONSE, txn,
                                                  tavo_emu::CTL_GET_CLIENT_ID, items))) {
      return ::testing::AssertionFailure() << "could not answer";
    }
    return ::testing::AssertionSuccess();
  }

  // Sends SIGUSR2 and waits for the dump's line that begins with prefix.
  bool dump_has(const std::string &line) {
    const int before = count_log("tavod state dump end seq=");
    if (::kill(daemon_pid(), SIGUSR2) != 0) return false;
    return wait_for_log("tavod state dump end seq=", TAVOD_WAIT_MS, before + 1) &&
           count_log(line) > 0;
  }
};

TEST_F(tavod_client_limits, the_33rd_id_of_a_service_on_a_port_in_one_process_is_given_back) {
  ASSERT_TRUE(start_ports());
  // Five connections of this process: four take their 8 ids each, the book's most per
  // connection, which makes 32.
  std::vector<tavo_client> own(5);
  for (tavo_client &c : own) ASSERT_TRUE(connect_client(&c));
  uint8_t txn = 2;  // start-up's SYNC request took 1
  uint32_t clnt_txn = 1;
  uint8_t next_id = 1;
  for (int k = 0; k < 4; ++k) {
    for (int n = 0; n < kIdsPerConnection; ++n) {
      ASSERT_TRUE(
          obtain_client_id(&own[static_cast<size_t>(k)], 0, 3, next_id++, txn++, clnt_txn++));
    }
  }

  // The fifth connection has no id yet, but its process holds 32: each further grant is
  // refused with -1 and given back with no requester, in the transaction after it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE("refused grant " + std::to_string(attempt));
    const uint8_t refused_id = next_id++;
    ASSERT_TRUE(request_and_grant(&own[4], refused_id, txn++, clnt_txn));
    EXPECT_TRUE(tavod_expect_reply(&own[4], TAVO_MSG_GET_CLIENT_ID, clnt_txn, -1));
    ++clnt_txn;
    char id_hex[3];
    std::snprintf(id_hex, sizeof id_hex, "%02X", refused_id);
    EXPECT_TRUE(expect_frame(
        0, tavod_with_txn(std::string("01 10 00 00 00 00 00 TT 23 00 05 00 01 02 00 03 ") + id_hex,
                          txn++)));
  }
  EXPECT_EQ(count_log("the most one process may hold; refusing client"), 1);

  // Another process is served on the same service and port.
  tavo_client other;
  ASSERT_TRUE(connect_client_from_child(&other));
  ASSERT_TRUE(obtain_client_id(&other, 0, 3, next_id, txn++, clnt_txn++));
  EXPECT_TRUE(dump_has("tavod state refused pid=" + std::to_string(::getpid()) + " conns=0 ids=2"));
}

TEST_F(tavod_client_limits, the_17th_connection_of_one_process_is_refused_and_others_served) {
  ASSERT_TRUE(start_ports());
  std::vector<tavo_client> own(16);
  for (tavo_client &c : own) ASSERT_TRUE(connect_client(&c));

  // The 17th and 18th: the daemon closes them without an id; the refusal is logged once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    tavo_client refused;
    ASSERT_EQ(refused.open(new_client_path()), 0);
    ASSERT_EQ(refused.connect_to(listener_path(attempt)), 0);
    EXPECT_EQ(refused.read_id(TAVOD_WAIT_MS), TAVO_CLIENT_FAILED) << "attempt " << attempt;
  }
  EXPECT_EQ(count_log("client connections, the most one process may have"), 1);

  // Another process connects and is served, and so are this process's 16.
  tavo_client other;
  ASSERT_TRUE(connect_client_from_child(&other));
  ASSERT_EQ(other.send_register(1), 0);
  EXPECT_TRUE(tavod_expect_reply(&other, TAVO_MSG_REGISTER_CLIENT, 1, 0));
  ASSERT_EQ(own[15].send_register(2), 0);
  EXPECT_TRUE(tavod_expect_reply(&own[15], TAVO_MSG_REGISTER_CLIENT, 2, 0));

  // A connection that closes makes room for the next one of the same process.
  own[0].close();
  ASSERT_TRUE(wait_for_log("tavod: after closing fd="));
  tavo_client again;
  ASSERT_TRUE(connect_client(&again));
  EXPECT_TRUE(dump_has("tavod state refused pid=" + std::to_string(::getpid()) + " conns=2 ids=0"));
  EXPECT_TRUE(dump_has("refused_conns=2 refused_ids=0"));
}

}  // namespace
