// The client library's session layer: one connection with numbered requests matched to
// their answers, events for everything else the daemon sends, a descriptor for the caller's
// loop, and reconnection after the daemon went away. Frames are built and read by the codec
// of client/tavo_client.h.
#include "tavo/client.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "client/tavo_client.h"
#include "util/tav_util_clock.h"
#include "util/tav_util_lock.h"

namespace {

constexpr int kDefaultConnectTimeoutMs = 5000;
// How long a reconnected socket may take to deliver its id word before the attempt counts
// as failed.
constexpr int kIdWaitMs = 5000;
// Bound of one frame's send when the daemon does not read; a frame cut short by it leaves
// the stream unusable, and the connection is shut down.
constexpr int kSendBoundMs = 5000;
// The largest frame accepted from the daemon: a port's receive buffer and the headroom,
// with room to spare.
constexpr int32_t kMaxRxFrame = 64 * 1024;
constexpr size_t kReadChunk = 8192;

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

constexpr const char *kListenerPaths[] = {TAVO_RADIO_SOCKET_PATH, TAVO_AUDIO_SOCKET_PATH,
                                          TAVO_BLUETOOTH_SOCKET_PATH, TAVO_GPS_SOCKET_PATH};

int left_ms(long long deadline) {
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
  tavoc_reply *reply = nullptr;  // the caller's, or the slot's own
  tavoc_reply own{};
};

struct pending_req {
  uint32_t txn = 0;
  uint32_t msg_id = 0;
  long long deadline = 0;
  tavoc_done_fn done = nullptr;
  void *user = nullptr;
  sync_slot *slot = nullptr;  // a synchronous caller's
  bool internal = false;      // the library's own registration after a reconnection
  uint32_t raw_ind = 0;       // register: what it asked for
};

// The thread that is delivering callbacks on this connection, if any.
thread_local const tavoc_conn *t_in_callback = nullptr;

}  // namespace

struct tavoc_conn {
  // Set at open, read-only afterwards.
  std::string listener_path;
  std::string bind_path;
  bool reconnect = true;
  tavoc_event_fn on_event = nullptr;
  void *user = nullptr;
  int epfd = -1;     // the caller's descriptor: the socket, the timer and (thread) the stop
  int timerfd = -1;  // armed for the earliest deadline
  int stopfd = -1;   // eventfd that ends the library's thread

  // send_mutex: one frame at a time on the socket, and the socket's end. Taken before
  // mutex; held while a frame is written (bounded by kSendBoundMs) because the frames of
  // two threads must not interleave on the stream.
  tav_mutex send_mutex;
  // mutex: everything below. Never held while a callback runs or while blocking.
  mutable tav_mutex mutex;
  std::condition_variable_any changed;  // a request completed, or the reader role was given up

  // The codec's connection; its descriptor changes only under both mutexes.
  tavo_client sock TAV_GUARDED_BY(mutex);
  conn_state state TAV_GUARDED_BY(mutex) = conn_state::closed;
  int32_t id TAV_GUARDED_BY(mutex) = -1;
  uint32_t next_txn TAV_GUARDED_BY(mutex) = 1;
  std::vector<pending_req> pending TAV_GUARDED_BY(mutex);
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

  std::vector<uint8_t> rx;  // bytes read and not yet taken as frames (reader role only)
};

