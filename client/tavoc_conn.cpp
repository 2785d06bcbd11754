// The client library's session layer: one connection with numbered requests matched to
// their answers, events for everything else the daemon sends, a descriptor for the caller's
// loop, and reconnection after the daemon went away. Frames are built and read byte by byte
// with the protocol library's codecs.
//
// Every request is owned by exactly one party at a time: it is pending (in `pending`, under
// the mutex) from the moment its frame is queued, and whoever takes it off the list (the
// answer, its time-out, the connection's end, tavoc_close, tavoc_cancel or the synchronous
// caller itself) is the one that ends it. Nothing blocks on a send: frames the socket does
// not take at once wait in the outgoing queue and go out when it becomes writable.
#include "tavo/client.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "proto/tav_proto_block.h"
#include "proto/tav_proto_msg.h"
#include "util/tav_util_clock.h"
#include "util/tav_util_lock.h"

namespace {

constexpr int kDefaultConnectTimeoutMs = 5000;
// How long a reconnected socket may take to deliver its id word before the attempt counts
// as failed.
constexpr int kIdWaitMs = 5000;
// The largest frame accepted from the daemon: a port's receive buffer and the headroom,
// with room to spare.
constexpr int32_t kMaxRxFrame = 64 * 1024;
// Bytes asked of the socket per read; the buffer grows to hold a whole frame.
constexpr size_t kReadChunk = 8192;
// The largest frame the library sends.
constexpr size_t kMaxTxFrame = TAVO_CLIENT_HEADROOM + TAVOC_MAX_MSG_SIZE;
// A deadline that never comes.
constexpr long long kNever = LLONG_MAX;

static_assert(TAVOC_BLOCK_SIZE == TAVO_CMD_DATA_SIZE, "block size");
static_assert(TAVOC_MAX_VERSIONS == TAVO_MAX_VERSION_ENTRIES, "version list size");
static_assert(TAVOC_MAX_MSG_SIZE == TAVO_MAX_CLIENT_FRAME - TAVO_CLIENT_HEADROOM,
              "largest message the daemon accepts");
static_assert(TAVOC_MAX_PWR_SAVE_VALUES == TAVO_PWR_SAVE_BLOCK_VALUES, "values in a block");
static_assert(TAVOC_DAEMON_FAILURE == TAVO_RESULT_FAILED &&
                  TAVOC_DAEMON_MODEM_FAILURE == TAVO_RESULT_MODEM_FAILURE &&
                  TAVOC_DAEMON_PORT_INACTIVE == TAVO_RESULT_PORT_INACTIVE,
              "the daemon's result codes");
static_assert(static_cast<uint32_t>(TAVOC_REQ_RAW_CTL) == TAVO_MSG_RAW_CTL_REQ &&
                  static_cast<uint32_t>(TAVOC_REQ_GET_CLIENT_ID) == TAVO_MSG_GET_CLIENT_ID,
              "request kinds are message ids");
static_assert(static_cast<uint32_t>(TAVOC_SYS_IND_MODEM_OUT_OF_RESET) ==
                  TAVO_SYS_IND_MODEM_OUT_OF_RESET,
              "system indication ids");
static_assert(kMaxTxFrame <= TAVOC_MAX_QUEUED_BYTES, "the largest frame fits the queue");

// The sizes of the structures of the first sized version: a caller's may be larger (a later
// header), never smaller. Fields are only ever added at the end.
constexpr size_t kOptionsSizeV1 = offsetof(tavoc_options, user) + sizeof(void *);
constexpr size_t kRequestSizeV1 = offsetof(tavoc_request, raw_len) + sizeof(size_t);
constexpr size_t kReplySizeV1 = offsetof(tavoc_reply, raw) + TAVOC_MAX_RAW_SIZE;

// The listener paths of the four families, as the daemon makes them under its root.
constexpr const char *kListenerPaths[] = {
    "/dev/socket/tavo_radio/tavo_connect_socket", "/dev/socket/tavo_audio/tavo_connect_socket",
    "/dev/socket/tavo_bluetooth/tavo_connect_socket", "/dev/socket/tavo_gps/tavo_connect_socket"};

int left_ms(long long deadline) {
  if (deadline == kNever) return -1;
  const long long left = deadline - tav_util_now_ms();
  if (left <= 0) return 0;
  return left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
}

// Where the connection stands.
enum class conn_state {
  open,         // connected, id known, requests go out
  waiting_id,   // reconnected, the id word not read yet
  registering,  // reconnected, the stack's registration sent again and not answered yet
  gone,         // no socket; a reconnection attempt is due at reconnect_at
  closed,       // no socket and no attempt: reconnection is off
};

// Where a synchronous caller waits for its answer.
struct sync_slot {
  bool done = false;
  int status = 0;
  tavoc_reply *reply = nullptr;  // the caller's, or null
};

struct pending_req {
  uint32_t txn = 0;
  uint32_t msg_id = 0;
  long long deadline = kNever;
  tavoc_done_fn done = nullptr;
  void *user = nullptr;
  sync_slot *slot = nullptr;  // a synchronous caller's
  bool internal = false;      // the library's own registration after a reconnection
  uint32_t raw_ind = 0;       // register: what it asked for
};

// A frame the socket did not take whole: what is left of it.
struct queued_frame {
  uint32_t txn = 0;  // of its request or message
  size_t sent = 0;   // bytes of it already written
  std::vector<uint8_t> bytes;
};

// One frame from the daemon, read in place in the receive buffer.
struct frame_view {
  int32_t sock_client_id = 0;
  tavo_msg_hdr hdr{};
  const uint8_t *body = nullptr;
  size_t body_len = 0;
};

// The thread that is delivering callbacks on this connection, if any.
thread_local const tavoc_conn *t_in_callback = nullptr;

// The client's own socket file: its path and what it was when bound, so that only that
// very file is ever removed.
struct bound_file {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  bool known = false;

  void remove() {
    if (!known) return;
    known = false;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return;  // the daemon removed it at accept
    if (!S_ISSOCK(st.st_mode) || st.st_dev != dev || st.st_ino != ino || st.st_uid != ::geteuid()) {
      return;  // someone else's file now
    }
    ::unlink(path.c_str());
  }
};

}  // namespace

struct tavoc_conn {
  // Set at open, read-only afterwards.
  std::string listener_path;
  std::string bind_path;              // a fixed path from the options, or empty
  std::string bind_dir;               // where fresh names are made when bind_path is empty
  bool bind_in_listener_dir = false;  // bind_dir is the listener's own
  bool reconnect = true;
  int default_timeout_ms = TAVOC_DEFAULT_TIMEOUT_MS;
  tavoc_event_fn on_event = nullptr;
  void *user = nullptr;
  int epfd = -1;     // the caller's descriptor: the socket, the timer and (thread) the stop
  int timerfd = -1;  // armed for the earliest deadline
  int stopfd = -1;   // eventfd that ends the library's thread

  // mutex: everything below. Never held while a callback runs or while blocking; sends are
  // made under it, never waiting.
  mutable tav_mutex mutex;
  std::condition_variable_any changed;  // a request completed, or the reader role was given up

