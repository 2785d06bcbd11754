// Unit tests of modem reset and recovery: the event callback's cases, the one cleanup per
// reset, and the SYNC indications that end it, seen through the port flags, the book, the
// pending transactions, the SYNC requests' ids and the indications broadcast to a registered
// client. Ports are marked active without being opened, so SYNC requests fail at the write
// after taking their ids.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "src/tav_tavo.h"
#include "tests/support/tav_test_core.h"
#include "tests/support/tav_test_support.h"
#include "tests/unit/tav_test_ctl.h"
#include "util/tav_util_txn.h"

namespace {

constexpr uint32_t CLIENT = 0x71;

size_t count(const std::string &text, const std::string &line) {
  size_t n = 0;
  for (size_t pos = text.find(line); pos != std::string::npos; pos = text.find(line, pos + 1)) n++;
  return n;
}

std::string sys_ind(int ind) {
  return "Sending sys indication " + std::to_string(ind) + " to tavo client 71";
}

uint32_t flags(uint32_t conn_id) { return tavo_conn_table[conn_id].status_flags.load(); }

class CtlReset : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tav_test_root root;
    stderr_capture quiet;
    tav_tavo_pwr_up_init();
  }
  void SetUp() override {
    stderr_capture quiet;
    tav_test_reset_core();
    for (tavo_conn_rec &rec : tavo_conn_table) rec.status_flags.store(0);
    ASSERT_EQ(tav_tavo_register_client(CLIENT, 0), 0);
  }
  void TearDown() override { tav_tavo_registry_clear(); }
  // Runs f with the log captured and returns the log.
  template <typename F>
  static std::string logged(F f) {
    stderr_capture log;
    f();
    log.restore();
    return log.text();
  }
};

TEST_F(CtlReset, EventCallbackCases) {
  struct event_case {
    uint32_t conn_id;
    uint32_t event;
    const char *extra_line;  // besides the general line, or null
  };
  const event_case cases[] = {
      {3, 1, nullptr},
      {3, 2, nullptr},
      {3, 7, "tav_tavo: I/O Platform EVENT callback: unknown event=7"},
      {48, 0, "tav_tavo: I/O Platform EVENT callback: invalid conn_id=48\n"},
  };
  for (const event_case &c : cases) {
    const std::string log = logged([&] { tav_tavo_io_event_cb(c.conn_id, c.event); });
    const std::string general =
        "tav_tavo: I/O Platform EVENT callback: event=" + std::to_string(c.event) +
        ", conn_id=" + std::to_string(c.conn_id) + "\n";
    EXPECT_EQ(count(log, general), 1u) << log;
    if (c.extra_line != nullptr) {
      EXPECT_EQ(count(log, c.extra_line), 1u) << log;
    }
    EXPECT_EQ(count(log, "E/Diag_Lib: "), c.extra_line != nullptr ? 2u : 1u) << log;
    EXPECT_FALSE(tavo_modem_in_reset);
  }
  for (const tavo_conn_rec &rec : tavo_conn_table) EXPECT_EQ(rec.status_flags.load(), 0u);
}

TEST_F(CtlReset, FirstReportCleansUpOnceAndTheLastSyncEndsTheReset) {
  for (uint32_t p : {0u, 1u}) tavo_conn_table[p].status_flags.store(TAVO_CONN_ACTIVE);
  logged([] {
    tav_tavo_add_tav_service_client(0, 3, 5, CLIENT);
    tav_tavo_add_tav_service_client(9, 227, 7, CLIENT);
  });
  tav_ctl_conn_txns_rec &port2 = tav_ctl_conn_txns[2];
  tav_util_txn *txn = tav_util_alloc_and_addref_txn(sizeof(tav_ctl_txn), nullptr, &port2.txn_list,
                                                    port2.txn_mutex.native());
  reinterpret_cast<tav_ctl_txn *>(txn)->tavo_txn = 4;
  tav_util_release_txn(txn, 0, &port2.txn_list, port2.txn_mutex.native());

  std::string log = logged([] {
    tav_tavo_io_event_cb(0, TAVO_IO_EVENT_RESET_DETECTED);
    tav_tavo_io_event_cb(1, TAVO_IO_EVENT_RESET_DETECTED);
    tav_tavo_io_event_cb(1, TAVO_IO_EVENT_RESET_CLEARED);
  });
  EXPECT_EQ(count(log, "tav_tavo:  Modem is RESET!\n"), 1u) << log;
  EXPECT_EQ(count(log, sys_ind(TAVO_SYS_IND_MODEM_RESET)), 1u) << log;
  EXPECT_TRUE(tavo_modem_in_reset);
  EXPECT_EQ(flags(0), TAVO_CONN_ACTIVE | TAVO_CONN_IN_RESET);
  EXPECT_EQ(flags(1), TAVO_CONN_ACTIVE | TAVO_CONN_IN_RESET) << "a good read does not end it";
  EXPECT_FALSE(tav_tavo_owns_tav_service_client(0, 3, 5, CLIENT));
  EXPECT_FALSE(tav_tavo_owns_tav_service_client(9, 227, 7, CLIENT));
  EXPECT_EQ(port2.txn_list, nullptr);
  for (const tav_ctl_conn_txns_rec &port : tav_ctl_conn_txns)
    EXPECT_EQ(port.last_txn_id, 0) << "nothing is released at the modem";

  // Port 1 is still in reset: port 0 gets its SYNC request, the clients hear nothing.
  log = logged([] { tav_tavo_handle_sync_ind(0); });
  EXPECT_EQ(flags(0), TAVO_CONN_ACTIVE);
  EXPECT_EQ(tav_ctl_conn_txns[0].last_txn_id, 1);
  EXPECT_TRUE(tavo_modem_in_reset);
  EXPECT_EQ(count(log, "Sending sys indication"), 0u) << log;

  log = logged([] { tav_tavo_handle_sync_ind(1); });
  EXPECT_EQ(tav_ctl_conn_txns[1].last_txn_id, 1);
  EXPECT_FALSE(tavo_modem_in_reset);
  EXPECT_EQ(count(log, "tav_tavo:  Onboard modem is OUT of RESET!\n"), 1u) << log;
  EXPECT_EQ(count(log, sys_ind(TAVO_SYS_IND_MODEM_OUT_OF_RESET)), 1u) << log;
  EXPECT_EQ(count(log, sys_ind(TAVO_SYS_IND_SYNC)), 0u) << log;

  // Outside a reset a SYNC indication is passed on as 13, with no SYNC request.
  log = logged([] { tav_tavo_handle_sync_ind(0); });
  EXPECT_EQ(tav_ctl_conn_txns[0].last_txn_id, 1);
  EXPECT_EQ(count(log, sys_ind(TAVO_SYS_IND_SYNC)), 1u) << log;
}

