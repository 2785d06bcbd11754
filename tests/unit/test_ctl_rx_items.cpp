// Unit tests of the control service's receiving side: the client-id item, and control
// responses and indications with short or bad items, through their effects on the book, the
// pending transactions, the messages that the recording front end got and the log.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "src/tav_tavo.h"
#include "src/tav_tavo_book.h"
#include "src/tav_tavo_client.h"
#include "src/tav_tavo_conn.h"
#include "proto/tav_proto_block.h"
#include "src/tav_tavo_ctl.h"
#include "src/tav_tavo_ctl_list.h"
#include "tests/support/tav_test_core.h"
#include "tests/support/tav_test_frontend.h"
#include "tests/support/tav_test_support.h"
#include "tests/unit/tav_test_ctl.h"
#include "util/tav_util_txn.h"

namespace {

using bytes = std::vector<uint8_t>;

// Requester id of a transaction that wants no answer. Read as a signed number it is -1, the form
// in which the book keeps an id that was granted to such a request.
constexpr uint32_t NO_REPLY = 0xFFFFFFFF;
// A result item that reports success: type 2, length 4 with the low byte first, then a 16-bit
// result and a 16-bit error code, both zero. A refusal has 1 in the result; the bytes 01 00 30 00
// report error 0x30.
const bytes RESULT_OK = {0x02, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00};

// Joins items in the order given. The order matters to the tests, because a response is expected
// to open with its result item and to carry its client-id item after it.
bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A control message: header (flags, txn id, msg id, item length) and items.
bytes ctl_msg(uint8_t flags, uint8_t txn_id, uint16_t msg_id, const bytes &items) {
  // Six header bytes, with both 16-bit fields low byte first. The length counts the items alone:
  // message 0x22 under transaction 9 with the 12 item bytes of a grant starts 01 09 22 00 0C 00
  // and is 18 bytes long in all.
  bytes m = {flags,
             txn_id,
             static_cast<uint8_t>(msg_id),
             static_cast<uint8_t>(msg_id >> 8),
             static_cast<uint8_t>(items.size()),
             static_cast<uint8_t>(items.size() >> 8)};
  m.insert(m.end(), items.begin(), items.end());
  return m;
}

// Hands msg to the receiving side as the demultiplexer does, with 40 bytes of room in front;
// returns the log it wrote.
std::string deliver(uint32_t conn_id, const bytes &msg, int len_adjust = 0) {
  // The message is copied into a buffer of its own, so whatever the receiving side writes there
  // cannot reach the caller's msg. AnswersReachTheRequesterWithTheirBlock depends on that when it
  // compares a forwarded answer with the bytes it built.
  bytes buf(TAVO_CLIENT_HEADROOM, 0);
  buf.insert(buf.end(), msg.begin(), msg.end());
  stderr_capture log;
  // len_adjust changes the length that is reported, not the buffer or the header's length field.
  // With -1, an 18-byte grant is announced as 17 bytes, so its header counts 12 item bytes where
  // 11 are left.
  tav_ctl_rx_msg(conn_id, 0, buf.data() + TAVO_CLIENT_HEADROOM,
                 static_cast<int>(msg.size()) + len_adjust);
  log.restore();
  return log.text();
}

// Tells whether an answer with txn_id would still find a record on the port. The lookup takes a
// reference, which has to be given back; otherwise the record would count as held and a later
// answer could not free it. Releasing with 0 does not ask for deletion, so the probe leaves a
// waiting record as it was.
bool pending(uint32_t conn_id, uint8_t txn_id) {
  tav_util_txn *t = tav_ctl_find_txn(conn_id, txn_id, tav_ctl_txn_id_cmp);
  if (t == nullptr) return false;
  tav_ctl_release_txn(conn_id, t, 0);
  return true;
}

// Lowercase hex without prefix or padding, as the log prints message ids: 0x22 becomes "22". The
// buffer has room for the 8 digits of a 32-bit value and the terminator.
std::string tavod_hex_of(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

// Plain substring search, so the line may stand anywhere in the log and other lines around it do
// not matter.
bool has(const std::string &text, const std::string &line) {
  return text.find(line) != std::string::npos;
}

// The reader either returns 0 and fills both outputs or returns -1 and leaves both as they were. A
// caller may therefore keep earlier values in them across a failed read.
TEST(CtlReadClientIdTlv, ReadsOnlyAWholeFirstItemOfType1) {
  struct item_case {
    const char *name;
    bytes tlv;
    int expected;
    uint8_t client_id;
    uint32_t service_id;
  };
  // An item is a type byte, a 16-bit length with the low byte first, and the value. In 01 02 00 03
  // 05 the value is service 3, then client 5. The longer item has length 3: E3 is service 227, 07
  // is the client, and 99 is ignored. "value past the end" claims two value bytes where one is
  // left.
  const std::vector<item_case> cases = {
      {"service 3, client 5", {0x01, 0x02, 0x00, 0x03, 0x05}, 0, 5, 3},
      {"longer item, first two bytes", {0x01, 0x03, 0x00, 0xE3, 0x07, 0x99}, 0, 7, 227},
      {"only the first item counts",
       {0x01, 0x02, 0x00, 0x03, 0x05, 0x01, 0x02, 0x00, 0x04, 0x06},
       0,
       5,
       3},
      {"one value byte", {0x01, 0x01, 0x00, 0x03}, -1, 0xEE, 0xEEEE},
      {"no value", {0x01, 0x00, 0x00}, -1, 0xEE, 0xEEEE},
      {"wrong type", {0x10, 0x02, 0x00, 0x03, 0x05}, -1, 0xEE, 0xEEEE},
      {"value past the end", {0x01, 0x02, 0x00, 0x03}, -1, 0xEE, 0xEEEE},
      {"header cut", {0x01, 0x02}, -1, 0xEE, 0xEEEE},
      {"nothing", {}, -1, 0xEE, 0xEEEE},
  };
  for (const item_case &c : cases) {
    // In the empty case data() may be null, so the reader has to stop on the length 0 before it
    // looks at the pointer.
    bytes tlv = c.tlv;
    // Fill values that no successful case yields. The failing cases expect them back, which shows
    // up a write made before the item was fully checked.
    uint8_t client_id = 0xEE;
    uint32_t service_id = 0xEEEE;
    EXPECT_EQ(tav_ctl_read_client_id_tlv(tlv.data(), static_cast<int>(tlv.size()), &client_id,
                                         &service_id),
              c.expected)
        << c.name;
    EXPECT_EQ(client_id, c.client_id) << c.name;
    EXPECT_EQ(service_id, c.service_id) << c.name;
  }
}

// The core is started once for the suite and made fresh before each test. Tests that loop over
// cases call SetUp themselves between cases, so that no book entry, pending record, sent message
// or transaction counter carries over from one case to the next.
class CtlRx : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tav_test_start_core(); }
  void SetUp() override { tav_test_fresh_core(); }
  void TearDown() override { tav_tavo_registry_deinit(); }
  // A registered client, as registration leaves it.
  static void registered(uint32_t id, uint32_t raw_ind_enabled) {
    // A failing ASSERT returns from this helper, not from the test that called it: the failure is
    // recorded, but the test runs on.
    ASSERT_EQ(tav_tavo_register_client(id, raw_ind_enabled), 0);
  }
};

