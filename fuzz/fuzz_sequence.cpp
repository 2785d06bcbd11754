// libFuzzer target of the core driven as the daemon drives it: each input is a list of
// operations (client messages from a few connections, modem reads on two message ports and
// the proxy port, answers to the requests really written, resets, SYNC indications, client
// deletions, time passing, restarts of the daemon with its record, repeats), and after every
// one the core's state is checked through the copies the state dump reads.
//
// The expectations come from a model of this test's own, never from the daemon's lists: the
// modem's side (the requests it was written and holds, the ids it granted, per port and
// service) and each client's side (every message it sent and the replies it is owed). At the
// end of an input the model's modem answers whatever it holds and time passes every bound
// (transaction time-out, late-answer hold, release retry); then every request has had its
// one reply, and the ids the modem granted are the ones the book and the record hold.
//
// To follow one input being reproduced, set TAVOD_FUZZ_TRACE=1: each operation and each
// request left unanswered is printed to stderr.
//
// Operation encoding: one byte of kind, then the kind's argument bytes (see run_op). Port
// writes go to a recorder, so that requests become pending; client connections are
// socketpairs in the front end's table, whose peer ends are drained after every operation.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/fuzz_daemon_support.h"
#include "fuzz/fuzz_sequence_ops.h"
#include "frontend/linux_tav_tavo_if_clients.h"
#include "frontend/linux_tav_tavo_if_server.h"
#include "platform/tav_platform_tavo_io.h"
#include "src/tav_tavo.h"
#include "src/tav_tavo_conn.h"
#include "src/tav_tavo_grants.h"
#include "src/tav_tavo_reset.h"
#include "src/tav_tavo_rx.h"
#include "util/tav_util_wire.h"

