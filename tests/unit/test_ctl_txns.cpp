// Unit tests of the control service's sending side: transaction ids, the headers written in
// front of a control message, raw request checks, the transaction compare and the bulk
// deletions of pending transactions. Ports are not open, so every frame fails with -5
// after its headers were written into the caller's buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "src/tav_tavo.h"
#include "src/tav_tavo_client.h"
#include "src/tav_tavo_conn.h"
#include "src/tav_tavo_ctl.h"
#include "src/tav_tavo_ctl_list.h"
#include "src/tav_tavo_reset.h"
#include "tests/support/tav_test_core.h"
#include "tests/support/tav_test_frontend.h"
#include "tests/support/tav_test_support.h"
#include "tests/unit/tav_test_ctl.h"
#include "util/tav_util_txn.h"

namespace {

using bytes = std::vector<uint8_t>;

tav_util_txn *find_txn(uint32_t conn_id, uint8_t txn_id) {
  return tav_ctl_find_txn(conn_id, txn_id, tav_ctl_txn_id_cmp);
}

void release_txn(uint32_t conn_id, tav_util_txn *txn, int delete_flag) {
  tav_ctl_release_txn(conn_id, txn, delete_flag);
}

int list_length(uint32_t conn_id) { return tav_ctl_txn_count(conn_id); }

class CtlTx : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tav_test_start_core(); }
  void SetUp() override { tav_test_fresh_core(); }
  static tavo_msg_hdr hdr_for(uint32_t conn_id, uint32_t msg_id = TAVO_MSG_GET_CLIENT_ID) {
    tavo_msg_hdr h{};
    h.msg_id = msg_id;
    h.tavo_client_id = 0x21;
    h.clnt_txn = 0x1234;
    h.conn_id = conn_id;
    return h;
  }
};

TEST_F(CtlTx, WritesControlAndFrameHeadersInFrontOfTheItems) {
  bytes buf(12, 0xAA);
  const bytes items = {0x01, 0x01, 0x00, 0x03};
  buf.insert(buf.end(), items.begin(), items.end());
  const tavo_msg_hdr h = hdr_for(0);

  stderr_capture log;
  EXPECT_EQ(tav_ctl_tx_msg(&h, TAV_CTL_GET_CLIENT_ID, buf.data() + 12, 4, 1), -5);
  log.restore();

  const bytes expected = {0x01, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
                          0x22, 0x00, 0x04, 0x00, 0x01, 0x01, 0x00, 0x03};
  EXPECT_EQ(buf, expected);
  EXPECT_NE(log.text().find("tav_ctl_tx_msg: tav_tavo_tx_msg failed\n"), std::string::npos);
  EXPECT_EQ(list_length(0), 0) << "a failed send frees its transaction";
  EXPECT_EQ(tav_ctl_last_txn_id(0), 1) << "a failed send still uses up its id";
}

TEST_F(CtlTx, NumbersEachPortFromOneAndWrapsAfter255) {
  tav_ctl_set_last_txn_id(5, 253);
  std::vector<uint8_t> ids;
  stderr_capture quiet;
  for (int i = 0; i < 4; i++) {
    bytes buf(12, 0);
    const tavo_msg_hdr h = hdr_for(5);
    EXPECT_EQ(tav_ctl_tx_msg(&h, TAV_CTL_GET_VERSION_INFO, buf.data() + 12, 0, i % 2),
              TAVO_RESULT_PORT_INACTIVE);
    ids.push_back(buf[7]);
  }
  tav_ctl_send_tav_sync_msg(5);
  quiet.restore();

  EXPECT_EQ(ids, (std::vector<uint8_t>{254, 255, 1, 2}));
  EXPECT_EQ(tav_ctl_last_txn_id(5), 3) << "SYNC requests take ids too";
  EXPECT_EQ(tav_ctl_last_txn_id(4), 0);
  EXPECT_EQ(tav_ctl_last_txn_id(6), 0);
}

