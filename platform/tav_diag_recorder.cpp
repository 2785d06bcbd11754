// The flight recorder's ring: fixed slots claimed by one atomic increment, each guarded by
// its own sequence word so that the reader can tell a whole record from one being written.
#include "platform/tav_diag_recorder.h"

#include <time.h>

#include <array>
#include <atomic>
#include <cstring>

#include "platform/tav_diag.h"
#include "proto/tav_proto_msg.h"

namespace {

constexpr int TAV_DIAG_REC_WORDS = TAV_DIAG_REC_KEEP_MAX / 8;
static_assert(TAV_DIAG_REC_KEEP_MAX % 8 == 0, "kept bytes are stored in whole words");
static_assert((TAV_DIAG_REC_SLOTS & (TAV_DIAG_REC_SLOTS - 1)) == 0, "slots are a power of two");

// Every field is an atomic word, stored and loaded relaxed: a reader may look at a slot
// while its writer fills it, and tells by the sequence word whether what it read is whole.
struct rec_slot {
  // 2 * seq + 1 while record seq is written, 2 * seq + 2 once it is whole, 0 if never used.
  std::atomic<uint64_t> state{0};
  std::atomic<uint64_t> time_ns{0};
  std::atomic<uint64_t> w_kind{0};    // kind, dir, listener, flags, conn_id, event
  std::atomic<uint64_t> w_client{0};  // fd, tavo_client_id
  std::atomic<uint64_t> w_cred{0};    // pid, uid
  std::atomic<uint64_t> w_len{0};     // wire_len, arg
  std::atomic<uint64_t> kept{0};
  std::array<std::atomic<uint64_t>, TAV_DIAG_REC_WORDS> data{};
  // seq + 1 of the last record whose writer found the slot taken and gave the record up.
  std::atomic<uint64_t> given_up{0};
};

std::array<rec_slot, TAV_DIAG_REC_SLOTS> rec_ring;
// Bytes still to come of the frame that the proxy port's last read cut. Written by that
// port's receive thread alone (one at a time: a new one starts after the old one ended).
std::atomic<int> rec_proxy_carry{0};
std::atomic<uint64_t> rec_next{0};

// What the recorder knows of each client connection, set when it is accepted, so that each
// of its frames carries the listener and the peer's credentials without a look at the
// client table. Descriptors above the table's last are never accepted.
constexpr int REC_MAX_FD = 64;
struct rec_client {
  std::atomic<uint64_t> cred{0};  // pid, uid
  std::atomic<uint32_t> listener{TAV_DIAG_REC_NO_LISTENER};
};
std::array<rec_client, REC_MAX_FD> rec_clients;

uint64_t rec_pack32(uint32_t lo, uint32_t hi) { return uint64_t{lo} | (uint64_t{hi} << 32); }

uint64_t rec_now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

struct rec_fields {
  uint8_t kind;
  uint8_t dir;
  uint8_t listener;
  uint8_t flags;
  uint16_t conn_id;
  uint16_t event;
  int32_t fd;
  int32_t tavo_client_id;
  uint64_t cred;
  uint32_t wire_len;
  uint32_t arg;
};

// Stores n bytes (0 < n < 8) as one word, the first in its lowest byte as memcpy would.
uint64_t rec_tail_word(const uint8_t *p, int n) {
  uint8_t b[8] = {};
  for (int i = 0; i < n; ++i) b[i] = p[i];
  uint64_t word;
  std::memcpy(&word, b, sizeof word);
  return word;
}

// Claims the next slot and fills it with f, then the 8 bytes at head (when given) and the
// first keep bytes of data after them. Whole words are copied as words: the common records
// (a frame's headers) take a handful of stores.
// Takes slot s for record seq. Writers a whole ring apart meet in one slot when one of them
// stalls between its claim and its last store; were both to fill it, a reader could take the
// mix for a whole record. So the slot goes to whoever marks it first: one that finds it
// being written, or holding a newer record, gives its record up and says so, and readers
// count it lost instead of waiting for it.
bool rec_claim(rec_slot &s, uint64_t seq) {
  uint64_t state = s.state.load(std::memory_order_relaxed);
  for (;;) {
    if ((state & 1) != 0 || state > 2 * seq) {
      s.given_up.store(seq + 1, std::memory_order_release);
      return false;
    }
    if (s.state.compare_exchange_weak(state, 2 * seq + 1, std::memory_order_relaxed)) return true;
  }
}

void rec_put(const rec_fields &f, const uint8_t *head, const uint8_t *data, int keep) {
  const uint64_t seq = rec_next.fetch_add(1, std::memory_order_relaxed);
  rec_slot &s = rec_ring[seq & (TAV_DIAG_REC_SLOTS - 1)];
  if (!rec_claim(s, seq)) return;
  std::atomic_thread_fence(std::memory_order_release);
  s.time_ns.store(rec_now_ns(), std::memory_order_relaxed);
  s.w_kind.store(uint64_t{f.kind} | (uint64_t{f.dir} << 8) | (uint64_t{f.listener} << 16) |
                     (uint64_t{f.flags} << 24) | (uint64_t{f.conn_id} << 32) |
                     (uint64_t{f.event} << 48),
                 std::memory_order_relaxed);
  s.w_client.store(rec_pack32(static_cast<uint32_t>(f.fd), static_cast<uint32_t>(f.tavo_client_id)),
                   std::memory_order_relaxed);
  s.w_cred.store(f.cred, std::memory_order_relaxed);
  s.w_len.store(rec_pack32(f.wire_len, f.arg), std::memory_order_relaxed);
  size_t w = 0;
  if (head != nullptr) {
    uint64_t word;
    std::memcpy(&word, head, sizeof word);
    s.data[w++].store(word, std::memory_order_relaxed);
  }
  if (data == nullptr || keep < 0) keep = 0;
  const int room = TAV_DIAG_REC_KEEP_MAX - static_cast<int>(w * 8);
  if (keep > room) keep = room;
  int i = 0;
  for (; i + 8 <= keep; i += 8) {
    uint64_t word;
    std::memcpy(&word, data + i, sizeof word);
    s.data[w++].store(word, std::memory_order_relaxed);
  }
  if (i < keep) s.data[w++].store(rec_tail_word(data + i, keep - i), std::memory_order_relaxed);
  const int kept = (head != nullptr ? 8 : 0) + keep;
  s.kept.store(static_cast<uint64_t>(kept), std::memory_order_relaxed);
  s.state.store(2 * seq + 2, std::memory_order_release);
}

int rec_keep(int len, int headers) {
  const int keep = tav_diag_traffic_dump_enabled() || len < headers ? len : headers;
  return keep < TAV_DIAG_REC_KEEP_MAX ? keep : TAV_DIAG_REC_KEEP_MAX;
}

rec_fields rec_client_fields(int fd, int32_t tavo_client_id) {
  rec_fields f{};
  f.kind = TAV_DIAG_REC_CLIENT;
  f.listener = TAV_DIAG_REC_NO_LISTENER;
  f.conn_id = TAV_DIAG_REC_NO_CONN;
  f.fd = fd;
  f.tavo_client_id = tavo_client_id;
  if (fd >= 0 && fd < REC_MAX_FD) {
    const rec_client &c = rec_clients[static_cast<size_t>(fd)];
    f.listener = static_cast<uint8_t>(c.listener.load(std::memory_order_relaxed));
    f.cred = c.cred.load(std::memory_order_relaxed);
  }
  return f;
}

}  // namespace