  int fd TAV_GUARDED_BY(mutex) = -1;
  bound_file file TAV_GUARDED_BY(mutex);
  conn_state state TAV_GUARDED_BY(mutex) = conn_state::closed;
  int32_t id TAV_GUARDED_BY(mutex) = -1;
  uint32_t next_txn TAV_GUARDED_BY(mutex) = 1;
  std::vector<pending_req> pending TAV_GUARDED_BY(mutex);
  // The outgoing queue: frames in the order they are to go out, and its size in bytes.
  std::deque<queued_frame> out TAV_GUARDED_BY(mutex);
  size_t out_bytes TAV_GUARDED_BY(mutex) = 0;
  bool watching_out TAV_GUARDED_BY(mutex) = false;  // EPOLLOUT asked for the socket
  // A frame is built here before it is sent; only what the socket does not take is copied.
  std::unique_ptr<uint8_t[]> tx TAV_GUARDED_BY(mutex);
  // The timer's expiry, 0 when disarmed. It is moved earlier when a nearer deadline comes,
  // and left alone otherwise: a firing with nothing due sets it for what is left.
  long long armed_at TAV_GUARDED_BY(mutex) = 0;
  // The stack's registration, renewed after a reconnection.
  bool registered TAV_GUARDED_BY(mutex) = false;
  uint32_t raw_ind TAV_GUARDED_BY(mutex) = 0;
  long long reconnect_at TAV_GUARDED_BY(mutex) = 0;
  int backoff_ms TAV_GUARDED_BY(mutex) = TAVOC_RECONNECT_MIN_MS;
  long long id_deadline TAV_GUARDED_BY(mutex) = 0;
  // A thread holds the reader role: only it touches rx and runs callbacks.
  bool reading TAV_GUARDED_BY(mutex) = false;
  bool thread_running TAV_GUARDED_BY(mutex) = false;
  pthread_t thread{};  // set before thread_running, joined after it is cleared

  // Bytes read and not yet taken as frames: rx[rx_begin, rx_end) (reader role only). The
  // buffer is never cleared before a read writes it.
  std::unique_ptr<uint8_t[]> rx;
  size_t rx_cap = 0;
  size_t rx_begin = 0;
  size_t rx_end = 0;
  // The reply handed to asynchronous completions (reader role only).
  std::unique_ptr<tavoc_reply> async_reply;
};