TEST_F(CtlTx, BadPortIsRefusedWithoutUsingAnId) {
  bytes buf(12, 0xAA);
  const tavo_msg_hdr h = hdr_for(48);
  stderr_capture log;
  EXPECT_EQ(tav_ctl_tx_msg(&h, TAV_CTL_SYNC, buf.data() + 12, 0, 1), -1);
  log.restore();
  EXPECT_EQ(buf, bytes(12, 0xAA));
  EXPECT_NE(log.text().find("tav_ctl_tx_msg: bad connection ID=48/n"), std::string::npos);
  for (uint32_t conn_id = 0; conn_id < TAVO_PORT_COUNT; ++conn_id)
    EXPECT_EQ(tav_ctl_last_txn_id(conn_id), 0) << conn_id;
}

TEST_F(CtlTx, RawRequestGetsTheDaemonsHeaderInPlace) {
  // 32 bytes of client header, then the client's control message with its own flags and id.
  bytes msg(32, 0xCC);
  // Flags 5 and id 9 are the client's own and get overwritten with 0 and 7, the port's next id;
  // message id, length and items stay.
  const bytes ctl = {0x05, 0x09, 0x22, 0x00, 0x04, 0x00, 0x01, 0x01, 0x00, 0x03};
  msg.insert(msg.end(), ctl.begin(), ctl.end());
  tav_ctl_set_last_txn_id(3, 6);
  const tavo_msg_hdr h = hdr_for(3, TAVO_MSG_RAW_CTL_REQ);

  stderr_capture quiet;
  EXPECT_EQ(tav_tavo_handle_raw_tav_ctl_req(&h, msg.data() + 32, static_cast<int>(ctl.size())), -5);
  quiet.restore();

  // The frame header takes the last 6 of the 32 client header bytes, so it starts at 32 - 6 = 26
  // and the bytes in front stay untouched.
  EXPECT_EQ(bytes(msg.begin(), msg.begin() + 26), bytes(26, 0xCC));
  const bytes frame = {0x01, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07,
                       0x22, 0x00, 0x04, 0x00, 0x01, 0x01, 0x00, 0x03};
  EXPECT_EQ(bytes(msg.begin() + 26, msg.end()), frame);
}

TEST_F(CtlTx, RawRequestThatDoesNotHoldItsItemsIsRefusedUnsent) {
  struct raw_case {
    const char *name;
    bytes payload;
  };
  const std::vector<raw_case> cases = {
      {"empty", {}},
      {"five header bytes", {0x00, 0x00, 0x22, 0x00, 0x00}},
      {"one item byte missing", {0x00, 0x00, 0x22, 0x00, 0x05, 0x00, 0x01, 0x02, 0x00, 0x03}},
      {"length far beyond", {0x00, 0x00, 0x22, 0x00, 0xFF, 0xFF, 0x01}},
  };
  for (const raw_case &c : cases) {
    bytes msg(32, 0xCC);
    msg.insert(msg.end(), c.payload.begin(), c.payload.end());
    const bytes before = msg;
    const tavo_msg_hdr h = hdr_for(3, TAVO_MSG_RAW_CTL_REQ);
    stderr_capture log;
    EXPECT_EQ(
        tav_tavo_handle_raw_tav_ctl_req(&h, msg.data() + 32, static_cast<int>(c.payload.size())),
        -1)
        << c.name;
    log.restore();
    EXPECT_EQ(msg, before) << c.name;
    EXPECT_EQ(tav_ctl_last_txn_id(3), 0) << c.name;
    EXPECT_EQ(list_length(3), 0) << c.name;
    EXPECT_NE(log.text().find("tav_tavo_handle_raw_tav_ctl_req: bad raw control message"),
              std::string::npos)
        << c.name;
  }
}

