// Modem reset and recovery: the port I/O event callback with the reset step, the SYNC
// indication that ends a port's reset, and their counts for the state dump.
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "platform/tav_diag.h"
#include "platform/tav_diag_recorder.h"
#include "src/tav_tavo.h"
#include "src/tav_tavo_book.h"
#include "src/tav_tavo_client.h"
#include "src/tav_tavo_conn.h"
#include "src/tav_tavo_ctl.h"
#include "src/tav_tavo_grants.h"
#include "src/tav_tavo_lock.h"
#include "proto/tav_proto_msg.h"
#include "src/tav_tavo_reset.h"
#include "src/tav_tavo_rx.h"

namespace {

// Plain. Guards tavo_modem_in_reset; first in the lock order (src/tav_tavo_lock.h).
tav_mutex tavo_reset_mutex{TAV_LOCK_RANK_RESET, "tavo_reset_mutex"};
bool tavo_modem_in_reset TAV_GUARDED_BY(tavo_reset_mutex) = false;
// SYNC requests of the recovery being written, with the mutex released.
int tavo_sync_requests_pending TAV_GUARDED_BY(tavo_reset_mutex) = 0;

// The reset's effects that reach outside the core, the rewrite of the record of granted ids
// and what the clients are told, run after tavo_reset_mutex is let go, in turns numbered
// under it: each waits for the turns before it, so the clients hear of a reset (14) and its
// recovery (15) in the order they happened, and everything a reset step tells before the
// recovery that follows it. The turn mutex is taken alone, only to wait for and end a turn.
uint64_t tavo_reset_turn_next TAV_GUARDED_BY(tavo_reset_mutex) = 0;
tav_mutex tavo_reset_turn_mutex{TAV_LOCK_RANK_RESET_TURN, "tavo_reset_turn_mutex"};
pthread_cond_t tavo_reset_turn_cond;  // a turn ended; on the monotonic clock
// Set once tavo_reset_turn_cond is initialised: the next init destroys it first.
bool tavo_reset_turn_cond_live = false;
uint64_t tavo_reset_turn_done TAV_GUARDED_BY(tavo_reset_turn_mutex) = 0;
// How long a turn waits for the one before it, whose sends to clients never wait and whose
// rewrite is of a few hundred bytes: past it the turn goes on, and says so.
constexpr int TAVO_RESET_TURN_WAIT_MS = 10000;

uint64_t tavo_reset_take_turn() TAV_REQUIRES(tavo_reset_mutex) { return ++tavo_reset_turn_next; }

void tavo_reset_wait_turn(uint64_t turn) TAV_EXCLUDES(tavo_reset_turn_mutex) {
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += TAVO_RESET_TURN_WAIT_MS / 1000;
  tav_lock_guard g(&tavo_reset_turn_mutex);
  while (tavo_reset_turn_done + 1 < turn) {
    if (pthread_cond_timedwait(&tavo_reset_turn_cond, tavo_reset_turn_mutex.native(), &deadline) ==
        ETIMEDOUT) {
      TAV_LOG_ERR("tav_tavo: reset turn %llu goes on without turn %llu after %d ms\n",
                  static_cast<unsigned long long>(turn),
                  static_cast<unsigned long long>(tavo_reset_turn_done + 1),
                  TAVO_RESET_TURN_WAIT_MS);
      return;
    }
  }
}

void tavo_reset_end_turn(uint64_t turn) TAV_EXCLUDES(tavo_reset_turn_mutex) {
  tav_lock_guard g(&tavo_reset_turn_mutex);
  if (turn > tavo_reset_turn_done) tavo_reset_turn_done = turn;
  pthread_cond_broadcast(&tavo_reset_turn_cond);
}

// Resets cleaned up after and recoveries completed, for the state dump.
std::atomic<uint64_t> tavo_reset_count{0};
std::atomic<uint64_t> tavo_recovery_count{0};

// True while some port that is open has not yet had its SYNC indication since the reset.
bool tav_tavo_any_active_port_in_reset() {
  for (uint32_t conn_id = 0; conn_id < TAVO_PORT_COUNT; ++conn_id) {
    const uint32_t flags = tav_tavo_get_status_flags(conn_id);
    if ((flags & TAVO_CONN_ACTIVE) != 0 && (flags & TAVO_CONN_IN_RESET) != 0) return true;
  }
  return false;
}

// The reset step; the first report of a reset cleans up, later ones only mark their port.
// The state is changed under tavo_reset_mutex; the record's rewrite, the replies of the
// requests that end and the indication follow in the step's turn.
void tav_tavo_handle_modem_reset(uint32_t conn_id) TAV_EXCLUDES(tavo_reset_mutex) {
  bool first;
  uint64_t turn;
  {
    tav_lock_guard g(&tavo_reset_mutex);
    const uint32_t before = tav_tavo_conn_set_flags(conn_id, TAVO_CONN_IN_RESET);
    first = !tavo_modem_in_reset;
    if (!first) {
      // A port that reports the reset after the clean-up ran (or again after its SYNC) may
      // have sent requests and booked grants in between, all of which the modem has
      // forgotten too: its requests end with -1, as nothing will answer them. A report on a
      // port already in reset changes nothing.
      if ((before & TAVO_CONN_IN_RESET) != 0) return;
      tav_tavo_book_clear_port(conn_id);
    } else {
      TAV_LOG_ERR("tav_tavo:  Modem is RESET!\n");
      tavo_modem_in_reset = true;
      tavo_reset_count.fetch_add(1, std::memory_order_relaxed);
      // The modem has forgotten its ids and transactions already: nothing is released there.
      tav_tavo_forget_all_tav_service_clients();
      tav_ctl_delete_all_txns();
    }
    turn = tavo_reset_take_turn();
  }
  tavo_reset_wait_turn(turn);
  if (!first) {
    tav_ctl_reset_port_txns(conn_id);
    tav_tavo_grants_forget_port(conn_id);
  } else {
    tav_tavo_grants_forget_all();
    tav_tavo_broadcast_sys_ind(TAVO_SYS_IND_MODEM_RESET, nullptr);
  }
  tavo_reset_end_turn(turn);
}

}  // namespace

