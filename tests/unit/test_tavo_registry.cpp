// Unit tests of the registry of clients for indications: its bound, and broadcasts that go to
// every registered client from the copy of the list they take; and the dispatch of a client's
// message, seen through the replies that the recording front end got.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "proto/tav_proto_msg.h"
#include "src/tav_tavo.h"
#include "proto/tav_proto_block.h"
#include "src/tav_tavo_client.h"
#include "src/tav_tavo_conn.h"
#include "tests/support/tav_test_core.h"
#include "tests/support/tav_test_frontend.h"
#include "tests/support/tav_test_support.h"

namespace {

class TavoRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    tav_tavo_registry_init();
    tav_test_frontend::install();
  }
  void TearDown() override {
    tav_tavo_set_frontend(nullptr);
    tav_tavo_registry_deinit();
  }
};

TEST_F(TavoRegistry, HoldsItsBoundAndEveryBroadcastReachesAllOfIt) {
  stderr_capture log;
  for (int i = 0; i < TAVO_REGISTRY_MAX; ++i)
    ASSERT_EQ(tav_tavo_register_client(0x100 + static_cast<uint32_t>(i), i % 2), 0) << i;
  // Again for one already there: nothing changes, and it is no failure.
  EXPECT_EQ(tav_tavo_register_client(0x100, 1), 0);
  EXPECT_EQ(tav_tavo_register_client(0x900, 0), -1);
  log.restore();
  EXPECT_NE(log.text().find("TAVO client ID 900 trying to add new client, list full with 64 "
                            "clients\n"),
            std::string::npos)
      << log.text();

  std::vector<tav_tavo_registry_entry> entries;
  tav_tavo_registry_copy(&entries);
  EXPECT_EQ(entries.size(), static_cast<size_t>(TAVO_REGISTRY_MAX));

  {
    stderr_capture quiet;
    tav_tavo_broadcast_sys_ind(TAVO_SYS_IND_MODEM_RESET, nullptr);
    uint8_t buf[TAVO_CLIENT_HEADROOM + 16] = {};
    for (uint8_t i = 0; i < 16; ++i) buf[TAVO_CLIENT_HEADROOM + i] = static_cast<uint8_t>(i + 1);
    tav_tavo_broadcast_raw_ind(3, 0x27, 0, buf + TAVO_CLIENT_HEADROOM, 16);
  }
  std::vector<int32_t> told_reset;
  std::vector<int32_t> told_raw;
  for (const tav_test_sent &m : tav_test_frontend::sent()) {
    const bool reset = m.hdr().msg_id == TAVO_SYS_IND_MODEM_RESET;
    (reset ? told_reset : told_raw).push_back(m.to);
    if (!reset) {
      // The raw indication: message 0 of port 3 holding the control message as it came.
      EXPECT_EQ(m.hdr().msg_id, TAVO_MSG_SERVICE);
      EXPECT_EQ(m.hdr().conn_id, 3u);
      EXPECT_EQ(m.payload(),
                (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
    }
  }
  std::sort(told_reset.begin(), told_reset.end());
  std::sort(told_raw.begin(), told_raw.end());
  std::vector<int32_t> all;
  std::vector<int32_t> raw;
  for (int i = 0; i < TAVO_REGISTRY_MAX; ++i) {
    all.push_back(0x100 + i);
    if (i % 2 == 1) raw.push_back(0x100 + i);
  }
  EXPECT_EQ(told_reset, all);
  EXPECT_EQ(told_raw, raw) << "only the clients that asked for raw indications";
}

constexpr uint32_t kSender = 0x41;
constexpr uint32_t kPort = 2;
constexpr uint32_t kClntTxn = 0x1234;

class TavoDispatch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tav_test_start_core(); }
  void SetUp() override {
    tav_test_fresh_core();
    // Active, so that the dispatch does not try to open it.
    tav_tavo_conn_set_flags(kPort, TAVO_CONN_ACTIVE);
  }
  void TearDown() override { tav_tavo_registry_deinit(); }

  // Dispatches a message that kSender sent: the header naming client `named` and message
  // msg_id on kPort, then body (a command block, or a frame's payload), with the client
  // headroom in front. Returns the dispatch's result and the log.
  static int dispatch(uint32_t msg_id, uint32_t named, const std::vector<uint8_t> &body,
                      std::string *log = nullptr) {
    std::vector<uint8_t> buf(TAVO_CLIENT_HEADROOM + TAVO_MSG_HDR_SIZE, 0);
    tavo_msg_hdr h{};
    h.msg_id = msg_id;
    h.tavo_client_id = named;
    h.clnt_txn = kClntTxn;
    h.conn_id = kPort;
    h.service_id = 3;
    h.client_id = 5;
    tavo_msg_hdr_write(buf.data() + TAVO_CLIENT_HEADROOM, h);
    buf.insert(buf.end(), body.begin(), body.end());
    stderr_capture capture;
    const int rc = tav_tavo_tx_msg(buf.data() + TAVO_CLIENT_HEADROOM,
                                   static_cast<int>(buf.size()) - TAVO_CLIENT_HEADROOM,
                                   static_cast<int32_t>(kSender));
    capture.restore();
    if (log != nullptr) *log = capture.text();
    return rc;
  }
  static std::vector<uint8_t> register_block(uint32_t id, uint32_t raw) {
    std::vector<uint8_t> block(TAVO_CMD_DATA_SIZE, 0);
    tavo_block_write(block.data(), tavo_register_cmd{id, raw});
    return block;
  }
  static std::vector<tav_tavo_registry_entry> registry() {
    std::vector<tav_tavo_registry_entry> out;
    tav_tavo_registry_copy(&out);
    return out;
  }
};