void tav_diag_rec_client_accepted(int fd, int listener, pid_t pid, uid_t uid,
                                  int32_t tavo_client_id) {
  if (fd >= 0 && fd < REC_MAX_FD) {
    rec_client &c = rec_clients[static_cast<size_t>(fd)];
    c.cred.store(rec_pack32(static_cast<uint32_t>(pid), static_cast<uint32_t>(uid)),
                 std::memory_order_relaxed);
    c.listener.store(listener >= 0 && listener < TAV_DIAG_REC_NO_LISTENER
                         ? static_cast<uint32_t>(listener)
                         : TAV_DIAG_REC_NO_LISTENER,
                     std::memory_order_relaxed);
  }
  rec_fields f = rec_client_fields(fd, tavo_client_id);
  f.kind = TAV_DIAG_REC_EVENT;
  f.event = TAV_DIAG_EV_CLIENT_ACCEPTED;
  rec_put(f, nullptr, nullptr, 0);
}

void tav_diag_rec_client_deleted(int fd, int32_t tavo_client_id) {
  rec_fields f = rec_client_fields(fd, tavo_client_id);
  f.kind = TAV_DIAG_REC_EVENT;
  f.event = TAV_DIAG_EV_CLIENT_DELETED;
  rec_put(f, nullptr, nullptr, 0);
}

