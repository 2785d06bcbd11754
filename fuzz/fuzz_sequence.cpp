// libFuzzer target of the core driven as the daemon drives it: each input is a list of
// operations (client messages from a few connections, modem reads on two message ports and
// the proxy port, answers to the requests really written, resets, SYNC indications, client
// deletions, time passing), and after every one the core's state is checked through the
// copies the state dump reads.
//
// Operation encoding: one byte of kind, then the kind's argument bytes (see run_op). Port
// writes go to a recorder, so that requests become pending; client connections are
// socketpairs in the front end's table, whose peer ends are drained after every operation.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "fuzz/fuzz_daemon_support.h"
#include "fuzz/fuzz_sequence_ops.h"
#include "frontend/linux_tav_tavo_if_clients.h"
#include "frontend/linux_tav_tavo_if_server.h"
#include "platform/tav_platform_tavo_io.h"
#include "src/tav_tavo.h"
#include "src/tav_tavo_conn.h"
#include "src/tav_tavo_reset.h"
#include "src/tav_tavo_rx.h"
#include "util/tav_util_wire.h"

namespace {

constexpr std::array<uint32_t, 3> kPorts = {3, 5, TAVO_PROXY_CONN_ID};
// Client ids of the connections an input speaks through, by index.
constexpr std::array<uint32_t, SEQ_CLIENT_COUNT> kClients = {11, 12, 13, 14};
constexpr int MAX_OPS = 64;

// One frame a port was given to write.
struct written_frame {
  uint32_t conn_id;
  std::vector<uint8_t> bytes;
};
std::vector<written_frame> written;

// Set for one operation after SEQ_OP_PROXY_CLOSES_IN_WRITE_BYTE; the write that closes the
// proxy's connection clears it and sets the second.
bool proxy_close_in_write = false;
bool proxy_closed_in_write = false;

int record_write(uint32_t conn_id, const uint8_t *data, int len) {
  written.push_back({conn_id, std::vector<uint8_t>(data, data + len)});
  if (conn_id == TAVO_PROXY_CONN_ID && proxy_close_in_write) {
    // Port 47's receive thread reports the close while the sender still holds its record
    // and its port's write locks: on a thread of its own, as the receive thread would, so
    // that it takes the control service's locks without the sender's held.
    proxy_close_in_write = false;
    proxy_closed_in_write = true;
    std::thread receive_thread(
        [] { tav_tavo_io_event_cb(TAVO_PROXY_CONN_ID, TAVO_IO_EVENT_PROXY_CLOSED); });
    receive_thread.join();
  }
  return 0;
}

// A control request seen on a port: what an answer to it must name.
struct sent_request {
  uint32_t conn_id;
  uint8_t txn_id;
  uint16_t ctl_msg_id;
  uint8_t service_id;  // of a get or release, from its client id item
  uint8_t client_id;   // of a release
};

// Reads the control request of one written frame; false for a service frame.
bool read_request(const written_frame &f, sent_request *out) {
  if (f.bytes.size() < TAVO_FRAME_HDR_SIZE + TAV_CTL_MSG_HDR_SIZE) return false;
  tavo_frame_hdr fh;
  tavo_frame_hdr_read(f.bytes.data(), &fh);
  if (fh.service_type != 0) return false;
  const uint8_t *ctl = f.bytes.data() + TAVO_FRAME_HDR_SIZE;
  FUZZ_CHECK(ctl[0] == TAV_CTL_FLAGS_REQUEST);
  out->conn_id = f.conn_id;
  out->txn_id = ctl[1];
  out->ctl_msg_id = get_le16(ctl + 2);
  out->service_id = 0;
  out->client_id = 0;
  const size_t tlv = TAVO_FRAME_HDR_SIZE + TAV_CTL_MSG_HDR_SIZE;
  if (f.bytes.size() >= tlv + 4 && f.bytes[tlv] == TAV_CTL_CLIENT_ID_TLV_TYPE) {
    out->service_id = f.bytes[tlv + 3];
    if (f.bytes.size() >= tlv + 5) out->client_id = f.bytes[tlv + 4];
  }
  return true;
}

// One client connection: the daemon's end in the front end's table, the test's end here.
struct client_conn {
  int daemon_fd = -1;
  int peer_fd = -1;
};
std::array<client_conn, SEQ_CLIENT_COUNT> conns;

// A frame a client received: who it was addressed to and what it answers.
struct received {
  size_t client;
  uint32_t sock_id;
  uint32_t msg_id;
  uint32_t clnt_txn;
};

void connect_client(size_t i) {
  int sv[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) == 0);
  conns[i].daemon_fd = sv[0];
  conns[i].peer_fd = sv[1];
  tavo_clients_add(sv[0], 0, static_cast<int32_t>(kClients[i]),
                   tav_tavo_client_owner{getpid(), getuid(), tavo_clients_process_of(getpid())});
  tavo_bind_connection(sv[0], static_cast<int32_t>(kClients[i]));
}