// A grant enters the book when a whole successful result item comes first and a whole client-id
// item follows. The transaction ends in any of these cases, since a bad answer is still the answer
// to its request.
TEST_F(CtlRx, GrantIsRecordedOnlyFromAGoodResponse) {
  struct grant_case {
    const char *name;
    bytes items;
    bool recorded;
  };
  // The modem failure and the short result item both carry a complete client-id item behind them.
  // They show that the result decides, and that a readable id alone is not enough.
  const std::vector<grant_case> cases = {
      {"granted", cat({RESULT_OK, {0x01, 0x02, 0x00, 0x03, 0x05}}), true},
      {"modem failure",
       {0x02, 0x04, 0x00, 0x01, 0x00, 0x30, 0x00, 0x01, 0x02, 0x00, 0x03, 0x05},
       false},
      {"short result item", {0x02, 0x02, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x03, 0x05}, false},
      {"first item not a result", {0x01, 0x02, 0x00, 0x03, 0x05}, false},
      {"client-id item one byte short", cat({RESULT_OK, {0x01, 0x01, 0x00, 0x03}}), false},
      {"no client-id item", RESULT_OK, false},
  };
  for (const grant_case &c : cases) {
    // Without a fresh core the id booked by the first case would still be there and the refusing
    // cases would find it.
    SetUp();
    tav_test_add_pending(2, 9, TAVO_MSG_GET_CLIENT_ID, NO_REPLY);
    deliver(2, ctl_msg(1, 9, 0x22, c.items));
    // The request wanted no reply, so the granted id is looked up under NO_REPLY as its holder.
    EXPECT_EQ(tav_tavo_owns_tav_service_client(2, 3, 5, NO_REPLY), c.recorded) << c.name;
    EXPECT_FALSE(pending(2, 9)) << c.name << ": answered transactions are freed";
  }
}