namespace {

uint32_t take_txn(tavoc_conn *c) TAV_REQUIRES(c->mutex) {
  const uint32_t t = c->next_txn++;
  if (c->next_txn == 0) c->next_txn = 1;  // 0 marks the daemon's own messages
  return t;
}

void fill_header(const frame_view &f, tavoc_msg_header *out) {
  const tavo_msg_hdr &h = f.hdr;
  out->sock_client_id = f.sock_client_id;
  out->msg_id = h.msg_id;
  out->tavo_client_id = h.tavo_client_id;
  out->clnt_txn = h.clnt_txn;
  out->result_code = h.result_code;
  out->tav_err_code = h.tav_err_code;
  out->conn_id = h.conn_id;
  out->service_id = h.service_id;
  out->client_id = h.client_id;
  out->control_flags = h.control_flags;
}

void set_timer(tavoc_conn *c, long long at) TAV_REQUIRES(c->mutex) {
  itimerspec its{};
  if (at != 0) {
    // An absolute CLOCK_MONOTONIC time; one already past fires at once.
    its.it_value.tv_sec = static_cast<time_t>(at / 1000);
    its.it_value.tv_nsec = static_cast<long>(at % 1000) * 1000000;
  }
  timerfd_settime(c->timerfd, TFD_TIMER_ABSTIME, &its, nullptr);
  c->armed_at = at;
}

// A new deadline: the timer moves only when it comes before the one it is set for.
void note_deadline(tavoc_conn *c, long long at) TAV_REQUIRES(c->mutex) {
  if (at == kNever) return;
  at = std::max(at, 1LL);  // zero would disarm
  if (c->armed_at == 0 || at < c->armed_at) set_timer(c, at);
}

// The earliest deadline of the connection, 0 for none.
long long next_deadline(tavoc_conn *c) TAV_REQUIRES(c->mutex) {
  long long next = kNever;
  for (const pending_req &p : c->pending) next = std::min(next, p.deadline);
  if (c->state == conn_state::gone) next = std::min(next, c->reconnect_at);
  if (c->state == conn_state::waiting_id) next = std::min(next, c->id_deadline);
  return next == kNever ? 0 : std::max(next, 1LL);
}

void watch_out(tavoc_conn *c, bool on) TAV_REQUIRES(c->mutex) {
  if (c->fd < 0 || c->watching_out == on) return;
  epoll_event ev{};
  ev.events = on ? EPOLLIN | EPOLLOUT : EPOLLIN;
  ev.data.fd = c->fd;
  ::epoll_ctl(c->epfd, EPOLL_CTL_MOD, c->fd, &ev);
  c->watching_out = on;
}

// Writes what the socket takes without waiting. Returns false when the socket failed: it is
// then shut down, so that the reader sees the end.
bool send_some(tavoc_conn *c, const uint8_t *bytes, size_t len, size_t *sent)
    TAV_REQUIRES(c->mutex) {
  while (*sent < len) {
    const ssize_t n = ::send(c->fd, bytes + *sent, len - *sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      *sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    ::shutdown(c->fd, SHUT_RDWR);
    return false;
  }
  return true;
}

// Sends the queue's frames, in order, as far as the socket takes them.
void flush_out(tavoc_conn *c) TAV_REQUIRES(c->mutex) {
  while (!c->out.empty() && c->fd >= 0) {
    queued_frame &q = c->out.front();
    const size_t before = q.sent;
    const bool ok = send_some(c, q.bytes.data(), q.bytes.size(), &q.sent);
    c->out_bytes -= q.sent - before;
    if (!ok) break;
    if (q.sent < q.bytes.size()) break;
    c->out.pop_front();
  }
  watch_out(c, !c->out.empty() && c->fd >= 0);
}

// Sends the frame in c->tx behind whatever is queued; what the socket does not take is
// queued. Returns TAVOC_OK or TAVOC_E_BUSY (nothing sent then).
int send_or_queue(tavoc_conn *c, uint32_t txn, size_t len) TAV_REQUIRES(c->mutex) {
  size_t sent = 0;
  if (c->out.empty()) {
    send_some(c, c->tx.get(), len, &sent);
    if (sent == len) return TAVOC_OK;
  } else if (c->out_bytes + len > TAVOC_MAX_QUEUED_BYTES) {
    return TAVOC_E_BUSY;
  }
  queued_frame q;
  q.txn = txn;
  q.bytes.assign(c->tx.get() + sent, c->tx.get() + len);
  c->out_bytes += len - sent;
  c->out.push_back(std::move(q));
  watch_out(c, true);
  return TAVOC_OK;
}

// Whether a frame of len bytes can be taken now.
bool queue_has_room(tavoc_conn *c, size_t len) TAV_REQUIRES(c->mutex) {
  return c->out.empty() || c->out_bytes + len <= TAVOC_MAX_QUEUED_BYTES;
}

// A request that ended before its frame began to go out is not sent at all.
void drop_unsent(tavoc_conn *c, uint32_t txn) TAV_REQUIRES(c->mutex) {
  for (auto it = c->out.begin(); it != c->out.end(); ++it) {
    if (it->txn == txn) {
      if (it->sent == 0) {
        c->out_bytes -= it->bytes.size();
        c->out.erase(it);
      }
      return;
    }
  }
}

tavo_msg_hdr make_hdr(uint32_t msg_id, uint32_t tavo_client_id, uint32_t txn, uint32_t conn_id) {
  tavo_msg_hdr h{};
  h.msg_id = msg_id;
  h.tavo_client_id = tavo_client_id;
  h.clnt_txn = txn;
  h.conn_id = conn_id;
  return h;
}

// Writes a frame's socket and message headers in front of body_len bytes already at
// out + TAVO_CLIENT_HEADROOM. Returns the frame's length.
size_t finish_frame(uint8_t *out, int32_t id, const tavo_msg_hdr &h, size_t body_len) {
  const size_t len = TAVO_CLIENT_HEADROOM + body_len;
  tavo_sock_hdr_write(out, tavo_sock_hdr{static_cast<int32_t>(len), id});
  tavo_msg_hdr_write(out + TAVO_SOCK_HDR_SIZE, h);
  return len;
}

// Checks a request before anything is taken for it. Returns TAVOC_OK or TAVOC_E_BAD_ARGUMENT.
int check_request(const tavoc_request &r) {
  const bool port_request = r.kind != TAVOC_REQ_REGISTER && r.kind != TAVOC_REQ_UNREGISTER;
  if (r.kind < TAVOC_REQ_GET_CLIENT_ID || r.kind > TAVOC_REQ_RAW_CTL) return TAVOC_E_BAD_ARGUMENT;
  if (port_request && r.conn_id >= TAVOC_PORT_COUNT) return TAVOC_E_BAD_ARGUMENT;
  switch (r.kind) {
    case TAVOC_REQ_GET_CLIENT_ID:
    case TAVOC_REQ_RELEASE_CLIENT_ID:
      return r.service_id > 0xFF ? TAVOC_E_BAD_ARGUMENT : TAVOC_OK;
    case TAVOC_REQ_CONFIG_PWR_SAVE:
      return r.value_count > TAVOC_MAX_PWR_SAVE_VALUES || (r.value_count > 0 && r.values == nullptr)
                 ? TAVOC_E_BAD_ARGUMENT
                 : TAVOC_OK;
    case TAVOC_REQ_RAW_CTL:
      return r.raw == nullptr || r.raw_len == 0 || r.raw_len > TAVOC_MAX_MSG_SIZE
                 ? TAVOC_E_BAD_ARGUMENT
                 : TAVOC_OK;
    default:
      return TAVOC_OK;
  }
}

size_t request_frame_size(const tavoc_request &r) {
  return TAVO_CLIENT_HEADROOM + (r.kind == TAVOC_REQ_RAW_CTL ? r.raw_len : TAVO_CMD_DATA_SIZE);
}

// Builds a checked request's frame into out (room for kMaxTxFrame). Returns its length.
size_t build_request(const tavoc_request &r, int32_t id, uint32_t txn, uint8_t *out) {
  const bool port_request = r.kind != TAVOC_REQ_REGISTER && r.kind != TAVOC_REQ_UNREGISTER;
  const uint32_t uid = static_cast<uint32_t>(id);
  tavo_msg_hdr h = make_hdr(static_cast<uint32_t>(r.kind), uid, txn, port_request ? r.conn_id : 0);
  uint8_t *block = out + TAVO_CLIENT_HEADROOM;
  if (r.kind == TAVOC_REQ_RAW_CTL) {
    std::memcpy(block, r.raw, r.raw_len);
    return finish_frame(out, id, h, r.raw_len);
  }
  // The block writers fill only their fields.
  std::memset(block, 0, TAVO_CMD_DATA_SIZE);
  switch (r.kind) {
    case TAVOC_REQ_REGISTER:
      tavo_block_write(block, tavo_register_cmd{uid, r.raw_ind});
      break;
    case TAVOC_REQ_UNREGISTER:
      tavo_block_write(block, tavo_unregister_cmd{uid});
      break;
    case TAVOC_REQ_GET_CLIENT_ID:
      h.service_id = r.service_id;
      tavo_block_write(block, tavo_get_client_id_cmd{r.service_id});
      break;
    case TAVOC_REQ_RELEASE_CLIENT_ID:
      h.service_id = r.service_id;
      h.client_id = r.client_id;
      tavo_block_write(block, tavo_release_client_id_cmd{r.service_id, r.client_id});
      break;
    case TAVOC_REQ_SET_DATA_FORMAT:
      tavo_block_write(block, tavo_set_data_format_cmd{r.value, r.link_protocol});
      break;
    case TAVOC_REQ_REG_PWR_SAVE_MODE:
    case TAVOC_REQ_SET_PWR_SAVE_MODE:
      tavo_block_write(block, tavo_pwr_save_mode_cmd{r.value});
      break;
    case TAVOC_REQ_CONFIG_PWR_SAVE: {
      tavo_config_pwr_save_cmd cmd{r.value, r.byte4, r.value_count, {}};
      for (uint32_t i = 0; i < r.value_count; ++i) cmd.values[i] = r.values[i];
      tavo_block_write(block, cmd);
      break;
    }
    default:  // get power-save mode, get version info: an empty block
      break;
  }
  return finish_frame(out, id, h, TAVO_CMD_DATA_SIZE);
}

// Clears what a reply may hold, except the raw buffer past what a raw answer writes, and
// its size, which says whose structure it is. Every field written lies within the first
// sized version's.
void reset_reply(tavoc_reply *r, int kind, uint32_t txn, int status) {
  const size_t size = r->size;
  std::memset(r, 0, offsetof(tavoc_reply, raw));
  r->size = size;
  r->kind = kind;
  r->clnt_txn = txn;
  r->status = status;
}

// Decodes an answer into reply (whose kind and clnt_txn are set). Returns the status.
int decode_reply(const frame_view &f, tavoc_reply *reply) {
  reply->has_header = 1;
  fill_header(f, &reply->header);
  reply->daemon_code = f.hdr.result_code;
  if (f.hdr.result_code == TAVO_RESULT_MODEM_FAILURE) {
    reply->status = TAVOC_E_MODEM;
    reply->modem_error = f.hdr.tav_err_code;
  } else if (f.hdr.result_code != 0) {
    reply->status = TAVOC_E_REFUSED;
  } else {
    reply->status = TAVOC_OK;
  }
  if (reply->kind == TAVOC_REQ_RAW_CTL && f.hdr.msg_id == TAVO_MSG_SERVICE) {
    if (f.body_len > sizeof reply->raw || f.body_len < static_cast<size_t>(TAV_CTL_MSG_HDR_SIZE)) {
      reply->status = TAVOC_E_BAD_REPLY;
      return reply->status;
    }
    reply->raw_len = f.body_len;
    std::memcpy(reply->raw, f.body, f.body_len);
    tav_ctl_msg_hdr ctl;
    tav_ctl_msg_hdr_read(f.body, &ctl);
    reply->raw_header = tavoc_ctl_header{ctl.ctl_flags, ctl.txn_id, ctl.msg_id, ctl.srvc_msg_len};
    return reply->status;
  }
  if (f.body_len < static_cast<size_t>(TAVO_CMD_DATA_SIZE)) {
    // Every answer but a raw response carries the whole block.
    if (reply->status == TAVOC_OK) reply->status = TAVOC_E_BAD_REPLY;
    return reply->status;
  }
  std::memcpy(reply->block, f.body, TAVO_CMD_DATA_SIZE);
  if (reply->status != TAVOC_OK) return reply->status;
  switch (reply->kind) {
    case TAVOC_REQ_GET_CLIENT_ID: {
      tavo_client_id_reply granted{};
      tavo_block_read(f.body, &granted);
      reply->client_id = granted.client_id;
      reply->service_id = granted.service_id;
      break;
    }
    case TAVOC_REQ_SET_DATA_FORMAT: {
      tavo_link_protocol_reply lp{};
      tavo_block_read(f.body, &lp);
      reply->link_protocol = lp.link_protocol;
      break;
    }
    case TAVOC_REQ_GET_PWR_SAVE_MODE: {
      tavo_pwr_save_mode_reply m{};
      tavo_block_read(f.body, &m);
      reply->pwr_save_mode = m.mode;
      break;
    }
    case TAVOC_REQ_GET_VERSION_INFO: {
      tavo_version_list_reply list;
      if (tavo_block_read(f.body, &list) != 0) {
        reply->status = TAVOC_E_BAD_REPLY;
        break;
      }
      reply->version_count = list.count;
      for (uint32_t i = 0; i < list.count; ++i) {
        reply->versions[i] = tavoc_version_entry{list.entries[i].service_id, list.entries[i].major,
                                                 list.entries[i].minor};
      }
      break;
    }
    default:
      break;
  }
  return reply->status;
}

tavoc_event new_event() {
  tavoc_event ev{};
  ev.size = sizeof ev;
  return ev;
}

void run_callback_event(tavoc_conn *c, const tavoc_event &ev) {
  if (c->on_event == nullptr) return;
  const tavoc_conn *outer = t_in_callback;
  t_in_callback = c;
  c->on_event(c, &ev, c->user);
  t_in_callback = outer;
}

// Ends a synchronous request taken off the list: its caller still waits (it returns only
// once done is set), so the slot and the caller's reply are still there.
void end_sync(tavoc_conn *c, sync_slot *slot, int status) TAV_REQUIRES(c->mutex) {
  slot->status = status;
  slot->done = true;
  c->changed.notify_all();
}

void run_done(tavoc_conn *c, const pending_req &p, const tavoc_reply &reply) {
  const tavoc_conn *outer = t_in_callback;
  t_in_callback = c;
  p.done(c, &reply, p.user);
  t_in_callback = outer;
}

// Completes requests taken off the list, without an answer. Synchronous callers' slots are
// filled under the mutex; callbacks run without it.
void fail_all(tavoc_conn *c, const std::vector<pending_req> &list, int status) {
  bool any_async = false;
  {
    tav_lock_guard lock(&c->mutex);
    for (const pending_req &p : list) {
      if (p.slot != nullptr) {
        if (p.slot->reply != nullptr) {
          reset_reply(p.slot->reply, static_cast<int>(p.msg_id), p.txn, status);
        }
        end_sync(c, p.slot, status);
      } else if (p.done != nullptr) {
        any_async = true;
      }
    }
  }
  if (!any_async) return;
  tavoc_reply *reply = new (std::nothrow) tavoc_reply;
  if (reply != nullptr) reply->size = sizeof *reply;
  for (const pending_req &p : list) {
    if (p.slot != nullptr || p.done == nullptr) continue;
    if (reply != nullptr) {
      reset_reply(reply, static_cast<int>(p.msg_id), p.txn, status);
      run_done(c, p, *reply);
    } else {
      // No memory for a reply: the completion still runs, with one made on the stack.
      tavoc_reply small;
      small.size = sizeof small;
      reset_reply(&small, static_cast<int>(p.msg_id), p.txn, status);
      run_done(c, p, small);
    }
  }
  delete reply;
}

// Closes the socket and whatever goes with it. Expects mutex held.
void drop_socket(tavoc_conn *c) TAV_REQUIRES(c->mutex) {
  if (c->fd >= 0) {
    ::epoll_ctl(c->epfd, EPOLL_CTL_DEL, c->fd, nullptr);
    ::close(c->fd);
  }
  c->fd = -1;
  c->watching_out = false;
  c->file.remove();
  c->out.clear();
  c->out_bytes = 0;
}

// The daemon closed the connection (or it broke): the socket goes, every pending request
// fails, and a reconnection is scheduled when it is on. Reader role held.
void lose_connection(tavoc_conn *c) {
  std::vector<pending_req> lost;
  bool reconnecting;
  bool was_up;
  {
    tav_lock_guard lock(&c->mutex);
    // Only a connection the stack was told about is reported gone: one that dies while it is
    // registered again was reported already and is not back yet.
    was_up = c->state == conn_state::open;
    drop_socket(c);
    c->id = -1;
    lost.swap(c->pending);
    reconnecting = c->reconnect;
    c->state = reconnecting ? conn_state::gone : conn_state::closed;
    c->reconnect_at = tav_util_now_ms() + c->backoff_ms;
    if (reconnecting) note_deadline(c, c->reconnect_at);
  }
  c->rx_begin = c->rx_end = 0;
  fail_all(c, lost, TAVOC_E_DAEMON_GONE);
  if (was_up) {
    tavoc_event ev = new_event();
    ev.kind = TAVOC_EVENT_DAEMON_GONE;
    ev.reconnecting = reconnecting ? 1 : 0;
    ev.tavo_client_id = -1;
    run_callback_event(c, ev);
  }
}

// A fresh name for the client's socket in dir: random, so that nobody can take it first.
std::string fresh_name(const std::string &dir) {
  uint8_t rnd[12];
  ssize_t got = ::getrandom(rnd, sizeof rnd, GRND_NONBLOCK);
  if (got != static_cast<ssize_t>(sizeof rnd)) {
    // No entropy yet (early boot): the clock and the process still make a name nobody
    // guessed before.
    const uint64_t mix = static_cast<uint64_t>(tav_util_now_ms()) * 0x9E3779B97F4A7C15ULL ^
                         static_cast<uint64_t>(::getpid()) ^ reinterpret_cast<uintptr_t>(&got);
    for (size_t i = 0; i < sizeof rnd; ++i) rnd[i] = static_cast<uint8_t>(mix >> (8 * (i % 8)));
  }
  static const char kHex[] = "0123456789abcdef";
  std::string name = dir;
  if (name.empty() || name.back() != '/') name += '/';
  name += "tavoc-";
  for (uint8_t b : rnd) {
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  return name + ".sock";
}

// Fills addr with path. Returns its length, or 0 when it does not fit (errno ENAMETOOLONG).
socklen_t make_addr(const std::string &path, sockaddr_un *addr) {
  *addr = sockaddr_un{};
  addr->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr->sun_path) {
    errno = ENAMETOOLONG;
    return 0;
  }
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  if (path[0] == '@') {
    addr->sun_path[0] = '\0';  // an abstract name (the daemon refuses it)
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  }
  return len;
}

// Makes the socket, bound and connected, non-blocking. Returns TAVOC_OK with *fd_out and
// *file set, or a failure with errno kept.
int connect_socket(const tavoc_conn *c, int *fd_out, bound_file *file) {
  sockaddr_un listener{};
  if (make_addr(c->listener_path, &listener) == 0) return TAVOC_E_PATH_TOO_LONG;
  const std::string path = c->bind_path.empty() ? fresh_name(c->bind_dir) : c->bind_path;
  sockaddr_un self{};
  const socklen_t self_len = make_addr(path, &self);
  if (self_len == 0) return TAVOC_E_PATH_TOO_LONG;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return TAVOC_E_SYSTEM;
  if (::bind(fd, reinterpret_cast<const sockaddr *>(&self), self_len) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    // The listener's own directory is not there: neither is the daemon.
    return saved == ENOENT && c->bind_in_listener_dir ? TAVOC_E_NO_DAEMON : TAVOC_E_BIND;
  }
  bound_file made;
  struct stat st;
  if (path[0] != '@' && ::lstat(path.c_str(), &st) == 0) {
    made.path = path;
    made.dev = st.st_dev;
    made.ino = st.st_ino;
    made.known = true;
  }
  int rc;
  do {
    rc = ::connect(
        fd, reinterpret_cast<const sockaddr *>(&listener),
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + c->listener_path.size() + 1));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int saved = errno;
    ::close(fd);
    made.remove();
    errno = saved;
    // No listener there, or nobody accepting on it: the daemon is not running.
    return saved == ENOENT || saved == ECONNREFUSED || saved == EAGAIN || saved == ENOTDIR
               ? TAVOC_E_NO_DAEMON
               : TAVOC_E_SYSTEM;
  }
  *fd_out = fd;
  *file = made;
  return TAVOC_OK;
}

int watch_fd(int epfd, int fd) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  return ::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
}

