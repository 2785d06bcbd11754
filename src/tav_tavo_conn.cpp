// The ports' connection records and receive buffers, the multiplexer's power-up
// initialisation, opening, disabling and enabling a port, and writing TAVO frames to it.
#include <pthread.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <new>

#include "platform/tav_diag.h"
#include "platform/tav_platform_tavo_io.h"
#include "src/tav_tavo.h"
#include "src/tav_tavo_book.h"
#include "src/tav_tavo_client.h"
#include "src/tav_tavo_conn.h"
#include "src/tav_tavo_ctl.h"
#include "src/tav_tavo_grants.h"
#include "src/tav_tavo_hex_dump.h"
#include "src/tav_tavo_lock.h"
#include "src/tav_tavo_reset.h"
#include "src/tav_tavo_rx.h"
#include "util/tav_util_clock.h"
#include "util/tav_util_unique_fd.h"
#include "util/tav_util_wire.h"

namespace {

// One port's connection record.
struct tavo_conn_rec {
  // Plain. Guards opening the port; the book's lists of the port are guarded by it too
  // (order: src/tav_tavo_lock.h).
  tav_mutex mutex{TAV_LOCK_RANK_PORT, "tavo_conn_rec::mutex"};
  // Held around the status check and the hand-over of one frame to the port layer, which
  // queues it without waiting: frames of one port keep the order in which they came here.
  tav_mutex tx_mutex TAV_ACQUIRED_AFTER(mutex){TAV_LOCK_RANK_PORT_TX, "tavo_conn_rec::tx_mutex"};
  // TAVO_CONN_* bits, changed only by atomic read-modify-write.
  std::atomic<uint32_t> status_flags;
};

tavo_conn_rec tavo_conn_table[TAVO_PORT_COUNT];
// Each open port's receive buffer, owned here and lent to the port I/O layer; changed only
// on the main thread, by opening the port (which publishes it under the port's mutex) and by
// the deinit.
uint8_t *tavo_rx_bufs[TAVO_PORT_COUNT];

// Frames and bytes written to each port, for the state dump; relaxed atomics, written under
// the port's tx_mutex.
struct tavo_tx_counters {
  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> bytes{0};
};
std::array<tavo_tx_counters, TAVO_PORT_COUNT> tavo_tx_counts;

}  // namespace

void tav_tavo_conn_init() {
  for (tavo_conn_rec &conn : tavo_conn_table) {
    conn.status_flags.store(0);
    conn.mutex.init();
    conn.tx_mutex.init();
  }
  for (uint8_t *&buf : tavo_rx_bufs) buf = nullptr;
}

void tav_tavo_conn_deinit() {
  for (uint32_t conn_id = 0; conn_id < TAVO_PORT_COUNT; ++conn_id) {
    const uint32_t flags = tavo_conn_table[conn_id].status_flags.load();
    // An open port's buffer is still the port I/O layer's to read into.
    if ((flags & TAVO_CONN_ACTIVE) == 0) {
      delete[] tavo_rx_bufs[conn_id];
      tavo_rx_bufs[conn_id] = nullptr;
    }
    tavo_conn_table[conn_id].status_flags.store(flags & TAVO_CONN_ACTIVE);
  }
}

// The port layer gave up a frame it had queued. A control request in it will get no answer:
// its transaction is made due now, so that the port's receive thread, which runs the
// time-outs before its next wait and is the caller here, fails it back to its requester at
// once. Other frames have nobody waiting for them.
void tav_tavo_tx_dropped(uint32_t conn_id, const uint8_t *frame, int len, int taken) {
  if (conn_id > TAVO_MAX_CONN_ID || frame == nullptr ||
      len < TAVO_FRAME_HDR_SIZE + TAV_CTL_MSG_HDR_SIZE)
    return;
  tavo_frame_hdr hdr;
  tavo_frame_hdr_read(frame, &hdr);
  if (hdr.service_type != 0) return;
  tav_ctl_msg_hdr ctl;
  tav_ctl_msg_hdr_read(frame + TAVO_FRAME_HDR_SIZE, &ctl);
  if (ctl.ctl_flags != TAV_CTL_FLAGS_REQUEST) return;
  tav_ctl_end_unwritten_txn(conn_id, ctl.txn_id, ctl.msg_id, taken > 0);
}

// Runs before any other thread of the multiplexer starts: each module in the order the
// lock table gives its mutexes, the port I/O layer with the core's callbacks, and last the
// record of granted ids, which reads what an earlier daemon left for the ports to give back.
// The port I/O layer's result is the result: the record starts whatever it is.
tavo_result tav_tavo_pwr_up_init(const tav_tavo_frontend_ops *frontend) {
  tav_tavo_reset_init();
  tav_tavo_registry_init();
  tav_tavo_conn_init();
  tav_tavo_book_init();
  tav_ctl_conn_txns_init();
  tav_tavo_set_frontend(frontend);
  const tavo_result io = linux_tav_tavo_io_pwr_up_init(tav_tavo_rx_msg, tav_tavo_io_event_cb,
                                                       tav_ctl_txn_timer_cb, tav_tavo_tx_dropped);
  tav_tavo_grants_start();
  return io;
}