// Closes a connection as the front end does when its client goes: the core deletes it.
void close_client(size_t i) {
  linux_tav_tavo_if_close_client(conns[i].daemon_fd);
  close(conns[i].peer_fd);
  conns[i] = client_conn{};
}

// Reads what every client was sent since the last call.
void drain_clients(std::vector<received> *out) {
  for (size_t i = 0; i < conns.size(); ++i) {
    if (conns[i].peer_fd < 0) continue;
    static std::vector<uint8_t> stream;
    stream.clear();
    uint8_t buf[8192];
    for (;;) {
      const ssize_t n = read(conns[i].peer_fd, buf, sizeof buf);
      if (n <= 0) break;
      stream.insert(stream.end(), buf, buf + n);
    }
    size_t pos = 0;
    while (pos < stream.size()) {
      FUZZ_CHECK(stream.size() - pos >= static_cast<size_t>(TAVO_CLIENT_HEADROOM));
      tavo_sock_hdr sh;
      tavo_sock_hdr_read(stream.data() + pos, &sh);
      FUZZ_CHECK(sh.msg_len >= TAVO_CLIENT_HEADROOM);
      FUZZ_CHECK(stream.size() - pos >= static_cast<size_t>(sh.msg_len));
      tavo_msg_hdr mh;
      tavo_msg_hdr_read(stream.data() + pos + TAVO_SOCK_HDR_SIZE, &mh);
      out->push_back({i, static_cast<uint32_t>(sh.tavo_client_id), mh.msg_id, mh.clnt_txn});
      pos += static_cast<size_t>(sh.msg_len);
    }
  }
}

std::vector<tav_ctl_pending_entry> pending_of(uint32_t conn_id) {
  std::vector<tav_ctl_pending_entry> p;
  tav_ctl_pending_copy(conn_id, &p);
  return p;
}

bool book_holds(uint32_t conn_id, uint32_t service_id, uint8_t client_id) {
  std::vector<tav_tavo_book_entry> book;
  tav_tavo_book_copy(conn_id, &book);
  for (const tav_tavo_book_entry &e : book) {
    if (e.service_id != service_id) continue;
    for (uint8_t id : e.client_ids)
      if (id == client_id) return true;
  }
  return false;
}