void schedule_retry(tavoc_conn *c) TAV_REQUIRES(c->mutex) {
  c->state = conn_state::gone;
  c->backoff_ms = std::min(c->backoff_ms * 2, TAVOC_RECONNECT_MAX_MS);
  c->reconnect_at = tav_util_now_ms() + c->backoff_ms;
  note_deadline(c, c->reconnect_at);
}

// A reconnection attempt that is due. Reader role held.
void try_reconnect(tavoc_conn *c) {
  int fd = -1;
  bound_file file;
  const int rc = connect_socket(c, &fd, &file);
  tav_lock_guard lock(&c->mutex);
  if (rc == TAVOC_OK && watch_fd(c->epfd, fd) == 0) {
    c->fd = fd;
    c->file = file;
    c->state = conn_state::waiting_id;
    c->id_deadline = tav_util_now_ms() + kIdWaitMs;
    note_deadline(c, c->id_deadline);
  } else {
    if (fd >= 0) ::close(fd);
    file.remove();
    schedule_retry(c);
  }
}

// A reconnected socket that did not deliver its id in time: close it and wait again.
void give_up_attempt(tavoc_conn *c) {
  tav_lock_guard lock(&c->mutex);
  drop_socket(c);
  c->rx_begin = c->rx_end = 0;
  schedule_retry(c);
}