// What tav_tavo_pwr_up_init started, ended in the reverse order.
void tav_tavo_pwr_down_deinit() {
  tav_tavo_grants_deinit();
  tav_tavo_set_frontend(nullptr);
  tav_ctl_conn_txns_deinit();
  tav_tavo_book_deinit();
  tav_tavo_conn_deinit();
  tav_tavo_registry_deinit();
  tav_tavo_reset_deinit();
}

tav_mutex *tav_tavo_conn_mutex(uint32_t conn_id) {
  return &tavo_conn_table[conn_id > TAVO_MAX_CONN_ID ? TAVO_MAX_CONN_ID : conn_id].mutex;
}

uint32_t tav_tavo_conn_set_flags(uint32_t conn_id, uint32_t bits) {
  return conn_id > TAVO_MAX_CONN_ID ? 0 : tavo_conn_table[conn_id].status_flags.fetch_or(bits);
}

uint32_t tav_tavo_conn_clear_flags(uint32_t conn_id, uint32_t bits) {
  return conn_id > TAVO_MAX_CONN_ID ? 0 : tavo_conn_table[conn_id].status_flags.fetch_and(~bits);
}

tavo_result tav_tavo_open_connection(uint32_t conn_id, int proxy_tries) {
  if (conn_id > TAVO_MAX_CONN_ID) {
    TAV_LOG_ERR("tav_tavo_open_connection: bad connection ID\n");
    return TAVO_RESULT_FAILED;
  }
  tavo_conn_rec &conn = tavo_conn_table[conn_id];
  // The proxy is connected to first: the attempts may last a minute at start-up.
  tav_unique_fd proxy;
  int proxy_err = 0;
  if (conn_id == TAVO_PROXY_CONN_ID) {
    const uint32_t flags = conn.status_flags.load();
    if ((flags & (TAVO_CONN_DISABLED | TAVO_CONN_ACTIVE)) == 0) {
      proxy.reset(
          linux_tav_tavo_io_open_conn_proxy(linux_tav_tavo_io_port_path(conn_id), proxy_tries));
      proxy_err = errno;
    }
  }
  // The device's open, its ioctl, the eventfd and the receive thread's start run with no
  // lock held: the driver's open may wait for many seconds at start-up, and the receive
  // threads and the reset step need the port's mutex meanwhile. Only the main thread opens
  // ports and frees their buffers, so the state looked at here does not change under it.
  const uint32_t flags = conn.status_flags.load();
  if (flags & TAVO_CONN_DISABLED) {
    TAV_LOG_ERR("tav_tavo_open_connection: connection is disabled for conn_id=%d\n", conn_id);
    return TAVO_RESULT_FAILED;
  }
  if (flags & TAVO_CONN_ACTIVE) {
    TAV_LOG_INFO("tav_tavo_open_connection: connection already opened for conn_id=%d\n", conn_id);
    return TAVO_RESULT_OK;
  }
  if (tavo_rx_bufs[conn_id] != nullptr) {
    // The port is closed: no receive thread reads into its old buffer any more.
    TAV_LOG_INFO("tav_tavo_open_connection: freeing pre-existing RX buffer for conn_id=%d\n",
                 conn_id);
    delete[] tavo_rx_bufs[conn_id];
    tavo_rx_bufs[conn_id] = nullptr;
  }
  uint8_t *buf = new (std::nothrow) uint8_t[TAVO_RX_BUF_SIZE];
  if (buf == nullptr) {
    TAV_LOG_ERR("tav_tavo_open_connection: failed to allocate RX buffer for conn_id=%d\n", conn_id);
    return TAVO_RESULT_FAILED;
  }
  // A failed connection is reported by the port layer, with the error of the attempts.
  if (conn_id == TAVO_PROXY_CONN_ID && !proxy.valid()) errno = proxy_err;
  const tavo_result rc = linux_tav_tavo_io_open_conn(conn_id, buf + TAVO_RX_HEADROOM,
                                                     TAVO_RX_DATA_SIZE, proxy.release());
  if (rc < TAVO_RESULT_OK) {
    TAV_LOG_ERR("tav_tavo_open_connection: TAV_TAVO_IO_PLATFORM_OPEN_CONN failed %d \n", rc);
    conn.status_flags.fetch_and(~TAVO_CONN_ACTIVE);
    delete[] buf;
    return rc;
  }
  {
    // The open port is published under its mutex.
    tav_lock_guard lock(&conn.mutex);
    tavo_rx_bufs[conn_id] = buf;
    conn.status_flags.fetch_or(TAVO_CONN_ACTIVE);
  }
  // The SYNC request goes out after the port's mutex is released; the proxy port gets none.
  if (conn_id != TAVO_PROXY_CONN_ID) tav_ctl_send_tav_sync_msg(conn_id);
  tav_tavo_grants_give_back(conn_id);
  return rc;
}