namespace {

uint32_t take_txn(tavoc_conn *c) TAV_REQUIRES(c->mutex) {
  const uint32_t t = c->next_txn++;
  if (c->next_txn == 0) c->next_txn = 1;  // 0 marks the daemon's own messages
  return t;
}

void fill_header(const tavo_client_frame &f, tavoc_msg_header *out) {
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

// Arms the timer for the earliest deadline of the connection. Expects mutex held.
void rearm_timer(tavoc_conn *c) TAV_REQUIRES(c->mutex) {
  long long next = 0;
  for (const pending_req &p : c->pending) {
    if (next == 0 || p.deadline < next) next = p.deadline;
  }
  if (c->state == conn_state::gone && (next == 0 || c->reconnect_at < next)) {
    next = c->reconnect_at;
  }
  if (c->state == conn_state::waiting_id && (next == 0 || c->id_deadline < next)) {
    next = c->id_deadline;
  }
  itimerspec its{};
  if (next != 0) {
    // An absolute CLOCK_MONOTONIC time; one already past fires at once. Zero would disarm.
    const long long at = std::max(next, 1LL);
    its.it_value.tv_sec = static_cast<time_t>(at / 1000);
    its.it_value.tv_nsec = static_cast<long>(at % 1000) * 1000000;
  }
  timerfd_settime(c->timerfd, TFD_TIMER_ABSTIME, &its, nullptr);
}

// Writes one frame within the bound. Expects send_mutex held. Returns 0, or -1 when the
// socket failed or the frame could not go out whole (then the socket is shut down, so that
// the reader sees the end).
int send_frame(int fd, const std::vector<uint8_t> &frame) {
  const long long deadline = tav_util_now_ms() + kSendBoundMs;
  size_t sent = 0;
  while (sent < frame.size()) {
    const ssize_t n =
        ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      const int rc = ::poll(&p, 1, left_ms(deadline));
      if (rc > 0 || (rc < 0 && errno == EINTR)) continue;
    }
    break;
  }
  if (sent == frame.size()) return 0;
  ::shutdown(fd, SHUT_RDWR);
  return -1;
}

// Builds the request's header and block. Returns TAVOC_OK or TAVOC_E_BAD_ARGUMENT.
int build_request(const tavoc_request &r, int32_t id, uint32_t txn, std::vector<uint8_t> *out) {
  const bool port_request = r.kind != TAVOC_REQ_REGISTER && r.kind != TAVOC_REQ_UNREGISTER;
  if (port_request && r.conn_id >= TAVOC_PORT_COUNT) return TAVOC_E_BAD_ARGUMENT;
  const uint32_t uid = static_cast<uint32_t>(id);
  tavo_msg_hdr h =
      tavo_client_make_hdr(static_cast<uint32_t>(r.kind), uid, txn, port_request ? r.conn_id : 0);
  tavo_cmd_data block;
  switch (r.kind) {
    case TAVOC_REQ_REGISTER:
      block = tavo_cmd_register(id, r.raw_ind);
      break;
    case TAVOC_REQ_UNREGISTER:
      block = tavo_cmd_unregister(id);
      break;
    case TAVOC_REQ_GET_CLIENT_ID:
      if (r.service_id > 0xFF) return TAVOC_E_BAD_ARGUMENT;
      h.service_id = r.service_id;
      block = tavo_cmd_get_client_id(r.service_id);
      break;
    case TAVOC_REQ_RELEASE_CLIENT_ID:
      if (r.service_id > 0xFF) return TAVOC_E_BAD_ARGUMENT;
      h.service_id = r.service_id;
      h.client_id = r.client_id;
      block = tavo_cmd_release_client_id(r.service_id, r.client_id);
      break;
    case TAVOC_REQ_SET_DATA_FORMAT:
      block = tavo_cmd_set_data_format(r.value, r.link_protocol);
      break;
    case TAVOC_REQ_REG_PWR_SAVE_MODE:
      block = tavo_cmd_reg_pwr_save_mode(r.value);
      break;
    case TAVOC_REQ_CONFIG_PWR_SAVE: {
      if (r.value_count > TAVOC_MAX_PWR_SAVE_VALUES || (r.value_count > 0 && r.values == nullptr)) {
        return TAVOC_E_BAD_ARGUMENT;
      }
      const std::vector<uint16_t> values(r.values, r.values + r.value_count);
      block = tavo_cmd_config_pwr_save(r.value, r.byte4, r.value_count, values);
      break;
    }
    case TAVOC_REQ_SET_PWR_SAVE_MODE:
      block = tavo_cmd_set_pwr_save_mode(r.value);
      break;
    case TAVOC_REQ_GET_PWR_SAVE_MODE:
    case TAVOC_REQ_GET_VERSION_INFO:
      block = tavo_cmd_empty();
      break;
    case TAVOC_REQ_RAW_CTL:
      if (r.raw == nullptr || r.raw_len == 0 || r.raw_len > TAVOC_MAX_MSG_SIZE) {
        return TAVOC_E_BAD_ARGUMENT;
      }
      *out = tavo_client_build_frame(id, h, r.raw, r.raw_len);
      return TAVOC_OK;
    default:
      return TAVOC_E_BAD_ARGUMENT;
  }
  *out = tavo_client_build_frame(id, h, block.data(), block.size());
  return TAVOC_OK;
}

// Decodes an answer into reply (whose kind and clnt_txn are set).
void decode_reply(const tavo_client_frame &f, tavoc_reply *reply) {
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
    if (f.body.size() > sizeof reply->raw) {
      reply->status = TAVOC_E_BAD_REPLY;
      return;
    }
    reply->raw_len = f.body.size();
    std::memcpy(reply->raw, f.body.data(), f.body.size());
    tavo_ctl_hdr_view ctl{};
    if (tavo_reply_ctl_hdr(f.body, &ctl) != 0) {
      reply->status = TAVOC_E_BAD_REPLY;
      return;
    }
    reply->raw_header = tavoc_ctl_header{ctl.ctl_flags, ctl.txn_id, ctl.msg_id, ctl.srvc_msg_len};
    return;
  }
  if (f.body.size() < static_cast<size_t>(TAVO_CMD_DATA_SIZE)) {
    // Every answer but a raw response carries the whole block.
    if (reply->status == TAVOC_OK) reply->status = TAVOC_E_BAD_REPLY;
    return;
  }
  std::memcpy(reply->block, f.body.data(), TAVO_CMD_DATA_SIZE);
  if (reply->status != TAVOC_OK) return;
  int rc = 0;
  switch (reply->kind) {
    case TAVOC_REQ_GET_CLIENT_ID: {
      tavo_client_id_reply granted{};
      rc = tavo_reply_client_id(f.body, &granted);
      reply->client_id = granted.client_id;
      reply->service_id = granted.service_id;
      break;
    }
    case TAVOC_REQ_SET_DATA_FORMAT:
      rc = tavo_reply_link_protocol(f.body, &reply->link_protocol);
      break;
    case TAVOC_REQ_GET_PWR_SAVE_MODE:
      rc = tavo_reply_pwr_save_mode(f.body, &reply->pwr_save_mode);
      break;
    case TAVOC_REQ_GET_VERSION_INFO: {
      std::vector<tavo_version_entry> list;
      rc = tavo_reply_version_list(f.body, &list);
      if (rc == 0) {
        reply->version_count = static_cast<uint32_t>(list.size());
        for (size_t i = 0; i < list.size(); ++i) {
          reply->versions[i] =
              tavoc_version_entry{list[i].service_id, list[i].major, list[i].minor};
        }
      }
      break;
    }
    default:
      break;
  }
  if (rc != 0) reply->status = TAVOC_E_BAD_REPLY;
}