TEST_F(CtlTx, RequestsWithoutAControlMessageAreRefused) {
  const uint8_t cmd_data[TAVO_CMD_DATA_SIZE] = {};
  for (uint32_t id : {0u, 4u, 5u, 11u, 12u, 13u, 14u, 15u, 16u, 0xFFFFFFFFu}) {
    const tavo_msg_hdr h = hdr_for(2, id);
    stderr_capture log;
    EXPECT_EQ(tav_ctl_handle_request(&h, cmd_data), -1) << id;
    log.restore();
    EXPECT_NE(log.text().find("tav_ctl_handle_request: unknown message ID = " +
                              std::to_string(static_cast<int>(id)) + "\n"),
              std::string::npos)
        << id;
  }
  EXPECT_EQ(tav_ctl_last_txn_id(2), 0);

  // A known request on a closed port is numbered, fails with the port's code and leaves
  // no transaction.
  const tavo_msg_hdr h = hdr_for(2, TAVO_MSG_GET_VERSION_INFO);
  stderr_capture log;
  EXPECT_EQ(tav_ctl_handle_request(&h, cmd_data), -5);
  log.restore();
  EXPECT_NE(log.text().find("Sending control message with message id:21\n"), std::string::npos);
  EXPECT_NE(log.text().find("tav_ctl_handle_request: tav_ctl_tx_msg call failed\n"),
            std::string::npos);
  EXPECT_EQ(tav_ctl_last_txn_id(2), 1);
  EXPECT_EQ(list_length(2), 0);
}

TEST_F(CtlTx, CompareMatchesTheLowByteOfTheKeyButNeverZero) {
  struct cmp_case {
    uint8_t tavo_txn;
    uint32_t key;
    int expected;
  };
  const cmp_case cases[] = {
      {5, 5, 1}, {5, 0x105, 1}, {5, 6, 0}, {0, 0, 0}, {0, 0x100, 0}, {255, 0xFFFFFFFF, 1},
  };
  // Each record as the list holds it: numbered, or (id 0) still being numbered.
  for (const cmp_case &c : cases) {
    SetUp();
    tav_ctl_txn *rec = tav_test_add_pending(1, c.tavo_txn, TAVO_MSG_GET_VERSION_INFO, 0x21);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(tav_ctl_txn_id_cmp(&rec->hdr, c.key), c.expected) << int(c.tavo_txn) << " " << c.key;
  }
  EXPECT_EQ(tav_ctl_txn_id_cmp(nullptr, 5), 0);
}

TEST_F(CtlTx, ClientDeletionLeavesThatClientsTransactionsWaitingWithoutRequester) {
  tav_ctl_txn *mine = tav_test_add_pending(1, 3, TAVO_MSG_GET_CLIENT_ID, 7);
  tav_ctl_txn *other = tav_test_add_pending(1, 5, TAVO_MSG_GET_CLIENT_ID, 8);
  tav_test_add_pending(2, 4, TAVO_MSG_GET_CLIENT_ID, 7);
  // A response being answered holds a reference to client 7's transaction on port 2.
  tav_util_txn *held = find_txn(2, 4);
  ASSERT_NE(held, nullptr);

  stderr_capture log;
  tav_ctl_delete_all_tavo_client_txns(7);
  log.restore();

  const std::string text = log.text();
  // The count with the walk's reference: 1 for a record that waits, 2 for one being answered.
  EXPECT_NE(text.find("Releasing pending txn=3, ref_cnt=1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Releasing pending txn=4, ref_cnt=2\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Releasing pending txn=5"), std::string::npos);

  // Both of client 7's records keep their ids until the modem answers them.
  EXPECT_TRUE(tav_ctl_txn_requester_gone(1, mine));
  EXPECT_FALSE(tav_ctl_txn_requester_gone(1, other));
  EXPECT_EQ(list_length(1), 2);
  tav_util_txn *again = find_txn(1, 3);
  EXPECT_EQ(again, &mine->hdr) << "the answer still finds the record";
  release_txn(1, again, 0);

  EXPECT_EQ(held->deleted, 0u);
  EXPECT_TRUE(tav_ctl_txn_requester_gone(2, reinterpret_cast<tav_ctl_txn *>(held)));
  release_txn(2, held, 1);
  EXPECT_EQ(list_length(2), 0) << "the holder's release after its answer frees it";

  // A second deletion finds nothing left to mark.
  stderr_capture second;
  tav_ctl_delete_all_tavo_client_txns(7);
  second.restore();
  EXPECT_EQ(second.text().find("Releasing pending txn="), std::string::npos);
}