// An answer whose control message is not the one its transaction sent belongs to another
// request (an earlier daemon's, read after a restart): the transaction waits on, and a grant
// in the answer goes back to the modem instead of into the book.
TEST_F(CtlRx, AnswerOfAnotherMessageLeavesTheTransactionWaitingAndItsGrantGoesBack) {
  // The record waits for the answer to a release, message 0x23. Message 0x22 below has the right
  // transaction id but the wrong message.
  tav_test_add_pending(2, 9, TAVO_MSG_RELEASE_CLIENT_ID, NO_REPLY);
  // Adding a record through the test helper does not move the port's counter, so the test sets it
  // to the id the record uses. The give-back then takes the next id, 10.
  tav_ctl_set_last_txn_id(2, 9);
  const std::string grant =
      deliver(2, ctl_msg(1, 9, 0x22, cat({RESULT_OK, {0x01, 0x02, 0x00, 0x03, 0x05}})));
  EXPECT_TRUE(has(grant, "tav_ctl_rx_msg Can't find txn info for txn_id = 9\n")) << grant;
  EXPECT_TRUE(pending(2, 9));
  EXPECT_FALSE(tav_tavo_owns_tav_service_client(2, 3, 5, NO_REPLY));
  EXPECT_TRUE(has(grant, "Sending control message with message id:23\n")) << grant;

  // Its own answer still finds it; a mismatched answer that grants nothing sends nothing.
  const std::string other = deliver(2, ctl_msg(1, 9, 0x21, RESULT_OK));
  // This answer holds a result and no client id, so there is nothing to give back.
  EXPECT_TRUE(pending(2, 9));
  EXPECT_FALSE(has(other, "Sending control message")) << other;
  // The matching message id is what ends the wait: port and transaction id are the same as in the
  // two answers before.
  deliver(2, ctl_msg(1, 9, 0x23, cat({RESULT_OK, {0x01, 0x02, 0x00, 0x03, 0x05}})));
  EXPECT_FALSE(pending(2, 9));
}

// A grant answer that no request claims gives its id back, unless the book holds that id for
// a client: then it is a copy of the answer that granted the id to that client, and the id
// stays the client's.
TEST_F(CtlRx, UnclaimedCopyOfAGrantLeavesAnIdTheBookHolds) {
  struct copy_case {
    const char *name;
    bool held;  // client 0x41 holds id 5 of service 3 on port 2
  };
  const copy_case cases[] = {{"held by a client", true}, {"held by nobody", false}};
  for (const copy_case &c : cases) {
    SetUp();
    if (c.held) {
      stderr_capture quiet;
      ASSERT_EQ(tav_tavo_add_tav_service_client(2, 3, 5, 0x41), 0) << c.name;
    }
    // No record was added for transaction 12, so the answer is unclaimed in both cases and the
    // book alone decides what happens to id 5.
    const std::string log =
        deliver(2, ctl_msg(1, 12, 0x22, cat({RESULT_OK, {0x01, 0x02, 0x00, 0x03, 0x05}})));
    EXPECT_TRUE(has(log, "tav_ctl_rx_msg Can't find txn info for txn_id = 12\n")) << log;
    EXPECT_EQ(has(log, "Sending control message with message id:23\n"), !c.held) << c.name << log;
    EXPECT_EQ(has(log,
                  "tav_tavo_grants: client 5 of service 3, granted to no request, is held, "
                  "kept, conn_id=2\n"),
              c.held)
        << c.name << log;
    EXPECT_EQ(tav_tavo_owns_tav_service_client(2, 3, 5, 0x41), c.held) << c.name;
    // The port is not open, so the give-back fails at its write and waits in the port's release
    // queue. A held id must not appear there, or it would be released under its client later.
    EXPECT_EQ(tav_ctl_release_queue_count(2), c.held ? 0 : 1) << c.name << ": the port is shut";
  }
}

// A grant is booked only under the service its request asked for: an id of another service
// is refused to the requester and given back.
TEST_F(CtlRx, GrantOfAnotherServiceThanAskedIsRefusedAndGivenBack) {
  struct service_case {
    const char *name;
    uint8_t granted_service;
    bool booked;
  };
  const service_case cases[] = {{"service asked for", 3, true}, {"another service", 4, false}};
  for (const service_case &c : cases) {
    SetUp();
    registered(0x41, 0);
    // The last argument is the service the request asked for, 3, which the receiving side compares
    // with the service in the grant.
    tav_test_add_pending(2, 9, TAVO_MSG_GET_CLIENT_ID, 0x41, 0, 3);
    const std::string log = deliver(
        2, ctl_msg(1, 9, 0x22, cat({RESULT_OK, {0x01, 0x02, 0x00, c.granted_service, 0x05}})));
    EXPECT_EQ(tav_tavo_owns_tav_service_client(2, c.granted_service, 5, 0x41), c.booked) << c.name;
    // Looks under the other of the two services. For a grant of service 4 this is service 3, so an
    // id booked under the requested service instead of the granted one would be noticed too.
    EXPECT_FALSE(tav_tavo_owns_tav_service_client(2, c.granted_service == 3 ? 4 : 3, 5, 0x41))
        << c.name;
    EXPECT_EQ(has(log, "Sending control message with message id:23\n"), !c.booked) << c.name << log;
    EXPECT_EQ(has(log,
                  "tav_ctl_rx_msg: grant of client 5 of service 4 answers a request for "
                  "service 3, conn_id=2, given back\n"),
              !c.booked)
        << c.name << log;
    // A refused grant still answers its request, so the record goes and its transaction id is
    // free.
    EXPECT_FALSE(pending(2, 9)) << c.name;
  }
}

