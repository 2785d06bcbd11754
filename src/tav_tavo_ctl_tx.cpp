// The control service's sending side: per-port transaction state, numbering and framing of
// control messages, the client control requests, raw control requests, SYNC requests and the
// bulk deletion of pending transactions.
#include <pthread.h>
#include <time.h>

#include <array>
#include <bitset>
#include <cstdint>

#include "platform/tav_diag.h"
#include "platform/tav_diag_recorder.h"
#include "platform/tav_platform.h"
#include "platform/tav_platform_tavo_io.h"
#include "proto/tav_proto_block.h"
#include "proto/tav_proto_msg.h"
#include "src/tav_tavo.h"
#include "src/tav_tavo_book.h"
#include "src/tav_tavo_client.h"
#include "src/tav_tavo_conn.h"
#include "src/tav_tavo_ctl.h"
#include "src/tav_tavo_ctl_list.h"
#include "src/tav_tavo_lock.h"
#include "util/tav_util_clock.h"
#include "util/tav_util_tlv.h"
#include "util/tav_util_txn.h"
#include "util/tav_util_wire.h"

namespace {

// A set of (book index, client id) pairs, bit index * 256 + client id, with its count: the
// release queue of a port. Walked in increasing order, so service by service.
struct tav_ctl_release_set {
  static constexpr size_t WORDS = static_cast<size_t>(TAVO_BOOK_KEEP_LIST_COUNT) * 256 / 64;
  std::array<uint64_t, WORDS> w{};
  int count = 0;
  static size_t bit(int index, uint8_t client_id) {
    return static_cast<size_t>(index) * 256 + client_id;
  }
  bool test(size_t b) const { return ((w[b / 64] >> (b % 64)) & 1) != 0; }
  // False when the pair waits already.
  bool add(size_t b) {
    if (test(b)) return false;
    w[b / 64] |= uint64_t{1} << (b % 64);
    ++count;
    return true;
  }
  void remove(size_t b) {
    if (!test(b)) return;
    w[b / 64] &= ~(uint64_t{1} << (b % 64));
    --count;
  }
  // The first pair in the walk's order; false when there is none.
  bool first(size_t *out) const {
    for (size_t word = 0; word < WORDS; ++word) {
      if (w[word] == 0) continue;
      *out = word * 64 + static_cast<size_t>(__builtin_ctzll(w[word]));
      return true;
    }
    return false;
  }
  void clear() {
    w.fill(0);
    count = 0;
  }
};
static_assert(TAV_CTL_RELEASE_QUEUE_MAX <= TAVO_BOOK_KEEP_LIST_COUNT * 256, "queue bound");

// Control service: per-port transaction state.
struct tav_ctl_conn_txns_rec {
  // Plain. Held from numbering a control message to the end of its write, so that the port
  // sees its ids in increasing order. Only senders take it: a response is looked up under
  // txn_mutex alone, so the receive thread never waits for a write to its own port (on a
  // device whose write returns only once the modem has taken it, the answer can be there
  // before the write returns).
  tav_mutex write_mutex TAV_ACQUIRED_BEFORE(txn_mutex){TAV_LOCK_RANK_CTL_WRITE,
                                                       "tav_ctl_conn_txns_rec::write_mutex"};
  // Plain. Guards txn_list, last_txn_id and the time-out state; held for the numbering of a
  // request, never across a write.
  tav_mutex txn_mutex{TAV_LOCK_RANK_CTL_TXN, "tav_ctl_conn_txns_rec::txn_mutex"};
  tav_util_txn *txn_list TAV_GUARDED_BY(txn_mutex);
  uint8_t last_txn_id TAV_GUARDED_BY(txn_mutex);
  // Whether the port's receive thread waits for a deadline, and the earliest one it knows
  // of (monotonic milliseconds; it may be earlier than the real one, never later). A
  // request that finds timer_armed false sets it and wakes the thread.
  bool timer_armed TAV_GUARDED_BY(txn_mutex);
  int64_t next_deadline_ms TAV_GUARDED_BY(txn_mutex);
  // Bumped each time the port's pending requests are ended all at once (its connection
  // closed, the modem reset); each record keeps the epoch it was numbered in.
  uint32_t epoch TAV_GUARDED_BY(txn_mutex);
  // The release queue: ids the daemon gives back whose release has not gone out yet.
  tav_ctl_release_set releases TAV_GUARDED_BY(txn_mutex);
  // Set while a thread sends what waits in the queue.
  bool draining TAV_GUARDED_BY(txn_mutex);
  // When the receive thread tries the queue next (monotonic milliseconds).
  int64_t release_due_ms TAV_GUARDED_BY(txn_mutex);
  // What the last ending of the port's requests said, for a sender that ends its own
  // request after it: why, and whether releases go back into the queue.
  const char *end_why TAV_GUARDED_BY(txn_mutex);
  bool end_requeue TAV_GUARDED_BY(txn_mutex);
};
tav_ctl_conn_txns_rec tav_ctl_conn_txns[TAVO_PORT_COUNT];

// The time-out in use, read once by tav_ctl_conn_txns_init before any receive thread runs.
int tav_ctl_timeout_ms = TAV_CTL_TXN_TIMEOUT_MS;

// Room in front of a TLV area: the control header, then the TAVO frame header.
constexpr int TAV_CTL_TLV_HEADROOM = TAV_CTL_MSG_HDR_SIZE + TAVO_FRAME_HDR_SIZE;
static_assert(TAV_CTL_TLV_HEADROOM == 12, "control TLV headroom");
// Request TLV area: large enough for the largest request (7 with ten values, 31 bytes).
constexpr int TAV_CTL_REQ_TLV_SIZE = 116;

constexpr uint8_t TAV_CTL_REQ_TLV_TYPE = 0x01;
constexpr uint8_t TAV_CTL_PWR_SAVE_LIST_TLV_TYPE = 0x11;
constexpr uint32_t TAV_CTL_PWR_SAVE_MAX_VALUES = 10;

// Control message id sent for each client request id; 0 for requests that have none.
constexpr std::array<uint16_t, TAVO_MSG_ID_COUNT> tav_ctl_msg_id_of_request_table = [] {
  std::array<uint16_t, TAVO_MSG_ID_COUNT> t{};
  t[TAVO_MSG_GET_CLIENT_ID] = TAV_CTL_GET_CLIENT_ID;
  t[TAVO_MSG_RELEASE_CLIENT_ID] = TAV_CTL_RELEASE_CLIENT_ID;
  t[TAVO_MSG_SET_DATA_FORMAT] = TAV_CTL_SET_DATA_FORMAT;
  t[TAVO_MSG_REG_PWR_SAVE_MODE] = TAV_CTL_REG_PWR_SAVE_MODE;
  t[TAVO_MSG_CONFIG_PWR_SAVE] = TAV_CTL_CONFIG_PWR_SAVE;
  t[TAVO_MSG_SET_PWR_SAVE_MODE] = TAV_CTL_SET_PWR_SAVE_MODE;
  t[TAVO_MSG_GET_PWR_SAVE_MODE] = TAV_CTL_GET_PWR_SAVE_MODE;
  t[TAVO_MSG_GET_VERSION_INFO] = TAV_CTL_GET_VERSION_INFO;
  return t;
}();

tav_ctl_txn *tav_ctl_txn_of(tav_util_txn *t) { return reinterpret_cast<tav_ctl_txn *>(t); }

// The transaction list's routines take the list's mutex by its pthread handle, which the
// lock analysis cannot see: the core reaches them only through these, which say whether the
// port's txn_mutex is to be held.
tav_util_txn *tav_ctl_list_alloc(tav_ctl_conn_txns_rec &port) TAV_EXCLUDES(port.txn_mutex) {
  return tav_util_alloc_and_addref_txn(sizeof(tav_ctl_txn), nullptr, &port.txn_list,
                                       port.txn_mutex.native());
}
tav_util_txn *tav_ctl_list_find(tav_ctl_conn_txns_rec &port, uint32_t key, tav_util_txn_cmp_fn cmp)
    TAV_EXCLUDES(port.txn_mutex) {
  return tav_util_find_and_addref_txn(key, cmp, &port.txn_list, port.txn_mutex.native());
}
void tav_ctl_list_release(tav_ctl_conn_txns_rec &port, tav_util_txn *txn, int delete_flag)
    TAV_EXCLUDES(port.txn_mutex) {
  tav_util_release_txn(txn, delete_flag, &port.txn_list, port.txn_mutex.native());
}
void tav_ctl_list_release_locked(tav_ctl_conn_txns_rec &port, tav_util_txn *txn, int delete_flag)
    TAV_REQUIRES(port.txn_mutex) {
  tav_util_release_txn_locked(txn, delete_flag, &port.txn_list);
}
// Takes the record out of the port's list: freed now, or by its holder's release when it has
// one.
void tav_ctl_list_delete_locked(tav_ctl_conn_txns_rec &port, tav_util_txn *txn)
    TAV_REQUIRES(port.txn_mutex) {
  tav_util_txn *ref = txn;
  tav_util_addref_txn(&ref);
  if (ref != nullptr) tav_ctl_list_release_locked(port, ref, 1);
}

constexpr int TAV_CTL_TXN_ID_COUNT = 255;  // ids 1..255; 0 is never given out

// The id after last, 1..255 wrapping to 1, that no record of the port's list holds: a
// record still in the list waits for (or is handling) the answer to its id, and an answer
// must never find a newer request under the same id. 0 when all 255 are held. Counts into
// *owned the numbered records that owner sent and that still have their requester (none
// for owner -1). The caller holds the port's txn_mutex.
uint8_t tav_ctl_next_free_txn_id(uint8_t last, const tav_util_txn *list, int32_t owner,
                                 int *owned) {
  std::bitset<TAV_CTL_TXN_ID_COUNT + 1> held;
  *owned = 0;
  for (const tav_util_txn *t = list; t != nullptr; t = t->next) {
    const tav_ctl_txn *txn = reinterpret_cast<const tav_ctl_txn *>(t);
    held.set(txn->tavo_txn);
    if (owner != TAVO_NO_REPLY_CLIENT_ID && txn->owner == owner && txn->tavo_txn != 0 &&
        t->deleted == 0 && txn->requester_gone == 0)
      ++*owned;
  }
  uint8_t id = last;
  for (int tries = 0; tries < TAV_CTL_TXN_ID_COUNT; tries++) {
    id = static_cast<uint8_t>(id == TAV_CTL_TXN_ID_COUNT ? 1 : id + 1);
    if (!held.test(id)) return id;
  }
  return 0;
}

// A release of the daemon's own, or of a client that asked for no reply: nobody holds its id,
// so a release that ends unanswered is to be sent again.
bool tav_ctl_is_unowned_release(const tav_ctl_txn &txn) {
  return txn.ctl_msg_id == TAV_CTL_RELEASE_CLIENT_ID &&
         txn.req_hdr.tavo_client_id == static_cast<uint32_t>(TAVO_NO_REPLY_CLIENT_ID) &&
         txn.req_service >= 0 && txn.req_client_id != TAVO_FREE_SLOT;
}

// The release queue's bit of (service, client id); false for what the book does not keep.
bool tav_ctl_release_bit(uint32_t service_id, uint8_t client_id, size_t *bit) {
  if (service_id > 0xFF || client_id == TAVO_FREE_SLOT) return false;
  const int index = tav_tavo_get_book_keep_srvc_id(static_cast<int>(service_id));
  if (index < 1 || index > TAVO_BOOK_KEEP_SRVC_227) return false;
  *bit = tav_ctl_release_set::bit(index, client_id);
  return true;
}

// Puts a release into the port's queue; one that waits already is not added twice. The
// first one of an empty queue is due at once.
void tav_ctl_queue_release_locked(tav_ctl_conn_txns_rec &port, size_t bit)
    TAV_REQUIRES(port.txn_mutex) {
  const bool was_empty = port.releases.count == 0;
  if (port.releases.add(bit) && was_empty) port.release_due_ms = 0;
}

// A TLV writer over one request area.
struct tav_ctl_tlv_writer {
  explicit tav_ctl_tlv_writer(uint8_t *area) : cursor(area) {}
  bool put(uint8_t type, const uint8_t *value, int length) {
    return tav_util_write_std_tlv(&cursor, &remaining, type, length, value) >= 0;
  }
  int written() const { return TAV_CTL_REQ_TLV_SIZE - remaining; }
  uint8_t *cursor;
  int32_t remaining = TAV_CTL_REQ_TLV_SIZE;
};

// Writes the items of client request msg_id from cmd_data. Returns false (after logging)
// when an item could not be written.
bool tav_ctl_write_request_tlvs(uint32_t msg_id, const uint8_t *cmd_data, tav_ctl_tlv_writer *w) {
  switch (msg_id) {
    case TAVO_MSG_GET_CLIENT_ID: {
      tavo_get_client_id_cmd cmd;
      tavo_block_read(cmd_data, &cmd);
      const uint8_t v[1] = {static_cast<uint8_t>(cmd.service_id & 0xFF)};
      if (!w->put(TAV_CTL_REQ_TLV_TYPE, v, sizeof v)) {
        TAV_LOG_ERR("tav_ctl_handle_request: write tlv get client failed\n");
        return false;
      }
      return true;
    }
    case TAVO_MSG_RELEASE_CLIENT_ID: {
      tavo_release_client_id_cmd cmd;
      tavo_block_read(cmd_data, &cmd);
      const uint8_t v[2] = {static_cast<uint8_t>(cmd.service_id & 0xFF), cmd.client_id};
      if (!w->put(TAV_CTL_REQ_TLV_TYPE, v, sizeof v)) {
        TAV_LOG_ERR("tav_ctl_handle_request: write tlv release client failed\n");
        return false;
      }
      return true;
    }
    case TAVO_MSG_SET_DATA_FORMAT: {
      tavo_set_data_format_cmd cmd;
      tavo_block_read(cmd_data, &cmd);
      bool ok = true;
      const uint8_t qos[1] = {static_cast<uint8_t>(cmd.qos_header_state & 0xFF)};
      if (!w->put(TAV_CTL_REQ_TLV_TYPE, qos, sizeof qos)) {
        TAV_LOG_ERR("tav_ctl_handle_set_data_format_req: write QoS hdr state TLV failed\n");
        ok = false;
      }
      const uint16_t link_prot = cmd.link_protocol;
      if (link_prot != 0) {
        uint8_t v[2];
        put_le16(v, link_prot);
        if (!w->put(TAV_CTL_LINK_PROT_TLV_TYPE, v, sizeof v)) {
          TAV_LOG_ERR("tav_ctl_handle_set_data_format_req: write link protocol TLV failed\n");
          ok = false;
        }
      }
      return ok;
    }
    case TAVO_MSG_REG_PWR_SAVE_MODE:
    case TAVO_MSG_SET_PWR_SAVE_MODE: {
      // The item carries the word in host order, as the client wrote it.
      tavo_pwr_save_mode_cmd cmd;
      tavo_block_read(cmd_data, &cmd);
      uint8_t v[4];
      put_host32(v, cmd.value);
      if (!w->put(TAV_CTL_REQ_TLV_TYPE, v, sizeof v)) {
        TAV_LOG_ERR("tav_ctl_reg_pwr_save_mode_req: write tlv failed\n");
        return false;
      }
      return true;
    }
    case TAVO_MSG_CONFIG_PWR_SAVE: {
      tavo_config_pwr_save_cmd cmd;
      tavo_block_read(cmd_data, &cmd);
      // The word in host order and the byte, as the client wrote them.
      uint8_t head[5];
      put_host32(head, cmd.value);
      head[4] = cmd.byte4;
      if (!w->put(TAV_CTL_REQ_TLV_TYPE, head, sizeof head)) {
        TAV_LOG_ERR("tav_ctl_reg_pwr_save_mode_req: write tlv failed\n");
        return false;
      }
      const uint32_t count = cmd.count;
      if (count >= 1 && count <= TAV_CTL_PWR_SAVE_MAX_VALUES) {
        std::array<uint8_t, 2 * TAV_CTL_PWR_SAVE_MAX_VALUES> v;
        for (uint32_t i = 0; i < count; i++) put_le16(&v[2 * i], cmd.values[i]);
        if (!w->put(TAV_CTL_PWR_SAVE_LIST_TLV_TYPE, v.data(), static_cast<int>(2 * count))) {
          TAV_LOG_ERR("tav_ctl_reg_pwr_save_mode_req: write tlv failed\n");
          return false;
        }
      }
      return true;
    }
    default:  // 9 and 10 carry no items.
      return true;
  }
}

}  // namespace