// Reads the input's bytes with zeros past its end.
struct reader {
  const uint8_t *data;
  size_t size;
  size_t pos = 0;
  bool done() const { return pos >= size; }
  uint8_t u8() { return pos < size ? data[pos++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
};

// What one operation expects of the frames clients get while it runs.
struct expectation {
  // Replies to requests (message ids below the system indications) may go only to this
  // client id, at most max_replies of them; -1: to nobody.
  bool checked = false;
  int64_t only_to = -1;
  int max_replies = 0;
  // The client this operation deleted (-1: none): it holds nothing afterwards.
  int64_t deleted = -1;
};

// A grant the modem gave in this operation, for a request that was pending.
struct grant {
  bool given = false;
  uint32_t conn_id;
  uint8_t service_id;
  uint8_t client_id;
};

// Each client message names the next clnt_txn, so that a reply shows whose request it
// answers: the client that sent it, by clnt_txn, and the replies it had.
uint32_t next_clnt_txn = 1;
std::vector<size_t> clnt_txn_sender{0};
std::vector<int> clnt_txn_replies{0};
int64_t time_skew_ms = 0;

void client_message(reader &r) {
  const size_t c = r.u8() % SEQ_CLIENT_COUNT;
  if (conns[c].daemon_fd < 0) return;
  const uint8_t kind = r.u8();
  std::array<uint8_t, TAVO_MSG_HDR_SIZE + TAVO_CMD_DATA_SIZE> msg{};
  tavo_msg_hdr h{};
  h.msg_id = kind % 12;
  // Mostly itself; now and then another client, or no reply.
  const uint8_t who = r.u8();
  h.tavo_client_id =
      who < 224 ? kClients[c] : (who < 240 ? kClients[who % SEQ_CLIENT_COUNT] : 0xFFFFFFFFu);
  h.clnt_txn = next_clnt_txn++;
  clnt_txn_sender.push_back(c);
  clnt_txn_replies.push_back(0);
  const uint8_t port = r.u8();
  h.conn_id = port < 250 ? kPorts[port % kPorts.size()] : port;
  h.service_id = r.u8();
  h.client_id = r.u8();
  h.control_flags = r.u8();
  tavo_msg_hdr_write(msg.data(), h);
  uint8_t *cmd = msg.data() + TAVO_MSG_HDR_SIZE;
  int size = static_cast<int>(msg.size());
  switch (h.msg_id) {
    case TAVO_MSG_REGISTER_CLIENT:
    case TAVO_MSG_UNREGISTER_CLIENT:
      put_host32(cmd, kClients[c]);
      put_host32(cmd + 4, r.u8() & 1);
      break;
    case TAVO_MSG_SERVICE:
    case TAVO_MSG_RAW_CTL_REQ: {
      // A raw body of the input's bytes; for a raw request, a control header in front.
      const size_t n = std::min<size_t>(r.u8(), r.size - std::min(r.pos, r.size));
      int at = 0;
      if (h.msg_id == TAVO_MSG_RAW_CTL_REQ) {
        cmd[0] = TAV_CTL_FLAGS_REQUEST;
        cmd[1] = r.u8();
        put_le16(cmd + 2, static_cast<uint16_t>(0x20 + r.u8() % 12));
        put_le16(cmd + 4, static_cast<uint16_t>(n));
        at = TAV_CTL_MSG_HDR_SIZE;
      }
      for (size_t i = 0; i < n; ++i) cmd[at + static_cast<int>(i)] = r.u8();
      size = TAVO_MSG_HDR_SIZE + at + static_cast<int>(n);
      break;
    }
    default:
      put_host32(cmd, r.u8());
      cmd[4] = r.u8();
      break;
  }
  // Failures are answered to the client like any other reply; the sequence goes on.
  (void)tav_tavo_tx_msg(msg.data(), size, static_cast<int32_t>(kClients[c]));
}

// An answer the modem gives to one of the port's pending requests, well formed; the input
// picks which, success or failure, and the id granted.
void modem_answer(reader &r, expectation *e, grant *g) {
  const uint32_t conn_id = kPorts[r.u8() % kPorts.size()];
  const std::vector<tav_ctl_pending_entry> pending = pending_of(conn_id);
  const uint8_t pick = r.u8();
  const uint8_t outcome = r.u8();
  const uint8_t granted = r.u8();
  if (pending.empty()) return;
  const tav_ctl_pending_entry &p = pending[pick % pending.size()];
  // The service the request asked for, from its frame.
  uint8_t service_id = 0;
  uint8_t client_id = granted;
  for (const written_frame &f : written) {
    sent_request s;
    if (f.conn_id == conn_id && read_request(f, &s) && s.txn_id == p.txn_id &&
        s.ctl_msg_id == p.ctl_msg_id) {
      service_id = s.service_id;
      if (s.ctl_msg_id == TAV_CTL_RELEASE_CLIENT_ID) client_id = s.client_id;
    }
  }
  const bool ok = (outcome & 1) == 0;
  std::vector<uint8_t> frame(TAVO_FRAME_HDR_SIZE + TAV_CTL_MSG_HDR_SIZE);
  frame.insert(frame.end(), {0x02, 4, 0, static_cast<uint8_t>(ok ? 0 : 1), 0, outcome, 0});
  if (p.ctl_msg_id == TAV_CTL_GET_CLIENT_ID || p.ctl_msg_id == TAV_CTL_RELEASE_CLIENT_ID)
    frame.insert(frame.end(), {TAV_CTL_CLIENT_ID_TLV_TYPE, 2, 0, service_id, client_id});
  if (p.ctl_msg_id == TAV_CTL_GET_VERSION_INFO) frame.insert(frame.end(), {0x01, 1, 0, 0});
  const size_t ctl_len = frame.size() - TAVO_FRAME_HDR_SIZE;
  tavo_frame_hdr fh{TAVO_FRAME_IF_TYPE, static_cast<uint16_t>(frame.size() - 1), 0, 0, 0};
  tavo_frame_hdr_write(frame.data(), fh);
  uint8_t *ctl = frame.data() + TAVO_FRAME_HDR_SIZE;
  ctl[0] = TAV_CTL_FLAGS_RESPONSE;
  ctl[1] = p.txn_id;
  put_le16(ctl + 2, p.ctl_msg_id);
  put_le16(ctl + 4, static_cast<uint16_t>(ctl_len - TAV_CTL_MSG_HDR_SIZE));

  e->checked = true;
  if (p.has_requester && !p.expired) {
    e->only_to = p.tavo_client_id;
    e->max_replies = 1;
  }
  if (ok && p.ctl_msg_id == TAV_CTL_GET_CLIENT_ID) *g = grant{true, conn_id, service_id, client_id};
  fuzz_modem_read(conn_id, frame.data(), frame.size());
  // On the proxy port's stream a cut frame of an earlier read may take the answer's first
  // bytes: only an answer that took its request off the list is held to the checks.
  for (const tav_ctl_pending_entry &q : pending_of(conn_id)) {
    if (q.txn_id == p.txn_id && q.ctl_msg_id == p.ctl_msg_id) {
      *e = expectation{};
      *g = grant{};
    }
  }
}

void sync_indication(uint32_t conn_id) {
  std::array<uint8_t, TAVO_FRAME_HDR_SIZE + TAV_CTL_MSG_HDR_SIZE> frame{};
  tavo_frame_hdr_write(frame.data(), {TAVO_FRAME_IF_TYPE, frame.size() - 1, 0, 0, 0});
  uint8_t *ctl = frame.data() + TAVO_FRAME_HDR_SIZE;
  ctl[0] = TAV_CTL_FLAGS_INDICATION;
  put_le16(ctl + 2, TAV_CTL_SYNC);
  fuzz_modem_read(conn_id, frame.data(), frame.size());
}

void run_op(reader &r, expectation *e, grant *g) {
  const uint8_t op = r.u8();
  if (op == SEQ_OP_PROXY_CLOSES_IN_WRITE_BYTE) {
    proxy_close_in_write = true;
    return;
  }
  if (op == SEQ_OP_PROXY_CLOSED_BYTE) {
    // What waited on the closed connection ends, each requester told once; nothing of it
    // waits on the next connection.
    tav_tavo_io_event_cb(TAVO_PROXY_CONN_ID, TAVO_IO_EVENT_PROXY_CLOSED);
    FUZZ_CHECK(pending_of(TAVO_PROXY_CONN_ID).empty());
    tav_tavo_conn_set_flags(TAVO_PROXY_CONN_ID, TAVO_CONN_ACTIVE);
    return;
  }
  switch (op % SEQ_OP_COUNT) {
    case SEQ_OP_CLIENT_MSG:
      client_message(r);
      break;
    case SEQ_OP_MODEM_BYTES: {
      const uint32_t conn_id = kPorts[r.u8() % kPorts.size()];
      const size_t n = std::min<size_t>(r.u16() % 1024, r.size - std::min(r.pos, r.size));
      fuzz_modem_read(conn_id, r.data + r.pos, n);
      r.pos += n;
      break;
    }
    case SEQ_OP_MODEM_ANSWER:
      modem_answer(r, e, g);
      break;
    case SEQ_OP_RESET_DETECTED:
      tav_tavo_io_event_cb(kPorts[r.u8() % kPorts.size()], TAVO_IO_EVENT_RESET_DETECTED);
      break;
    case SEQ_OP_RESET_CLEARED:
      tav_tavo_io_event_cb(kPorts[r.u8() % kPorts.size()], TAVO_IO_EVENT_RESET_CLEARED);
      break;
    case SEQ_OP_SYNC:
      sync_indication(kPorts[r.u8() % kPorts.size()]);
      break;
    case SEQ_OP_DELETE_CLIENT: {
      const size_t c = r.u8() % SEQ_CLIENT_COUNT;
      if (conns[c].daemon_fd >= 0) {
        e->deleted = kClients[c];
        close_client(c);
        connect_client(c);
      }
      e->checked = true;  // a deletion answers nobody
      break;
    }
    case SEQ_OP_TIME: {
      time_skew_ms += static_cast<int64_t>(r.u8()) * 1000;
      // Only requests that have timed out may be answered now: their -1 goes to their
      // requesters, one each.
      timespec ts;
      clock_gettime(CLOCK_MONOTONIC, &ts);
      const int64_t now = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
      for (uint32_t conn_id : kPorts) tav_ctl_expire_txns(conn_id, now + time_skew_ms);
      break;
    }
  }
}

// The invariants that hold after any operation.
void check_state(const expectation &e, const grant &g, size_t written_before,
                 const std::vector<received> &got) {
  for (uint32_t conn_id : kPorts) {
    const bool in_reset = (tav_tavo_get_status_flags(conn_id) & TAVO_CONN_IN_RESET) != 0;
    std::vector<tav_tavo_book_entry> book;
    tav_tavo_book_copy(conn_id, &book);
    // Ids belong to a client connection whether or not it registered; a deleted client
    // holds none.
    for (const tav_tavo_book_entry &b : book) {
      // A grant asked for with no reply is booked to no client.
      FUZZ_CHECK(std::find(kClients.begin(), kClients.end(), b.tavo_client_id) != kClients.end() ||
                 b.tavo_client_id == static_cast<uint32_t>(TAVO_NO_REPLY_CLIENT_ID));
      FUZZ_CHECK(static_cast<int64_t>(b.tavo_client_id) != e.deleted);
    }
    // A port waiting for its SYNC indication after a reset has nothing left of before.
    if (in_reset) FUZZ_CHECK(book.empty());
    const std::vector<tav_ctl_pending_entry> pending = pending_of(conn_id);
    if (in_reset) FUZZ_CHECK(pending.empty());
    FUZZ_CHECK(pending.size() <= 255);
    std::array<int, SEQ_CLIENT_COUNT> per_client{};
    for (const tav_ctl_pending_entry &p : pending) {
      FUZZ_CHECK(p.txn_id != 0);
      if (!p.has_requester) continue;
      FUZZ_CHECK(static_cast<int64_t>(p.tavo_client_id) != e.deleted);
      // A request whose requester is there: it is one of ours, and counted.
      for (size_t i = 0; i < kClients.size(); ++i)
        if (p.tavo_client_id == kClients[i]) ++per_client[i];
    }
    for (int n : per_client) FUZZ_CHECK(n <= TAV_CTL_MAX_TXNS_PER_CLIENT);
  }
  int replies = 0;
  for (const received &r : got) {
    // Each frame goes to the connection of the client it names.
    FUZZ_CHECK(r.sock_id == kClients[r.client]);
    // A reply goes to the client that sent the request, once; what the modem sends on its
    // own (service frames, indications) names no clnt_txn.
    if (r.clnt_txn != 0) {
      FUZZ_CHECK(r.clnt_txn < clnt_txn_sender.size());
      FUZZ_CHECK(clnt_txn_sender[r.clnt_txn] == r.client);
      FUZZ_CHECK(++clnt_txn_replies[r.clnt_txn] == 1);
    }
    if (r.msg_id >= TAVO_SYS_IND_PWR_SAVE_MODE) continue;
    ++replies;
    if (e.checked) FUZZ_CHECK(static_cast<int64_t>(kClients[r.client]) == e.only_to);
  }
  if (e.checked) FUZZ_CHECK(replies <= e.max_replies);
  // A granted id is held by its requester or given back at once.
  if (g.given) {
    bool given_back = false;
    for (size_t i = written_before; i < written.size(); ++i) {
      sent_request s;
      if (written[i].conn_id == g.conn_id && read_request(written[i], &s) &&
          s.ctl_msg_id == TAV_CTL_RELEASE_CLIENT_ID && s.service_id == g.service_id &&
          s.client_id == g.client_id)
        given_back = true;
    }
    FUZZ_CHECK(given_back || book_holds(g.conn_id, g.service_id, g.client_id));
  }
}

// The handset root of this run, removed at exit; it stays empty.
char root[] = "/tmp/fuzz_sequence-XXXXXX";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_start_core(root);
  linux_tav_tavo_if_init_client_table();
  linux_tav_tavo_io_set_fuzz_write(record_write);
  for (uint32_t conn_id : kPorts) tav_tavo_conn_set_flags(conn_id, TAVO_CONN_ACTIVE);
  for (size_t i = 0; i < conns.size(); ++i) connect_client(i);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  reader r{data, size};
  std::vector<received> got;
  for (int op = 0; op < MAX_OPS && !r.done(); ++op) {
    expectation e;
    grant g;
    const size_t written_before = written.size();
    const bool close_armed = proxy_close_in_write;
    run_op(r, &e, &g);
    // The close applies to the operation after its byte only.
    if (close_armed) proxy_close_in_write = false;
    if (proxy_closed_in_write) {
      // Nothing that was sent on the closed connection waits on, not even the request whose
      // write it cut; the next connection opens at once.
      proxy_closed_in_write = false;
      FUZZ_CHECK(pending_of(TAVO_PROXY_CONN_ID).empty());
      tav_tavo_conn_set_flags(TAVO_PROXY_CONN_ID, TAVO_CONN_ACTIVE);
      // The close answers whoever waited on port 47 (-1, once each): the operation's own
      // limit on replies no longer holds, the rest of its checks do.
      const int64_t deleted = e.deleted;
      e = expectation{};
      e.deleted = deleted;
    }
    got.clear();
    drain_clients(&got);
    check_state(e, g, written_before, got);
  }
  // Back to the start: every client deleted and connected again, nothing pending, no reset.
  for (size_t i = 0; i < conns.size(); ++i) {
    close_client(i);
    connect_client(i);
  }
  for (uint32_t conn_id : kPorts) {
    tav_ctl_delete_port_txns(conn_id);
    forget_book(conn_id);
    tav_ctl_set_last_txn_id(conn_id, 0);
  }
  tav_tavo_reset_clear();
  tav_tavo_rx_proxy_stream_reset();
  written.clear();
  proxy_close_in_write = false;
  time_skew_ms = 0;
  next_clnt_txn = 1;
  clnt_txn_sender.resize(1);
  clnt_txn_replies.resize(1);
  got.clear();
  drain_clients(&got);
  return 0;
}