// The id word of a reconnected socket arrived: register again if the stack had, else the
// connection is back. Reader role held.
void take_new_id(tavoc_conn *c, int32_t id) {
  bool back = false;
  {
    tav_lock_guard lock(&c->mutex);
    c->id = id;
    c->backoff_ms = TAVOC_RECONNECT_MIN_MS;
    if (!c->registered) {
      c->state = conn_state::open;
      back = true;
    } else {
      pending_req p;
      p.txn = take_txn(c);
      p.msg_id = TAVO_MSG_REGISTER_CLIENT;
      p.deadline = tav_util_now_ms() + kIdWaitMs;
      p.internal = true;
      p.raw_ind = c->raw_ind;
      const tavoc_request r = tavoc_req_register(c->raw_ind);
      const size_t len = build_request(r, id, p.txn, c->tx.get());
      c->pending.push_back(p);
      c->state = conn_state::registering;
      note_deadline(c, p.deadline);
      // The queue is empty on a fresh socket: this cannot be refused.
      send_or_queue(c, p.txn, len);
    }
  }
  if (back) {
    tavoc_event ev = new_event();
    ev.kind = TAVOC_EVENT_DAEMON_BACK;
    ev.tavo_client_id = id;
    run_callback_event(c, ev);
  }
}

void ctl_of(const frame_view &f, tavoc_ctl_header *out) {
  if (f.body_len < static_cast<size_t>(TAV_CTL_MSG_HDR_SIZE)) return;
  tav_ctl_msg_hdr ctl;
  tav_ctl_msg_hdr_read(f.body, &ctl);
  *out = tavoc_ctl_header{ctl.ctl_flags, ctl.txn_id, ctl.msg_id, ctl.srvc_msg_len};
}

// One frame from the daemon: completes its request or becomes an event. Reader role held.
void handle_frame(tavoc_conn *c, const frame_view &f) {
  const uint32_t msg_id = f.hdr.msg_id;
  const uint32_t txn = f.hdr.clnt_txn;
  const bool answer = (msg_id >= TAVO_MSG_GET_CLIENT_ID && msg_id <= TAVO_MSG_RAW_CTL_REQ) ||
                      (msg_id == TAVO_MSG_SERVICE && txn != 0);
  if (answer) {
    pending_req found;
    bool have = false;
    bool back = false;
    int32_t id = -1;
    {
      tav_lock_guard lock(&c->mutex);
      for (auto it = c->pending.begin(); it != c->pending.end(); ++it) {
        const bool raw_rsp = msg_id == TAVO_MSG_SERVICE && it->msg_id == TAVO_MSG_RAW_CTL_REQ;
        if (it->txn == txn && (it->msg_id == msg_id || raw_rsp)) {
          found = *it;
          have = true;
          c->pending.erase(it);
          break;
        }
      }
      if (have) {
        const bool ok = f.hdr.result_code == 0;
        if (found.internal) {
          c->state = conn_state::open;
          back = true;
          id = c->id;
        } else if (ok && msg_id == TAVO_MSG_REGISTER_CLIENT) {
          c->registered = true;
          c->raw_ind = found.raw_ind;
        } else if (ok && msg_id == TAVO_MSG_UNREGISTER_CLIENT) {
          c->registered = false;
        }
      }
    }
    if (have && found.slot != nullptr) {
      // The caller waits until the slot is done: its reply is written here, then handed over.
      sync_slot *slot = found.slot;
      int status;
      if (slot->reply != nullptr) {
        reset_reply(slot->reply, static_cast<int>(found.msg_id), found.txn, TAVOC_OK);
        status = decode_reply(f, slot->reply);
      } else {
        tavoc_reply scratch;
        scratch.size = sizeof scratch;
        reset_reply(&scratch, static_cast<int>(found.msg_id), found.txn, TAVOC_OK);
        status = decode_reply(f, &scratch);
      }
      tav_lock_guard lock(&c->mutex);
      end_sync(c, slot, status);
      return;
    }
    if (have && found.done != nullptr) {
      tavoc_reply *reply = c->async_reply.get();
      reset_reply(reply, static_cast<int>(found.msg_id), found.txn, TAVOC_OK);
      decode_reply(f, reply);
      run_done(c, found, *reply);
      return;
    }
    if (back) {
      tavoc_event ev = new_event();
      ev.kind = TAVOC_EVENT_DAEMON_BACK;
      ev.tavo_client_id = id;
      run_callback_event(c, ev);
      return;
    }
    if (have) return;
    tavoc_event ev = new_event();
    fill_header(f, &ev.header);
    ev.data = f.body;
    ev.len = f.body_len;
    // A refused service message echoes its txn with a failure code and matches nothing.
    ev.kind = msg_id == TAVO_MSG_SERVICE && f.hdr.result_code != 0 ? TAVOC_EVENT_SEND_FAILED
                                                                   : TAVOC_EVENT_UNMATCHED_REPLY;
    if (msg_id == TAVO_MSG_SERVICE) ctl_of(f, &ev.ctl);
    run_callback_event(c, ev);
    return;
  }
  tavoc_event ev = new_event();
  fill_header(f, &ev.header);
  ev.data = f.body;
  ev.len = f.body_len;
  if (msg_id >= TAVO_SYS_IND_PWR_SAVE_MODE && msg_id <= TAVO_SYS_IND_MODEM_OUT_OF_RESET) {
    ev.kind = TAVOC_EVENT_SYS_IND;
    ev.sys_ind = msg_id;
    if (f.body_len >= static_cast<size_t>(TAVO_CMD_DATA_SIZE)) {
      tavo_pwr_save_ind ind{};
      tavo_block_read(f.body, &ind);
      ev.word0 = ind.word0;
      ev.word1 = ind.word1;
    }
  } else if (msg_id == TAVO_MSG_SERVICE && f.hdr.service_id != 0) {
    ev.kind = TAVOC_EVENT_SERVICE_MSG;
  } else if (msg_id == TAVO_MSG_SERVICE) {
    ev.kind = TAVOC_EVENT_RAW_IND;
    ctl_of(f, &ev.ctl);
  } else {
    ev.kind = TAVOC_EVENT_UNMATCHED_REPLY;
  }
  run_callback_event(c, ev);
}