TEST_F(CtlTx, NumberingSkipsIdsThatRecordsStillHold) {
  struct numbering_case {
    const char *name;
    uint8_t last;
    std::vector<uint8_t> held;            // ids of records waiting on the port
    std::vector<uint8_t> requester_gone;  // of those, the ones whose client was deleted
    int expected;                         // id of the next request, or -1: refused
  };
  std::vector<uint8_t> all;
  for (int id = 1; id <= 255; id++) all.push_back(static_cast<uint8_t>(id));
  std::vector<uint8_t> all_but_17;
  for (uint8_t id : all)
    if (id != 17) all_but_17.push_back(id);
  const std::vector<numbering_case> cases = {
      {"first id", 0, {}, {}, 1},
      {"plain step", 8, {}, {}, 9},
      {"wrap after 255", 255, {}, {}, 1},
      {"an older id is free again", 255, {2, 3}, {}, 1},
      {"skips a waiting id", 1, {2}, {}, 3},
      {"skips a run of waiting ids", 1, {2, 3, 4, 6}, {}, 5},
      {"skips across the wrap", 254, {255, 1, 2}, {}, 3},
      {"skips the ids of a deleted client's records", 1, {2, 3}, {2, 3}, 4},
      {"the only free id", 200, all_but_17, {}, 17},
      {"all 255 waiting", 40, all, {}, -1},
      {"all 255 waiting, some without requester", 40, all, {9, 10}, -1},
  };
  for (const numbering_case &c : cases) {
    SetUp();
    // Connection 0x30 sent them all; the requester named in some is 0x31, deleted below.
    for (uint8_t id : c.held) {
      const bool gone =
          std::find(c.requester_gone.begin(), c.requester_gone.end(), id) != c.requester_gone.end();
      tav_test_add_pending(6, id, TAVO_MSG_GET_VERSION_INFO, gone ? 0x31 : 0x30, 0, -1, 0xFF, 0x30);
    }
    {
      stderr_capture quiet;
      tav_ctl_delete_all_tavo_client_txns(0x31);
    }
    tav_ctl_set_last_txn_id(6, c.last);

    bytes buf(12, 0xAA);
    const tavo_msg_hdr h = hdr_for(6, TAVO_MSG_GET_VERSION_INFO);
    stderr_capture log;
    const int rc = tav_ctl_tx_msg(&h, TAV_CTL_GET_VERSION_INFO, buf.data() + 12, 0, 1);
    log.restore();

    if (c.expected < 0) {
      EXPECT_EQ(rc, -1) << c.name;
      EXPECT_EQ(buf, bytes(12, 0xAA)) << c.name << ": nothing written";
      EXPECT_EQ(tav_ctl_last_txn_id(6), c.last) << c.name << ": no id taken";
      EXPECT_EQ(list_length(6), static_cast<int>(c.held.size())) << c.name << ": no record kept";
      EXPECT_NE(log.text().find("tav_ctl_tx_msg: all transaction ids in use on conn_id=6\n"),
                std::string::npos)
          << c.name;
    } else {
      // The port is not open: the frame fails with -5 after its headers were written.
      EXPECT_EQ(rc, -5) << c.name;
      EXPECT_EQ(buf[7], c.expected) << c.name;
      EXPECT_EQ(tav_ctl_last_txn_id(6), c.expected) << c.name;
      EXPECT_EQ(log.text().find("all transaction ids in use"), std::string::npos) << c.name;
    }
  }
}