// One completion to run once no lock is held.
struct completion {
  pending_req req;
  tavoc_reply reply;
};

void run_callback_event(tavoc_conn *c, const tavoc_event &ev) {
  if (c->on_event == nullptr) return;
  const tavoc_conn *outer = t_in_callback;
  t_in_callback = c;
  c->on_event(c, &ev, c->user);
  t_in_callback = outer;
}

// Hands a finished request to its owner: a synchronous caller's slot (under mutex), or an
// asynchronous callback (without it).
void finish(tavoc_conn *c, const pending_req &p, const tavoc_reply &reply) {
  if (p.internal) return;
  if (p.slot != nullptr) {
    tav_lock_guard lock(&c->mutex);
    *p.slot->reply = reply;
    p.slot->done = true;
    c->changed.notify_all();
    return;
  }
  if (p.done != nullptr) {
    const tavoc_conn *outer = t_in_callback;
    t_in_callback = c;
    p.done(c, &reply, p.user);
    t_in_callback = outer;
  }
}

tavoc_reply *new_reply() { return new (std::nothrow) tavoc_reply(); }

// Completes every request of a list with status, without an answer.
void fail_all(tavoc_conn *c, const std::vector<pending_req> &list, int status) {
  if (list.empty()) return;
  tavoc_reply *reply = new_reply();
  if (reply == nullptr) return;
  for (const pending_req &p : list) {
    *reply = tavoc_reply{};
    reply->status = status;
    reply->kind = static_cast<int>(p.msg_id);
    reply->clnt_txn = p.txn;
    finish(c, p, *reply);
  }
  delete reply;
}