uint16_t tav_ctl_msg_id_of_request(uint32_t msg_id) {
  return msg_id < TAVO_MSG_ID_COUNT ? tav_ctl_msg_id_of_request_table[msg_id] : 0;
}

int tav_ctl_txn_timeout_ms() { return tav_ctl_timeout_ms; }

void tav_ctl_conn_txns_init() {
  tav_ctl_timeout_ms = tav_platform_ctl_txn_timeout_ms(TAV_CTL_TXN_TIMEOUT_MS);
  for (tav_ctl_conn_txns_rec &port : tav_ctl_conn_txns) {
    port.write_mutex.init();
    port.txn_mutex.init();
    tav_lock_guard g(&port.txn_mutex);
    port.txn_list = nullptr;
    port.last_txn_id = 0;
    port.timer_armed = false;
    port.next_deadline_ms = 0;
    port.epoch = 0;
    port.releases.clear();
    port.draining = false;
    port.release_due_ms = 0;
    port.end_why = "";
    port.end_requeue = false;
  }
}

namespace {

// The service (and for a release the client id) that the first item of a get-client-id or
// release-client-id request names; service -1 when it names none.
void tav_ctl_request_names(int msg_id, const uint8_t *tlv, int tlv_len, int16_t *service,
                           uint8_t *client_id) {
  *service = -1;
  *client_id = TAVO_FREE_SLOT;
  if (msg_id != TAV_CTL_GET_CLIENT_ID && msg_id != TAV_CTL_RELEASE_CLIENT_ID) return;
  if (tlv == nullptr || tlv_len < 4 || tlv[0] != TAV_CTL_REQ_TLV_TYPE) return;
  const int len = get_le16(tlv + 1);
  if (len < 1 || len > tlv_len - 3) return;
  *service = tlv[3];
  if (len >= 2) *client_id = tlv[4];
}

}  // namespace