TEST_F(CtlTx, TimedOutTransactionsFailBackThenKeepTheirIdsOneMoreTimeOut) {
  const int64_t timeout = tav_ctl_txn_timeout_ms();
  EXPECT_EQ(tav_ctl_expire_txns(7, 0), -1) << "nothing pending: no deadline";

  tav_ctl_txn *asked = tav_test_add_pending(7, 3, TAVO_MSG_GET_VERSION_INFO, 0x21);
  tav_ctl_txn *no_reply = tav_test_add_pending(7, 4, TAVO_MSG_GET_CLIENT_ID, 0xFFFFFFFF);
  tav_ctl_txn *gone = tav_test_add_pending(7, 5, TAVO_MSG_GET_CLIENT_ID, 0x22);
  tav_test_set_deadline(7, asked, 1000);
  tav_test_set_deadline(7, no_reply, 1500);
  tav_test_set_deadline(7, gone, 1500);
  {
    stderr_capture quiet;
    tav_ctl_delete_all_tavo_client_txns(0x22);
  }

  stderr_capture early;
  EXPECT_EQ(tav_ctl_expire_txns(7, 999), 1);
  early.restore();
  EXPECT_EQ(early.text().find("tav_ctl_expire_txns"), std::string::npos) << early.text();

  // The first one's requester is told -1.
  stderr_capture first;
  EXPECT_EQ(tav_ctl_expire_txns(7, 1000), 500);
  first.restore();
  EXPECT_NE(first.text().find("tav_ctl_expire_txns: no answer to txn=3, msg_id=0x21 of tavo "
                              "client 21 on conn_id=7 in " +
                              std::to_string(timeout) + " ms\n"),
            std::string::npos)
      << first.text();
  EXPECT_EQ(tav_test_frontend::replies(),
            (std::vector<tav_test_reply>{{0x21, TAVO_MSG_GET_VERSION_INFO, -1, 7}}));
  EXPECT_TRUE(tav_ctl_txn_expired(7, asked));
  EXPECT_FALSE(tav_ctl_txn_expired(7, no_reply));

  // No reply for a request that asked for none, nor for a deleted requester; the wait is
  // now for the first one's second time-out.
  stderr_capture second;
  EXPECT_EQ(tav_ctl_expire_txns(7, 1500), 1000 + timeout - 1500);
  second.restore();
  for (const char *line : {"no answer to txn=4, msg_id=0x22 of tavo client ffffffff",
                           "no answer to txn=5, msg_id=0x22 of tavo client 22"})
    EXPECT_NE(second.text().find(line), std::string::npos) << line << "\n" << second.text();
  EXPECT_EQ(tav_test_frontend::replies(),
            (std::vector<tav_test_reply>{{0x21, TAVO_MSG_GET_VERSION_INFO, -1, 7}}))
      << "nobody else was told";

  // Expired, the records still hold their ids: numbering passes over 3, 4 and 5.
  EXPECT_EQ(list_length(7), 3);
  tav_ctl_set_last_txn_id(7, 2);
  bytes buf(12, 0);
  const tavo_msg_hdr h = hdr_for(7, TAVO_MSG_GET_VERSION_INFO);
  {
    stderr_capture quiet;
    EXPECT_EQ(tav_ctl_tx_msg(&h, TAV_CTL_GET_VERSION_INFO, buf.data() + 12, 0, 1, 0x21),
              TAVO_RESULT_PORT_INACTIVE);
  }
  EXPECT_EQ(buf[7], 6);

  // One more time-out: the first id is free; a record that an answer holds meanwhile is
  // only marked, and its holder's release frees it.
  tav_util_txn *held = find_txn(7, 4);
  ASSERT_EQ(held, &no_reply->hdr);
  stderr_capture third;
  EXPECT_EQ(tav_ctl_expire_txns(7, 1000 + timeout), 500);
  third.restore();
  EXPECT_NE(third.text().find("tav_ctl_expire_txns: txn=3 on conn_id=7 free again\n"),
            std::string::npos)
      << third.text();
  EXPECT_EQ(list_length(7), 2);
  {
    stderr_capture quiet;
    EXPECT_EQ(tav_ctl_expire_txns(7, 1500 + timeout), -1) << "nothing left to time";
  }
  EXPECT_EQ(held->deleted, 1u);
  EXPECT_EQ(list_length(7), 1);
  release_txn(7, held, 0);
  EXPECT_EQ(list_length(7), 0);
}