// Room for at least want more bytes at the end of rx, moving what is kept to the front.
// Returns false when no memory is left.
bool rx_room(tavoc_conn *c, size_t want) {
  if (c->rx_begin > 0) {
    const size_t kept = c->rx_end - c->rx_begin;
    if (kept > 0) std::memmove(c->rx.get(), c->rx.get() + c->rx_begin, kept);
    c->rx_begin = 0;
    c->rx_end = kept;
  }
  if (c->rx_cap - c->rx_end >= want) return true;
  const size_t cap = std::max(c->rx_cap * 2, c->rx_end + want);
  // Not value-initialised: a read writes the bytes before anything looks at them.
  std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[cap]);
  if (!grown) return false;
  if (c->rx_end > 0) std::memcpy(grown.get(), c->rx.get(), c->rx_end);
  c->rx = std::move(grown);
  c->rx_cap = cap;
  return true;
}

// Reads what the socket has and handles every whole frame. Returns false when the
// connection ended. Reader role held.
bool read_input(tavoc_conn *c) {
  int fd;
  conn_state state;
  {
    tav_lock_guard lock(&c->mutex);
    fd = c->fd;
    state = c->state;
  }
  if (fd < 0) return true;
  bool ended = false;
  // Bounded per dispatch, so that one busy connection leaves the caller's loop room. A read
  // that leaves room unfilled took all there was: no second read to learn that.
  for (int round = 0; round < 16; ++round) {
    if (!rx_room(c, kReadChunk)) {
      ended = true;
      break;
    }
    const size_t room = c->rx_cap - c->rx_end;
    const ssize_t n = ::recv(fd, c->rx.get() + c->rx_end, room, MSG_DONTWAIT);
    if (n > 0) {
      c->rx_end += static_cast<size_t>(n);
      if (static_cast<size_t>(n) < room) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    ended = true;  // end of stream, or the socket failed
    break;
  }
  if (state == conn_state::waiting_id) {
    if (c->rx_end - c->rx_begin < static_cast<size_t>(TAVO_ID_WORD_SIZE)) {
      if (ended) lose_connection(c);
      return !ended;
    }
    const int32_t id = tavo_id_word_read(c->rx.get() + c->rx_begin);
    c->rx_begin += TAVO_ID_WORD_SIZE;
    take_new_id(c, id);
  }
  bool broken = false;
  for (;;) {
    const size_t have = c->rx_end - c->rx_begin;
    if (have < static_cast<size_t>(TAVO_CLIENT_HEADROOM)) break;
    const uint8_t *at = c->rx.get() + c->rx_begin;
    tavo_sock_hdr sh{};
    tavo_sock_hdr_read(at, &sh);
    if (sh.msg_len < TAVO_CLIENT_HEADROOM || sh.msg_len > kMaxRxFrame) {
      broken = true;  // the stream lost its framing: nothing after this can be trusted
      break;
    }
    if (have < static_cast<size_t>(sh.msg_len)) break;
    frame_view f;
    f.sock_client_id = sh.tavo_client_id;
    tavo_msg_hdr_read(at + TAVO_SOCK_HDR_SIZE, &f.hdr);
    f.body = at + TAVO_CLIENT_HEADROOM;
    f.body_len = static_cast<size_t>(sh.msg_len) - TAVO_CLIENT_HEADROOM;
    // Taken before the callbacks run: the frame's bytes stay where they are until the next
    // read, which only the reader makes.
    c->rx_begin += static_cast<size_t>(sh.msg_len);
    handle_frame(c, f);
  }
  if (c->rx_begin == c->rx_end) c->rx_begin = c->rx_end = 0;
  if (ended || broken) {
    lose_connection(c);
    return false;
  }
  return true;
}

// Time-outs and reconnection attempts that are due. Reader role held.
void run_timers(tavoc_conn *c) {
  std::vector<pending_req> expired;
  bool reconnect_due = false;
  bool id_late = false;
  bool reregister_late = false;
  {
    tav_lock_guard lock(&c->mutex);
    const long long now = tav_util_now_ms();
    // The timer is looked at only once its time has come: nothing else is due before.
    if (c->armed_at == 0 || c->armed_at > now) return;
    uint64_t ticks = 0;
    ssize_t ignored = ::read(c->timerfd, &ticks, sizeof ticks);
    (void)ignored;
    for (auto it = c->pending.begin(); it != c->pending.end();) {
      if (it->deadline <= now) {
        reregister_late = reregister_late || it->internal;
        drop_unsent(c, it->txn);
        expired.push_back(*it);
        it = c->pending.erase(it);
      } else {
        ++it;
      }
    }
    reconnect_due = c->state == conn_state::gone && c->reconnect_at <= now;
    id_late = c->state == conn_state::waiting_id && c->id_deadline <= now;
    if (reconnect_due || id_late) {
      // The attempt below sets the timer for what comes after it.
      set_timer(c, 0);
    } else {
      // What is left: set for it, or disarmed.
      const long long next = next_deadline(c);
      set_timer(c, next > now || next == 0 ? next : now + 1);
    }
    if (reregister_late && c->fd >= 0) {
      // The daemon took the connection but not the registration: start over.
      ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  fail_all(c, expired, TAVOC_E_TIMEOUT);
  if (id_late) give_up_attempt(c);
  if (reconnect_due) try_reconnect(c);
  if (id_late || reconnect_due) {
    tav_lock_guard lock(&c->mutex);
    const long long next = next_deadline(c);
    if (next != 0) note_deadline(c, next);
  }
}

// The work of one dispatch. Reader role held.
void process(tavoc_conn *c) {
  {
    tav_lock_guard lock(&c->mutex);
    if (!c->out.empty()) flush_out(c);
  }
  read_input(c);
  run_timers(c);
}

// Takes the reader role if it is free. Expects mutex held.
bool claim_reader(tavoc_conn *c) TAV_REQUIRES(c->mutex) {
  if (c->reading) return false;
  c->reading = true;
  return true;
}

void release_reader(tavoc_conn *c) {
  tav_lock_guard lock(&c->mutex);
  c->reading = false;
  c->changed.notify_all();
}

// Takes the fields of a caller's request that this library knows (a later field of a newer
// header is not read; one this library has and the caller's header has not is zero), and
// checks them. Returns false for a bad request.
bool read_request(const tavoc_request *in, tavoc_request *out) {
  if (in == nullptr || in->size < kRequestSizeV1) return false;
  std::memset(out, 0, sizeof *out);
  std::memcpy(out, in, std::min(in->size, sizeof *out));
  out->size = sizeof *out;
  return check_request(*out) == TAVOC_OK;
}

// Resolves a caller's time-out into a deadline. Returns false for a bad one.
bool deadline_of(const tavoc_conn *c, int timeout_ms, long long *out) {
  if (timeout_ms == TAVOC_NO_TIMEOUT) {
    *out = kNever;
    return true;
  }
  if (timeout_ms < 0) return false;
  if (timeout_ms == TAVOC_DEFAULT_TIMEOUT) timeout_ms = c->default_timeout_ms;
  *out = tav_util_now_ms() + timeout_ms;
  return true;
}

// Makes p pending and sends (or queues) its frame, in one step under the mutex: from here
// on the request ends through exactly one of its completions. Returns TAVOC_OK with
// p->txn set, or a failure (then nothing of it remains).
int submit(tavoc_conn *c, const tavoc_request &r, pending_req *p) {
  tav_lock_guard lock(&c->mutex);
  if (c->state != conn_state::open) return TAVOC_E_DAEMON_GONE;
  if (!queue_has_room(c, request_frame_size(r))) return TAVOC_E_BUSY;
  p->txn = take_txn(c);
  p->raw_ind = r.raw_ind;
  const size_t len = build_request(r, c->id, p->txn, c->tx.get());
  c->pending.push_back(*p);
  note_deadline(c, p->deadline);
  send_or_queue(c, p->txn, len);
  return TAVOC_OK;
}

void *thread_main(void *arg) {
  tavoc_conn *c = static_cast<tavoc_conn *>(arg);
  for (;;) {
    pollfd p[2] = {{c->epfd, POLLIN, 0}, {c->stopfd, POLLIN, 0}};
    const int rc = ::poll(p, 2, -1);
    if (rc < 0 && errno != EINTR) break;
    if (p[1].revents != 0) break;
    if (rc <= 0) continue;
    {
      tav_lock_guard lock(&c->mutex);
      // Only a synchronous caller that started before the thread can hold the role.
      while (c->reading) c->changed.wait(c->mutex);
      c->reading = true;
    }
    process(c);
    release_reader(c);
  }
  return nullptr;
}

// The directory a path lies in ("/" for a name at the top, "." for a bare name).
std::string dir_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Reads the id word of a fresh connection within timeout_ms. Returns TAVOC_OK,
// TAVOC_E_TIMEOUT or TAVOC_E_DAEMON_GONE.
int read_id_word(int fd, int timeout_ms, int32_t *id) {
  uint8_t word[TAVO_ID_WORD_SIZE];
  size_t got = 0;
  const long long deadline = tav_util_now_ms() + timeout_ms;
  while (got < sizeof word) {
    const ssize_t n = ::recv(fd, word + got, sizeof word - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return TAVOC_E_DAEMON_GONE;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return TAVOC_E_DAEMON_GONE;
    const int left = left_ms(deadline);
    if (left == 0) return TAVOC_E_TIMEOUT;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) < 0 && errno != EINTR) return TAVOC_E_SYSTEM;
  }
  *id = tavo_id_word_read(word);
  return TAVOC_OK;
}

}  // namespace

extern "C" {

uint32_t tavoc_version(void) { return TAVOC_VERSION; }

const char *tavoc_strerror(int status) {
  switch (status) {
    case TAVOC_OK:
      return "success";
    case TAVOC_E_BAD_ARGUMENT:
      return "bad argument";
    case TAVOC_E_REFUSED:
      return "the daemon refused the request";
    case TAVOC_E_MODEM:
      return "the modem reported an error";
    case TAVOC_E_TIMEOUT:
      return "timed out";
    case TAVOC_E_DAEMON_GONE:
      return "daemon gone";
    case TAVOC_E_CLOSED:
      return "connection closed";
    case TAVOC_E_SYSTEM:
      return "system call failed";
    case TAVOC_E_IN_CALLBACK:
      return "blocking call from a callback";
    case TAVOC_E_BAD_REPLY:
      return "unreadable answer from the daemon";
    case TAVOC_E_BUSY:
      return "outgoing queue full";
    case TAVOC_E_NO_DAEMON:
      return "no daemon listening";
    case TAVOC_E_BIND:
      return "cannot bind the client socket";
    case TAVOC_E_PATH_TOO_LONG:
      return "socket path too long";
    default:
      return "unknown status";
  }
}

void tavoc_options_init_size(tavoc_options *o, size_t size) {
  if (o == nullptr || size < sizeof o->size) return;
  tavoc_options d;
  std::memset(&d, 0, sizeof d);
  d.reconnect = 1;
  d.connect_timeout_ms = kDefaultConnectTimeoutMs;
  d.default_timeout_ms = TAVOC_DEFAULT_TIMEOUT_MS;
  // The program's structure may be shorter than this library's (an older header).
  d.size = std::min(size, sizeof d);
  std::memcpy(o, &d, d.size);
}

// Set-up: nothing else can see the connection before it is returned.
int tavoc_open(int family, const tavoc_options *opts,
               tavoc_conn **out) TAV_NO_THREAD_SAFETY_ANALYSIS {
  if (out == nullptr) return TAVOC_E_BAD_ARGUMENT;
  *out = nullptr;
  tavoc_options o;
  tavoc_options_init(&o);
  if (opts != nullptr) {
    // The fields the caller's header knows; a later field keeps its default.
    if (opts->size < kOptionsSizeV1) return TAVOC_E_BAD_ARGUMENT;
    std::memcpy(&o, opts, std::min(opts->size, sizeof o));
    o.size = sizeof o;
  }
  if (o.listener_path == nullptr &&
      (family < TAVOC_LISTENER_RADIO || family > TAVOC_LISTENER_GPS)) {
    return TAVOC_E_BAD_ARGUMENT;
  }
  if (o.connect_timeout_ms <= 0 || o.default_timeout_ms <= 0) return TAVOC_E_BAD_ARGUMENT;
  std::unique_ptr<tavoc_conn> c(new (std::nothrow) tavoc_conn());
  if (!c) return TAVOC_E_SYSTEM;
  c->tx.reset(new (std::nothrow) uint8_t[kMaxTxFrame]);
  c->async_reply.reset(new (std::nothrow) tavoc_reply);
  if (!c->tx || !c->async_reply) return TAVOC_E_SYSTEM;
  c->async_reply->size = sizeof(tavoc_reply);
  if (o.listener_path != nullptr) {
    c->listener_path = o.listener_path;
  } else {
    // The root as the daemon reads it: the option, else $TAVOD_ROOT when set and not empty.
    const char *env_root = std::getenv("TAVOD_ROOT");
    std::string root = o.root != nullptr ? o.root : env_root != nullptr ? env_root : "";
    // A trailing slash would double the one the platform paths begin with.
    while (!root.empty() && root.back() == '/') root.pop_back();
    c->listener_path = root + kListenerPaths[family];
  }
  if (o.bind_path != nullptr) c->bind_path = o.bind_path;
  c->bind_in_listener_dir =
      o.bind_path == nullptr && (o.bind_dir == nullptr || o.bind_dir[0] == '\0');
  if (c->bind_in_listener_dir) {
    c->bind_dir = dir_of(c->listener_path);
  } else if (o.bind_dir != nullptr) {
    c->bind_dir = o.bind_dir;
  }
  c->reconnect = o.reconnect != 0;
  c->default_timeout_ms = o.default_timeout_ms;
  c->on_event = o.on_event;
  c->user = o.user;
  c->epfd = ::epoll_create1(EPOLL_CLOEXEC);
  c->timerfd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  c->stopfd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (c->epfd < 0 || c->timerfd < 0 || c->stopfd < 0 || watch_fd(c->epfd, c->timerfd) != 0) {
    const int saved = errno;
    tavoc_close(c.release());
    errno = saved;
    return TAVOC_E_SYSTEM;
  }
  int fd = -1;
  bound_file file;
  const int rc = connect_socket(c.get(), &fd, &file);
  if (rc != TAVOC_OK) {
    const int saved = errno;
    tavoc_close(c.release());
    errno = saved;
    return rc;
  }
  c->fd = fd;
  c->file = file;
  int32_t id = -1;
  const int id_rc = read_id_word(fd, o.connect_timeout_ms, &id);
  if (id_rc != TAVOC_OK || watch_fd(c->epfd, fd) != 0) {
    const int saved = errno;
    tavoc_close(c.release());
    errno = saved;
    return id_rc != TAVOC_OK ? id_rc : TAVOC_E_SYSTEM;
  }
  c->id = id;
  c->state = conn_state::open;
  *out = c.release();
  return TAVOC_OK;
}

void tavoc_close(tavoc_conn *c) {
  // From one of its own callbacks the connection is still in use further up the stack.
  if (c == nullptr || t_in_callback == c) return;
  bool joined = false;
  {
    tav_lock_guard lock(&c->mutex);
    joined = c->thread_running;
    c->thread_running = false;
  }
  if (joined) {
    const uint64_t one = 1;
    ssize_t ignored = ::write(c->stopfd, &one, sizeof one);
    (void)ignored;
    pthread_join(c->thread, nullptr);
  }
  std::vector<pending_req> left;
  {
    tav_lock_guard lock(&c->mutex);
    left.swap(c->pending);
    drop_socket(c);
    c->state = conn_state::closed;
  }
  fail_all(c, left, TAVOC_E_CLOSED);
  if (c->epfd >= 0) ::close(c->epfd);
  if (c->timerfd >= 0) ::close(c->timerfd);
  if (c->stopfd >= 0) ::close(c->stopfd);
  delete c;
}

int tavoc_fd(const tavoc_conn *c) { return c != nullptr ? c->epfd : -1; }

int tavoc_dispatch(tavoc_conn *c) {
  if (c == nullptr) return TAVOC_E_BAD_ARGUMENT;
  if (t_in_callback == c) return TAVOC_E_IN_CALLBACK;
  {
    tav_lock_guard lock(&c->mutex);
    if (c->thread_running) return TAVOC_E_BAD_ARGUMENT;
    if (!claim_reader(c)) return TAVOC_OK;
  }
  process(c);
  release_reader(c);
  return TAVOC_OK;
}

int tavoc_start_thread(tavoc_conn *c) {
  if (c == nullptr) return TAVOC_E_BAD_ARGUMENT;
  tav_lock_guard lock(&c->mutex);
  if (c->thread_running) return TAVOC_E_BAD_ARGUMENT;
  const int rc = pthread_create(&c->thread, nullptr, thread_main, c);
  if (rc != 0) {
    errno = rc;
    return TAVOC_E_SYSTEM;
  }
  c->thread_running = true;
  return TAVOC_OK;
}

int32_t tavoc_client_id(const tavoc_conn *c) {
  if (c == nullptr) return -1;
  tav_lock_guard lock(&c->mutex);
  return c->id;
}

int tavoc_connected(const tavoc_conn *c) {
  if (c == nullptr) return 0;
  tav_lock_guard lock(&c->mutex);
  return c->state == conn_state::open ? 1 : 0;
}

int tavoc_call_async(tavoc_conn *c, const tavoc_request *in, int timeout_ms, tavoc_done_fn done,
                     void *user, uint32_t *clnt_txn) {
  pending_req p;
  tavoc_request req;
  if (c == nullptr || !read_request(in, &req) || done == nullptr ||
      !deadline_of(c, timeout_ms, &p.deadline)) {
    return TAVOC_E_BAD_ARGUMENT;
  }
  p.msg_id = static_cast<uint32_t>(req.kind);
  p.done = done;
  p.user = user;
  const int rc = submit(c, req, &p);
  if (rc == TAVOC_OK && clnt_txn != nullptr) *clnt_txn = p.txn;
  return rc;
}

int tavoc_cancel(tavoc_conn *c, uint32_t clnt_txn) {
  if (c == nullptr) return TAVOC_E_BAD_ARGUMENT;
  tav_lock_guard lock(&c->mutex);
  for (auto it = c->pending.begin(); it != c->pending.end(); ++it) {
    if (it->txn == clnt_txn && it->done != nullptr && !it->internal) {
      drop_unsent(c, it->txn);
      c->pending.erase(it);
      return TAVOC_OK;
    }
  }
  return TAVOC_E_BAD_ARGUMENT;
}

int tavoc_call(tavoc_conn *c, const tavoc_request *in, int timeout_ms, tavoc_reply *reply) {
  pending_req p;
  tavoc_request local;
  if (c == nullptr || !read_request(in, &local) || !deadline_of(c, timeout_ms, &p.deadline) ||
      (reply != nullptr && reply->size < kReplySizeV1)) {
    return TAVOC_E_BAD_ARGUMENT;
  }
  const tavoc_request *req = &local;
  if (t_in_callback == c) return TAVOC_E_IN_CALLBACK;
  sync_slot slot;
  slot.reply = reply;
  p.msg_id = static_cast<uint32_t>(req->kind);
  p.slot = &slot;
  const int rc = submit(c, *req, &p);
  if (rc != TAVOC_OK) {
    if (reply != nullptr) reset_reply(reply, req->kind, 0, rc);
    return rc;
  }
  c->mutex.lock();
  while (!slot.done) {
    if (tav_util_now_ms() >= p.deadline) {
      // Still pending: the caller ends it. Not pending any more: whoever took it fills the
      // slot now, and the caller waits for that (it does no I/O).
      for (auto it = c->pending.begin(); it != c->pending.end(); ++it) {
        if (it->txn == p.txn) {
          drop_unsent(c, p.txn);
          c->pending.erase(it);
          if (reply != nullptr) reset_reply(reply, req->kind, p.txn, TAVOC_E_TIMEOUT);
          end_sync(c, &slot, TAVOC_E_TIMEOUT);
          break;
        }
      }
      if (slot.done) break;
      c->changed.wait(c->mutex);
      continue;
    }
    if (!c->thread_running && claim_reader(c)) {
      // Nobody else reads: wait on the connection's descriptor and process for ourselves.
      c->mutex.unlock();
      pollfd pf{c->epfd, POLLIN, 0};
      ::poll(&pf, 1, left_ms(p.deadline));
      process(c);
      release_reader(c);
      c->mutex.lock();
      continue;
    }
    // Another thread processes input and completes us, or gives the reader role up; our own
    // deadline is the bound.
    if (p.deadline == kNever) {
      c->changed.wait(c->mutex);
    } else {
      c->changed.wait_until(c->mutex, std::chrono::steady_clock::now() +
                                          std::chrono::milliseconds(left_ms(p.deadline) + 1));
    }
  }
  const int status = slot.status;
  c->mutex.unlock();
  return status;
}

int tavoc_send(tavoc_conn *c, uint32_t conn_id, uint32_t service_id, uint8_t client_id,
               const void *msg, size_t len, uint32_t *clnt_txn) {
  if (c == nullptr || conn_id >= TAVOC_PORT_COUNT || service_id > 0xFF ||
      (msg == nullptr && len > 0) || len > TAVOC_MAX_MSG_SIZE) {
    return TAVOC_E_BAD_ARGUMENT;
  }
  tav_lock_guard lock(&c->mutex);
  if (c->state != conn_state::open) return TAVOC_E_DAEMON_GONE;
  if (!queue_has_room(c, TAVO_CLIENT_HEADROOM + len)) return TAVOC_E_BUSY;
  const uint32_t txn = take_txn(c);
  tavo_msg_hdr h = make_hdr(TAVO_MSG_SERVICE, static_cast<uint32_t>(c->id), txn, conn_id);
  h.service_id = service_id;
  h.client_id = client_id;
  if (len > 0) std::memcpy(c->tx.get() + TAVO_CLIENT_HEADROOM, msg, len);
  const size_t frame_len = finish_frame(c->tx.get(), c->id, h, len);
  send_or_queue(c, txn, frame_len);
  if (clnt_txn != nullptr) *clnt_txn = txn;
  return TAVOC_OK;
}

}  // extern "C"