// tlv must have 12 writable bytes in front of it: the control header goes into the 6 just
// before it, the TAVO header into the 6 before those.
tavo_result tav_ctl_tx_msg(const tavo_msg_hdr *req_hdr, int msg_id, uint8_t *tlv, int tlv_len,
                           int want_txn, int32_t owner) {
  const uint32_t conn_id = req_hdr->conn_id;
  if (conn_id > TAVO_MAX_CONN_ID) {
    TAV_LOG_ERR("tav_ctl_tx_msg: bad connection ID=%d/n", conn_id);
    return TAVO_RESULT_FAILED;
  }
  tav_ctl_conn_txns_rec &port = tav_ctl_conn_txns[conn_id];

  tav_ctl_txn *txn = nullptr;
  if (want_txn) {
    tav_util_txn *rec = tav_ctl_list_alloc(port);
    if (rec == nullptr) return TAVO_RESULT_FAILED;
    txn = tav_ctl_txn_of(rec);
  }

  tavo_result rc;
  bool wake_timer = false;
  {
    // Held from numbering to the end of the write, so the port sees its ids in increasing
    // order: the one device write under a core lock, because the wire needs it. The record
    // is numbered and filled in under txn_mutex first, so that its answer finds it even when
    // it comes before the write returns.
    tav_lock_guard order(&port.write_mutex);
    uint8_t txn_id;
    {
      tav_lock_guard g(&port.txn_mutex);
      // The record being sent is in the list already, with id 0, which holds nothing.
      int owned = 0;
      txn_id = tav_ctl_next_free_txn_id(port.last_txn_id, port.txn_list,
                                        txn != nullptr ? owner : TAVO_NO_REPLY_CLIENT_ID, &owned);
      if (owned >= TAV_CTL_MAX_TXNS_PER_CLIENT) {
        TAV_LOG_ERR("tav_ctl_tx_msg: tavo client %x has %d transactions pending on conn_id=%d\n",
                    static_cast<uint32_t>(owner), owned, conn_id);
        if (txn != nullptr) tav_ctl_list_release_locked(port, &txn->hdr, 1);
        return TAVO_RESULT_FAILED;
      }
      if (txn_id == 0) {
        TAV_LOG_ERR("tav_ctl_tx_msg: all transaction ids in use on conn_id=%d\n", conn_id);
        if (txn != nullptr) tav_ctl_list_release_locked(port, &txn->hdr, 1);
        return TAVO_RESULT_FAILED;
      }
      port.last_txn_id = txn_id;
      if (txn != nullptr) {
        txn->req_hdr = *req_hdr;
        txn->tavo_txn = txn_id;
        txn->ctl_msg_id = static_cast<uint16_t>(msg_id);
        txn->owner = owner;
        txn->epoch = port.epoch;
        tav_ctl_request_names(msg_id, tlv, tlv_len, &txn->req_service, &txn->req_client_id);
        txn->sent_ms = tav_util_now_ms();
        txn->deadline_ms = txn->sent_ms + tav_ctl_timeout_ms;
        // A later request's deadline is never earlier than the one the receive thread waits
        // for already: only a thread with none needs waking.
        if (!port.timer_armed) {
          port.timer_armed = true;
          port.next_deadline_ms = txn->deadline_ms;
          wake_timer = true;
        }
      }
    }
    uint8_t *msg = tlv - TAV_CTL_MSG_HDR_SIZE;
    tav_ctl_msg_hdr_write(
        msg, tav_ctl_msg_hdr{TAV_CTL_FLAGS_REQUEST, txn_id, static_cast<uint16_t>(msg_id),
                             static_cast<uint16_t>(tlv_len)});
    rc = tav_tavo_tx_frame(conn_id, 0, 0, msg, tlv_len + TAV_CTL_MSG_HDR_SIZE);
    if (rc < TAVO_RESULT_OK) TAV_LOG_ERR("tav_ctl_tx_msg: tav_tavo_tx_msg failed\n");
  }
  // Also after a failed send: the thread then finds nothing to time and stands down again.
  if (wake_timer) linux_tav_tavo_io_wake_rx(conn_id);

  // After a good send the record waits in the list for its response with no reference;
  // after a failed one it is freed.
  if (txn == nullptr) return rc;
  bool ended_meanwhile = false;
  {
    // Looked at and let go in one step: an ending that comes after it finds the record
    // free and ends it itself.
    tav_lock_guard g(&port.txn_mutex);
    ended_meanwhile = rc >= TAVO_RESULT_OK && txn->epoch != port.epoch;
    tav_ctl_list_release_locked(port, &txn->hdr, rc < TAVO_RESULT_OK ? 1 : 0);
  }
  // The port's pending requests were ended while this one was being written (the proxy's
  // connection closed, the modem reset): the ending left the record to this thread, and its
  // answer can no longer come, so it ends here as the others did. The epoch tells it from a
  // request numbered on the next connection, which stays.
  if (ended_meanwhile) tav_ctl_end_stale_txns(conn_id);
  return rc;
}