TEST_F(CtlTx, OneConnectionHoldsAtMost64TransactionsOfAPort) {
  struct limit_case {
    const char *name;
    int held;          // records of connection 0x21 on the port
    bool one_expired;  // one of them timed out
    bool one_gone;     // one of them lost its requester
    int32_t sender;    // who sends the next request
    bool refused;
  };
  const std::vector<limit_case> cases = {
      {"63 held", 63, false, false, 0x21, false},
      {"64 held", 64, false, false, 0x21, true},
      {"64 held, one timed out and kept for a late answer", 64, true, false, 0x21, true},
      {"64 held, one of a deleted requester", 64, false, true, 0x21, false},
      {"64 held by another connection", 64, false, false, 0x22, false},
      {"the daemon's own request", 64, false, false, -1, false},
  };
  for (const limit_case &c : cases) {
    SetUp();
    // Connection 0x21 sent them all; the first may name 0x31 as its requester, deleted
    // below, or time out while the others wait on.
    for (int i = 0; i < c.held; i++) {
      tav_ctl_txn *txn =
          tav_test_add_pending(6, static_cast<uint8_t>(10 + i), TAVO_MSG_GET_VERSION_INFO,
                               i == 0 && c.one_gone ? 0x31 : 0x21, 0, -1, 0xFF, 0x21);
      if (c.one_expired) tav_test_set_deadline(6, txn, i == 0 ? 100 : 1000000);
    }
    {
      stderr_capture quiet;
      tav_ctl_delete_all_tavo_client_txns(0x31);
      if (c.one_expired) tav_ctl_expire_txns(6, 100);
    }
    if (c.one_expired) {
      ASSERT_EQ(tav_test_frontend::replies(),
                (std::vector<tav_test_reply>{{0x21, TAVO_MSG_GET_VERSION_INFO, -1, 6}}))
          << c.name << ": the one timed out";
    }
    tav_ctl_set_last_txn_id(6, 100);

    bytes buf(12, 0xAA);
    tavo_msg_hdr h = hdr_for(6, TAVO_MSG_GET_VERSION_INFO);
    h.tavo_client_id = static_cast<uint32_t>(c.sender);
    stderr_capture log;
    const int rc = tav_ctl_tx_msg(&h, TAV_CTL_GET_VERSION_INFO, buf.data() + 12, 0, 1, c.sender);
    log.restore();
    const bool limit_logged = log.text().find(
                                  "tav_ctl_tx_msg: tavo client 21 has 64 transactions pending on "
                                  "conn_id=6\n") != std::string::npos;
    EXPECT_EQ(limit_logged, c.refused) << c.name << "\n" << log.text();
    if (c.refused) {
      EXPECT_EQ(rc, -1) << c.name;
      EXPECT_EQ(buf, bytes(12, 0xAA)) << c.name << ": nothing written";
      EXPECT_EQ(tav_ctl_last_txn_id(6), 100) << c.name << ": no id taken";
    } else {
      EXPECT_EQ(rc, -5) << c.name << ": numbered, then the closed port refused the frame";
      EXPECT_EQ(buf[7], 101) << c.name;
    }
    EXPECT_EQ(list_length(6), c.held) << c.name << ": no record kept";
  }
}

TEST_F(CtlTx, ResetDropsEveryPortsTransactions) {
  tav_test_add_pending(0, 1, TAVO_MSG_GET_CLIENT_ID, 7);
  tav_test_add_pending(0, 2, TAVO_MSG_GET_CLIENT_ID, 8);
  tav_test_add_pending(47, 9, TAVO_MSG_GET_CLIENT_ID, 0xFFFFFFFF);
  stderr_capture log;
  tav_ctl_delete_all_txns();
  log.restore();
  for (uint32_t conn_id : {0u, 47u}) EXPECT_EQ(list_length(conn_id), 0) << conn_id;
  EXPECT_TRUE(tav_test_frontend::sent().empty()) << "the requesters hear nothing";
  const std::string text = log.text();
  const size_t calling = text.find("Calling tav_ctl_delete_all_txns");
  EXPECT_NE(calling, std::string::npos);
  EXPECT_NE(text.find("Finishing tav_ctl_delete_all_txns", calling), std::string::npos);
}

