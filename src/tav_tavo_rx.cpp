// The receive demultiplexer: cuts each read of a port into TAVO frames and routes them to
// the control service, to the owner of their service client id, or to every owner of the
// service for client id 0xFF. The proxy port is a byte stream whose frames may span reads.
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "platform/tav_diag.h"
#include "platform/tav_diag_recorder.h"
#include "platform/tav_platform_tavo_io.h"
#include "src/tav_tavo.h"
#include "src/tav_tavo_book.h"
#include "src/tav_tavo_client.h"
#include "src/tav_tavo_conn.h"
#include "src/tav_tavo_ctl.h"
#include "src/tav_tavo_hex_dump.h"
#include "src/tav_tavo_lock.h"
#include "src/tav_tavo_rx.h"
#include "util/tav_util_wire.h"

namespace {

enum tavo_rx_step {
  TAVO_RX_FRAME_DONE,     // the frame was routed, or dropped alone
  TAVO_RX_FRAME_PARTIAL,  // the stream holds only the start of the frame so far
  TAVO_RX_READ_STOP,      // the rest of the read cannot be framed
};

// The proxy port's stream state. A frame that a read cut off is kept at the start of buf,
// behind the same headroom as a port's receive buffer; the next read is appended to it and
// the whole is handled in place from there, so every frame has its 40 bytes of room in
// front. Only port 47's receive thread touches this state, and the close of its connection
// once that thread has stopped reading.
struct tavo_rx_stream {
  uint8_t buf[TAVO_RX_HEADROOM + 2 * TAVO_RX_DATA_SIZE];
  int carry_len;  // bytes of the cut frame held at buf + TAVO_RX_HEADROOM
};
tavo_rx_stream tavo_proxy_stream;

// What each port's receive thread read and dropped, for the state dump. Relaxed atomics:
// the figures are independent counts, and the dump only needs each one whole.
struct tavo_rx_counters {
  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> bad_if{0};
  std::atomic<uint64_t> cut{0};
  std::atomic<uint64_t> unknown_service{0};
  std::atomic<uint64_t> no_owner{0};
};
std::array<tavo_rx_counters, TAVO_PORT_COUNT> tavo_rx_counts;

void tavo_rx_count(std::atomic<uint64_t> &counter, uint64_t n = 1) {
  counter.fetch_add(n, std::memory_order_relaxed);
}

// Sends the frame to the owners that the book holds for it, after the book's lock is let go;
// true when it went to some owner.
bool tavo_rx_send_to_owners(uint32_t conn_id, int index, uint8_t service_type, uint8_t client_id,
                            uint8_t control_flags, uint8_t *payload, int payload_len) {
  tav_tavo_book_owners owners;
  const int n = tav_tavo_book_copy_owners(conn_id, index, client_id, &owners);
  bool sent = false;
  for (int i = 0; i < n; ++i) {
    if (owners[i] == static_cast<uint32_t>(TAVO_NO_REPLY_CLIENT_ID)) continue;
    tav_tavo_send_client_msg(TAVO_MSG_SERVICE, owners[i], 0, conn_id, service_type, client_id,
                             control_flags, 0, 0, payload, payload_len);
    sent = true;
  }
  return n > 0 && (sent || client_id != TAVO_BROADCAST_CLIENT_ID);
}

// Sends the frame to every client that owns an id of its service on the port.
void tav_tavo_rx_client_broadcast(uint32_t conn_id, int index, uint8_t service_type,
                                  uint8_t control_flags, uint8_t *payload, int payload_len) {
  if (!tavo_rx_send_to_owners(conn_id, index, service_type, TAVO_BROADCAST_CLIENT_ID, control_flags,
                              payload, payload_len)) {
    tavo_rx_count(tavo_rx_counts[conn_id].no_owner);
    tav_diag_rec_event(TAV_DIAG_EV_FRAME_DROPPED, conn_id, -1, TAV_DIAG_DROP_NO_OWNER);
  }
}

// Sends the frame to the client that owns its service client id on the port.
void tav_tavo_find_srvc_client(uint32_t conn_id, int index, uint8_t service_type, uint8_t client_id,
                               uint8_t control_flags, uint8_t *payload, int payload_len) {
  if (tavo_rx_send_to_owners(conn_id, index, service_type, client_id, control_flags, payload,
                             payload_len))
    return;
  TAV_LOG_ERR(
      "tavod: Unable to find tavo_client_id info for conn_id=%d, service_id=%d, "
      "client_id=%x",
      conn_id, service_type, client_id);
  tavo_rx_count(tavo_rx_counts[conn_id].no_owner);
  tav_diag_rec_event(TAV_DIAG_EV_FRAME_DROPPED, conn_id, -1, TAV_DIAG_DROP_NO_OWNER);
}

// Checks the header of the frame at p, of which avail bytes are there. Returns its size
// (length + 1), 0 while its length field is not there yet, or TAVO_RX_NO_FRAME for a header
// that no frame can have (logged).
constexpr int TAVO_RX_NO_FRAME = -1;
int tavo_rx_frame_size(const uint8_t *p, int avail) {
  if (p[0] != TAVO_FRAME_IF_TYPE) {
    TAV_LOG_ERR("tav_tavo: Received invalid I/F byte = %d\n", p[0]);
    return TAVO_RX_NO_FRAME;
  }
  if (avail < TAVO_FRAME_SIZE_KNOWN) return 0;
  const int length = tavo_frame_hdr_length(p);
  if (length < TAVO_FRAME_MIN_LENGTH) {
    TAV_LOG_ERR("tav_tavo: frame length (%d) shorter than its header, dropping the read\n", length);
    return TAVO_RX_NO_FRAME;
  }
  return length + 1;
}

// Handles the frame at p, of which avail bytes are there. On a message port a frame never
// continues into the next read; on the stream of the proxy port (stream true) it may.
tavo_rx_step tavo_rx_one_frame(uint32_t conn_id, uint8_t *p, int avail, bool stream,
                               int *frame_size) {
  const int size = tavo_rx_frame_size(p, avail);
  *frame_size = size;
  tavo_rx_counters &counts = tavo_rx_counts[conn_id];
  if (size == TAVO_RX_NO_FRAME) {
    // A length field shorter than the header it belongs to cuts the frame inside it.
    tavo_rx_count(p[0] != TAVO_FRAME_IF_TYPE ? counts.bad_if : counts.cut);
    tav_diag_rec_event(TAV_DIAG_EV_FRAME_DROPPED, conn_id, -1,
                       p[0] != TAVO_FRAME_IF_TYPE ? TAV_DIAG_DROP_BAD_IF : TAV_DIAG_DROP_CUT);
    return TAVO_RX_READ_STOP;
  }
  if (size == 0 || size > avail) {
    if (stream) return TAVO_RX_FRAME_PARTIAL;
    tavo_rx_count(counts.cut);
    tav_diag_rec_event(TAV_DIAG_EV_FRAME_DROPPED, conn_id, -1, TAV_DIAG_DROP_CUT);
    if (size == 0) {
      TAV_LOG_ERR("tav_tavo: packet rem_bytes (%d) too short for a TAVO header\n", avail);
    } else {
      TAV_LOG_ERR("tav_tavo: packet rem_bytes < length (%d) + 1\n", size - 1);
    }
    return TAVO_RX_READ_STOP;
  }
  tavo_rx_count(counts.frames);
  tavo_frame_hdr hdr;
  tavo_frame_hdr_read(p, &hdr);
  const int length = hdr.length;
  const uint8_t control_flags = hdr.control_flags;
  const uint8_t service_type = hdr.service_type;
  const uint8_t client_id = hdr.client_id;
  uint8_t *payload = p + TAVO_FRAME_HDR_SIZE;
  const int payload_len = length - TAVO_FRAME_MIN_LENGTH;

  if (conn_id == TAVO_PROXY_CONN_ID) {
    TAV_LOG_INFO("TAVO header I/F(%d), length(%d) control flag(%d)", TAVO_FRAME_IF_TYPE, length,
                 control_flags);
    TAV_LOG_INFO("service type(%d) client id(%d)\n", service_type, client_id);
  }
  const int index = tav_tavo_get_book_keep_srvc_id(service_type);
  if (service_type != 0 && (index < 1 || index > TAVO_BOOK_KEEP_SRVC_227)) {
    // The length is sound, so the frames behind this one can still be found.
    TAV_LOG_ERR("tav_tavo_rx_msg: bad service id = %d\n", service_type);
    tavo_rx_count(counts.unknown_service);
    tav_diag_rec_event(TAV_DIAG_EV_FRAME_DROPPED, conn_id, -1, TAV_DIAG_DROP_UNKNOWN_SERVICE);
    return TAVO_RX_FRAME_DONE;
  }
  if (client_id == TAVO_BROADCAST_CLIENT_ID) {
    // Tested first: a control-service frame for 0xFF goes to list 0, which is always empty.
    tav_tavo_rx_client_broadcast(conn_id, index, service_type, control_flags, payload, payload_len);
  } else if (service_type != 0) {
    tav_tavo_find_srvc_client(conn_id, index, service_type, client_id, control_flags, payload,
                              payload_len);
  } else {
    tav_ctl_rx_msg(conn_id, control_flags, payload, payload_len);
  }
  return TAVO_RX_FRAME_DONE;
}

// Handles the frames of one block front to back. Returns the count of bytes at its end
// that start a frame not yet complete (stream only), 0 when the block was used up, or
// TAVO_RX_REST_DROPPED when its rest was dropped.
constexpr int TAVO_RX_REST_DROPPED = -1;
int tavo_rx_frames(uint32_t conn_id, uint8_t *frame, int remaining, bool stream) {
  while (remaining > 0) {
    int size = 0;
    switch (tavo_rx_one_frame(conn_id, frame, remaining, stream, &size)) {
      case TAVO_RX_FRAME_DONE:
        break;
      case TAVO_RX_FRAME_PARTIAL:
        return remaining;
      case TAVO_RX_READ_STOP:
        // On the proxy's stream nothing after a header no frame has can be found again.
        if (stream) linux_tav_tavo_io_close_proxy("bad frame header from the proxy");
        return TAVO_RX_REST_DROPPED;
    }
    frame += size;
    remaining -= size;
  }
  return 0;
}

// Keeps the cut frame at the end of a block of the proxy port for the next read. A frame
// larger than a receive buffer holds is no frame the proxy may send: the connection closes,
// as every frame behind it would be lost in the skip.
void tavo_rx_stream_keep(tavo_rx_stream &s, uint32_t conn_id, const uint8_t *tail, int len) {
  const int size = tavo_rx_frame_size(tail, len);
  if (size > TAVO_RX_DATA_SIZE) {
    TAV_LOG_ERR(
        "tav_tavo: frame of %d bytes on conn_id=%d does not fit a receive buffer, "
        "dropped\n",
        size, conn_id);
    tavo_rx_count(tavo_rx_counts[conn_id].cut);
    linux_tav_tavo_io_close_proxy("bad frame header from the proxy");
    return;
  }
  std::memmove(s.buf + TAVO_RX_HEADROOM, tail, static_cast<size_t>(len));
  s.carry_len = len;
}

void tavo_rx_stream_msg(uint32_t conn_id, uint8_t *data, int size) {
  tavo_rx_stream &s = tavo_proxy_stream;
  if (size <= 0) return;
  uint8_t *block = data;
  int len = size;
  // A read that continues a cut frame is handled from the stream buffer. Both parts are at
  // most one read long, so they fit.
  if (s.carry_len > 0) {
    std::memcpy(s.buf + TAVO_RX_HEADROOM + s.carry_len, data, static_cast<size_t>(size));
    block = s.buf + TAVO_RX_HEADROOM;
    len = s.carry_len + size;
    s.carry_len = 0;
  }
  const int left = tavo_rx_frames(conn_id, block, len, true);
  if (left > 0) tavo_rx_stream_keep(s, conn_id, block + len - left, left);
}

}  // namespace