// The daemon closed the connection (or it broke): the socket goes, every pending request
// fails, and a reconnection is scheduled when it is on. Reader role held.
void lose_connection(tavoc_conn *c) {
  std::vector<pending_req> lost;
  bool reconnecting;
  bool was_up;
  {
    tav_lock_guard send_lock(&c->send_mutex);
    tav_lock_guard lock(&c->mutex);
    // Only a connection the stack was told about is reported gone: one that dies while it is
    // registered again was reported already and is not back yet.
    was_up = c->state == conn_state::open;
    c->sock.close();
    c->id = -1;
    lost.swap(c->pending);
    reconnecting = c->reconnect;
    c->state = reconnecting ? conn_state::gone : conn_state::closed;
    c->reconnect_at = tav_util_now_ms() + c->backoff_ms;
    rearm_timer(c);
  }
  c->rx.clear();
  fail_all(c, lost, TAVOC_E_DAEMON_GONE);
  if (was_up) {
    tavoc_event ev{};
    ev.kind = TAVOC_EVENT_DAEMON_GONE;
    ev.reconnecting = reconnecting ? 1 : 0;
    ev.tavo_client_id = -1;
    run_callback_event(c, ev);
  }
}

// Makes the socket: bound as asked, non-blocking, connected. Returns 0 or -1.
int connect_socket(tavo_client *s, const std::string &listener, const std::string &bind_path) {
  if (s->open(bind_path) != TAVO_CLIENT_OK) return -1;
  const int flags = ::fcntl(s->fd(), F_GETFL);
  if (flags < 0 || ::fcntl(s->fd(), F_SETFL, flags | O_NONBLOCK) != 0) return -1;
  return s->connect_to(listener) == TAVO_CLIENT_OK ? 0 : -1;
}

int watch_fd(int epfd, int fd) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  return ::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
}

// A reconnection attempt that is due. Reader role held.
void try_reconnect(tavoc_conn *c) {
  tavo_client s;
  const int rc = connect_socket(&s, c->listener_path, c->bind_path);
  tav_lock_guard send_lock(&c->send_mutex);
  tav_lock_guard lock(&c->mutex);
  if (rc == 0 && watch_fd(c->epfd, s.fd()) == 0) {
    c->sock = std::move(s);
    c->state = conn_state::waiting_id;
    c->id_deadline = tav_util_now_ms() + kIdWaitMs;
  } else {
    s.close();
    c->backoff_ms = std::min(c->backoff_ms * 2, TAVOC_RECONNECT_MAX_MS);
    c->reconnect_at = tav_util_now_ms() + c->backoff_ms;
  }
  rearm_timer(c);
}

// A reconnected socket that did not deliver its id in time: close it and wait again.
void give_up_attempt(tavoc_conn *c) {
  tav_lock_guard send_lock(&c->send_mutex);
  tav_lock_guard lock(&c->mutex);
  c->sock.close();
  c->rx.clear();
  c->state = conn_state::gone;
  c->backoff_ms = std::min(c->backoff_ms * 2, TAVOC_RECONNECT_MAX_MS);
  c->reconnect_at = tav_util_now_ms() + c->backoff_ms;
  rearm_timer(c);
}

// The id word of a reconnected socket arrived: register again if the stack had, else the
// connection is back. Reader role held.
void take_new_id(tavoc_conn *c, int32_t id) {
  bool back = false;
  {
    tav_lock_guard send_lock(&c->send_mutex);
    c->mutex.lock();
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
      std::vector<uint8_t> frame;
      tavoc_request r = tavoc_req_register(c->raw_ind);
      build_request(r, id, p.txn, &frame);
      c->pending.push_back(p);
      c->state = conn_state::registering;
      const int fd = c->sock.fd();
      c->mutex.unlock();
      // A failed send shuts the socket down; the reader then sees the end.
      send_frame(fd, frame);
      c->mutex.lock();
    }
    rearm_timer(c);
    c->mutex.unlock();
  }
  if (back) {
    tavoc_event ev{};
    ev.kind = TAVOC_EVENT_DAEMON_BACK;
    ev.tavo_client_id = id;
    run_callback_event(c, ev);
  }
}