std::vector<std::pair<uint32_t, uint8_t>> queued(uint32_t conn_id) {
  std::vector<tav_ctl_release_entry> q;
  tav_ctl_release_queue_copy(conn_id, &q);
  std::vector<std::pair<uint32_t, uint8_t>> out;
  for (const tav_ctl_release_entry &e : q) out.emplace_back(e.service_id, e.client_id);
  EXPECT_EQ(tav_ctl_release_queue_count(conn_id), static_cast<int>(out.size()));
  return out;
}

using queue = std::vector<std::pair<uint32_t, uint8_t>>;

// The ports are not open: every release fails at its write and waits in its port's queue,
// once per id, service by service. What is no id at all, or an id of a port in reset (the
// modem has forgotten it), is neither sent nor queued; a reset empties the queues.
TEST_F(CtlTx, ReleasesThatCannotGoOutWaitInTheirPortsQueueOncePerId) {
  {
    stderr_capture log;
    EXPECT_EQ(tav_ctl_release_client_id(0, 227, 9), 1);
    EXPECT_EQ(tav_ctl_release_client_id(0, 3, 5), 1);
    EXPECT_EQ(tav_ctl_release_client_id(0, 3, 5), 1);
    EXPECT_EQ(tav_ctl_release_client_id(2, 3, 5), 1);
    log.restore();
    EXPECT_NE(log.text().find("tav_ctl_release_client_id: release of client 5 of service 3 "
                              "waits, conn_id=0, 2 waiting\n"),
              std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("Sending control message with message id:23\n"), std::string::npos)
        << "each is tried at once";
  }
  EXPECT_EQ(queued(0), (queue{{3, 5}, {227, 9}}));
  EXPECT_EQ(queued(2), (queue{{3, 5}}));

  tav_tavo_conn_set_flags(4, TAVO_CONN_ACTIVE | TAVO_CONN_IN_RESET);
  struct refused_case {
    const char *name;
    uint32_t conn_id;
    uint32_t service_id;
    uint8_t client_id;
    bool tried;  // sent once, and not kept when that failed
  };
  const refused_case refused[] = {
      {"port 48", 48, 3, 5, false},
      {"service 300", 0, 300, 5, false},

      {"a port in reset", 4, 3, 5, false},
      {"the control service", 0, 0, 5, true},
      {"service 44, not booked", 0, 44, 5, true},
      {"the broadcast id", 0, 3, 0xFF, true},
  };
  for (const refused_case &c : refused) {
    stderr_capture log;
    EXPECT_EQ(tav_ctl_release_client_id(c.conn_id, c.service_id, c.client_id), -1) << c.name;
    log.restore();
    EXPECT_EQ(log.text().find("Sending control message") != std::string::npos, c.tried) << c.name;
  }
  EXPECT_EQ(queued(4), queue{});
  EXPECT_EQ(queued(0), (queue{{3, 5}, {227, 9}}));

  {
    stderr_capture quiet;
    tav_ctl_delete_all_txns();
  }
  EXPECT_EQ(queued(0), queue{});
  EXPECT_EQ(queued(2), queue{});
}

// A release that nobody holds the id of and that ends unanswered leaves the id granted: a
// second time-out, or the close of the port's connection, puts it back into the queue. A
// release a client asked for is that client's to repeat, and after a reset the modem holds
// nothing: neither goes back.
TEST_F(CtlTx, AReleaseThatEndsUnansweredGoesBackIntoTheQueue) {
  const int64_t timeout = tav_ctl_txn_timeout_ms();
  struct end_case {
    const char *name;
    uint32_t requester;
    int how;  // 0: two time-outs, 1: the connection closed, 2: the modem reset
    bool queued;
  };
  const end_case cases[] = {
      {"timed out twice", 0xFFFFFFFF, 0, true},
      {"connection closed", 0xFFFFFFFF, 1, true},
      {"port reported the reset", 0xFFFFFFFF, 2, false},
      {"a client's own release, timed out", 0x21, 0, false},
      {"a client's own release, connection closed", 0x21, 1, false},
  };
  for (const end_case &c : cases) {
    SetUp();
    tav_ctl_txn *txn =
        tav_test_add_pending(47, 7, TAVO_MSG_RELEASE_CLIENT_ID, c.requester, 0, 3, 5);
    stderr_capture log;
    if (c.how == 0) {
      tav_test_set_deadline(47, txn, 100);
      tav_ctl_expire_txns(47, 100);
      EXPECT_EQ(queued(47), queue{}) << c.name << ": its answer may still come";
      tav_ctl_expire_txns(47, 100 + timeout);
    } else if (c.how == 1) {
      tav_ctl_end_port_txns(47);
    } else {
      tav_ctl_reset_port_txns(47);
    }
    log.restore();
    EXPECT_EQ(list_length(47), 0) << c.name;
    EXPECT_EQ(queued(47), c.queued ? (queue{{3, 5}}) : queue{}) << c.name << log.text();
  }
}