// What the requester hears: its request's message id, client transaction, port, service and
// client id, the result (-2 with the modem's error code when the modem refused) and the reply
// block; a raw request's answer goes back as the control message itself, under the client's
// own transaction id.
TEST_F(CtlRx, AnswersReachTheRequesterWithTheirBlock) {
  struct answer_case {
    const char *name;
    uint32_t msg_id;  // the client request
    bytes items;
    int32_t result;
    int32_t error;
    bool grant_block;  // the block holds client 5 of service 3; else all zero
  };
  // In the refusal the result word is 1 and the error word is 0x30. The requester gets -2 as the
  // result and 0x30 as the error code, and its block stays zero.
  const std::vector<answer_case> cases = {
      {"granted", TAVO_MSG_GET_CLIENT_ID, cat({RESULT_OK, {0x01, 0x02, 0x00, 0x03, 0x05}}), 0, 0,
       true},
      {"refused by the modem",
       TAVO_MSG_GET_CLIENT_ID,
       {0x02, 0x04, 0x00, 0x01, 0x00, 0x30, 0x00},
       -2,
       0x30,
       false},
      {"raw", TAVO_MSG_RAW_CTL_REQ, cat({RESULT_OK, {0x01, 0x02, 0x00, 0x03, 0x05}}), 0, 0, false},
  };
  for (const answer_case &c : cases) {
    SetUp();
    tavo_msg_hdr req{};
    req.msg_id = c.msg_id;
    req.tavo_client_id = 0x41;
    // Wider than the one-byte id of a control message: a raw answer can carry only its low byte,
    // 0x77.
    req.clnt_txn = 0x1277;
    req.conn_id = 2;
    req.service_id = 3;
    req.client_id = 0xFF;
    // The record is made from a full request header, because the reply is checked field by field
    // against what the client sent.
    ASSERT_NE(tav_ctl_add_pending_txn(2, req, 9, TAV_CTL_GET_CLIENT_ID, 0x41, 3, 0xFF), nullptr);
    const bytes answer = ctl_msg(1, 9, 0x22, c.items);
    deliver(2, answer);

    const std::vector<tav_test_sent> got = tav_test_frontend::sent();
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].to, 0x41) << c.name;
    const tavo_msg_hdr h = got[0].hdr();
    EXPECT_EQ(h.tavo_client_id, 0x41u) << c.name;
    EXPECT_EQ(h.clnt_txn, 0x1277u) << c.name;
    EXPECT_EQ(h.conn_id, 2u) << c.name;
    EXPECT_EQ(h.service_id, 3u) << c.name;
    EXPECT_EQ(h.client_id, 0xFF) << c.name;
    EXPECT_EQ(h.result_code, c.result) << c.name;
    EXPECT_EQ(h.tav_err_code, c.error) << c.name;
    // A raw answer arrives as a service message whose payload is the control message, so the block
    // checks further down do not apply to it.
    if (c.msg_id == TAVO_MSG_RAW_CTL_REQ) {
      EXPECT_EQ(h.msg_id, TAVO_MSG_SERVICE) << c.name;
      bytes as_sent = answer;
      as_sent[1] = 0x77;  // the client's transaction id in place of the daemon's
      EXPECT_EQ(got[0].payload(), as_sent) << c.name;
      continue;
    }
    EXPECT_EQ(h.msg_id, c.msg_id) << c.name;
    ASSERT_EQ(got[0].payload().size(), static_cast<size_t>(TAVO_CMD_DATA_SIZE)) << c.name;
    // Starting from zeros also checks the bytes that carry nothing, such as the three between the
    // client id and the service word.
    bytes expected_block(TAVO_CMD_DATA_SIZE, 0);
    if (c.grant_block) {
      expected_block[0] = 5;  // the client id, then the service as a host-order word at 4
      const uint32_t service = 3;
      std::memcpy(expected_block.data() + 4, &service, sizeof service);
    }
    EXPECT_EQ(got[0].payload(), expected_block) << c.name;
  }
}