tavo_result tav_ctl_handle_request(const tavo_msg_hdr *req_hdr, const uint8_t *cmd_data,
                                   int32_t owner) {
  const uint32_t msg_id = req_hdr->msg_id;
  const uint16_t ctl_msg_id = tav_ctl_msg_id_of_request(msg_id);
  if (ctl_msg_id == 0) {
    TAV_LOG_ERR("tav_ctl_handle_request: unknown message ID = %d\n", msg_id);
    return TAVO_RESULT_FAILED;
  }

  std::array<uint8_t, TAV_CTL_TLV_HEADROOM + TAV_CTL_REQ_TLV_SIZE> buf{};
  uint8_t *tlv = buf.data() + TAV_CTL_TLV_HEADROOM;
  tav_ctl_tlv_writer w(tlv);
  if (!tav_ctl_write_request_tlvs(msg_id, cmd_data, &w)) return TAVO_RESULT_FAILED;

  TAV_LOG_INFO("Sending control message with message id:%02x\n", ctl_msg_id);
  const tavo_result rc = tav_ctl_tx_msg(req_hdr, ctl_msg_id, tlv, w.written(), 1, owner);
  if (rc < TAVO_RESULT_OK) TAV_LOG_ERR("tav_ctl_handle_request: tav_ctl_tx_msg call failed\n");
  return rc;
}

void tav_ctl_send_tav_sync_msg(uint32_t conn_id) {
  tavo_msg_hdr hdr{};
  hdr.conn_id = conn_id;
  std::array<uint8_t, TAV_CTL_TLV_HEADROOM> buf{};
  if (tav_ctl_tx_msg(&hdr, TAV_CTL_SYNC, buf.data() + buf.size(), 0, 0) < TAVO_RESULT_OK)
    TAV_LOG_ERR("tav_ctl_send_tav_sync_msg: tav_ctl_tx_msg call failed\n");
}

// payload is the client's control message, after its 32-byte client header, in the front
// end's buffer: its own 6-byte control header is overwritten in place with the daemon's, and
// the TAVO header goes into the last 6 bytes of the client header (the caller copied it).
tavo_result tav_tavo_handle_raw_tav_ctl_req(const tavo_msg_hdr *req_hdr, uint8_t *payload, int len,
                                            int32_t owner) {
  if (payload == nullptr || len < TAV_CTL_MSG_HDR_SIZE) {
    TAV_LOG_ERR(
        "tav_tavo_handle_raw_tav_ctl_req: bad raw control message, len=%d, srvc_msg_len=%d\n", len,
        -1);
    return TAVO_RESULT_FAILED;
  }
  tav_ctl_msg_hdr ctl;
  tav_ctl_msg_hdr_read(payload, &ctl);
  const uint16_t msg_id = ctl.msg_id;
  const int srvc_msg_len = ctl.srvc_msg_len;
  if (srvc_msg_len > len - TAV_CTL_MSG_HDR_SIZE) {
    TAV_LOG_ERR(
        "tav_tavo_handle_raw_tav_ctl_req: bad raw control message, len=%d, srvc_msg_len=%d\n", len,
        srvc_msg_len);
    return TAVO_RESULT_FAILED;
  }

  TAV_LOG_INFO("Sending raw control message with msg_id=0x%2x, tavo_clnt=0x%x, tavo_txn=0x%x\n",
               msg_id, req_hdr->tavo_client_id, req_hdr->clnt_txn);
  const tavo_result rc =
      tav_ctl_tx_msg(req_hdr, msg_id, payload + TAV_CTL_MSG_HDR_SIZE, srvc_msg_len, 1, owner);
  if (rc < TAVO_RESULT_OK)
    TAV_LOG_ERR("tav_tavo_handle_raw_tav_ctl_req: tav_ctl_tx_msg call failed\n");
  return rc;
}

// Runs under the list's txn_mutex (inside the find).
int tav_ctl_txn_id_cmp(tav_util_txn *txn, uint32_t key) {
  const uint8_t txn_id = static_cast<uint8_t>(key & 0xFF);
  if (txn == nullptr || txn_id == 0) return 0;
  return tav_ctl_txn_of(txn)->tavo_txn == txn_id ? 1 : 0;
}

int tav_ctl_answer_cmp(tav_util_txn *txn, uint32_t key) {
  if (tav_ctl_txn_id_cmp(txn, key) == 0) return 0;
  return tav_ctl_txn_of(txn)->ctl_msg_id == static_cast<uint16_t>(key >> 8) ? 1 : 0;
}

