// Unit tests of modem reset and recovery: the event callback's cases, the one cleanup per
// reset, and the SYNC indications that end it, seen through the port flags, the book, the
// pending transactions, the SYNC requests' ids and the messages that the recording front end
// got for a registered client. Ports are marked active without being opened, so SYNC
// requests fail at the write after taking their ids.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "src/tav_tavo.h"
#include "src/tav_tavo_book.h"
#include "src/tav_tavo_client.h"
#include "src/tav_tavo_conn.h"
#include "src/tav_tavo_ctl.h"
#include "src/tav_tavo_grants.h"
#include "src/tav_tavo_reset.h"
#include "tests/support/tav_test_core.h"
#include "tests/support/tav_test_frontend.h"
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

// What the registered client got: the message ids, in order.
std::vector<uint32_t> told() { return tav_test_frontend::msg_ids_to(CLIENT); }
using ids = std::vector<uint32_t>;

uint32_t flags(uint32_t conn_id) { return tav_tavo_get_status_flags(conn_id); }

class CtlReset : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tav_test_start_core(); }
  void SetUp() override {
    tav_test_fresh_core();
    ASSERT_EQ(tav_tavo_register_client(CLIENT, 0), 0);
  }
  void TearDown() override { tav_tavo_registry_deinit(); }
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
    EXPECT_FALSE(tav_tavo_modem_in_reset());
  }
  for (uint32_t conn_id = 0; conn_id < TAVO_PORT_COUNT; ++conn_id) EXPECT_EQ(flags(conn_id), 0u);
  EXPECT_TRUE(tav_test_frontend::sent().empty()) << "no client hears of these";
}

TEST_F(CtlReset, FirstReportCleansUpOnceAndTheLastSyncEndsTheReset) {
  for (uint32_t p : {0u, 1u}) tav_tavo_conn_set_flags(p, TAVO_CONN_ACTIVE);
  logged([] {
    EXPECT_EQ(tav_tavo_add_tav_service_client(0, 3, 5, CLIENT), TAVO_RESULT_OK);
    EXPECT_EQ(tav_tavo_add_tav_service_client(9, 227, 7, CLIENT), TAVO_RESULT_OK);
  });
  tav_test_add_pending(2, 4, TAVO_MSG_GET_CLIENT_ID, CLIENT);

  std::string log = logged([] {
    tav_tavo_io_event_cb(0, TAVO_IO_EVENT_RESET_DETECTED);
    tav_tavo_io_event_cb(1, TAVO_IO_EVENT_RESET_DETECTED);
    tav_tavo_io_event_cb(1, TAVO_IO_EVENT_RESET_CLEARED);
  });
  EXPECT_EQ(count(log, "tav_tavo:  Modem is RESET!\n"), 1u) << log;
  // One 14, and nothing for the dropped transaction.
  const std::vector<tav_test_reply> reset = tav_test_frontend::replies();
  EXPECT_EQ(reset,
            (std::vector<tav_test_reply>{{CLIENT, TAVO_SYS_IND_MODEM_RESET, 0, 0xFFFFFFFF}}));
  ASSERT_EQ(tav_test_frontend::sent().size(), 1u);
  const tav_test_sent ind = tav_test_frontend::sent()[0];
  EXPECT_EQ(ind.payload(), std::vector<uint8_t>(TAVO_CMD_DATA_SIZE, 0)) << "an empty block";
  EXPECT_TRUE(tav_tavo_modem_in_reset());
  EXPECT_EQ(flags(0), TAVO_CONN_ACTIVE | TAVO_CONN_IN_RESET);
  EXPECT_EQ(flags(1), TAVO_CONN_ACTIVE | TAVO_CONN_IN_RESET) << "a good read does not end it";
  EXPECT_FALSE(tav_tavo_owns_tav_service_client(0, 3, 5, CLIENT));
  EXPECT_FALSE(tav_tavo_owns_tav_service_client(9, 227, 7, CLIENT));
  EXPECT_EQ(tav_ctl_txn_count(2), 0);
  for (uint32_t conn_id = 0; conn_id < TAVO_PORT_COUNT; ++conn_id)
    EXPECT_EQ(tav_ctl_last_txn_id(conn_id), 0) << "nothing is released at the modem";

  // Port 1 is still in reset: port 0 gets its SYNC request, the clients hear nothing.
  log = logged([] { tav_tavo_handle_sync_ind(0); });
  EXPECT_EQ(flags(0), TAVO_CONN_ACTIVE);
  EXPECT_EQ(tav_ctl_last_txn_id(0), 1);
  EXPECT_TRUE(tav_tavo_modem_in_reset());
  EXPECT_EQ(told(), (ids{TAVO_SYS_IND_MODEM_RESET})) << "nothing more yet";

  log = logged([] { tav_tavo_handle_sync_ind(1); });
  EXPECT_EQ(tav_ctl_last_txn_id(1), 1);
  EXPECT_FALSE(tav_tavo_modem_in_reset());
  EXPECT_EQ(count(log, "tav_tavo:  Onboard modem is OUT of RESET!\n"), 1u) << log;
  EXPECT_EQ(told(), (ids{TAVO_SYS_IND_MODEM_RESET, TAVO_SYS_IND_MODEM_OUT_OF_RESET}));

  // Outside a reset a SYNC indication is passed on as 13, with no SYNC request.
  log = logged([] { tav_tavo_handle_sync_ind(0); });
  EXPECT_EQ(tav_ctl_last_txn_id(0), 1);
  EXPECT_EQ(told(),
            (ids{TAVO_SYS_IND_MODEM_RESET, TAVO_SYS_IND_MODEM_OUT_OF_RESET, TAVO_SYS_IND_SYNC}));
}