// Called on the receive thread of the port concerned.
void tav_tavo_io_event_cb(uint32_t conn_id, uint32_t event) {
  TAV_LOG_INFO("tav_tavo: I/O Platform EVENT callback: event=%d, conn_id=%d\n", event, conn_id);
  if (conn_id > TAVO_MAX_CONN_ID) {
    TAV_LOG_ERR("tav_tavo: I/O Platform EVENT callback: invalid conn_id=%d\n", conn_id);
    return;
  }
  if (event == TAVO_IO_EVENT_RESET_DETECTED) {
    tav_tavo_handle_modem_reset(conn_id);
    return;
  }
  if (event == TAVO_IO_EVENT_PROXY_CLOSED && conn_id == TAVO_PROXY_CONN_ID) {
    tav_tavo_proxy_closed();
    return;
  }
  // Event 2, a good read after the reset, does not end it: only the SYNC indication does.
  if (event > TAVO_IO_EVENT_RESET_CLEARED)
    TAV_LOG_ERR("tav_tavo: I/O Platform EVENT callback: unknown event=%d", event);
}

// Called on the port's receive thread for the modem's SYNC indication.
void tav_tavo_handle_sync_ind(uint32_t conn_id) {
  if (conn_id > TAVO_MAX_CONN_ID) return;
  bool in_reset;
  {
    tav_lock_guard g(&tavo_reset_mutex);
    // Cleared under the mutex, so that the port writes again and its SYNC request can go out.
    tav_tavo_conn_clear_flags(conn_id, TAVO_CONN_IN_RESET);
    in_reset = tavo_modem_in_reset;
    if (in_reset) ++tavo_sync_requests_pending;
  }
  if (!in_reset) {
    tav_tavo_broadcast_sys_ind(TAVO_SYS_IND_SYNC, nullptr);
    return;
  }
  // The SYNC request is a device write: it goes out with no lock held, and the other ports'
  // receive threads may take their reset steps meanwhile. Recovery ends on the step that
  // finds no port in reset and no other port's SYNC request still on its way, so the clients
  // hear that the modem is out of reset after every port's SYNC request.
  tav_ctl_send_tav_sync_msg(conn_id);
  uint64_t turn;
  {
    tav_lock_guard g(&tavo_reset_mutex);
    --tavo_sync_requests_pending;
    if (!tavo_modem_in_reset || tavo_sync_requests_pending != 0 ||
        tav_tavo_any_active_port_in_reset())
      return;
    tavo_modem_in_reset = false;
    tavo_recovery_count.fetch_add(1, std::memory_order_relaxed);
    TAV_LOG_ERR("tav_tavo:  Onboard modem is OUT of RESET!\n");
    tav_diag_rec_event(TAV_DIAG_EV_OUT_OF_RESET, conn_id, -1, 0);
    turn = tavo_reset_take_turn();
  }
  // In its turn, so that the clients hear of resets and recoveries in their order.
  tavo_reset_wait_turn(turn);
  tav_tavo_broadcast_sys_ind(TAVO_SYS_IND_MODEM_OUT_OF_RESET, nullptr);
  tavo_reset_end_turn(turn);
}

tav_mutex *tav_tavo_reset_mutex() { return &tavo_reset_mutex; }

void tav_tavo_reset_clear() {
  tav_lock_guard g(&tavo_reset_mutex);
  tavo_modem_in_reset = false;
  for (uint32_t conn_id = 0; conn_id < TAVO_PORT_COUNT; ++conn_id)
    tav_tavo_conn_clear_flags(conn_id, TAVO_CONN_IN_RESET);
}

void tav_tavo_reset_init() {
  tavo_reset_mutex.init();
  tavo_reset_turn_mutex.init();
  // A condition variable is not initialised twice either: one left live is ended first.
  if (tavo_reset_turn_cond_live) pthread_cond_destroy(&tavo_reset_turn_cond);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&tavo_reset_turn_cond, &attr);
  pthread_condattr_destroy(&attr);
  tavo_reset_turn_cond_live = true;
  {
    tav_lock_guard g(&tavo_reset_mutex);
    tavo_modem_in_reset = false;
    tavo_sync_requests_pending = 0;
    tavo_reset_turn_next = 0;
  }
  tav_lock_guard g(&tavo_reset_turn_mutex);
  tavo_reset_turn_done = 0;
}

void tav_tavo_reset_deinit() { tav_tavo_reset_clear(); }

bool tav_tavo_modem_in_reset() {
  tav_lock_guard g(&tavo_reset_mutex);
  return tavo_modem_in_reset;
}

// Only the tests and fuzzers call it (their own header declares it); a device build has none.
#if defined(TAVOD_TEST_HOOKS) || defined(TAVOD_FUZZ_BUILD)
void tav_tavo_reset_mark(uint32_t conn_id) {
  tav_lock_guard g(&tavo_reset_mutex);
  tavo_modem_in_reset = true;
  tav_tavo_conn_set_flags(conn_id, TAVO_CONN_IN_RESET);
}
#endif

void tav_tavo_reset_get_counts(uint64_t *resets, uint64_t *recoveries) {
  if (resets != nullptr) *resets = tavo_reset_count.load(std::memory_order_relaxed);
  if (recoveries != nullptr) *recoveries = tavo_recovery_count.load(std::memory_order_relaxed);
}