// Modem reset: the requesters hear of it through the reset indication, not one by one.
void tav_ctl_set_last_txn_id(uint32_t conn_id, uint8_t txn_id) {
  if (conn_id > TAVO_MAX_CONN_ID) return;
  tav_lock_guard g(&tav_ctl_conn_txns[conn_id].txn_mutex);
  tav_ctl_conn_txns[conn_id].last_txn_id = txn_id;
}

namespace {

// Each live record gets a reference and is released with the delete flag, so one still
// held by a response being answered on another thread is only marked and is freed by that
// holder's release.
void tav_ctl_delete_txns_of(tav_ctl_conn_txns_rec &port) {
  tav_lock_guard g(&port.txn_mutex);
  tav_util_txn *next = nullptr;
  for (tav_util_txn *t = port.txn_list; t != nullptr; t = next) {
    next = t->next;  // the release below may free t
    tav_ctl_list_delete_locked(port, t);
  }
  port.releases.clear();
}

}  // namespace

void tav_ctl_delete_all_txns() {
  TAV_LOG_INFO("Calling tav_ctl_delete_all_txns");
  for (tav_ctl_conn_txns_rec &port : tav_ctl_conn_txns) tav_ctl_delete_txns_of(port);
  TAV_LOG_INFO("Finishing tav_ctl_delete_all_txns");
}

void tav_ctl_delete_port_txns(uint32_t conn_id) {
  if (conn_id > TAVO_MAX_CONN_ID) return;
  tav_ctl_delete_txns_of(tav_ctl_conn_txns[conn_id]);
}

// Client deletion: the client's pending requests on every port lose their requester but
// keep their records, and with them their ids, until the modem answers: the answer is then
// consumed without a reply (and a grant in it given back), instead of being dropped as
// unknown or, worse, matched with a newer request that took the same id.
void tav_ctl_delete_all_tavo_client_txns(int32_t tavo_client_id) {
  TAV_LOG_INFO("Calling tav_ctl_delete_all_tavo_client_txns for tavo_client_id=%d", tavo_client_id);
  const uint32_t id = static_cast<uint32_t>(tavo_client_id);
  for (tav_ctl_conn_txns_rec &port : tav_ctl_conn_txns) {
    tav_lock_guard g(&port.txn_mutex);
    for (tav_util_txn *t = port.txn_list; t != nullptr; t = t->next) {
      tav_ctl_txn *txn = tav_ctl_txn_of(t);
      if (t->deleted != 0 || txn->requester_gone != 0 || txn->req_hdr.tavo_client_id != id)
        continue;
      // The count is shown with the walk's own reference included, so a pending record
      // shows 1 and one being answered meanwhile 2.
      TAV_LOG_INFO("Releasing pending txn=%d, ref_cnt=%d\n", txn->tavo_txn, t->ref_cnt + 1);
      txn->requester_gone = 1;
    }
  }
  TAV_LOG_INFO("Finishing tav_ctl_delete_all_tavo_client_txns for tavo_client_id=%d",
               tavo_client_id);
}

namespace {

// What a time-out tells a requester, copied out of its record under the port's txn_mutex.
struct tav_ctl_timed_out {
  tavo_msg_hdr req;
  uint8_t txn_id;
  uint16_t ctl_msg_id;
  bool reply;  // the requester is there and asked for a reply
};

// Room for every record a port can hold: each numbered one has an id of its own.
using tav_ctl_timed_out_list = std::array<tav_ctl_timed_out, TAV_CTL_TXN_ID_COUNT>;

// What a request that ends unanswered tells its requester, copied out of its record: a
// reply only when the requester is there, asked for one and has not heard of a time-out yet.
tav_ctl_timed_out tav_ctl_ending_of(const tav_ctl_txn &txn) {
  return tav_ctl_timed_out{
      txn.req_hdr, txn.tavo_txn, txn.ctl_msg_id,
      txn.expired == 0 && txn.requester_gone == 0 &&
          txn.req_hdr.tavo_client_id != static_cast<uint32_t>(TAVO_NO_REPLY_CLIENT_ID)};
}

// A request that ends unanswered: its requester, if it is there and asked for a reply, gets
// the reply of a refused request.
void tav_ctl_fail_back(const tav_ctl_timed_out &e) {
  if (!e.reply) return;
  std::array<uint8_t, TAVO_REPLY_BUF_SIZE> reply{};
  tav_tavo_send_client_msg(e.req.msg_id, e.req.tavo_client_id, e.req.clnt_txn, e.req.conn_id,
                           e.req.service_id, e.req.client_id, 0, TAVO_RESULT_FAILED, 0,
                           reply.data() + TAVO_CLIENT_HEADROOM, TAVO_CMD_DATA_SIZE);
}

// One pass over the port's list at now_ms: marks the due records expired into out, newest
// first, frees the expired ones whose second time-out is over, and updates the port's
// deadline. Returns how many it put into out.
int tav_ctl_expire_pass(tav_ctl_conn_txns_rec &port, int64_t now_ms, tav_ctl_timed_out_list *out)
    TAV_REQUIRES(port.txn_mutex) {
  int n = 0;
  bool any = false;
  int64_t next = 0;
  tav_util_txn *succ = nullptr;
  for (tav_util_txn *t = port.txn_list; t != nullptr; t = succ) {
    succ = t->next;  // the release below may free t
    tav_ctl_txn *txn = tav_ctl_txn_of(t);
    // A record being numbered has no deadline yet; a deleted one waits only for its holder.
    if (t->deleted != 0 || txn->tavo_txn == 0) continue;
    if (txn->deadline_ms <= now_ms) {
      if (txn->expired != 0) {
        // Its id has waited long enough for a late answer.
        TAV_LOG_INFO("tav_ctl_expire_txns: txn=%d on conn_id=%d free again\n", txn->tavo_txn,
                     txn->req_hdr.conn_id);
        // A release that nobody answered leaves its id granted: it is sent again.
        size_t bit = 0;
        if (tav_ctl_is_unowned_release(*txn) &&
            tav_ctl_release_bit(static_cast<uint32_t>(txn->req_service), txn->req_client_id, &bit))
          tav_ctl_queue_release_locked(port, bit);
        tav_ctl_list_delete_locked(port, t);
        continue;
      }
      // Never full; were it so, the record stays due and the next pass takes it.
      if (n == static_cast<int>(out->size())) continue;
      (*out)[static_cast<size_t>(n++)] = tav_ctl_ending_of(*txn);
      txn->expired = 1;
      txn->deadline_ms = now_ms + tav_ctl_timeout_ms;
    }
    if (!any || txn->deadline_ms < next) next = txn->deadline_ms;
    any = true;
  }
  port.timer_armed = any;
  port.next_deadline_ms = next;
  return n;
}

}  // namespace