void tav_diag_rec_client_frame(int fd, tav_diag_rec_dir dir, const uint8_t *sock_hdr,
                               const uint8_t *msg, int msg_len) {
  if (sock_hdr == nullptr || msg_len < 0 || (msg == nullptr && msg_len > 0)) return;
  tavo_sock_hdr sock;
  tavo_sock_hdr_read(sock_hdr, &sock);
  rec_fields f = rec_client_fields(fd, sock.tavo_client_id);
  f.dir = dir;
  f.wire_len = static_cast<uint32_t>(TAVO_SOCK_HDR_SIZE + msg_len);
  // A service message (0) keeps its headers only; every other message is the daemon's own
  // protocol, with no payload of a service in it.
  int headers = msg_len;
  if (msg_len >= TAVO_MSG_HDR_SIZE && get_host32(msg) == TAVO_MSG_SERVICE)
    headers = TAVO_MSG_HDR_SIZE;
  const int keep = rec_keep(msg_len, headers);
  // The kept bytes are the socket header (one word) and the message's first ones.
  static_assert(TAVO_SOCK_HDR_SIZE == 8, "the socket header is one word of a slot");
  const int msg_keep = keep < TAV_DIAG_REC_KEEP_MAX - TAVO_SOCK_HDR_SIZE
                           ? keep
                           : TAV_DIAG_REC_KEEP_MAX - TAVO_SOCK_HDR_SIZE;
  if (msg_keep < msg_len) f.flags |= TAV_DIAG_REC_F_CUT;
  rec_put(f, sock_hdr, msg, msg_keep);
}

void tav_diag_rec_client_dropped(int fd, tav_diag_rec_drop reason, const uint8_t *sock_hdr) {
  if (sock_hdr == nullptr) return;
  tavo_sock_hdr sock;
  tavo_sock_hdr_read(sock_hdr, &sock);
  rec_fields f = rec_client_fields(fd, sock.tavo_client_id);
  f.kind = TAV_DIAG_REC_EVENT;
  f.dir = TAV_DIAG_REC_IN;
  f.event = TAV_DIAG_EV_FRAME_DROPPED;
  f.arg = reason;
  f.wire_len = static_cast<uint32_t>(sock.msg_len);
  rec_put(f, sock_hdr, nullptr, 0);
}

void tav_diag_rec_port_data(uint32_t conn_id, tav_diag_rec_dir dir, const uint8_t *data, int len) {
  if (data == nullptr || len <= 0) return;
  rec_fields f{};
  f.kind = TAV_DIAG_REC_PORT;
  f.dir = dir;
  f.listener = TAV_DIAG_REC_NO_LISTENER;
  f.conn_id = static_cast<uint16_t>(conn_id);
  f.fd = -1;
  f.tavo_client_id = -1;
  // The proxy's socket is a stream: a frame that one read cuts goes on in the next.
  const bool stream = conn_id == TAV_DIAG_REC_STREAM_PORT && dir == TAV_DIAG_REC_IN;
  if (stream) {
    const int carry = rec_proxy_carry.load(std::memory_order_relaxed);
    if (carry > 0) {
      const int n = carry < len ? carry : len;
      f.wire_len = static_cast<uint32_t>(n);
      f.flags = TAV_DIAG_REC_F_CONT;
      const int keep = rec_keep(n, 0);
      if (keep < n) f.flags |= TAV_DIAG_REC_F_CUT;
      rec_put(f, nullptr, data, keep);
      rec_proxy_carry.store(carry - n, std::memory_order_relaxed);
      data += n;
      len -= n;
    }
  }
  // One pass over the block, as the receive side cuts it: a frame is if_type 0x01 and
  // length + 1 bytes that all lie within the block.
  while (len > 0) {
    int frame_len = len;
    int headers = TAVO_FRAME_HDR_SIZE;
    f.flags = 0;
    if (data[0] != TAVO_FRAME_IF_TYPE) {
      // No frame: what is left of the read, of which only the byte that is not if_type is
      // kept unless the hex dump is on.
      headers = 1;
    } else if (len >= TAVO_FRAME_SIZE_KNOWN) {
      const int whole = tavo_frame_hdr_length(data) + 1;
      if (whole <= len) {
        frame_len = whole;
        // A control-service frame is the daemon's talk with the modem: kept whole.
        if (len >= TAVO_FRAME_HDR_SIZE && data[4] == 0) headers = frame_len;
      } else if (stream) {
        f.flags = TAV_DIAG_REC_F_PARTIAL;
        rec_proxy_carry.store(whole - len, std::memory_order_relaxed);
      }
    }
    const int keep = rec_keep(frame_len, headers);
    f.wire_len = static_cast<uint32_t>(frame_len);
    if (keep < frame_len) f.flags |= TAV_DIAG_REC_F_CUT;
    rec_put(f, nullptr, data, keep);
    data += frame_len;
    len -= frame_len;
  }
}

void tav_diag_rec_event(tav_diag_rec_event_id event, uint32_t conn_id, int32_t tavo_client_id,
                        uint32_t arg) {
  rec_fields f{};
  f.kind = TAV_DIAG_REC_EVENT;
  f.listener = TAV_DIAG_REC_NO_LISTENER;
  f.conn_id = conn_id <= 0xFFFE ? static_cast<uint16_t>(conn_id) : TAV_DIAG_REC_NO_CONN;
  f.event = event;
  f.fd = -1;
  f.tavo_client_id = tavo_client_id;
  f.arg = arg;
  // A new connection to the proxy starts with a whole frame.
  if (event == TAV_DIAG_EV_PROXY_CLOSED) rec_proxy_carry.store(0, std::memory_order_relaxed);
  rec_put(f, nullptr, nullptr, 0);
}

