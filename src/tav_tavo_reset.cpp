// Modem reset and recovery: the port I/O event callback with the reset step, the SYNC
// indication that ends a port's reset, and their counts for the state dump.
#include <atomic>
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
tav_mutex tavo_reset_mutex TAV_ACQUIRED_BEFORE(tavo_client_send_mutex);
bool tavo_modem_in_reset TAV_GUARDED_BY(tavo_reset_mutex) = false;
// SYNC requests of the recovery being written, with the mutex released.
int tavo_sync_requests_pending TAV_GUARDED_BY(tavo_reset_mutex) = 0;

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
void tav_tavo_handle_modem_reset(uint32_t conn_id) TAV_EXCLUDES(tavo_reset_mutex) {
  tav_lock_guard g(&tavo_reset_mutex);
  const uint32_t before = tav_tavo_conn_set_flags(conn_id, TAVO_CONN_IN_RESET);
  if (tavo_modem_in_reset) {
    // A port that reports the reset after the clean-up ran (or again after its SYNC) may
    // have sent requests and booked grants in between, all of which the modem has forgotten
    // too: its requests end with -1, as nothing will answer them. A report on a port
    // already in reset changes nothing.
    if ((before & TAVO_CONN_IN_RESET) == 0) {
      tav_tavo_book_clear_port(conn_id);
      tav_ctl_reset_port_txns(conn_id);
      tav_tavo_grants_forget_port(conn_id);
    }
    return;
  }

  TAV_LOG_ERR("tav_tavo:  Modem is RESET!\n");
  tavo_modem_in_reset = true;
  tavo_reset_count.fetch_add(1, std::memory_order_relaxed);
  // The modem has forgotten its ids and transactions already: nothing is released there.
  tav_tavo_forget_all_tav_service_clients();
  tav_tavo_grants_forget_all();
  tav_ctl_delete_all_txns();
  tav_tavo_broadcast_sys_ind(TAVO_SYS_IND_MODEM_RESET, nullptr);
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
  tav_lock_guard g(&tavo_reset_mutex);
  --tavo_sync_requests_pending;
  if (!tavo_modem_in_reset || tavo_sync_requests_pending != 0 ||
      tav_tavo_any_active_port_in_reset())
    return;
  tavo_modem_in_reset = false;
  tavo_recovery_count.fetch_add(1, std::memory_order_relaxed);
  TAV_LOG_ERR("tav_tavo:  Onboard modem is OUT of RESET!\n");
  tav_diag_rec_event(TAV_DIAG_EV_OUT_OF_RESET, conn_id, -1, 0);
  // Told under the mutex, so that the clients hear of resets and recoveries in their order.
  tav_tavo_broadcast_sys_ind(TAVO_SYS_IND_MODEM_OUT_OF_RESET, nullptr);
}

void tav_tavo_reset_clear() {
  tav_lock_guard g(&tavo_reset_mutex);
  tavo_modem_in_reset = false;
  for (uint32_t conn_id = 0; conn_id < TAVO_PORT_COUNT; ++conn_id)
    tav_tavo_conn_clear_flags(conn_id, TAVO_CONN_IN_RESET);
}

void tav_tavo_reset_init() {
  tavo_reset_mutex.init(false);
  tav_lock_guard g(&tavo_reset_mutex);
  tavo_modem_in_reset = false;
  tavo_sync_requests_pending = 0;
}

void tav_tavo_reset_deinit() { tav_tavo_reset_clear(); }

bool tav_tavo_modem_in_reset() {
  tav_lock_guard g(&tavo_reset_mutex);
  return tavo_modem_in_reset;
}

void tav_tavo_reset_mark(uint32_t conn_id) {
  tav_lock_guard g(&tavo_reset_mutex);
  tavo_modem_in_reset = true;
  tav_tavo_conn_set_flags(conn_id, TAVO_CONN_IN_RESET);
}

void tav_tavo_reset_get_counts(uint64_t *resets, uint64_t *recoveries) {
  if (resets != nullptr) *resets = tavo_reset_count.load(std::memory_order_relaxed);
  if (recoveries != nullptr) *recoveries = tavo_recovery_count.load(std::memory_order_relaxed);
}