int tav_ctl_expire_txns(uint32_t conn_id, int64_t now_ms) {
  if (conn_id > TAVO_MAX_CONN_ID) return TAVO_IO_NO_DEADLINE;
  tav_ctl_conn_txns_rec &port = tav_ctl_conn_txns[conn_id];
  for (;;) {
    {
      // The receive thread asks before every wait: mostly nothing is due yet.
      tav_lock_guard g(&port.txn_mutex);
      if (!port.timer_armed) return TAVO_IO_NO_DEADLINE;
      if (port.next_deadline_ms > now_ms) {
        const int64_t wait = port.next_deadline_ms - now_ms;
        return wait > INT32_MAX ? INT32_MAX : static_cast<int>(wait);
      }
    }
    tav_ctl_timed_out_list timed_out;
    int n;
    {
      tav_lock_guard g(&port.txn_mutex);
      n = tav_ctl_expire_pass(port, now_ms, &timed_out);
    }
    // The requesters hear of it after the list is let go, oldest request first; the
    // records keep their ids.
    for (int i = n - 1; i >= 0; i--) {
      const tav_ctl_timed_out &e = timed_out[static_cast<size_t>(i)];
      TAV_LOG_ERR(
          "tav_ctl_expire_txns: no answer to txn=%d, msg_id=0x%x of tavo client %x on "
          "conn_id=%d in %d ms\n",
          e.txn_id, e.ctl_msg_id, e.req.tavo_client_id, conn_id, tav_ctl_timeout_ms);
      tav_diag_rec_event(TAV_DIAG_EV_REQUEST_TIMED_OUT, conn_id,
                         static_cast<int32_t>(e.req.tavo_client_id), e.txn_id);
      tav_ctl_fail_back(e);
    }
    // The next round returns the deadline the pass left.
  }
}

namespace {

// The release queue's turn on the receive thread: sends what waits when it is due, and
// returns the milliseconds until the next try, or TAVO_IO_NO_DEADLINE when nothing waits.
int tav_ctl_release_timer(uint32_t conn_id, int64_t now_ms) {
  tav_ctl_conn_txns_rec &port = tav_ctl_conn_txns[conn_id];
  {
    tav_lock_guard g(&port.txn_mutex);
    if (port.releases.count == 0) return TAVO_IO_NO_DEADLINE;
    if (port.release_due_ms > now_ms) {
      const int64_t wait = port.release_due_ms - now_ms;
      return wait > INT32_MAX ? INT32_MAX : static_cast<int>(wait);
    }
    port.release_due_ms = now_ms + TAV_CTL_RELEASE_RETRY_MS;
  }
  tav_ctl_drain_releases(conn_id);
  tav_lock_guard g(&port.txn_mutex);
  if (port.releases.count == 0) return TAVO_IO_NO_DEADLINE;
  return port.release_due_ms > now_ms ? static_cast<int>(port.release_due_ms - now_ms) : 0;
}

}  // namespace

int tav_ctl_txn_timer_cb(uint32_t conn_id) {
  if (conn_id > TAVO_MAX_CONN_ID) return TAVO_IO_NO_DEADLINE;
  const int64_t now = tav_util_now_ms();
  const int txn_wait = tav_ctl_expire_txns(conn_id, now);
  const int release_wait = tav_ctl_release_timer(conn_id, now);
  if (txn_wait == TAVO_IO_NO_DEADLINE) return release_wait;
  if (release_wait == TAVO_IO_NO_DEADLINE) return txn_wait;
  return txn_wait < release_wait ? txn_wait : release_wait;
}

namespace {

// A release of the daemon's own for client_id of service_id on conn_id, sent now.
tavo_result tav_ctl_send_release(uint32_t conn_id, uint32_t service_id, uint8_t client_id) {
  tavo_msg_hdr hdr;
  std::array<uint8_t, TAVO_CMD_DATA_SIZE> cmd_data{};
  tavo_release_request(conn_id, static_cast<uint32_t>(TAVO_NO_REPLY_CLIENT_ID), service_id,
                       client_id, &hdr, cmd_data.data());
  return tav_ctl_handle_request(&hdr, cmd_data.data());
}

bool tav_ctl_port_takes_frames(uint32_t conn_id) {
  const uint32_t flags = tav_tavo_get_status_flags(conn_id);
  return (flags & TAVO_CONN_ACTIVE) != 0 && (flags & TAVO_CONN_IN_RESET) == 0;
}

}  // namespace

tavo_result tav_ctl_release_client_id(uint32_t conn_id, uint32_t service_id, uint8_t client_id) {
  if (conn_id > TAVO_MAX_CONN_ID || service_id > 0xFF) return TAVO_RESULT_FAILED;
  if ((tav_tavo_get_status_flags(conn_id) & TAVO_CONN_IN_RESET) != 0) {
    TAV_LOG_ERR(
        "tav_ctl_release_client_id: client %d of service %d not released, conn_id=%d is in "
        "reset\n",
        client_id, service_id, conn_id);
    return TAVO_RESULT_FAILED;
  }
  if (tav_ctl_send_release(conn_id, service_id, client_id) >= TAVO_RESULT_OK) return TAVO_RESULT_OK;
  // The queue keeps the ids that the book and the record keep; an id of another service
  // (or 0xFF, which no client can hold) is nobody's anywhere in the daemon, and its release
  // is tried only once.
  size_t bit = 0;
  if (!tav_ctl_release_bit(service_id, client_id, &bit)) {
    TAV_LOG_ERR(
        "tav_ctl_release_client_id: release of client %d of service %d dropped, conn_id=%d\n",
        client_id, service_id, conn_id);
    return TAVO_RESULT_FAILED;
  }
  tav_ctl_conn_txns_rec &port = tav_ctl_conn_txns[conn_id];
  int waiting;
  {
    tav_lock_guard g(&port.txn_mutex);
    tav_ctl_queue_release_locked(port, bit);
    waiting = port.releases.count;
  }
  TAV_LOG_INFO(
      "tav_ctl_release_client_id: release of client %d of service %d waits, conn_id=%d, "
      "%d waiting\n",
      client_id, service_id, conn_id, waiting);
  // The port's receive thread tries the queue before its next wait.
  linux_tav_tavo_io_wake_rx(conn_id);
  return TAVO_RESULT_WAITING;
}

void tav_ctl_give_back_client_id(uint32_t conn_id, uint32_t service_id, uint8_t client_id) {
  // A give-back has nobody to tell: each way it ends (sent, waiting, dropped) is logged there.
  (void)tav_ctl_release_client_id(conn_id, service_id, client_id);
}