tavo_result tav_tavo_disable_port(uint32_t conn_id, int disable) {
  if (conn_id > TAVO_MAX_CONN_ID) {
    TAV_LOG_ERR("tav_tavo_disable_port: bad conn_id = %d\n", conn_id);
    return TAVO_RESULT_FAILED;
  }
  // Called on the main thread at start-up, before any port is opened: no lock is needed.
  tavo_conn_rec &conn = tavo_conn_table[conn_id];
  const uint32_t flags = conn.status_flags.load();
  if (flags & TAVO_CONN_ACTIVE) {
    TAV_LOG_ERR(
        "tav_tavo_disable_port: Cannot disable/enable=%d TAV port if already active, "
        "conn_id = %d, flags = %x\n",
        disable, conn_id, flags);
    return TAVO_RESULT_FAILED;
  }
  if (disable != 0) {
    conn.status_flags.fetch_or(TAVO_CONN_DISABLED);
    TAV_LOG_INFO("tav_tavo_disable_port:  Sucessfully disabled port_id=%d\n", conn_id);
  } else {
    conn.status_flags.fetch_and(~TAVO_CONN_DISABLED);
    TAV_LOG_INFO("tav_tavo_disable_port:  Sucessfully enabled port_id=%d\n", conn_id);
  }
  return TAVO_RESULT_OK;
}

tavo_result tav_tavo_tx_frame(uint32_t conn_id, int service_type, int client_id, uint8_t *payload,
                              int payload_len) {
  if (conn_id > TAVO_MAX_CONN_ID) return TAVO_RESULT_FAILED;

  // The header goes into the caller's headroom before the port's state is looked at.
  uint8_t *frame = payload - TAVO_FRAME_HDR_SIZE;
  tavo_frame_hdr hdr = {};
  hdr.if_type = TAVO_FRAME_IF_TYPE;
  hdr.length = static_cast<uint16_t>(payload_len + TAVO_FRAME_MIN_LENGTH);
  hdr.service_type = static_cast<uint8_t>(service_type);
  hdr.client_id = static_cast<uint8_t>(client_id);
  tavo_frame_hdr_write(frame, hdr);
  if (conn_id == TAVO_PROXY_CONN_ID) {
    TAV_LOG_INFO("TAVO header I/F(%d), length(%d) control flag(%d)", TAVO_FRAME_IF_TYPE, hdr.length,
                 0);
    TAV_LOG_INFO("service type(%d) client id(%d)\n", hdr.service_type, hdr.client_id);
  }

  tavo_conn_rec &conn = tavo_conn_table[conn_id];
  tav_lock_guard lock(&conn.tx_mutex);
  const uint32_t flags = conn.status_flags.load();
  if (!(flags & TAVO_CONN_ACTIVE) || (flags & TAVO_CONN_IN_RESET)) {
    TAV_LOG_ERR(
        "tav_tavo: TX failed, connection inactive or in reset, conn_id=%d, "
        "status_flags=%x\n",
        conn_id, flags);
    return TAVO_RESULT_PORT_INACTIVE;
  }
  const int frame_len = payload_len + TAVO_FRAME_HDR_SIZE;
  TAV_LOG_INFO("tav_tavo: TX/RX - TX %d bytes on conn_id=%d\n", frame_len, conn_id);
  if (tav_diag_traffic_dump_enabled()) tav_tavo_hex_dump(frame, frame_len);
  const tavo_result rc = linux_tav_tavo_io_write(conn_id, frame, frame_len);
  if (rc != TAVO_RESULT_OK) {
    TAV_LOG_ERR("tav_tavo: TX failed in platform code, conn_id=%d, rc=%d\n", conn_id, rc);
  } else {
    tavo_tx_counts[conn_id].frames.fetch_add(1, std::memory_order_relaxed);
    tavo_tx_counts[conn_id].bytes.fetch_add(static_cast<uint64_t>(frame_len),
                                            std::memory_order_relaxed);
  }
  return rc;
}

void tav_tavo_proxy_closed() {
  // The cut frame of the old stream must not be glued to the new one's first read.
  tav_tavo_rx_proxy_stream_reset();
  // The proxy answers on the connection it was asked on: what waits now waits for nothing,
  // and no receive thread runs port 47's time-outs until the next connection. Ended while
  // the port is still active, so that no request of a next connection is among them.
  tav_ctl_end_port_txns(TAVO_PROXY_CONN_ID);
  tavo_conn_table[TAVO_PROXY_CONN_ID].status_flags.fetch_and(
      ~(TAVO_CONN_ACTIVE | TAVO_CONN_IN_RESET));
}

void tav_tavo_tx_get_counts(uint32_t conn_id, tav_tavo_port_counts *out) {
  if (conn_id > TAVO_MAX_CONN_ID || out == nullptr) return;
  // The two loads take no lock, so a reader may see a frame counted before its bytes are.
  out->tx_frames = tavo_tx_counts[conn_id].frames.load(std::memory_order_relaxed);
  out->tx_bytes = tavo_tx_counts[conn_id].bytes.load(std::memory_order_relaxed);
}

uint32_t tav_tavo_get_status_flags(uint32_t conn_id) {
  // A bad id gives 0, the same as a port with no flags set.
  return conn_id > TAVO_MAX_CONN_ID ? 0 : tavo_conn_table[conn_id].status_flags.load();
}