// With the slots for service 3 on port 2 taken by ids from 10 up, the book has no room for id 5.
// The id must then go back, or the modem would keep it granted with no client to use it.
TEST_F(CtlRx, GrantTheBookRefusesIsReleasedAtTheModem) {
  stderr_capture quiet;
  for (uint8_t id = 10; id < 10 + TAVO_SRVC_CLIENT_SLOTS; id++)
    ASSERT_EQ(tav_tavo_add_tav_service_client(2, 3, id, 0x41), 0);
  quiet.restore();
  tav_test_add_pending(2, 9, TAVO_MSG_GET_CLIENT_ID, 0x41);

  const std::string log =
      deliver(2, ctl_msg(1, 9, 0x22, cat({RESULT_OK, {0x01, 0x02, 0x00, 0x03, 0x05}})));

  EXPECT_FALSE(tav_tavo_owns_tav_service_client(2, 3, 5, 0x41));
  EXPECT_TRUE(has(log, "Sending control message with message id:23\n")) << log;
  // The counter of a fresh core starts at 0, so a last id of 1 means a single message was
  // numbered.
  EXPECT_EQ(tav_ctl_last_txn_id(2), 1) << "one release request went to the port";
}

// Deleting a client does not drop its pending records: they wait without a requester, so that a
// grant which arrives later can still be recognised and given back.
TEST_F(CtlRx, AnswersToADeletedClientGoNowhereAndItsGrantsGoBack) {
  struct late_case {
    const char *name;
    bool held_during_deletion;  // the receive side holds the record when the client goes
  };
  const late_case cases[] = {{"pending", false}, {"in use", true}};
  for (const late_case &c : cases) {
    SetUp();
    registered(0x41, 0);
    tav_test_add_pending(2, 9, TAVO_MSG_GET_CLIENT_ID, 0x41);
    // The client's message id is the same for all raw requests, so the control message that this
    // one sent is passed along; the answer is matched against it.
    tav_test_add_pending(2, 8, TAVO_MSG_RAW_CTL_REQ, 0x41, TAV_CTL_GET_CLIENT_ID);
    // Ids 8 and 9 are in use by the two records. Counting on from 9, the two give-backs take 10
    // and 11, which the checks below rely on.
    tav_ctl_set_last_txn_id(2, 9);
    tav_util_txn *held = nullptr;
    // Taken before the deletion, this reference stands for an answer in progress at the moment the
    // client goes.
    if (c.held_during_deletion) held = tav_ctl_find_txn(2, 9, tav_ctl_txn_id_cmp);
    {
      stderr_capture quiet;
      tav_tavo_delete_client(0x41);
    }
    // In the first case held is null, so releasing a null record has to be harmless.
    tav_ctl_release_txn(2, held, 0);
    EXPECT_TRUE(pending(2, 9)) << c.name << ": the record waits for its answer";

    const std::string grant =
        deliver(2, ctl_msg(1, 9, 0x22, cat({RESULT_OK, {0x01, 0x02, 0x00, 0x03, 0x05}})));
    EXPECT_FALSE(tav_tavo_owns_tav_service_client(2, 3, 5, 0x41)) << c.name;
    EXPECT_TRUE(has(grant, "Sending control message with message id:23\n")) << c.name << grant;
    EXPECT_TRUE(tav_test_frontend::sent().empty()) << c.name << ": no reply";
    // The record claims the answer even without a requester, so the give-back comes from the
    // transaction and not from the path for unclaimed grants.
    EXPECT_FALSE(has(grant, "Can't find txn info")) << c.name;
    EXPECT_EQ(tav_ctl_last_txn_id(2), 10) << c.name << ": one release went out";
    EXPECT_FALSE(pending(2, 9)) << c.name;

    // A raw get-client-id of the same client: its grant goes back too, and nothing is sent
    // to anybody.
    const std::string raw =
        deliver(2, ctl_msg(1, 8, 0x22, cat({RESULT_OK, {0x01, 0x02, 0x00, 0x03, 0x06}})));
    // A raw grant is not booked either. Id 6 instead of 5 keeps this check apart from the one
    // above.
    EXPECT_FALSE(tav_tavo_owns_tav_service_client(2, 3, 6, 0x41)) << c.name;
    EXPECT_TRUE(has(raw, "Sending control message with message id:23\n")) << c.name << raw;
    EXPECT_TRUE(tav_test_frontend::sent().empty()) << c.name << ": no reply";
    EXPECT_EQ(tav_ctl_last_txn_id(2), 11) << c.name;
    EXPECT_FALSE(pending(2, 8)) << c.name;
  }
}