void tav_ctl_drain_releases(uint32_t conn_id) {
  if (conn_id > TAVO_MAX_CONN_ID) return;
  tav_ctl_conn_txns_rec &port = tav_ctl_conn_txns[conn_id];
  {
    // One drain at a time: a release stays in the queue while it is being sent, so that
    // the queue shows it until it is out, and no second drain sends it again.
    tav_lock_guard g(&port.txn_mutex);
    if (port.draining || port.releases.count == 0) return;
    port.draining = true;
  }
  // Each round sends one release or stops; the bound only keeps the loop finite when other
  // threads keep adding.
  for (int round = 0; round < TAV_CTL_RELEASE_QUEUE_MAX; ++round) {
    if (!tav_ctl_port_takes_frames(conn_id)) break;
    size_t bit = 0;
    {
      tav_lock_guard g(&port.txn_mutex);
      if (!port.releases.first(&bit)) break;
    }
    const uint32_t service_id = tav_tavo_book_index_srvc_id(static_cast<int>(bit / 256));
    const uint8_t client_id = static_cast<uint8_t>(bit % 256);
    if (tav_ctl_send_release(conn_id, service_id, client_id) < TAVO_RESULT_OK) break;
    tav_lock_guard g(&port.txn_mutex);
    port.releases.remove(bit);
  }
  tav_lock_guard g(&port.txn_mutex);
  port.draining = false;
}

void tav_ctl_release_queue_copy(uint32_t conn_id, std::vector<tav_ctl_release_entry> *out) {
  if (conn_id > TAVO_MAX_CONN_ID || out == nullptr) return;
  tav_ctl_conn_txns_rec &port = tav_ctl_conn_txns[conn_id];
  tav_lock_guard g(&port.txn_mutex);
  for (size_t word = 0; word < tav_ctl_release_set::WORDS; ++word) {
    for (uint64_t bits = port.releases.w[word]; bits != 0; bits &= bits - 1) {
      const size_t bit = word * 64 + static_cast<size_t>(__builtin_ctzll(bits));
      out->push_back(tav_ctl_release_entry{tav_tavo_book_index_srvc_id(static_cast<int>(bit / 256)),
                                           static_cast<uint8_t>(bit % 256)});
    }
  }
}

int tav_ctl_release_queue_count(uint32_t conn_id) {
  if (conn_id > TAVO_MAX_CONN_ID) return 0;
  tav_ctl_conn_txns_rec &port = tav_ctl_conn_txns[conn_id];
  tav_lock_guard g(&port.txn_mutex);
  return port.releases.count;
}

namespace {

// Ends the port's pending requests numbered before its epoch: each requester that is there
// and asked for a reply gets the reply of a refused request, with a log line saying why;
// with requeue, a release nobody holds goes back into the queue. bump starts a new epoch
// first, so that every request numbered until now ends. A record that someone holds is
// theirs to end: its sender numbering or writing it (a write that fails is refused to the
// requester by the sender itself; one that went out is ended by the sender, which sees the
// epoch moved on), or an answer being handled.
void tav_ctl_end_txns(uint32_t conn_id, bool bump, bool requeue, const char *why) {
  tav_ctl_conn_txns_rec &port = tav_ctl_conn_txns[conn_id];
  tav_ctl_timed_out_list ended;
  int n = 0;
  {
    tav_lock_guard g(&port.txn_mutex);
    if (bump) {
      ++port.epoch;
      port.end_requeue = requeue;
      port.end_why = why;
    } else {
      requeue = port.end_requeue;
      why = port.end_why;
    }
    tav_util_txn *succ = nullptr;
    for (tav_util_txn *t = port.txn_list; t != nullptr; t = succ) {
      succ = t->next;  // the release below may free t
      tav_ctl_txn *txn = tav_ctl_txn_of(t);
      if (t->deleted != 0 || txn->tavo_txn == 0 || t->ref_cnt != 0 || txn->epoch == port.epoch)
        continue;
      if (n < static_cast<int>(ended.size()))
        ended[static_cast<size_t>(n++)] = tav_ctl_ending_of(*txn);
      size_t bit = 0;
      if (requeue && tav_ctl_is_unowned_release(*txn) &&
          tav_ctl_release_bit(static_cast<uint32_t>(txn->req_service), txn->req_client_id, &bit))
        tav_ctl_queue_release_locked(port, bit);
      tav_ctl_list_delete_locked(port, t);
    }
    // The timer stays as it is: a record left to its holder still needs its time-out, and
    // the next connection's receive thread sets the deadline right at its first pass.
  }
  // Oldest request first, as a time-out tells them.
  for (int i = n - 1; i >= 0; i--) {
    const tav_ctl_timed_out &e = ended[static_cast<size_t>(i)];
    TAV_LOG_ERR(
        "tav_ctl_end_port_txns: txn=%d, msg_id=0x%x of tavo client %x on conn_id=%d ends "
        "unanswered: %s\n",
        e.txn_id, e.ctl_msg_id, e.req.tavo_client_id, conn_id, why);
    tav_ctl_fail_back(e);
  }
}

constexpr const char *TAV_CTL_END_CLOSED = "the connection closed";
constexpr const char *TAV_CTL_END_UNWRITTEN = "the port gave its frame up";
constexpr const char *TAV_CTL_END_RESET = "the modem reset";

}  // namespace

void tav_ctl_end_port_txns(uint32_t conn_id) {
  if (conn_id > TAVO_MAX_CONN_ID) return;
  tav_ctl_end_txns(conn_id, true, true, TAV_CTL_END_CLOSED);
}

void tav_ctl_end_unwritten_txn(uint32_t conn_id, uint8_t txn_id, uint16_t msg_id,
                               bool partly_written) {
  if (conn_id > TAVO_MAX_CONN_ID) return;
  tav_ctl_conn_txns_rec &port = tav_ctl_conn_txns[conn_id];
  tav_util_txn *rec =
      tav_ctl_list_find(port, tav_ctl_answer_key(txn_id, msg_id), tav_ctl_answer_cmp);
  if (rec == nullptr) return;
  tav_ctl_txn *txn = tav_ctl_txn_of(rec);
  tav_ctl_timed_out ended{};
  bool end_now = false;
  {
    tav_lock_guard g(&port.txn_mutex);
    // The reference taken by the find is the only one: nobody else is numbering, writing or
    // answering it, and it has not timed out yet.
    end_now = !partly_written && rec->ref_cnt == 1 && txn->expired == 0;
    if (end_now) {
      ended = tav_ctl_ending_of(*txn);
      size_t bit = 0;
      if (tav_ctl_is_unowned_release(*txn) &&
          tav_ctl_release_bit(static_cast<uint32_t>(txn->req_service), txn->req_client_id, &bit)) {
        tav_ctl_queue_release_locked(port, bit);
        // Tried again at the queue's next turn, not at once: the port that gave this frame up
        // may give the next one up as fast.
        port.release_due_ms = tav_util_now_ms() + TAV_CTL_RELEASE_RETRY_MS;
      }
      tav_ctl_list_release_locked(port, rec, 1);
    } else {
      const int64_t now = tav_util_now_ms();
      if (txn->deadline_ms > now) txn->deadline_ms = now;
      if (!port.timer_armed || now < port.next_deadline_ms) port.next_deadline_ms = now;
      port.timer_armed = true;
      tav_ctl_list_release_locked(port, rec, 0);
    }
  }
  if (!end_now) return;
  TAV_LOG_ERR(
      "tav_ctl_end_unwritten_txn: txn=%d, msg_id=0x%x of tavo client %x on conn_id=%d ends "
      "unanswered: %s\n",
      ended.txn_id, ended.ctl_msg_id, ended.req.tavo_client_id, conn_id, TAV_CTL_END_UNWRITTEN);
  tav_ctl_fail_back(ended);
}