// One frame from the daemon: completes its request or becomes an event. Reader role held.
void handle_frame(tavoc_conn *c, const tavo_client_frame &f) {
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
        rearm_timer(c);
      }
    }
    if (have && !found.internal) {
      tavoc_reply *reply = new_reply();
      if (reply == nullptr) return;
      reply->kind = static_cast<int>(found.msg_id);
      reply->clnt_txn = found.txn;
      decode_reply(f, reply);
      finish(c, found, *reply);
      delete reply;
      return;
    }
    if (back) {
      tavoc_event ev{};
      ev.kind = TAVOC_EVENT_DAEMON_BACK;
      ev.tavo_client_id = id;
      run_callback_event(c, ev);
      return;
    }
    if (have) return;
    tavoc_event ev{};
    fill_header(f, &ev.header);
    ev.data = f.body.data();
    ev.len = f.body.size();
    // A refused service message echoes its txn with a failure code and matches nothing.
    ev.kind = msg_id == TAVO_MSG_SERVICE && f.hdr.result_code != 0 ? TAVOC_EVENT_SEND_FAILED
                                                                   : TAVOC_EVENT_UNMATCHED_REPLY;
    tavo_ctl_hdr_view ctl{};
    if (msg_id == TAVO_MSG_SERVICE && tavo_reply_ctl_hdr(f.body, &ctl) == 0) {
      ev.ctl = tavoc_ctl_header{ctl.ctl_flags, ctl.txn_id, ctl.msg_id, ctl.srvc_msg_len};
    }
    run_callback_event(c, ev);
    return;
  }
  tavoc_event ev{};
  fill_header(f, &ev.header);
  ev.data = f.body.data();
  ev.len = f.body.size();
  if (msg_id >= TAVO_SYS_IND_PWR_SAVE_MODE && msg_id <= TAVO_SYS_IND_MODEM_OUT_OF_RESET) {
    ev.kind = TAVOC_EVENT_SYS_IND;
    ev.sys_ind = msg_id;
    tavo_reply_ind_words(f.body, &ev.word0, &ev.word1);
  } else if (msg_id == TAVO_MSG_SERVICE && f.hdr.service_id != 0) {
    ev.kind = TAVOC_EVENT_SERVICE_MSG;
  } else if (msg_id == TAVO_MSG_SERVICE) {
    ev.kind = TAVOC_EVENT_RAW_IND;
    tavo_ctl_hdr_view ctl{};
    if (tavo_reply_ctl_hdr(f.body, &ctl) == 0) {
      ev.ctl = tavoc_ctl_header{ctl.ctl_flags, ctl.txn_id, ctl.msg_id, ctl.srvc_msg_len};
    }
  } else {
    ev.kind = TAVOC_EVENT_UNMATCHED_REPLY;
  }
  run_callback_event(c, ev);
}

// Reads what the socket has and handles every whole frame. Returns false when the
// connection ended. Reader role held.
bool read_input(tavoc_conn *c) {
  int fd;
  conn_state state;
  {
    tav_lock_guard lock(&c->mutex);
    fd = c->sock.fd();
    state = c->state;
  }
  if (fd < 0) return true;
  bool ended = false;
  // Bounded per dispatch, so that one busy connection leaves the caller's loop room.
  for (int round = 0; round < 16; ++round) {
    const size_t old = c->rx.size();
    c->rx.resize(old + kReadChunk);
    const ssize_t n = ::recv(fd, c->rx.data() + old, kReadChunk, MSG_DONTWAIT);
    c->rx.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    ended = true;  // end of stream, or the socket failed
    break;
  }
  size_t at = 0;
  if (state == conn_state::waiting_id) {
    if (c->rx.size() >= static_cast<size_t>(TAVO_ID_WORD_SIZE)) {
      const int32_t id = tavo_id_word_read(c->rx.data());
      at = TAVO_ID_WORD_SIZE;
      take_new_id(c, id);
    }
  }
  tavo_client_frame f;
  bool broken = false;
  while (state != conn_state::waiting_id || at > 0) {
    if (c->rx.size() - at < static_cast<size_t>(TAVO_SOCK_HDR_SIZE)) break;
    tavo_sock_hdr sh{};
    tavo_sock_hdr_read(c->rx.data() + at, &sh);
    if (sh.msg_len < TAVO_CLIENT_HEADROOM || sh.msg_len > kMaxRxFrame) {
      broken = true;  // the stream lost its framing: nothing after this can be trusted
      break;
    }
    if (c->rx.size() - at < static_cast<size_t>(sh.msg_len)) break;
    if (tavo_client_parse_frame(c->rx.data() + at, c->rx.size() - at, &f) != 0) {
      broken = true;
      break;
    }
    at += static_cast<size_t>(sh.msg_len);
    handle_frame(c, f);
  }
  c->rx.erase(c->rx.begin(), c->rx.begin() + static_cast<std::ptrdiff_t>(at));
  if (ended || broken) {
    lose_connection(c);
    return false;
  }
  return true;
}