// What the dispatch answers and to whom: a reply echoes the request's header (its client
// transaction, port, service and client id) with the result, and carries an all-zero block;
// a message that asks for no reply gets none, and a client that speaks for another is
// answered alone.
TEST_F(TavoDispatch, RepliesGoToTheSenderWithTheRequestsHeader) {
  struct dispatch_case {
    const char *name;
    uint32_t msg_id;
    uint32_t named;
    std::vector<uint8_t> body;
    int result;       // of the dispatch, and of the reply when one goes
    bool replied;     // to kSender; nobody else hears anything
    bool registered;  // kSender is in the registry afterwards
  };
  const std::vector<dispatch_case> cases = {
      {"register itself", TAVO_MSG_REGISTER_CLIENT, kSender, register_block(kSender, 1), 0, true,
       true},
      {"register another client", TAVO_MSG_REGISTER_CLIENT, kSender, register_block(0x42, 0), -1,
       true, false},
      {"header names another client", TAVO_MSG_GET_VERSION_INFO, 0x42,
       std::vector<uint8_t>(TAVO_CMD_DATA_SIZE, 0), -1, true, false},
      {"unknown message id", TAVO_MSG_ID_COUNT, kSender, {}, -1, true, false},
      {"command block cut", TAVO_MSG_GET_CLIENT_ID, kSender,
       std::vector<uint8_t>(TAVO_CMD_DATA_SIZE - 1, 0), -1, true, false},
      {"service message on an id it does not own",
       TAVO_MSG_SERVICE,
       kSender,
       {1, 2, 3},
       -1,
       true,
       false},
      {"failure that asks for no reply", TAVO_MSG_ID_COUNT, 0xFFFFFFFF, {}, -1, false, false},
  };
  for (const dispatch_case &c : cases) {
    SetUp();
    EXPECT_EQ(dispatch(c.msg_id, c.named, c.body), c.result) << c.name;
    const std::vector<tav_test_sent> got = tav_test_frontend::sent();
    if (!c.replied) {
      EXPECT_TRUE(got.empty()) << c.name;
    } else {
      ASSERT_EQ(got.size(), 1u) << c.name;
      EXPECT_EQ(got[0].to, static_cast<int32_t>(kSender)) << c.name;
      const tavo_msg_hdr h = got[0].hdr();
      EXPECT_EQ(h.msg_id, c.msg_id) << c.name;
      EXPECT_EQ(h.tavo_client_id, kSender) << c.name;
      EXPECT_EQ(h.clnt_txn, kClntTxn) << c.name;
      EXPECT_EQ(h.result_code, c.result) << c.name;
      EXPECT_EQ(h.conn_id, kPort) << c.name;
      EXPECT_EQ(h.service_id, 3u) << c.name;
      EXPECT_EQ(h.client_id, 5) << c.name;
      EXPECT_EQ(got[0].payload(), std::vector<uint8_t>(TAVO_CMD_DATA_SIZE, 0)) << c.name;
    }
    const std::vector<tav_tavo_registry_entry> reg = registry();
    EXPECT_EQ(reg.size(), c.registered ? 1u : 0u) << c.name;
    if (c.registered && reg.size() == 1) {
      EXPECT_EQ(reg[0].tavo_client_id, kSender) << c.name;
      EXPECT_EQ(reg[0].raw_ind_enabled, 1u) << c.name;
    }
    tav_tavo_registry_deinit();
  }
}

// A service message on a port in reset is refused with the port's code: the book holds
// nothing for it.
TEST_F(TavoDispatch, ServiceMessageOnAPortInResetIsAnsweredMinus5) {
  tav_tavo_conn_set_flags(kPort, TAVO_CONN_IN_RESET);
  std::string log;
  EXPECT_EQ(dispatch(TAVO_MSG_SERVICE, kSender, {1, 2, 3}, &log), -5);
  EXPECT_EQ(
      tav_test_frontend::replies(),
      (std::vector<tav_test_reply>{{static_cast<int32_t>(kSender), TAVO_MSG_SERVICE, -5, kPort}}))
      << log;
}

// Unregistering answers 0 and takes the client off the registry: the next broadcast misses it.
TEST_F(TavoDispatch, UnregisterAnswersAndTheNextBroadcastMissesTheClient) {
  ASSERT_EQ(dispatch(TAVO_MSG_REGISTER_CLIENT, kSender, register_block(kSender, 0)), 0);
  std::vector<uint8_t> block(TAVO_CMD_DATA_SIZE, 0);
  tavo_block_write(block.data(), tavo_unregister_cmd{kSender});
  ASSERT_EQ(dispatch(TAVO_MSG_UNREGISTER_CLIENT, kSender, block), 0);
  {
    stderr_capture quiet;
    tav_tavo_broadcast_sys_ind(TAVO_SYS_IND_MODEM_RESET, nullptr);
  }
  const int32_t sender = static_cast<int32_t>(kSender);
  EXPECT_EQ(tav_test_frontend::replies(),
            (std::vector<tav_test_reply>{{sender, TAVO_MSG_REGISTER_CLIENT, 0, kPort},
                                         {sender, TAVO_MSG_UNREGISTER_CLIENT, 0, kPort}}));
  EXPECT_TRUE(registry().empty());
}

}  // namespace