TEST_F(CtlRx, ReleaseForgetsTheIdUnlessClientDeletionSentIt) {
  // The same answer is delivered twice below; only the requester of the pending record differs. E3
  // 07 is client 7 of service 227.
  const bytes release = ctl_msg(1, 4, 0x23, cat({RESULT_OK, {0x01, 0x02, 0x00, 0xE3, 0x07}}));
  stderr_capture quiet;
  ASSERT_EQ(tav_tavo_add_tav_service_client(3, 227, 7, 0x41), 0);
  // An id granted to a request that wanted no reply is held by -1 in the book.
  ASSERT_EQ(tav_tavo_add_tav_service_client(3, 227, 7, NO_REPLY), 0);
  quiet.restore();

  // A release with no requester must not touch the book: neither the client's entry nor the one
  // held by NO_REPLY goes away, although both match the id in the answer.
  tav_test_add_pending(3, 4, TAVO_MSG_RELEASE_CLIENT_ID, NO_REPLY);
  deliver(3, release);
  EXPECT_TRUE(tav_tavo_owns_tav_service_client(3, 227, 7, 0x41));
  EXPECT_TRUE(tav_tavo_owns_tav_service_client(3, 227, 7, NO_REPLY));

  // With a requester, the answer removes that requester's entry alone. The same id under NO_REPLY
  // stays.
  tav_test_add_pending(3, 4, TAVO_MSG_RELEASE_CLIENT_ID, 0x41);
  deliver(3, release);
  EXPECT_FALSE(tav_tavo_owns_tav_service_client(3, 227, 7, 0x41));
  EXPECT_TRUE(tav_tavo_owns_tav_service_client(3, 227, 7, NO_REPLY));
}

// A request that timed out has already been reported as failed, so its answer must not produce a
// second reply. The answer still says what the modem holds: a late grant goes back, a late release
// clears the book, and a refused release leaves the entry in place.
TEST_F(CtlRx, LateAnswersAreConsumedWithTheirEffectsOnTheBook) {
  struct late_case {
    const char *name;
    uint32_t msg_id;  // the client request that timed out
    uint16_t ctl_msg_id;
    bytes items;
    bool gives_back;  // a release with no requester goes to the modem
    bool booked;      // client 0x41 owns id 5 of service 3 afterwards
  };
  const bytes id_item = {0x01, 0x02, 0x00, 0x03, 0x05};
  const std::vector<late_case> cases = {
      {"grant", TAVO_MSG_GET_CLIENT_ID, 0x22, cat({RESULT_OK, id_item}), true, false},
      {"raw grant", TAVO_MSG_RAW_CTL_REQ, 0x22, cat({RESULT_OK, id_item}), true, false},
      {"refused grant",
       TAVO_MSG_GET_CLIENT_ID,
       0x22,
       {0x02, 0x04, 0x00, 0x01, 0x00, 0x05, 0x00},
       false,
       false},
      {"release", TAVO_MSG_RELEASE_CLIENT_ID, 0x23, cat({RESULT_OK, id_item}), false, false},
      {"refused release",
       TAVO_MSG_RELEASE_CLIENT_ID,
       0x23,
       {0x02, 0x04, 0x00, 0x01, 0x00, 0x22, 0x00},
       false,
       true},
      {"version list", TAVO_MSG_GET_VERSION_INFO, 0x21, cat({RESULT_OK, {0x01, 0x01, 0x00, 0x00}}),
       false, false},
  };
  for (const late_case &c : cases) {
    SetUp();
    registered(0x41, 0);
    {
      stderr_capture quiet;
      // The book as it is before a release: the id is the requester's.
      if (c.ctl_msg_id == 0x23) {
        // Both release cases start with the id booked, which lets the final check tell a release
        // that happened from one the modem refused.
        ASSERT_EQ(tav_tavo_add_tav_service_client(2, 3, 5, 0x41), 0);
      }
    }
    tav_ctl_txn *txn = tav_test_add_pending(2, 9, c.msg_id, 0x41, c.ctl_msg_id);
    // The deadline equals the time passed to tav_ctl_expire_txns below, so a request expires as
    // soon as its deadline is reached, not a millisecond later.
    tav_test_set_deadline(2, txn, 1000);
    tav_ctl_set_last_txn_id(2, 9);
    {
      stderr_capture quiet;
      tav_ctl_expire_txns(2, 1000);
    }
    // The one reply of the whole case: to 0x41, for its own request, result -1, port 2. It is
    // compared again after the late answer, where an additional reply would make the lists differ.
    const std::vector<tav_test_reply> told_failed = {{0x41, c.msg_id, -1, 2}};
    ASSERT_EQ(tav_test_frontend::replies(), told_failed)
        << c.name << ": the -1 went to the requester";

    const std::string log = deliver(2, ctl_msg(1, 9, c.ctl_msg_id, c.items));
    EXPECT_TRUE(has(log, "tav_ctl_rx_msg late response for txn_id = 9, msg_id = 0x" +
                             tavod_hex_of(c.ctl_msg_id) + " of tavo client 41, consumed\n"))
        << c.name << "\n"
        << log;
    EXPECT_EQ(tav_test_frontend::replies(), told_failed) << c.name << ": no reply";
    EXPECT_EQ(has(log, "Sending control message with message id:23\n"), c.gives_back) << c.name;
    // The counter was set to 9, so a give-back moves it to 10 and a case without one leaves it
    // alone.
    EXPECT_EQ(tav_ctl_last_txn_id(2), c.gives_back ? 10 : 9) << c.name;
    EXPECT_EQ(tav_tavo_owns_tav_service_client(2, 3, 5, 0x41), c.booked) << c.name;
    EXPECT_FALSE(pending(2, 9)) << c.name << ": the answer frees the id";
  }
}