// Time-outs and reconnection attempts that are due. Reader role held.
void run_timers(tavoc_conn *c) {
  uint64_t ticks = 0;
  ssize_t ignored = ::read(c->timerfd, &ticks, sizeof ticks);
  (void)ignored;
  std::vector<pending_req> expired;
  bool reconnect_due = false;
  bool id_late = false;
  bool reregister_late = false;
  {
    tav_lock_guard lock(&c->mutex);
    const long long now = tav_util_now_ms();
    for (auto it = c->pending.begin(); it != c->pending.end();) {
      if (it->deadline <= now) {
        reregister_late = reregister_late || it->internal;
        expired.push_back(*it);
        it = c->pending.erase(it);
      } else {
        ++it;
      }
    }
    reconnect_due = c->state == conn_state::gone && c->reconnect_at <= now;
    id_late = c->state == conn_state::waiting_id && c->id_deadline <= now;
    rearm_timer(c);
  }
  fail_all(c, expired, TAVOC_E_TIMEOUT);
  if (reregister_late) {
    // The daemon took the connection but not the registration: start over.
    int fd;
    {
      tav_lock_guard lock(&c->mutex);
      fd = c->sock.fd();
    }
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  if (id_late) give_up_attempt(c);
  if (reconnect_due) try_reconnect(c);
}

// The work of one dispatch. Reader role held.
void process(tavoc_conn *c) {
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

// Registers p and sends frame for it (under send_mutex, in the order the txns were taken).
// Returns TAVOC_OK or a failure (then p is not pending).
int submit(tavoc_conn *c, const tavoc_request &r, pending_req p, uint32_t *txn_out) {
  tav_lock_guard send_lock(&c->send_mutex);
  std::vector<uint8_t> frame;
  int fd;
  {
    tav_lock_guard lock(&c->mutex);
    if (c->state != conn_state::open) return TAVOC_E_DAEMON_GONE;
    p.txn = take_txn(c);
    const int rc = build_request(r, c->id, p.txn, &frame);
    if (rc != TAVOC_OK) return rc;
    p.raw_ind = r.raw_ind;
    c->pending.push_back(p);
    rearm_timer(c);
    fd = c->sock.fd();
  }
  if (txn_out != nullptr) *txn_out = p.txn;
  if (send_frame(fd, frame) == 0) return TAVOC_OK;
  // The frame did not go out: take the request back unless the end of the connection has
  // already failed it.
  tav_lock_guard lock(&c->mutex);
  for (auto it = c->pending.begin(); it != c->pending.end(); ++it) {
    if (it->txn == p.txn) {
      c->pending.erase(it);
      rearm_timer(c);
      return TAVOC_E_DAEMON_GONE;
    }
  }
  return TAVOC_E_DAEMON_GONE;
}

bool kind_valid(int kind) { return kind >= TAVOC_REQ_GET_CLIENT_ID && kind <= TAVOC_REQ_RAW_CTL; }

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

// A name of this process's own for its client socket: the daemon accepts only bound clients.
std::string default_bind_path(const char *root) {
  static std::atomic<unsigned> counter{0};
  std::string dir;
  if (root != nullptr && root[0] != '\0') {
    dir = root;
  } else {
    const char *tmp = std::getenv("TMPDIR");
    dir = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + "/tavoc-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".sock";
}

tavoc_request empty_request(int kind, uint32_t conn_id) {
  tavoc_request r;
  std::memset(&r, 0, sizeof r);
  r.kind = kind;
  r.conn_id = conn_id;
  return r;
}

}  // namespace

extern "C" {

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
    default:
      return "unknown status";
  }
}

tavoc_request tavoc_req_register(uint32_t raw_ind) {
  tavoc_request r = empty_request(TAVOC_REQ_REGISTER, 0);
  r.raw_ind = raw_ind;
  return r;
}
tavoc_request tavoc_req_unregister(void) { return empty_request(TAVOC_REQ_UNREGISTER, 0); }
tavoc_request tavoc_req_get_client_id(uint32_t conn_id, uint32_t service_id) {
  tavoc_request r = empty_request(TAVOC_REQ_GET_CLIENT_ID, conn_id);
  r.service_id = service_id;
  return r;
}
tavoc_request tavoc_req_release_client_id(uint32_t conn_id, uint32_t service_id,
                                          uint8_t client_id) {
  tavoc_request r = empty_request(TAVOC_REQ_RELEASE_CLIENT_ID, conn_id);
  r.service_id = service_id;
  r.client_id = client_id;
  return r;
}
tavoc_request tavoc_req_set_data_format(uint32_t conn_id, uint32_t qos_header_state,
                                        uint16_t link_protocol) {
  tavoc_request r = empty_request(TAVOC_REQ_SET_DATA_FORMAT, conn_id);
  r.value = qos_header_state;
  r.link_protocol = link_protocol;
  return r;
}
tavoc_request tavoc_req_reg_pwr_save_mode(uint32_t conn_id, uint32_t value) {
  tavoc_request r = empty_request(TAVOC_REQ_REG_PWR_SAVE_MODE, conn_id);
  r.value = value;
  return r;
}
tavoc_request tavoc_req_config_pwr_save(uint32_t conn_id, uint32_t value, uint8_t byte4,
                                        const uint16_t *values, uint32_t value_count) {
  tavoc_request r = empty_request(TAVOC_REQ_CONFIG_PWR_SAVE, conn_id);
  r.value = value;
  r.byte4 = byte4;
  r.values = values;
  r.value_count = value_count;
  return r;
}
tavoc_request tavoc_req_set_pwr_save_mode(uint32_t conn_id, uint32_t value) {
  tavoc_request r = empty_request(TAVOC_REQ_SET_PWR_SAVE_MODE, conn_id);
  r.value = value;
  return r;
}
tavoc_request tavoc_req_get_pwr_save_mode(uint32_t conn_id) {
  return empty_request(TAVOC_REQ_GET_PWR_SAVE_MODE, conn_id);
}
tavoc_request tavoc_req_get_version_info(uint32_t conn_id) {
  return empty_request(TAVOC_REQ_GET_VERSION_INFO, conn_id);
}
tavoc_request tavoc_req_raw_ctl(uint32_t conn_id, const uint8_t *msg, size_t len) {
  tavoc_request r = empty_request(TAVOC_REQ_RAW_CTL, conn_id);
  r.raw = msg;
  r.raw_len = len;
  return r;
}

void tavoc_options_init(tavoc_options *o) {
  if (o == nullptr) return;
  std::memset(o, 0, sizeof *o);
  o->reconnect = 1;
  o->connect_timeout_ms = kDefaultConnectTimeoutMs;
}

// Set-up: nothing else can see the connection before it is returned.
int tavoc_open(int family, const tavoc_options *opts,
               tavoc_conn **out) TAV_NO_THREAD_SAFETY_ANALYSIS {
  if (out == nullptr) return TAVOC_E_BAD_ARGUMENT;
  *out = nullptr;
  tavoc_options o;
  tavoc_options_init(&o);
  if (opts != nullptr) o = *opts;
  if (o.listener_path == nullptr &&
      (family < TAVOC_LISTENER_RADIO || family > TAVOC_LISTENER_GPS)) {
    return TAVOC_E_BAD_ARGUMENT;
  }
  if (o.connect_timeout_ms <= 0) return TAVOC_E_BAD_ARGUMENT;
  tavoc_conn *c = new (std::nothrow) tavoc_conn();
  if (c == nullptr) return TAVOC_E_SYSTEM;
  if (o.listener_path != nullptr) {
    c->listener_path = o.listener_path;
  } else {
    std::string root = o.root != nullptr ? o.root : "";
    // A trailing slash would double the one the platform paths begin with.
    while (!root.empty() && root.back() == '/') root.pop_back();
    c->listener_path = root + kListenerPaths[family];
  }
  if (o.bind_path != nullptr) {
    c->bind_path = o.bind_path;
  } else {
    c->bind_path = default_bind_path(o.root);
  }
  c->reconnect = o.reconnect != 0;
  c->on_event = o.on_event;
  c->user = o.user;
  c->epfd = ::epoll_create1(EPOLL_CLOEXEC);
  c->timerfd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  c->stopfd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (c->epfd < 0 || c->timerfd < 0 || c->stopfd < 0 || watch_fd(c->epfd, c->timerfd) != 0) {
    const int saved = errno;
    tavoc_close(c);
    errno = saved;
    return TAVOC_E_SYSTEM;
  }
  if (connect_socket(&c->sock, c->listener_path, c->bind_path) != 0) {
    const int saved = errno;
    tavoc_close(c);
    errno = saved;
    // No listener there, or nobody accepting on it: the daemon is not running.
    return saved == ENOENT || saved == ECONNREFUSED || saved == EAGAIN ? TAVOC_E_DAEMON_GONE
                                                                       : TAVOC_E_SYSTEM;
  }
  const int rc = c->sock.read_id(o.connect_timeout_ms);
  if (rc != TAVO_CLIENT_OK || watch_fd(c->epfd, c->sock.fd()) != 0) {
    tavoc_close(c);
    return rc == TAVO_CLIENT_TIMEOUT ? TAVOC_E_TIMEOUT : TAVOC_E_DAEMON_GONE;
  }
  c->id = c->sock.id();
  c->state = conn_state::open;
  *out = c;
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
    tav_lock_guard send_lock(&c->send_mutex);
    tav_lock_guard lock(&c->mutex);
    left.swap(c->pending);
    c->sock.close();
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

int tavoc_call_async(tavoc_conn *c, const tavoc_request *req, int timeout_ms, tavoc_done_fn done,
                     void *user, uint32_t *clnt_txn) {
  if (c == nullptr || req == nullptr || done == nullptr || timeout_ms <= 0 ||
      !kind_valid(req->kind)) {
    return TAVOC_E_BAD_ARGUMENT;
  }
  pending_req p;
  p.msg_id = static_cast<uint32_t>(req->kind);
  p.deadline = tav_util_now_ms() + timeout_ms;
  p.done = done;
  p.user = user;
  return submit(c, *req, p, clnt_txn);
}

int tavoc_call(tavoc_conn *c, const tavoc_request *req, int timeout_ms, tavoc_reply *reply) {
  if (c == nullptr || req == nullptr || timeout_ms <= 0 || !kind_valid(req->kind)) {
    return TAVOC_E_BAD_ARGUMENT;
  }
  if (t_in_callback == c) return TAVOC_E_IN_CALLBACK;
  sync_slot slot;
  slot.reply = reply != nullptr ? reply : &slot.own;
  pending_req p;
  p.msg_id = static_cast<uint32_t>(req->kind);
  p.deadline = tav_util_now_ms() + timeout_ms;
  p.slot = &slot;
  uint32_t txn = 0;
  const int rc = submit(c, *req, p, &txn);
  if (rc != TAVOC_OK) {
    if (reply != nullptr) {
      *reply = tavoc_reply{};
      reply->status = rc;
      reply->kind = req->kind;
    }
    return rc;
  }
  c->mutex.lock();
  while (!slot.done) {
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
    c->changed.wait_until(c->mutex, std::chrono::steady_clock::now() +
                                        std::chrono::milliseconds(left_ms(p.deadline) + 1));
    if (slot.done || tav_util_now_ms() < p.deadline) continue;
    for (auto it = c->pending.begin(); it != c->pending.end(); ++it) {
      if (it->txn == txn) {
        c->pending.erase(it);
        rearm_timer(c);
        *slot.reply = tavoc_reply{};
        slot.reply->status = TAVOC_E_TIMEOUT;
        slot.reply->kind = req->kind;
        slot.reply->clnt_txn = txn;
        slot.done = true;
        break;
      }
    }
    // Not pending any more: whoever took it is filling the slot now.
  }
  const int status = slot.reply->status;
  c->mutex.unlock();
  return status;
}

int tavoc_send(tavoc_conn *c, uint32_t conn_id, uint32_t service_id, uint8_t client_id,
               const void *msg, size_t len, uint32_t *clnt_txn) {
  if (c == nullptr || conn_id >= TAVOC_PORT_COUNT || service_id > 0xFF ||
      (msg == nullptr && len > 0) || len > TAVOC_MAX_MSG_SIZE) {
    return TAVOC_E_BAD_ARGUMENT;
  }
  tav_lock_guard send_lock(&c->send_mutex);
  std::vector<uint8_t> frame;
  int fd;
  uint32_t txn;
  {
    tav_lock_guard lock(&c->mutex);
    if (c->state != conn_state::open) return TAVOC_E_DAEMON_GONE;
    txn = take_txn(c);
    const tavo_msg_hdr h = tavo_client_make_hdr(TAVO_MSG_SERVICE, static_cast<uint32_t>(c->id), txn,
                                                conn_id, service_id, client_id);
    frame = tavo_client_build_frame(c->id, h, static_cast<const uint8_t *>(msg), len);
    fd = c->sock.fd();
  }
  if (clnt_txn != nullptr) *clnt_txn = txn;
  return send_frame(fd, frame) == 0 ? TAVOC_OK : TAVOC_E_DAEMON_GONE;
}

}  // extern "C"