TEST_F(CtlReset, PortInResetThatIsNotOpenDoesNotHoldUpRecovery) {
  tavo_conn_table[0].status_flags.store(TAVO_CONN_ACTIVE);
  logged([] {
    tav_tavo_io_event_cb(0, TAVO_IO_EVENT_RESET_DETECTED);
    tav_tavo_io_event_cb(5, TAVO_IO_EVENT_RESET_DETECTED);
  });
  EXPECT_EQ(flags(5), TAVO_CONN_IN_RESET);
  const std::string log = logged([] { tav_tavo_handle_sync_ind(0); });
  EXPECT_FALSE(tavo_modem_in_reset);
  EXPECT_EQ(count(log, sys_ind(TAVO_SYS_IND_MODEM_OUT_OF_RESET)), 1u) << log;
}

// Ports report one reset one by one. What a port took on between the first report's clean-up
// and its own report (a request sent, a grant booked) went to a modem that was already
// resetting: it goes at its port's own report, and only then. A second report of a port
// already in reset changes nothing.
TEST_F(CtlReset, PortReportingLateDropsWhatItTookOnSinceTheCleanUp) {
  for (uint32_t p : {0u, 1u, 2u}) tavo_conn_table[p].status_flags.store(TAVO_CONN_ACTIVE);
  logged([] { tav_tavo_io_event_cb(0, TAVO_IO_EVENT_RESET_DETECTED); });
  logged([] {
    ASSERT_EQ(tav_tavo_add_tav_service_client(1, 3, 5, CLIENT), 0);
    ASSERT_EQ(tav_tavo_add_tav_service_client(2, 3, 6, CLIENT), 0);
  });
  tav_test_add_pending(1, 9, TAVO_MSG_GET_CLIENT_ID, CLIENT);
  tav_test_add_pending(2, 4, TAVO_MSG_GET_CLIENT_ID, CLIENT);

  const std::string log = logged([] {
    tav_tavo_io_event_cb(1, TAVO_IO_EVENT_RESET_DETECTED);
    tav_tavo_io_event_cb(0, TAVO_IO_EVENT_RESET_DETECTED);
  });
  EXPECT_EQ(count(log, "tav_tavo:  Modem is RESET!\n"), 0u) << log;
  EXPECT_EQ(count(log, "Sending sys indication"), 0u) << log;
  std::vector<tav_tavo_book_entry> book;
  tav_tavo_book_copy(1, &book);
  EXPECT_TRUE(book.empty());
  std::vector<tav_ctl_pending_entry> pending;
  tav_ctl_pending_copy(1, &pending);
  EXPECT_TRUE(pending.empty());
  // Port 2 has not reported: its state stays until it does.
  EXPECT_TRUE(tav_tavo_owns_tav_service_client(2, 3, 6, CLIENT));
  pending.clear();
  tav_ctl_pending_copy(2, &pending);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].txn_id, 4);
  logged([] { tav_tavo_io_event_cb(2, TAVO_IO_EVENT_RESET_DETECTED); });
  EXPECT_FALSE(tav_tavo_owns_tav_service_client(2, 3, 6, CLIENT));
  pending.clear();
  tav_ctl_pending_copy(2, &pending);
  EXPECT_TRUE(pending.empty());
}

}  // namespace