namespace {

constexpr std::array<uint32_t, 3> kPorts = {3, 5, TAVO_PROXY_CONN_ID};
constexpr size_t PROXY = 2;  // kPorts index of the proxy port
// Client ids of the connections an input speaks through, by index.
constexpr std::array<uint32_t, SEQ_CLIENT_COUNT> kClients = {11, 12, 13, 14};
// Operations an input may run, repeats counted: enough for a port's 255 transaction ids,
// a client's limit and a service's ids to run out.
constexpr int MAX_OPS = 1024;

// One frame a port was given to write.
struct written_frame {
  uint32_t conn_id;
  std::vector<uint8_t> bytes;
  int64_t at_ms;  // the core's clock when it was written
};
std::vector<written_frame> written;
size_t written_seen = 0;  // frames the model's modem has taken in

// Set for one operation after SEQ_OP_PROXY_CLOSES_IN_WRITE_BYTE; the write that closes the
// proxy's connection clears it and sets the second, and notes how many frames had been
// written then (the frames to port 47 before that went to the closed connection).
bool proxy_close_in_write = false;
bool proxy_closed_in_write = false;
size_t proxy_closed_at = 0;

int64_t monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int record_write(uint32_t conn_id, const uint8_t *data, int len) {
  written.push_back({conn_id, std::vector<uint8_t>(data, data + len), monotonic_ms()});
  if (conn_id == TAVO_PROXY_CONN_ID && proxy_close_in_write) {
    // Port 47's receive thread reports the close while the sender still holds its record
    // and its port's write locks: on a thread of its own, as the receive thread would, so
    // that it takes the control service's locks without the sender's held.
    proxy_close_in_write = false;
    proxy_closed_in_write = true;
    proxy_closed_at = written.size();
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

// ---- The model: the modem's side ----

// The services whose ids the book and the record keep.
bool service_kept(uint32_t service_id) {
  return (service_id >= 1 && service_id <= 43) || service_id == TAVO_SRVC_ID_227;
}

// A request the modem was written and has not answered.
struct modem_request {
  sent_request req;
  uint32_t clnt_txn;  // the client message it was sent for (0: the daemon's own)
  int64_t written_ms;
};

struct modem_port {
  std::vector<modem_request> held;
  // Granted ids: bit service * 256 + id.
  std::bitset<256 * 256> granted;
  // False once bytes that the model does not follow were read on the port's stream: the
  // proxy's after raw bytes or a cut answer, until its connection closes.
  bool stream_whole = true;
  // Raw bytes may have answered or granted anything: the port's ids are not compared.
  bool ids_unknown = false;
};
std::array<modem_port, kPorts.size()> modem;
bool tracing = false;

size_t port_index(uint32_t conn_id) {
  for (size_t i = 0; i < kPorts.size(); ++i)
    if (kPorts[i] == conn_id) return i;
  return kPorts.size();
}

// ---- The model: the clients' side ----

// Replies a client message is owed.
enum owed : uint8_t {
  OWED_NONE,         // it asked for no reply
  OWED_AT_MOST_ONE,  // a service frame (replied to only on failure), or one the modem's reset
                     // voided (the reset indication tells its sender)
  OWED_ONE,
};
struct client_request {
  size_t client;
  uint32_t generation;  // of the client's connection when it was sent
  owed due;
  int replies = 0;
};
// By clnt_txn: each client message names the next, so that a reply shows whose request it
// answers. Entry 0 is no request.
std::vector<client_request> requests(1);
int64_t time_skew_ms = 0;

// One client connection: the daemon's end in the front end's table, the test's end here.
struct client_conn {
  int daemon_fd = -1;
  int peer_fd = -1;
  uint32_t generation = 0;     // counts the connections of this client index
  std::vector<uint8_t> carry;  // the start of a frame whose rest has not come yet
};
std::array<client_conn, SEQ_CLIENT_COUNT> conns;

// A client's connection went, or the daemon that held it: nothing it asked for is answered
// to the connection after it.
void void_requests_of(size_t client) {
  for (client_request &q : requests)
    if (q.client == client && q.generation == conns[client].generation && q.due == OWED_ONE &&
        q.replies == 0)
      q.due = OWED_AT_MOST_ONE;
}

// The modem forgot what it held on port p (its reset, its connection's close); the ids it
// granted there stay unless it reset.
void modem_forget(size_t p, bool reset) {
  modem[p].held.clear();
  if (reset) modem[p].granted.reset();
}

// Takes in the frames written since the last call. A request written during a client message
// for that message's control id answers that message: tag_ctl and tag_clnt_txn say which
// (tag_ctl 0: none). Frames to port 47 written before proxy_closed_at went to a closed
// connection.
void modem_take_writes(uint16_t tag_ctl = 0, uint32_t tag_clnt_txn = 0,
                       size_t skip_proxy_until = 0) {
  for (; written_seen < written.size(); ++written_seen) {
    const written_frame &f = written[written_seen];
    sent_request s;
    if (!read_request(f, &s)) continue;
    const size_t p = port_index(f.conn_id);
    FUZZ_CHECK(p < kPorts.size());
    if (p == PROXY && written_seen < skip_proxy_until) continue;
    // A transaction id written again replaces what the modem held under it: the daemon
    // reuses an id only after it gave up on the first request, which the modem then never
    // carried out. (Taken as carried out, a release sent again after its time-out could
    // take back an id the modem granted anew in between.)
    std::vector<modem_request> &held = modem[p].held;
    for (size_t i = 0; i < held.size(); ++i) {
      if (held[i].req.txn_id != s.txn_id || held[i].req.ctl_msg_id != s.ctl_msg_id) continue;
      held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
    const uint32_t clnt_txn = tag_ctl != 0 && s.ctl_msg_id == tag_ctl ? tag_clnt_txn : 0;
    if (tracing)
      std::fprintf(stderr, "held on %u: txn %d ctl 0x%x for clnt_txn %u\n", f.conn_id, s.txn_id,
                   s.ctl_msg_id, clnt_txn);
    held.push_back({s, clnt_txn, f.at_ms});
  }
}

void connect_client(size_t i) {
  int sv[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) == 0);
  conns[i].daemon_fd = sv[0];
  conns[i].peer_fd = sv[1];
  conns[i].carry.clear();
  ++conns[i].generation;
  tavo_clients_add(sv[0], 0, static_cast<int32_t>(kClients[i]),
                   tav_tavo_client_owner{getpid(), getuid(), tavo_clients_process_of(getpid())});
  tavo_bind_connection(sv[0], static_cast<int32_t>(kClients[i]));
}

// Closes a connection as the front end does when its client goes: the core deletes it.
void close_client(size_t i) {
  void_requests_of(i);
  linux_tav_tavo_if_close_client(conns[i].daemon_fd);
  close(conns[i].peer_fd);
  conns[i].daemon_fd = conns[i].peer_fd = -1;
}

// A frame a client received: who it was addressed to and what it answers.
struct received {
  size_t client;
  uint32_t sock_id;
  uint32_t msg_id;
  uint32_t clnt_txn;
};

// Reads the frames waiting on client i's end into out; a frame cut by a partial send stays
// in the connection's carry until its rest comes.
void read_client(size_t i, std::vector<received> *out) {
  std::vector<uint8_t> &stream = conns[i].carry;
  uint8_t buf[8192];
  for (;;) {
    const ssize_t n = read(conns[i].peer_fd, buf, sizeof buf);
    if (n <= 0) break;
    stream.insert(stream.end(), buf, buf + n);
  }
  size_t pos = 0;
  while (stream.size() - pos >= static_cast<size_t>(TAVO_CLIENT_HEADROOM)) {
    tavo_sock_hdr sh;
    tavo_sock_hdr_read(stream.data() + pos, &sh);
    FUZZ_CHECK(sh.msg_len >= TAVO_CLIENT_HEADROOM);
    if (stream.size() - pos < static_cast<size_t>(sh.msg_len)) break;
    tavo_msg_hdr mh;
    tavo_msg_hdr_read(stream.data() + pos + TAVO_SOCK_HDR_SIZE, &mh);
    out->push_back({i, static_cast<uint32_t>(sh.tavo_client_id), mh.msg_id, mh.clnt_txn});
    pos += static_cast<size_t>(sh.msg_len);
  }
  stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(pos));
}

// Reads what every client was sent since the last call, doing the main loop's part: what the
// front end queued for a full socket is sent as the client reads, and a connection whose
// send failed is closed (its client deleted). Returns the client id of a connection the front
// end closed, -1 when none.
int64_t drain_clients(std::vector<received> *out) {
  for (size_t i = 0; i < conns.size(); ++i) {
    if (conns[i].peer_fd < 0) continue;
    for (size_t before = SIZE_MAX; before != out->size();) {
      before = out->size();
      read_client(i, out);
      tavo_flush_client(conns[i].daemon_fd);
    }
    // With the socket read empty, whatever the front end held went out: no frame is left
    // cut.
    FUZZ_CHECK(conns[i].carry.empty());
  }
  linux_tav_tavo_if_close_failed_clients();
  int64_t closed = -1;
  for (size_t i = 0; i < conns.size(); ++i) {
    if (conns[i].daemon_fd < 0) continue;
    int32_t issued;
    int32_t bound;
    tavo_clients_ids(conns[i].daemon_fd, &issued, &bound);
    if (bound == static_cast<int32_t>(kClients[i])) continue;
    // Too far behind, by the front end's quotas: the client is gone, as if it had closed.
    void_requests_of(i);
    close(conns[i].peer_fd);
    conns[i].daemon_fd = conns[i].peer_fd = -1;
    connect_client(i);
    closed = kClients[i];
  }
  return closed;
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

// What one operation expects beyond the invariants of every operation.
struct expectation {
  // The client this operation deleted (-1: none): it holds nothing afterwards.
  int64_t deleted = -1;
  // A client message owed one reply, with none yet, whose answer the modem gave whole in
  // this operation: its reply comes now (0: none).
  uint32_t answered_clnt_txn = 0;
  // The answer the modem gave whole on its port's stream: the daemon holds no request for it
  // afterwards (port index kPorts.size(): none).
  size_t answered_port = kPorts.size();
  uint8_t answered_txn = 0;
  uint16_t answered_ctl = 0;
};

// A grant the modem gave in this operation.
struct grant {
  bool given = false;
  uint32_t conn_id;
  uint8_t service_id;
  uint8_t client_id;
};

void client_message(reader &r, expectation *e) {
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
  h.clnt_txn = static_cast<uint32_t>(requests.size());
  // A message that names another client is refused to its sender; one that asks for no reply
  // gets none; a service frame is answered only when it fails.
  owed due = OWED_ONE;
  if (h.tavo_client_id == 0xFFFFFFFFu)
    due = OWED_NONE;
  else if (h.msg_id == TAVO_MSG_SERVICE && h.tavo_client_id == kClients[c])
    due = OWED_AT_MOST_ONE;
  // A client that unregisters is deleted as if it had gone, though it stays connected: what it
  // asked for before goes unanswered and the ids it held go back.
  if (h.msg_id == TAVO_MSG_UNREGISTER_CLIENT &&
      (h.tavo_client_id == kClients[c] || h.tavo_client_id == 0xFFFFFFFFu)) {
    void_requests_of(c);
    e->deleted = kClients[c];
  }
  requests.push_back({c, conns[c].generation, due});
  const uint8_t port = r.u8();
  h.conn_id = port < 250 ? kPorts[port % kPorts.size()] : port;
  h.service_id = r.u8();
  h.client_id = r.u8();
  h.control_flags = r.u8();
  tavo_msg_hdr_write(msg.data(), h);
  uint8_t *cmd = msg.data() + TAVO_MSG_HDR_SIZE;
  int size = static_cast<int>(msg.size());
  uint16_t ctl_msg_id = tav_ctl_msg_id_of_request(h.msg_id);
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
        ctl_msg_id = static_cast<uint16_t>(0x20 + r.u8() % 12);
        put_le16(cmd + 2, ctl_msg_id);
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
  modem_take_writes(ctl_msg_id, h.clnt_txn);
}

// The answer frame to request q; ok for its result, granted for the id of a get.
std::vector<uint8_t> answer_frame(const sent_request &q, bool ok, uint8_t outcome,
                                  uint8_t client_id) {
  std::vector<uint8_t> frame(TAVO_FRAME_HDR_SIZE + TAV_CTL_MSG_HDR_SIZE);
  frame.insert(frame.end(), {0x02, 4, 0, static_cast<uint8_t>(ok ? 0 : 1), 0, outcome, 0});
  if (q.ctl_msg_id == TAV_CTL_GET_CLIENT_ID || q.ctl_msg_id == TAV_CTL_RELEASE_CLIENT_ID)
    frame.insert(frame.end(), {TAV_CTL_CLIENT_ID_TLV_TYPE, 2, 0, q.service_id, client_id});
  if (q.ctl_msg_id == TAV_CTL_GET_VERSION_INFO) frame.insert(frame.end(), {0x01, 1, 0, 0});
  const size_t ctl_len = frame.size() - TAVO_FRAME_HDR_SIZE;
  tavo_frame_hdr fh{TAVO_FRAME_IF_TYPE, static_cast<uint16_t>(frame.size() - 1), 0, 0, 0};
  tavo_frame_hdr_write(frame.data(), fh);
  uint8_t *ctl = frame.data() + TAVO_FRAME_HDR_SIZE;
  ctl[0] = TAV_CTL_FLAGS_RESPONSE;
  ctl[1] = q.txn_id;
  put_le16(ctl + 2, q.ctl_msg_id);
  put_le16(ctl + 4, static_cast<uint16_t>(ctl_len - TAV_CTL_MSG_HDR_SIZE));
  return frame;
}

// The modem answers request `pick` of those it holds on port p: a get is granted the id
// asked for when it is free (else the lowest free one; none free: refused), a release is
// carried out when the modem holds the id and refused otherwise, anything else succeeds
// unless outcome's bit 0 says it fails. The modem's book changes at once. Returns the frame;
// *g is the grant it gives.
std::vector<uint8_t> modem_decide(size_t p, size_t pick, uint8_t outcome, uint8_t wanted, grant *g,
                                  modem_request *answered) {
  modem_port &m = modem[p];
  const modem_request q = m.held[pick];
  m.held.erase(m.held.begin() + static_cast<std::ptrdiff_t>(pick));
  *answered = q;
  bool ok = (outcome & 1) == 0;
  uint8_t client_id = q.req.client_id;
  const uint32_t base = q.req.service_id * 256u;
  if (q.req.ctl_msg_id == TAV_CTL_GET_CLIENT_ID) {
    client_id = 0;
    if (ok) {
      if (wanted >= 1 && wanted <= TAVO_SRVC_CLIENT_IDS && !m.granted.test(base + wanted))
        client_id = wanted;
      for (int id = 1; client_id == 0 && id <= TAVO_SRVC_CLIENT_IDS; ++id)
        if (!m.granted.test(base + static_cast<uint32_t>(id))) client_id = static_cast<uint8_t>(id);
      ok = client_id != 0;
    }
    if (ok) {
      m.granted.set(base + client_id);
      *g = grant{true, kPorts[p], q.req.service_id, client_id};
    }
  } else if (q.req.ctl_msg_id == TAV_CTL_RELEASE_CLIENT_ID) {
    ok = m.granted.test(base + client_id);
    m.granted.reset(base + client_id);
  }
  return answer_frame(q.req, ok, outcome, client_id);
}

// The modem sends bytes on port p. Glued to bytes the model does not follow, they may make
// any frame, or be lost with a grant in them: the port's ids are no longer known.
void modem_sends(size_t p, const uint8_t *bytes, size_t len) {
  if (!modem[p].stream_whole) modem[p].ids_unknown = true;
  fuzz_modem_read(kPorts[p], bytes, len);
}

// The modem answers request pick of those it holds on port p (see modem_decide) and the
// daemon reads the answer. Read whole on a stream the model follows, it is the answer to the
// daemon's request of that transaction and control id, unless the daemon gave up on that one:
// then its requester had its -1 already. e says what must follow.
void modem_answers(size_t p, size_t pick, uint8_t outcome, uint8_t wanted, expectation *e,
                   grant *g) {
  modem_request q;
  const std::vector<uint8_t> frame = modem_decide(p, pick, outcome, wanted, g, &q);
  if (modem[p].stream_whole) {
    e->answered_port = p;
    e->answered_txn = q.req.txn_id;
    e->answered_ctl = q.req.ctl_msg_id;
    if (q.clnt_txn != 0) {
      const client_request &c = requests[q.clnt_txn];
      if (c.due == OWED_ONE && c.replies == 0 && c.generation == conns[c.client].generation)
        e->answered_clnt_txn = q.clnt_txn;
    }
  }
  modem_sends(p, frame.data(), frame.size());
}

void modem_answer(reader &r, expectation *e, grant *g) {
  const size_t p = r.u8() % kPorts.size();
  const uint8_t pick = r.u8();
  const uint8_t outcome = r.u8();
  const uint8_t wanted = r.u8();
  const std::vector<modem_request> &held = modem[p].held;
  if (held.empty()) return;
  // The modem carries out the grants and releases of a port in the order it was written them
  // (other requests it may answer in any order): a release answered after a later grant could
  // take back the id that grant gave.
  size_t i = pick % held.size();
  const auto changes_ids = [](const modem_request &q) {
    return q.req.ctl_msg_id == TAV_CTL_GET_CLIENT_ID ||
           q.req.ctl_msg_id == TAV_CTL_RELEASE_CLIENT_ID;
  };
  if (changes_ids(held[i]))
    i = static_cast<size_t>(std::find_if(held.begin(), held.end(), changes_ids) - held.begin());
  modem_answers(p, i, outcome, wanted, e, g);
}

// The proxy's answer to one of its requests, cut after its first bytes: the request stays with
// the modem, which will not send the rest.
void proxy_cut_answer(reader &r) {
  const uint8_t pick = r.u8();
  const uint8_t cut = r.u8();
  modem_port &m = modem[PROXY];
  if (m.held.empty()) return;
  const modem_request &q = m.held[pick % m.held.size()];
  const std::vector<uint8_t> frame = answer_frame(q.req, true, 0, q.req.client_id);
  modem_sends(PROXY, frame.data(), 1 + cut % (frame.size() - 1));
  m.stream_whole = false;
}

void sync_indication(size_t p) {
  std::array<uint8_t, TAVO_FRAME_HDR_SIZE + TAV_CTL_MSG_HDR_SIZE> frame{};
  tavo_frame_hdr_write(frame.data(), {TAVO_FRAME_IF_TYPE, frame.size() - 1, 0, 0, 0});
  uint8_t *ctl = frame.data() + TAVO_FRAME_HDR_SIZE;
  ctl[0] = TAV_CTL_FLAGS_INDICATION;
  put_le16(ctl + 2, TAV_CTL_SYNC);
  modem_sends(p, frame.data(), frame.size());
}

// The proxy's connection closed and the next one opened: nothing it held is answered, and
// the new stream starts at a frame.
void proxy_reconnected() {
  modem_forget(PROXY, false);
  modem[PROXY].stream_whole = true;
  tav_tavo_conn_set_flags(TAVO_PROXY_CONN_ID, TAVO_CONN_ACTIVE);
}

void modem_reset_reported(size_t p) {
  const bool modem_was_in_reset = tav_tavo_modem_in_reset();
  const bool port_was_in_reset = (tav_tavo_get_status_flags(kPorts[p]) & TAVO_CONN_IN_RESET) != 0;
  tav_tavo_io_event_cb(kPorts[p], TAVO_IO_EVENT_RESET_DETECTED);
  if (!modem_was_in_reset) {
    // The modem forgot everything; the daemon drops what waited telling only the reset
    // indication.
    for (size_t i = 0; i < kPorts.size(); ++i) modem_forget(i, true);
    for (size_t c = 0; c < conns.size(); ++c) void_requests_of(c);
  } else if (!port_was_in_reset) {
    // What the port took on since the clean-up went to a modem that had forgotten it: its
    // requests end with -1 each.
    modem_forget(p, true);
  }
}

// The record's file in the handset root, and the next version's.
std::string record_path(const char *name);

// The daemon dies: its client connections close with it, and no deletion runs in the core.
void drop_connections() {
  for (size_t c = 0; c < conns.size(); ++c) {
    if (conns[c].daemon_fd < 0) continue;
    void_requests_of(c);
    int32_t id;
    int max_fd;
    tavo_clients_remove(conns[c].daemon_fd, &id, &max_fd);
    close(conns[c].peer_fd);
    conns[c].daemon_fd = conns[c].peer_fd = -1;
  }
}

// The daemon dies (its clients with it) and starts again on the same root; the modem keeps
// what it granted and the requests of message ports, and the proxy's connection is a new one.
void restart(uint8_t mode) {
  drop_connections();
  if ((mode & 1) != 0) {
    // Caught writing the next version: the record as it is with one more id, in part.
    std::vector<tav_tavo_grant> grants;
    tav_tavo_grants_copy(&grants);
    grants.push_back({static_cast<uint8_t>(kPorts[mode % 2]), 1, static_cast<uint8_t>(mode | 1)});
    std::vector<uint8_t> image;
    tav_tavo_grants_encode(grants, &image);
    const size_t n = std::min<size_t>(mode >> 1, image.size());
    FILE *f = std::fopen(record_path(TAVO_GRANTS_NEW_FILE).c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(std::fwrite(image.data(), 1, n, f) == n);
    std::fclose(f);
  }
  tav_tavo_pwr_down_deinit();
  tav_tavo_rx_proxy_stream_reset();
  // Its result is the port layer's wake-lock files: an empty root has none.
  (void)tav_tavo_pwr_up_init(&linux_tav_tavo_if_frontend_ops);
  modem_forget(PROXY, false);
  modem[PROXY].stream_whole = true;
  // Each port opens as it does at start-up: active, and what the last daemon left on it given
  // back.
  for (uint32_t conn_id : kPorts) {
    tav_tavo_conn_set_flags(conn_id, TAVO_CONN_ACTIVE);
    tav_tavo_grants_give_back(conn_id);
  }
  for (size_t c = 0; c < conns.size(); ++c) connect_client(c);
}

// Time passes for the core's timers (their clock is the monotonic one put forward by the
// skew). The modem answers a request within the daemon's bounds or never: one that the daemon
// has given up on and whose late answer it no longer waits for is dropped unanswered, as an
// answer after that could be taken for a newer request's.
void pass_time(int64_t ms) {
  time_skew_ms += ms;
  const int64_t now = monotonic_ms() + time_skew_ms;
  for (uint32_t conn_id : kPorts) tav_ctl_expire_txns(conn_id, now);
  const int64_t bound = 2 * static_cast<int64_t>(tav_ctl_txn_timeout_ms());
  for (modem_port &m : modem)
    m.held.erase(
        std::remove_if(m.held.begin(), m.held.end(),
                       [&](const modem_request &q) { return q.written_ms + bound <= now; }),
        m.held.end());
}

bool in_repeat = false;
void run_ops(reader &r, int *budget);

void run_op(reader &r, expectation *e, grant *g, int *budget) {
  const uint8_t op = r.u8();
  switch (op) {
    case SEQ_OP_PROXY_CLOSES_IN_WRITE_BYTE:
      proxy_close_in_write = true;
      return;
    case SEQ_OP_PROXY_CLOSED_BYTE:
      // What waited on the closed connection ends, each requester told once; nothing of it
      // waits on the next connection.
      tav_tavo_io_event_cb(TAVO_PROXY_CONN_ID, TAVO_IO_EVENT_PROXY_CLOSED);
      FUZZ_CHECK(pending_of(TAVO_PROXY_CONN_ID).empty());
      proxy_reconnected();
      return;
    case SEQ_OP_RESTART_BYTE:
      restart(r.u8());
      return;
    case SEQ_OP_PROXY_CUT_ANSWER_BYTE:
      proxy_cut_answer(r);
      return;
    case SEQ_OP_REPEAT_BYTE: {
      const int count = r.u8() + 1;
      const int span = r.u8() % 4 + 1;
      if (in_repeat) return;
      in_repeat = true;
      const size_t start = r.pos;
      size_t end = start;
      for (int i = 0; i<count && * budget> 0; ++i) {
        r.pos = start;
        int left = span;
        while (left-- > 0 && *budget > 0 && !r.done()) run_ops(r, budget);
        end = r.pos;
      }
      r.pos = end;
      in_repeat = false;
      return;
    }
    default:
      break;
  }
  switch (op % SEQ_OP_COUNT) {
    case SEQ_OP_CLIENT_MSG:
      client_message(r, e);
      break;
    case SEQ_OP_MODEM_BYTES: {
      const size_t p = r.u8() % kPorts.size();
      const size_t n = std::min<size_t>(r.u16() % 1024, r.size - std::min(r.pos, r.size));
      fuzz_modem_read(kPorts[p], r.data + r.pos, n);
      r.pos += n;
      if (n > 0) {
        modem[p].ids_unknown = true;
        if (p == PROXY) modem[p].stream_whole = false;
      }
      break;
    }
    case SEQ_OP_MODEM_ANSWER:
      modem_answer(r, e, g);
      break;
    case SEQ_OP_RESET_DETECTED:
      modem_reset_reported(r.u8() % kPorts.size());
      break;
    case SEQ_OP_RESET_CLEARED:
      tav_tavo_io_event_cb(kPorts[r.u8() % kPorts.size()], TAVO_IO_EVENT_RESET_CLEARED);
      break;
    case SEQ_OP_SYNC:
      sync_indication(r.u8() % kPorts.size());
      break;
    case SEQ_OP_DELETE_CLIENT: {
      const size_t c = r.u8() % SEQ_CLIENT_COUNT;
      if (conns[c].daemon_fd >= 0) {
        e->deleted = kClients[c];
        close_client(c);
        connect_client(c);
      }
      break;
    }
    case SEQ_OP_TIME:
      // Requests that time out are failed back to their requesters, one reply each.
      pass_time(static_cast<int64_t>(r.u8()) * 1000);
      break;
  }
}

// Counts a reply to a client against what its request is owed.
void note_reply(const received &r) {
  // Each frame goes to the connection of the client it names.
  FUZZ_CHECK(r.sock_id == kClients[r.client]);
  // What the modem sends on its own (service frames, indications) names no clnt_txn.
  if (r.clnt_txn == 0) return;
  FUZZ_CHECK(r.clnt_txn < requests.size());
  client_request &q = requests[r.clnt_txn];
  // A reply goes to the connection that sent the request, never to the next one of its
  // client, and no more often than the request is owed.
  FUZZ_CHECK(q.client == r.client);
  FUZZ_CHECK(q.generation == conns[r.client].generation);
  ++q.replies;
  FUZZ_CHECK(q.due != OWED_NONE);
  FUZZ_CHECK(q.replies == 1);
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
    std::bitset<256> txn_ids;
    for (const tav_ctl_pending_entry &p : pending) {
      FUZZ_CHECK(p.txn_id != 0);
      // Two requests waiting under one transaction id could not be told apart by the answer.
      FUZZ_CHECK(!txn_ids.test(p.txn_id));
      txn_ids.set(p.txn_id);
      if (!p.has_requester) continue;
      FUZZ_CHECK(static_cast<int64_t>(p.tavo_client_id) != e.deleted);
      for (size_t i = 0; i < kClients.size(); ++i)
        if (p.tavo_client_id == kClients[i]) ++per_client[i];
    }
    for (int n : per_client) FUZZ_CHECK(n <= TAV_CTL_MAX_TXNS_PER_CLIENT);
  }
  for (const received &r : got) note_reply(r);
  // An answer read whole takes its request off the list (the id it frees may go at once to
  // a request written after it) and is replied to now.
  bool answered_id_reused = false;
  for (size_t i = written_before; i < written.size(); ++i) {
    sent_request s;
    if (e.answered_port < kPorts.size() && written[i].conn_id == kPorts[e.answered_port] &&
        read_request(written[i], &s) && s.txn_id == e.answered_txn &&
        s.ctl_msg_id == e.answered_ctl)
      answered_id_reused = true;
  }
  if (e.answered_port < kPorts.size() && !answered_id_reused) {
    for (const tav_ctl_pending_entry &p : pending_of(kPorts[e.answered_port]))
      FUZZ_CHECK(!(p.txn_id == e.answered_txn && p.ctl_msg_id == e.answered_ctl && !p.expired));
  }
  if (e.answered_clnt_txn != 0 && tracing)
    std::fprintf(stderr, "answered clnt_txn %u: txn %d ctl 0x%x on %u, %d replies\n",
                 e.answered_clnt_txn, e.answered_txn, e.answered_ctl, kPorts[e.answered_port],
                 requests[e.answered_clnt_txn].replies);
  if (e.answered_clnt_txn != 0) FUZZ_CHECK(requests[e.answered_clnt_txn].replies == 1);
  // A granted id of a service the book keeps is held by its requester, or given back at once
  // or as soon as a transaction id is free.
  if (g.given && service_kept(g.service_id) && !modem[port_index(g.conn_id)].ids_unknown) {
    bool given_back = false;
    for (size_t i = written_before; i < written.size(); ++i) {
      sent_request s;
      if (written[i].conn_id == g.conn_id && read_request(written[i], &s) &&
          s.ctl_msg_id == TAV_CTL_RELEASE_CLIENT_ID && s.service_id == g.service_id &&
          s.client_id == g.client_id)
        given_back = true;
    }
    FUZZ_CHECK(given_back || book_holds(g.conn_id, g.service_id, g.client_id) ||
               tav_ctl_release_queue_count(g.conn_id) > 0);
  }
}

// Runs one operation (a repeat: all it repeats), each checked after it ran.
void run_ops(reader &r, int *budget) {
  --*budget;
  expectation e;
  grant g;
  const size_t written_before = written.size();
  const bool close_armed = proxy_close_in_write;
  if (tracing)
    std::fprintf(stderr, "op 0x%02x at byte %zu, next clnt_txn %zu\n",
                 r.pos < r.size ? r.data[r.pos] : 0, r.pos, requests.size());
  run_op(r, &e, &g, budget);
  // The close applies to the operation after its byte only.
  if (close_armed) proxy_close_in_write = false;
  if (proxy_closed_in_write) {
    // Nothing that was sent on the closed connection waits on, not even the request whose
    // write it cut; the next connection opens at once.
    proxy_closed_in_write = false;
    FUZZ_CHECK(pending_of(TAVO_PROXY_CONN_ID).empty());
    modem_take_writes(0, 0, proxy_closed_at);
    proxy_reconnected();
  }
  modem_take_writes();
  std::vector<received> got;
  const int64_t closed = drain_clients(&got);
  if (e.deleted < 0) e.deleted = closed;
  check_state(e, g, written_before, got);
}

// Everything settles: the proxy's stream starts again at a frame if the model lost it, the
// modem answers every request it holds, time passes each bound, and what that sends is
// answered in turn, until nothing more is written.
void settle() {
  // A close armed by the input's last byte has no operation left to apply to.
  proxy_close_in_write = false;
  if (!modem[PROXY].stream_whole) {
    tav_tavo_io_event_cb(TAVO_PROXY_CONN_ID, TAVO_IO_EVENT_PROXY_CLOSED);
    proxy_reconnected();
  }
  const int64_t bound =
      2 * static_cast<int64_t>(tav_ctl_txn_timeout_ms()) + TAV_CTL_RELEASE_RETRY_MS;
  for (int round = 0; round < 8; ++round) {
    const size_t written_before = written.size();
    for (size_t p = 0; p < kPorts.size(); ++p) {
      while (!modem[p].held.empty()) {
        expectation e;
        grant g;
        const size_t before = written.size();
        modem_answers(p, 0, 0, 0, &e, &g);
        modem_take_writes();
        std::vector<received> got;
        drain_clients(&got);
        check_state(e, g, before, got);
      }
    }
    pass_time(bound);
    pass_time(bound);
    for (uint32_t conn_id : kPorts) tav_ctl_drain_releases(conn_id);
    modem_take_writes();
    std::vector<received> got;
    drain_clients(&got);
    check_state(expectation{}, grant{}, written.size(), got);
    if (written.size() == written_before) break;
  }
  for (const modem_port &m : modem) FUZZ_CHECK(m.held.empty());
  // Every request has had its one reply.
  for (size_t t = 1; t < requests.size(); ++t) {
    const client_request &q = requests[t];
    if (q.due == OWED_ONE && q.replies != 1 && tracing)
      std::fprintf(stderr, "clnt_txn %zu of client %zu: %d replies\n", t, q.client, q.replies);
    if (q.due == OWED_ONE) FUZZ_CHECK(q.replies == 1);
  }
  // What the modem granted is what the book holds and what the record keeps, port by port.
  std::vector<tav_tavo_grant> record;
  tav_tavo_grants_copy(&record);
  for (size_t p = 0; p < kPorts.size(); ++p) {
    if (modem[p].ids_unknown) continue;
    std::bitset<256 * 256> booked;
    std::vector<tav_tavo_book_entry> book;
    tav_tavo_book_copy(kPorts[p], &book);
    for (const tav_tavo_book_entry &b : book)
      for (uint8_t id : b.client_ids)
        if (id != TAVO_FREE_SLOT) booked.set(b.service_id * 256u + id);
    if (tracing)
      for (const tav_tavo_book_entry &b : book)
        for (uint8_t id : b.client_ids)
          if (id != TAVO_FREE_SLOT)
            std::fprintf(stderr, "book of %u: service %u id %u to %x\n", kPorts[p], b.service_id,
                         id, b.tavo_client_id);
    std::bitset<256 * 256> recorded;
    for (const tav_tavo_grant &e : record)
      if (e.conn_id == kPorts[p]) recorded.set(e.service_id * 256u + e.client_id);
    for (uint32_t s = 0; s < 256; ++s) {
      if (!service_kept(s)) continue;
      for (uint32_t id = 0; id < 256; ++id) {
        const bool at_modem = modem[p].granted.test(s * 256 + id);
        if (tracing &&
            (at_modem != booked.test(s * 256 + id) || at_modem != recorded.test(s * 256 + id)))
          std::fprintf(stderr, "port %u service %u id %u: modem %d book %d record %d\n", kPorts[p],
                       s, id, at_modem, booked.test(s * 256 + id), recorded.test(s * 256 + id));
        FUZZ_CHECK(at_modem == booked.test(s * 256 + id));
        FUZZ_CHECK(at_modem == recorded.test(s * 256 + id));
      }
    }
  }
}

// The handset root of this run, removed at exit; only the record's directory is made in it.
// On a memory file system where there is one, as the record's directory is on a handset: the
// record is rewritten at every grant and release.
char shm_root[] = "/dev/shm/fuzz_sequence-XXXXXX";
char tmp_root[] = "/tmp/fuzz_sequence-XXXXXX";
char *root = tmp_root;

std::string record_path(const char *name) {
  return std::string(root) + TAVO_GRANTS_DIR + "/" + name;
}

void remove_record_files() {
  unlink(record_path(TAVO_GRANTS_FILE).c_str());
  unlink(record_path(TAVO_GRANTS_NEW_FILE).c_str());
}

// Back to a fresh daemon on a fresh modem: no client, no record, nothing granted.
void start_fresh() {
  drop_connections();
  tav_tavo_pwr_down_deinit();
  tav_tavo_rx_proxy_stream_reset();
  remove_record_files();
  // Its result is the port layer's wake-lock files: an empty root has none.
  (void)tav_tavo_pwr_up_init(&linux_tav_tavo_if_frontend_ops);
  for (uint32_t conn_id : kPorts) tav_tavo_conn_set_flags(conn_id, TAVO_CONN_ACTIVE);
  for (modem_port &m : modem) m = modem_port{};
  written.clear();
  written_seen = 0;
  proxy_close_in_write = false;
  proxy_closed_in_write = false;
  time_skew_ms = 0;
  requests.resize(1);
  for (size_t c = 0; c < conns.size(); ++c) connect_client(c);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (access("/dev/shm", W_OK) == 0) root = shm_root;
  fuzz_start_core(root);
  // The record is kept in the root, so that a restart finds it.
  const std::string dev = std::string(root) + "/dev";
  FUZZ_CHECK(mkdir(dev.c_str(), 0700) == 0);
  std::atexit([] {
    remove_record_files();
    rmdir((std::string(root) + TAVO_GRANTS_DIR).c_str());
    rmdir((std::string(root) + "/dev").c_str());
  });
  tracing = std::getenv("TAVOD_FUZZ_TRACE") != nullptr;
  linux_tav_tavo_if_init_client_table();
  linux_tav_tavo_io_set_fuzz_write(record_write);
  start_fresh();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  reader r{data, size};
  int budget = MAX_OPS;
  while (budget > 0 && !r.done()) run_ops(r, &budget);
  settle();
  start_fresh();
  return 0;
}