void tav_ctl_end_stale_txns(uint32_t conn_id) {
  if (conn_id > TAVO_MAX_CONN_ID) return;
  tav_ctl_end_txns(conn_id, false, false, nullptr);
}

void tav_ctl_reset_port_txns(uint32_t conn_id) {
  if (conn_id > TAVO_MAX_CONN_ID) return;
  tav_ctl_end_txns(conn_id, true, false, TAV_CTL_END_RESET);
  tav_ctl_conn_txns_rec &port = tav_ctl_conn_txns[conn_id];
  tav_lock_guard g(&port.txn_mutex);
  port.releases.clear();
}

bool tav_ctl_txn_expired(uint32_t conn_id, const tav_ctl_txn *txn) {
  if (conn_id > TAVO_MAX_CONN_ID || txn == nullptr) return false;
  tav_lock_guard g(&tav_ctl_conn_txns[conn_id].txn_mutex);
  return txn->expired != 0;
}

bool tav_ctl_txn_requester_gone(uint32_t conn_id, const tav_ctl_txn *txn) {
  if (conn_id > TAVO_MAX_CONN_ID || txn == nullptr) return true;
  tav_lock_guard g(&tav_ctl_conn_txns[conn_id].txn_mutex);
  return txn->requester_gone != 0;
}

void tav_ctl_pending_copy(uint32_t conn_id, std::vector<tav_ctl_pending_entry> *out) {
  if (conn_id > TAVO_MAX_CONN_ID || out == nullptr) return;
  tav_ctl_conn_txns_rec &port = tav_ctl_conn_txns[conn_id];
  tav_lock_guard g(&port.txn_mutex);
  for (const tav_util_txn *t = port.txn_list; t != nullptr; t = t->next) {
    const tav_ctl_txn *txn = reinterpret_cast<const tav_ctl_txn *>(t);
    // A record with id 0 is still being numbered; a deleted one waits only for its holder.
    if (txn->tavo_txn == 0 || t->deleted != 0) continue;
    const uint32_t requester = txn->req_hdr.tavo_client_id;
    const bool has_requester =
        txn->requester_gone == 0 && requester != static_cast<uint32_t>(TAVO_NO_REPLY_CLIENT_ID);
    out->push_back(tav_ctl_pending_entry{txn->tavo_txn, txn->ctl_msg_id, txn->req_hdr.msg_id,
                                         has_requester, requester, txn->sent_ms,
                                         txn->expired != 0});
  }
}

void tav_ctl_conn_txns_deinit() {
  tav_ctl_delete_all_txns();
  for (uint32_t conn_id = 0; conn_id < TAVO_PORT_COUNT; ++conn_id)
    tav_ctl_set_last_txn_id(conn_id, 0);
}

tav_util_txn *tav_ctl_alloc_txn(uint32_t conn_id) {
  if (conn_id > TAVO_MAX_CONN_ID) return nullptr;
  tav_ctl_conn_txns_rec &port = tav_ctl_conn_txns[conn_id];
  tav_util_txn *rec = tav_ctl_list_alloc(port);
  if (rec == nullptr) return nullptr;
  // Not numbered yet, so looked at by nobody else: it names no service until told, and
  // belongs to the port's present epoch.
  tav_lock_guard g(&port.txn_mutex);
  tav_ctl_txn_of(rec)->req_service = -1;
  tav_ctl_txn_of(rec)->req_client_id = TAVO_FREE_SLOT;
  tav_ctl_txn_of(rec)->epoch = port.epoch;
  return rec;
}

tav_util_txn *tav_ctl_find_txn(uint32_t conn_id, uint32_t key, tav_util_txn_cmp_fn cmp) {
  if (conn_id > TAVO_MAX_CONN_ID) return nullptr;
  tav_ctl_conn_txns_rec &port = tav_ctl_conn_txns[conn_id];
  return tav_ctl_list_find(port, key, cmp);
}

void tav_ctl_release_txn(uint32_t conn_id, tav_util_txn *txn, int delete_flag) {
  if (conn_id > TAVO_MAX_CONN_ID || txn == nullptr) return;
  tav_ctl_conn_txns_rec &port = tav_ctl_conn_txns[conn_id];
  tav_ctl_list_release(port, txn, delete_flag);
}

// Routines that only the tests and fuzzers call, declared in their own header; a device build
// has none of them.
#if defined(TAVOD_TEST_HOOKS) || defined(TAVOD_FUZZ_BUILD)
tav_ctl_txn *tav_ctl_add_pending_txn(uint32_t conn_id, const tavo_msg_hdr &req_hdr, uint8_t txn_id,
                                     uint16_t ctl_msg_id, int32_t owner, int16_t req_service,
                                     uint8_t req_client_id) {
  tav_util_txn *rec = tav_ctl_alloc_txn(conn_id);
  if (rec == nullptr) return nullptr;
  tav_ctl_txn *txn = tav_ctl_txn_of(rec);
  {
    tav_lock_guard g(&tav_ctl_conn_txns[conn_id].txn_mutex);
    txn->req_hdr = req_hdr;
    txn->tavo_txn = txn_id;
    txn->ctl_msg_id = ctl_msg_id;
    txn->owner = owner;
    txn->req_service = req_service;
    txn->req_client_id = req_client_id;
  }
  tav_ctl_release_txn(conn_id, rec, 0);
  return txn;
}

void tav_ctl_set_txn_deadline(uint32_t conn_id, tav_ctl_txn *txn, int64_t deadline_ms) {
  if (conn_id > TAVO_MAX_CONN_ID || txn == nullptr) return;
  tav_ctl_conn_txns_rec &port = tav_ctl_conn_txns[conn_id];
  tav_lock_guard g(&port.txn_mutex);
  txn->deadline_ms = deadline_ms;
  if (!port.timer_armed || deadline_ms < port.next_deadline_ms) port.next_deadline_ms = deadline_ms;
  port.timer_armed = true;
}
#endif

uint8_t tav_ctl_last_txn_id(uint32_t conn_id) {
  if (conn_id > TAVO_MAX_CONN_ID) return 0;
  tav_ctl_conn_txns_rec &port = tav_ctl_conn_txns[conn_id];
  tav_lock_guard g(&port.txn_mutex);
  return port.last_txn_id;
}

int tav_ctl_txn_count(uint32_t conn_id) {
  if (conn_id > TAVO_MAX_CONN_ID) return 0;
  tav_ctl_conn_txns_rec &port = tav_ctl_conn_txns[conn_id];
  tav_lock_guard g(&port.txn_mutex);
  int n = 0;
  for (const tav_util_txn *t = port.txn_list; t != nullptr; t = t->next) ++n;
  return n;
}