void tav_tavo_rx_msg(uint32_t conn_id, uint8_t *data, int size) {
  if (conn_id > TAVO_MAX_CONN_ID) {
    TAV_LOG_ERR("tav_tavo: RX on bad conn_id = %d\n", conn_id);
    return;
  }
  if (!(tav_tavo_get_status_flags(conn_id) & TAVO_CONN_ACTIVE)) {
    TAV_LOG_ERR(
        "tav_tavo: Got %d bytes of RX data for conn_id=%d, while connection not "
        "active... ignoring\n",
        size, conn_id);
    return;
  }
  TAV_LOG_INFO("tav_tavo: TX/RX - RX %d bytes on conn_id=%d\n", size, conn_id);
  if (size > 0) tavo_rx_count(tavo_rx_counts[conn_id].bytes, static_cast<uint64_t>(size));
  if (tav_diag_traffic_dump_enabled()) tav_tavo_hex_dump(data, size);
  if (conn_id == TAVO_PROXY_CONN_ID) {
    tavo_rx_stream_msg(conn_id, data, size);
  } else {
    tavo_rx_frames(conn_id, data, size, false);
  }
}

void tav_tavo_rx_proxy_stream_reset() { tavo_proxy_stream.carry_len = 0; }

void tav_tavo_rx_get_counts(uint32_t conn_id, tav_tavo_port_counts *out) {
  if (conn_id > TAVO_MAX_CONN_ID || out == nullptr) return;
  const tavo_rx_counters &c = tavo_rx_counts[conn_id];
  out->rx_frames = c.frames.load(std::memory_order_relaxed);
  out->rx_bytes = c.bytes.load(std::memory_order_relaxed);
  out->drop_bad_if = c.bad_if.load(std::memory_order_relaxed);
  out->drop_cut = c.cut.load(std::memory_order_relaxed);
  out->drop_unknown_service = c.unknown_service.load(std::memory_order_relaxed);
  out->drop_no_owner = c.no_owner.load(std::memory_order_relaxed);
}