// A message that is dropped must change nothing: the request keeps waiting, because its real
// answer may still come, and the grant inside is not booked.
TEST_F(CtlRx, MalformedMessagesAreDroppedAndLeaveTheTransaction) {
  struct drop_case {
    const char *name;
    bytes msg;
    int len_adjust;
    const char *log_line;
  };
  const bytes grant = cat({RESULT_OK, {0x01, 0x02, 0x00, 0x03, 0x05}});
  // The refusals come at different steps: a header that is cut or has unknown flags, a length that
  // disagrees with the bytes received, a message that is not a response, and a response that no
  // record claims. The last two cases carry the pending id 9 but not the message that was sent
  // under it.
  const std::vector<drop_case> cases = {
      {"unknown txn id", ctl_msg(1, 8, 0x22, grant), 0,
       "tav_ctl_rx_msg Can't find txn info for txn_id = 8\n"},
      {"txn id 0", ctl_msg(1, 0, 0x22, grant), 0,
       "tav_ctl_rx_msg Can't find txn info for txn_id = 0\n"},
      {"ctl_flags 3", ctl_msg(3, 9, 0x22, grant), 0,
       "tav_ctl_rx_msg: tav_tavo_read_ctl_srvc_msg_hdr failed\n"},
      {"five bytes",
       {0x01, 0x09, 0x22, 0x00, 0x00},
       0,
       "tav_ctl_rx_msg: tav_tavo_read_ctl_srvc_msg_hdr failed\n"},
      {"srvc_msg_len one too long", ctl_msg(1, 9, 0x22, grant), -1,
       "tav_ctl_rx_msg RX: srvc_msg_len (12) != rx_msg_len (11)\n"},
      {"request from the modem", ctl_msg(0, 9, 0x22, grant), 0,
       "tav_ctl_rx_msg received non-response msg = 22\n"},
      {"SYNC response under its id", ctl_msg(1, 9, 0x27, RESULT_OK), 0,
       "tav_ctl_rx_msg Can't find txn info for txn_id = 9\n"},
      {"release response under its id", ctl_msg(1, 9, 0x23, grant), 0,
       "tav_ctl_rx_msg Can't find txn info for txn_id = 9\n"},
  };
  for (const drop_case &c : cases) {
    SetUp();
    tav_test_add_pending(2, 9, TAVO_MSG_GET_CLIENT_ID, NO_REPLY);
    const std::string log = deliver(2, c.msg, c.len_adjust);
    EXPECT_TRUE(has(log, c.log_line)) << c.name << "\n" << log;
    EXPECT_TRUE(pending(2, 9)) << c.name;
    EXPECT_FALSE(tav_tavo_owns_tav_service_client(2, 3, 5, NO_REPLY)) << c.name;
  }
}

TEST_F(CtlRx, VersionListMustHoldEveryEntryItCounts) {
  // The count byte and the number of entries are set separately, so a list can claim more than it
  // holds. An entry is five bytes: 45 of them with the count make 226 value bytes, 46 make 231.
  auto version_items = [](uint8_t count, int entries) {
    bytes v = {count};
    for (int i = 0; i < entries; i++) {
      const bytes e = {static_cast<uint8_t>(i + 1), 0x01, 0x00, 0x02, 0x00};
      v.insert(v.end(), e.begin(), e.end());
    }
    bytes item = {0x01, static_cast<uint8_t>(v.size()), static_cast<uint8_t>(v.size() >> 8)};
    item.insert(item.end(), v.begin(), v.end());
    return cat({RESULT_OK, item});
  };
  struct version_case {
    const char *name;
    bytes items;
    bool parsed;
  };
  // The list of 46 holds all the entries it counts, so it fails on the limit of 45 and not on
  // missing bytes. The list with count 2 and one entry is under the limit and fails because its
  // second entry is absent.
  const std::vector<version_case> cases = {
      {"45 entries", version_items(45, 45), true},
      {"46 entries", version_items(46, 46), false},
      {"count 2, one entry", version_items(2, 1), false},
      {"no item", RESULT_OK, false},
  };
  for (const version_case &c : cases) {
    SetUp();
    tav_test_add_pending(1, 9, TAVO_MSG_GET_VERSION_INFO, NO_REPLY);
    const std::string log = deliver(1, ctl_msg(1, 9, 0x21, c.items));
    EXPECT_EQ(has(log, "Parsing successful ........\n"), c.parsed) << c.name << "\n" << log;
    EXPECT_EQ(has(log, "Number of instances is :"), c.parsed) << c.name;
    // A list that cannot be parsed still ends its request.
    EXPECT_FALSE(pending(1, 9)) << c.name;
  }
  // Delivers the list of 46 once more to check the reason that is logged, which the loop does not
  // look at.
  SetUp();
  tav_test_add_pending(1, 9, TAVO_MSG_GET_VERSION_INFO, NO_REPLY);
  EXPECT_TRUE(has(deliver(1, ctl_msg(1, 9, 0x21, version_items(46, 46))),
                  " Num of instances greater than Max service version:45\n"));
}