// The reset's indication goes out with no lock of the reset held, so the recovery can be
// decided meanwhile on another port's receive thread; its indication still waits for its
// turn, and the clients hear 14 before 15.
TEST_F(CtlReset, RecoveryDecidedWhileTheResetIsToldIsToldAfterIt) {
  // The send of 14 is held until the recovery has been decided on another thread (or a
  // deadline passes), and notes whether it was.
  std::atomic<bool> decided_while_told{false};
  tav_test_frontend::on_send([&decided_while_told](const tav_test_sent &m) {
    if (m.hdr().msg_id != TAVO_SYS_IND_MODEM_RESET) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (tav_tavo_modem_in_reset() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    decided_while_told = !tav_tavo_modem_in_reset();
  });
  tav_tavo_conn_set_flags(0, TAVO_CONN_ACTIVE);

  std::string log = logged([] {
    std::thread reset_thread([] { tav_tavo_io_event_cb(0, TAVO_IO_EVENT_RESET_DETECTED); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!tav_tavo_modem_in_reset() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    tav_tavo_handle_sync_ind(0);
    reset_thread.join();
  });
  tav_test_frontend::on_send(nullptr);

  EXPECT_TRUE(decided_while_told) << log;
  EXPECT_EQ(told(), (ids{TAVO_SYS_IND_MODEM_RESET, TAVO_SYS_IND_MODEM_OUT_OF_RESET})) << log;
  EXPECT_FALSE(tav_tavo_modem_in_reset());
}

TEST_F(CtlReset, PortInResetThatIsNotOpenDoesNotHoldUpRecovery) {
  tav_tavo_conn_set_flags(0, TAVO_CONN_ACTIVE);
  logged([] {
    tav_tavo_io_event_cb(0, TAVO_IO_EVENT_RESET_DETECTED);
    tav_tavo_io_event_cb(5, TAVO_IO_EVENT_RESET_DETECTED);
  });
  EXPECT_EQ(flags(5), TAVO_CONN_IN_RESET);
  const std::string log = logged([] { tav_tavo_handle_sync_ind(0); });
  EXPECT_FALSE(tav_tavo_modem_in_reset());
  EXPECT_EQ(told(), (ids{TAVO_SYS_IND_MODEM_RESET, TAVO_SYS_IND_MODEM_OUT_OF_RESET})) << log;
}

// The core's deinit leaves no module holding anything a next start-up would find: no
// registration, book entry, transaction, used id or reset, and open ports stay open.
TEST_F(CtlReset, DeinitLeavesEveryModuleEmpty) {
  tav_tavo_conn_set_flags(0, TAVO_CONN_ACTIVE);
  tav_tavo_conn_set_flags(4, TAVO_CONN_DISABLED);
  logged([] {
    ASSERT_EQ(tav_tavo_add_tav_service_client(0, 3, 5, CLIENT), 0);
    ASSERT_EQ(tav_tavo_add_tav_service_client(9, 227, 7, CLIENT), 0);
  });
  tav_test_add_pending(2, 4, TAVO_MSG_GET_CLIENT_ID, CLIENT);
  tav_ctl_set_last_txn_id(2, 4);
  tav_tavo_reset_mark(1);
  ASSERT_TRUE(tav_tavo_modem_in_reset());
  uint8_t granted[] = {TAV_CTL_CLIENT_ID_TLV_TYPE, 0x02, 0x00, 3, 5};
  tav_tavo_grants_note_response(0, TAV_CTL_GET_CLIENT_ID, granted, sizeof granted);
  std::vector<tav_tavo_grant> grants;
  tav_tavo_grants_copy(&grants);
  ASSERT_EQ(grants.size(), 1u);

  logged([] { tav_tavo_pwr_down_deinit(); });

  std::vector<tav_tavo_registry_entry> registry;
  tav_tavo_registry_copy(&registry);
  EXPECT_TRUE(registry.empty());
  for (uint32_t conn_id = 0; conn_id < TAVO_PORT_COUNT; ++conn_id) {
    std::vector<tav_tavo_book_entry> book;
    tav_tavo_book_copy(conn_id, &book);
    EXPECT_TRUE(book.empty()) << conn_id;
    EXPECT_EQ(tav_ctl_txn_count(conn_id), 0) << conn_id;
    EXPECT_EQ(tav_ctl_last_txn_id(conn_id), 0) << conn_id;
  }
  EXPECT_FALSE(tav_tavo_modem_in_reset());
  tav_tavo_grants_copy(&grants);
  EXPECT_TRUE(grants.empty());
  EXPECT_EQ(flags(0), TAVO_CONN_ACTIVE);
  EXPECT_EQ(flags(1), 0u);
  EXPECT_EQ(flags(4), 0u);

  // Start-up after it gives a core that works as the first did, and starts the record of
  // granted ids with it: what an earlier daemon left on it is read back.
  tav_test_root root;
  const std::string dir = root.path() + TAVO_GRANTS_DIR;
  ASSERT_TRUE(tav_test_make_dirs(root.path() + "/dev"));
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  std::vector<uint8_t> image;
  tav_tavo_grants_encode({{2, 3, 9}}, &image);
  ASSERT_TRUE(
      tav_test_write_file(dir + "/" + TAVO_GRANTS_FILE, std::string(image.begin(), image.end())));
  {
    stderr_capture quiet;
    // Its result is the port layer's wake-lock files, which this does not look at.
    (void)tav_tavo_pwr_up_init(tav_test_frontend::ops());
  }
  tav_tavo_grants_copy(&grants);
  EXPECT_EQ(grants, (std::vector<tav_tavo_grant>{{2, 3, 9}}));
  ASSERT_EQ(tav_tavo_register_client(CLIENT, 0), 0);
  tav_tavo_conn_set_flags(0, TAVO_CONN_ACTIVE);
  logged([] { EXPECT_EQ(tav_tavo_add_tav_service_client(0, 3, 5, CLIENT), 0); });
  EXPECT_TRUE(tav_tavo_owns_tav_service_client(0, 3, 5, CLIENT));
  // The record goes back to memory only, as the suite's other tests have it, before its
  // directory goes with the root.
  tav_tavo_grants_deinit();
}

// Ports report one reset one by one. What a port took on between the first report's clean-up
// and its own report (a request sent, a grant booked) went to a modem that was already
// resetting: it goes at its port's own report, and only then. A second report of a port
// already in reset changes nothing.
TEST_F(CtlReset, PortReportingLateDropsWhatItTookOnSinceTheCleanUp) {
  for (uint32_t p : {0u, 1u, 2u}) tav_tavo_conn_set_flags(p, TAVO_CONN_ACTIVE);
  logged([] { tav_tavo_io_event_cb(0, TAVO_IO_EVENT_RESET_DETECTED); });
  tav_test_frontend::clear();
  logged([] {
    ASSERT_EQ(tav_tavo_add_tav_service_client(1, 3, 5, CLIENT), 0);
    ASSERT_EQ(tav_tavo_add_tav_service_client(2, 3, 6, CLIENT), 0);
  });
  tav_test_add_pending(1, 9, TAVO_MSG_GET_CLIENT_ID, CLIENT);
  tav_test_add_pending(2, 4, TAVO_MSG_GET_CLIENT_ID, CLIENT);
  uint8_t granted[] = {TAV_CTL_CLIENT_ID_TLV_TYPE, 0x02, 0x00, 3, 5};
  tav_tavo_grants_note_response(1, TAV_CTL_GET_CLIENT_ID, granted, sizeof granted);
  granted[4] = 6;
  tav_tavo_grants_note_response(2, TAV_CTL_GET_CLIENT_ID, granted, sizeof granted);

  logged([] { EXPECT_EQ(tav_ctl_release_client_id(1, 3, 9), 1); });
  ASSERT_EQ(tav_ctl_release_queue_count(1), 1);

  const std::string log = logged([] {
    tav_tavo_io_event_cb(1, TAVO_IO_EVENT_RESET_DETECTED);
    tav_tavo_io_event_cb(0, TAVO_IO_EVENT_RESET_DETECTED);
  });
  EXPECT_EQ(count(log, "tav_tavo:  Modem is RESET!\n"), 0u) << log;
  // Its requester is told -1 with a line saying why, as when a connection closes, and the
  // clients hear of no reset again; a release waiting for its turn goes, as the modem holds
  // the id no more.
  EXPECT_EQ(tav_test_frontend::replies(),
            (std::vector<tav_test_reply>{{CLIENT, TAVO_MSG_GET_CLIENT_ID, -1, 1}}));
  EXPECT_EQ(count(log,
                  "tav_ctl_end_port_txns: txn=9, msg_id=0x22 of tavo client 71 on "
                  "conn_id=1 ends unanswered: the modem reset\n"),
            1u)
      << log;
  EXPECT_EQ(tav_ctl_release_queue_count(1), 0);
  std::vector<tav_tavo_book_entry> book;
  tav_tavo_book_copy(1, &book);
  EXPECT_TRUE(book.empty());
  std::vector<tav_ctl_pending_entry> pending;
  tav_ctl_pending_copy(1, &pending);
  EXPECT_TRUE(pending.empty());
  // Port 2 has not reported: its state stays until it does.
  std::vector<tav_tavo_grant> grants;
  tav_tavo_grants_copy(&grants);
  EXPECT_EQ(grants, (std::vector<tav_tavo_grant>{{2, 3, 6}}));
  EXPECT_TRUE(tav_tavo_owns_tav_service_client(2, 3, 6, CLIENT));
  pending.clear();
  tav_ctl_pending_copy(2, &pending);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].txn_id, 4);
  logged([] { tav_tavo_io_event_cb(2, TAVO_IO_EVENT_RESET_DETECTED); });
  EXPECT_FALSE(tav_tavo_owns_tav_service_client(2, 3, 6, CLIENT));
  tav_tavo_grants_copy(&grants);
  EXPECT_TRUE(grants.empty());
  pending.clear();
  tav_ctl_pending_copy(2, &pending);
  EXPECT_TRUE(pending.empty());
}

}  // namespace