// Ending a port's pending requests (the proxy's connection closed) spares a request numbered
// after it, which went to the next connection; one numbered before it whose sender held it
// meanwhile ends when the sender is done with it.
TEST_F(CtlTx, EndingAPortsRequestsSparesOnesNumberedAfterIt) {
  tav_test_add_pending(47, 3, TAVO_MSG_GET_VERSION_INFO, 0x21);
  tav_util_txn *being_written = find_txn(47, 3);
  ASSERT_NE(being_written, nullptr);
  stderr_capture log;
  tav_ctl_end_port_txns(47);
  EXPECT_EQ(list_length(47), 1) << "left to its sender";
  tav_test_add_pending(47, 4, TAVO_MSG_GET_VERSION_INFO, 0x21);
  release_txn(47, being_written, 0);
  tav_ctl_end_stale_txns(47);
  log.restore();
  EXPECT_EQ(find_txn(47, 3), nullptr);
  tav_util_txn *next = find_txn(47, 4);
  EXPECT_NE(next, nullptr) << "the next connection's request stays";
  release_txn(47, next, 0);
  const std::string ended =
      "tav_ctl_end_port_txns: txn=3, msg_id=0x21 of tavo client 21 on conn_id=47 ends "
      "unanswered: the connection closed\n";
  EXPECT_NE(log.text().find(ended), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find("txn=4"), std::string::npos) << log.text();
  EXPECT_EQ(tav_test_frontend::replies(),
            (std::vector<tav_test_reply>{{0x21, TAVO_MSG_GET_VERSION_INFO, -1, 47}}))
      << "the request of the closed connection fails back, once";
}

// When the proxy's connection closes, what waited on it ends while port 47 is still marked
// active: a client message that opens the next connection comes only after, so none of the
// next connection's requests is among those ended.
TEST_F(CtlTx, RequestsOfTheClosedProxyConnectionEndBeforeThePortIsInactive) {
  // What port 47's status word was when each reply went.
  std::vector<uint32_t> proxy_flags_at_reply;
  tav_test_frontend::on_send([&proxy_flags_at_reply](const tav_test_sent &) {
    proxy_flags_at_reply.push_back(tav_tavo_get_status_flags(TAVO_PROXY_CONN_ID));
  });
  tav_tavo_conn_set_flags(TAVO_PROXY_CONN_ID, TAVO_CONN_ACTIVE);
  tav_test_add_pending(TAVO_PROXY_CONN_ID, 5, TAVO_MSG_GET_VERSION_INFO, 0x21);
  {
    stderr_capture quiet;
    tav_tavo_io_event_cb(TAVO_PROXY_CONN_ID, TAVO_IO_EVENT_PROXY_CLOSED);
  }
  tav_test_frontend::on_send(nullptr);
  EXPECT_EQ(
      tav_test_frontend::replies(),
      (std::vector<tav_test_reply>{{0x21, TAVO_MSG_GET_VERSION_INFO, -1, TAVO_PROXY_CONN_ID}}))
      << "the requester hears -1 once";
  ASSERT_EQ(proxy_flags_at_reply.size(), 1u);
  EXPECT_NE(proxy_flags_at_reply[0] & TAVO_CONN_ACTIVE, 0u);
  EXPECT_EQ(tav_tavo_get_status_flags(TAVO_PROXY_CONN_ID) & TAVO_CONN_ACTIVE, 0u);
  EXPECT_EQ(list_length(TAVO_PROXY_CONN_ID), 0);
}

}  // namespace