TEST_F(CtlRx, PowerSaveIndicationNeedsAWholeValueItem) {
  struct ind_case {
    const char *name;
    bytes items;
    bool sent;
  };
  // Type 0x10 with length 8: two 32-bit words, low byte first, holding 1 and 2.
  const bytes values = {0x10, 0x08, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00};
  // Unknown items are stepped over, but the item list has to be whole to its end. In the last case
  // the values are complete, yet the item after them claims nine bytes and has none, and nothing
  // is sent.
  const std::vector<ind_case> cases = {
      {"one value item", values, true},
      {"unknown item, then values", cat({{0x11, 0x01, 0x00, 0x05}, values}), true},
      {"only a 0x11 item", {0x11, 0x01, 0x00, 0x05}, false},
      {"value item one byte short", {0x10, 0x07, 0x00, 1, 0, 0, 0, 2, 0, 0}, false},
      {"values, then a cut item", cat({values, {0x10, 0x09, 0x00}}), false},
  };
  registered(0x51, 0);
  for (const ind_case &c : cases) {
    // The cases share the client registered above, so the recorded messages are cleared here
    // instead of starting from a fresh core.
    tav_test_frontend::clear();
    // Flags 2 mark an indication. It answers no request, so its transaction id is 0 and no pending
    // record is needed.
    const std::string log = deliver(4, ctl_msg(2, 0, 0x28, c.items));
    // This line prints the id in decimal, 0x28 as 40, while the line for an unknown indication
    // prints it in hex.
    EXPECT_TRUE(has(log, "tav_tavo: CTL indication received ind_id=40, conn_id=4\n")) << c.name;
    const std::vector<tav_test_sent> got = tav_test_frontend::sent();
    if (!c.sent) {
      EXPECT_TRUE(got.empty()) << c.name;
      continue;
    }
    // Indication 12 to the registered client, its block holding the item's two words.
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].to, 0x51) << c.name;
    EXPECT_EQ(got[0].hdr().msg_id, TAVO_SYS_IND_PWR_SAVE_MODE) << c.name;
    ASSERT_EQ(got[0].payload().size(), static_cast<size_t>(TAVO_CMD_DATA_SIZE)) << c.name;
    // Read back through the block reader, so the check covers the words as a client would get them
    // and not the raw bytes of the item.
    tavo_pwr_save_ind ind{};
    tavo_block_read(got[0].payload().data(), &ind);
    EXPECT_EQ(ind.word0, 1u) << c.name;
    EXPECT_EQ(ind.word1, 2u) << c.name;
  }
  EXPECT_TRUE(has(deliver(4, ctl_msg(2, 0, 0x28, {0x11, 0x01, 0x00, 0x05})),
                  "tav_ctl_get_pwr_save_mode_rsp: Unknown TLV type = 11"));
}

TEST_F(CtlRx, IndicationsGoRawOnlyToClientsThatAskedForThem) {
  registered(0x61, 1);
  registered(0x62, 0);
  // This entry asks for raw indications too, so the missing message shows that its id keeps it
  // out, not its setting.
  registered(NO_REPLY, 1);
  // An id with no handling of its own and no items: the message is just its six header bytes, and
  // it is still passed on.
  const bytes ind = ctl_msg(2, 0, 0x99, {});
  const std::string log = deliver(5, ind);
  EXPECT_TRUE(has(log, "Unknown CTL indication received, ind_id=99\n")) << log;
  // One message for 0x61, the whole control message as message 0 of port 5; none for 0x62,
  // nor for the entry that has no client behind it.
  const std::vector<tav_test_sent> got = tav_test_frontend::sent();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].to, 0x61);
  const tavo_msg_hdr h = got[0].hdr();
  EXPECT_EQ(h.msg_id, TAVO_MSG_SERVICE);
  EXPECT_EQ(h.tavo_client_id, 0x61u);
  EXPECT_EQ(h.conn_id, 5u);
  EXPECT_EQ(h.result_code, 0);
  // The payload equals the message with its header. The transaction id stays 0, since an
  // indication has no client transaction to put in its place.
  EXPECT_EQ(got[0].payload(), ind);
}

}  // namespace