uint64_t tav_diag_rec_read(uint64_t from, std::vector<tav_diag_rec_entry> *out, uint64_t *next) {
  const uint64_t end = rec_next.load(std::memory_order_acquire);
  uint64_t first = end > TAV_DIAG_REC_SLOTS ? end - TAV_DIAG_REC_SLOTS : 0;
  uint64_t lost = 0;
  if (from < first) {
    lost = first - from;
  } else {
    first = from;
  }
  uint64_t seq = first;
  for (; seq < end; ++seq) {
    const rec_slot &s = rec_ring[seq & (TAV_DIAG_REC_SLOTS - 1)];
    const uint64_t state = s.state.load(std::memory_order_acquire);
    if (state < 2 * seq + 2) {
      // Given up by its writer: the slot was another's.
      if (s.given_up.load(std::memory_order_acquire) == seq + 1) {
        ++lost;
        continue;
      }
      // Claimed but not yet whole: its writer is at it. It and those after it wait for the
      // next read.
      break;
    }
    if (state != 2 * seq + 2) {
      ++lost;
      continue;
    }
    tav_diag_rec_entry e;
    e.seq = seq;
    e.time_ns = s.time_ns.load(std::memory_order_relaxed);
    const uint64_t k = s.w_kind.load(std::memory_order_relaxed);
    e.kind = static_cast<uint8_t>(k);
    e.dir = static_cast<uint8_t>(k >> 8);
    e.listener = static_cast<uint8_t>(k >> 16);
    e.flags = static_cast<uint8_t>(k >> 24);
    e.conn_id = static_cast<uint16_t>(k >> 32);
    e.event = static_cast<uint16_t>(k >> 48);
    const uint64_t c = s.w_client.load(std::memory_order_relaxed);
    e.fd = static_cast<int32_t>(static_cast<uint32_t>(c));
    e.tavo_client_id = static_cast<int32_t>(static_cast<uint32_t>(c >> 32));
    const uint64_t cred = s.w_cred.load(std::memory_order_relaxed);
    e.pid = static_cast<int32_t>(static_cast<uint32_t>(cred));
    e.uid = static_cast<uint32_t>(cred >> 32);
    const uint64_t l = s.w_len.load(std::memory_order_relaxed);
    e.wire_len = static_cast<uint32_t>(l);
    e.arg = static_cast<uint32_t>(l >> 32);
    uint64_t kept = s.kept.load(std::memory_order_relaxed);
    if (kept > TAV_DIAG_REC_KEEP_MAX) kept = TAV_DIAG_REC_KEEP_MAX;
    e.bytes.resize(static_cast<size_t>(kept));
    for (size_t i = 0; i * 8 < kept; ++i) {
      const uint64_t word = s.data[i].load(std::memory_order_relaxed);
      const size_t n = kept - i * 8 < 8 ? kept - i * 8 : 8;
      std::memcpy(e.bytes.data() + i * 8, &word, n);
    }
    // Written over meanwhile: what was read may mix two records.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (s.state.load(std::memory_order_relaxed) != state) {
      ++lost;
      continue;
    }
    out->push_back(std::move(e));
  }
  if (next != nullptr) *next = seq;
  return lost;
}

uint64_t tav_diag_rec_snapshot(std::vector<tav_diag_rec_entry> *out) {
  if (out == nullptr) return 0;
  out->clear();
  const uint64_t end = rec_next.load(std::memory_order_acquire);
  const uint64_t first = end > TAV_DIAG_REC_SLOTS ? end - TAV_DIAG_REC_SLOTS : 0;
  out->reserve(static_cast<size_t>(end - first));
  // A record being written is left out, and those after it are read on.
  for (uint64_t from = first; from < end;) {
    uint64_t next = end;
    (void)tav_diag_rec_read(from, out, &next);
    from = next + 1;
  }
  return first;
}

void tav_diag_rec_clear() {
  for (rec_slot &s : rec_ring) {
    s.state.store(0, std::memory_order_relaxed);
    s.given_up.store(0, std::memory_order_relaxed);
  }
  for (rec_client &c : rec_clients) {
    c.cred.store(0, std::memory_order_relaxed);
    c.listener.store(TAV_DIAG_REC_NO_LISTENER, std::memory_order_relaxed);
  }
  rec_proxy_carry.store(0, std::memory_order_relaxed);
  rec_next.store(0, std::memory_order_release);
}
