// The soak's well-behaved clients, built on the client library the way a client stack is: each
// thread runs connections one after the other in a poll loop of its own, with several
// asynchronous requests out at once, service messages that the modem echoes, and the system
// and raw indications it registered for. Every completion and every event is checked against
// what the connection asked for.
#include <errno.h>
#include <poll.h>

#include <chrono>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tavod_soak.h"
#include "util/tav_util_wire.h"

namespace tavod_soak {

bool pump(tavoc_conn *conn, int timeout_ms) {
  pollfd p{tavoc_fd(conn), POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) < 0 && errno != EINTR) return false;
  return tavoc_dispatch(conn) == TAVOC_OK;
}

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int kWaitMs = 20000;  // for any one outcome: the library's time-out of each request
constexpr int kTurnMs = 100;    // one turn of the loop at most
constexpr uint32_t kServices[] = {3, 227};
constexpr size_t kIdsHeld = 2;
constexpr size_t kInFlight = 3;  // requests out at once
constexpr size_t kTagSize = 12;  // service message payload: serial, request key, filler

struct owned_id {
  uint32_t port;
  uint32_t service;
  uint8_t client_id;
  int busy;  // service messages on it without their echo yet: not released meanwhile
};

// How a connection ends.
enum class ending { close, unregister_then_close, close_with_requests_out };

class lib_life {
 public:
  lib_life(run_state *run, int worker, uint32_t serial, std::mt19937 *rng)
      : run_(run), worker_(worker), serial_(serial), rng_(rng) {}
  lib_life(const lib_life &) = delete;
  lib_life &operator=(const lib_life &) = delete;
  ~lib_life() { close(); }

  void run() {
    if (!connect()) return;
    const int rounds = pick(5, 40);
    for (int sent = 0; sent < rounds && ok_ && !run_->stop.load();) {
      if (can_send() && unsettled() < kInFlight) {
        if (!step()) return;
        ++sent;
      } else if (!turn()) {
        return;
      }
    }
    if (!ok_ || !settle()) return;
    const int how = pick(0, 9);
    finish(how < 6   ? ending::close
           : how < 8 ? ending::unregister_then_close
                     : ending::close_with_requests_out);
  }

 private:
  struct request {
    int kind;        // tavoc_request_kind, or 0 for a service message
    owned_id on;     // where it went
    uint32_t txn;    // the library's clnt_txn
    int epoch;       // indications 14 seen when it was sent
    bool counted;    // settled by a reset; its completion is still awaited
    bool left_open;  // sent just before the close: it must complete with "closed"
  };

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(*rng_); }
  uint32_t any_port() {
    return static_cast<uint32_t>(
        run_->ports[static_cast<size_t>(pick(0, static_cast<int>(run_->ports.size()) - 1))]);
  }

  void fail(const std::string &what) {
    std::ostringstream s;
    s << "library client " << serial_ << " (id " << id_ << "): " << what;
    run_->fail(s.str());
    ok_ = false;
  }

  bool can_send() const { return !in_reset_ && unexplained_ == 0; }
  size_t unsettled() const {
    size_t n = 0;
    for (const auto &kv : open_) n += kv.second.counted ? 0 : 1;
    return n;
  }
  void progress() { last_progress_ = clock_type::now(); }

  static void on_event(tavoc_conn *, const tavoc_event *ev, void *user) {
    static_cast<lib_life *>(user)->event(*ev);
  }
  static void on_done(tavoc_conn *, const tavoc_reply *reply, void *user) {
    static_cast<lib_life *>(user)->done(*reply);
  }

  bool connect() {
    // Registered before any reset can begin, so that every reset's 14 reaches it.
    std::shared_lock<std::shared_mutex> no_reset(run_->gate);
    const std::string path = run_->root + "/clients/l" + std::to_string(serial_);
    tavoc_options o;
    tavoc_options_init(&o);
    o.root = run_->root.c_str();
    o.bind_path = path.c_str();
    o.connect_timeout_ms = kWaitMs;
    o.on_event = &lib_life::on_event;
    o.user = this;
    const int family = (worker_ / 2) % 4;
    const int rc = tavoc_open(family, &o, &conn_);
    if (rc != TAVOC_OK) {
      fail(std::string("open failed: ") + tavoc_strerror(rc));
      return false;
    }
    run_->fig.connections++;
    run_->fig.lib_connections++;
    id_ = tavoc_client_id(conn_);
    raw_ind_ = pick(0, 2) == 0 ? 1u : 0u;
    uint32_t key = 0;
    if (!call(tavoc_req_register(raw_ind_), {0, 0, 0, 0}, false, &key)) return false;
    while (ok_ && open_.count(key) != 0) {
      if (!turn()) return false;
    }
    return ok_;
  }

  // Sends one asynchronous request; *key (may be NULL) names it in open_.
  bool call(const tavoc_request &r, const owned_id &on, bool left_open, uint32_t *key) {
    uint32_t txn = 0;
    const int rc = tavoc_call_async(conn_, &r, kWaitMs, &lib_life::on_done, this, &txn);
    if (rc != TAVOC_OK) {
      fail("request of kind " + std::to_string(r.kind) + " not sent: " + tavoc_strerror(rc));
      return false;
    }
    if (!left_open) run_->fig.requests++;
    const uint32_t k = next_key_++;
    open_[k] = request{r.kind, on, txn, epoch_, false, left_open};
    by_txn_[txn] = k;
    if (r.kind == TAVOC_REQ_GET_CLIENT_ID) ++gets_out_;
    if (key != nullptr) *key = k;
    return true;
  }

  // One request (or service message), sent without waiting for it.
  bool step() {
    const int op = pick(0, 99);
    if (ids_.size() + gets_out_ < kIdsHeld && op < 40) {
      const uint32_t port = any_port();
      const uint32_t service = kServices[pick(0, 1)];
      return call(tavoc_req_get_client_id(port, service), {port, service, 0, 0}, false, nullptr);
    }
    if (op < 15) {
      for (size_t i = ids_.size(); i-- > 0;) {
        if (ids_[i].busy != 0) continue;
        const owned_id o = ids_[i];
        ids_.erase(ids_.begin() + static_cast<std::ptrdiff_t>(i));
        return call(tavoc_req_release_client_id(o.port, o.service, o.client_id), o, false, nullptr);
      }
    }
    if (!ids_.empty() && op < 60) {
      owned_id &o = ids_[static_cast<size_t>(pick(0, static_cast<int>(ids_.size()) - 1))];
      const uint32_t k = next_key_++;
      std::vector<uint8_t> tag(kTagSize, static_cast<uint8_t>(k));
      put_host32(tag.data(), serial_);
      put_host32(tag.data() + 4, k);
      uint32_t txn = 0;
      const int rc =
          tavoc_send(conn_, o.port, o.service, o.client_id, tag.data(), tag.size(), &txn);
      if (rc != TAVOC_OK) {
        fail(std::string("service message not sent: ") + tavoc_strerror(rc));
        return false;
      }
      run_->fig.requests++;
      ++o.busy;
      open_[k] = request{0, o, txn, epoch_, false, false};
      by_txn_[txn] = k;
      return true;
    }
    return call(control_request(), {0, 0, 0, 0}, false, nullptr);
  }

  tavoc_request control_request() {
    const uint32_t port = any_port();
    switch (pick(0, 5)) {
      case 0:
        return tavoc_req_set_data_format(port, 1, static_cast<uint16_t>(pick(0, 2)));
      case 1:
        return tavoc_req_set_pwr_save_mode(port, static_cast<uint32_t>(pick(0, 3)));
      case 2:
        return tavoc_req_reg_pwr_save_mode(port, 1);
      case 3: {
        static const uint16_t kValues[] = {4, 5, 6};
        return tavoc_req_config_pwr_save(port, 1, 2, kValues, 3);
      }
      case 4:
        return tavoc_req_get_pwr_save_mode(port);
      default:
        return tavoc_req_get_version_info(port);
    }
  }

  // One turn of the loop: what is ready is dispatched, and requests that a reset has
  // settled are counted. False once the connection failed a check or made no progress
  // for longer than any outcome may take.
  bool turn() {
    if (!pump(conn_, kTurnMs)) {
      fail("dispatch failed");
      return false;
    }
    if (!in_reset_ && unexplained_ == 0) {
      // A 14 that came after it was sent has been followed by 15: whatever its outcome is,
      // or whether it comes at all, the reset explains it.
      for (auto &kv : open_) {
        if (kv.second.epoch < epoch_ && !kv.second.counted) {
          kv.second.counted = true;
          run_->fig.covered++;
        }
      }
    }
    const bool waiting = unsettled() > 0 || in_reset_ || unexplained_ > 0;
    if (!waiting) progress();
    if (ok_ && clock_type::now() - last_progress_ > std::chrono::milliseconds(kWaitMs + 1000)) {
      run_->fig.unanswered += static_cast<long>(unsettled());
      fail(std::to_string(unsettled()) + " requests without an outcome" +
           (in_reset_ ? " in a reset" : "") + (unexplained_ > 0 ? " after a failure reply" : ""));
    }
    return ok_;
  }

  // Waits until every request has its outcome and no reset is in progress.
  bool settle() {
    while (ok_ && (unsettled() > 0 || !can_send())) {
      if (!turn()) return false;
    }
    return ok_;
  }

  void finish(ending end) {
    switch (end) {
      case ending::close:
        break;
      case ending::unregister_then_close: {
        // Unregistered, it gets no 15 for a reset that may begin meanwhile: it closes as
        // soon as the answer is in.
        uint32_t key = 0;
        if (!call(tavoc_req_unregister(), {0, 0, 0, 0}, false, &key)) return;
        while (ok_ && open_.count(key) != 0) {
          if (!turn()) return;
        }
        if (ok_) run_->fig.unregistered++;
        break;
      }
      case ending::close_with_requests_out: {
        // Gone with requests outstanding: each completes with "closed", and a grant that the
        // modem makes meanwhile must go back to it.
        const int n = pick(1, 3);
        for (int i = 0; i < n && ok_; ++i) {
          const uint32_t port = any_port();
          const tavoc_request r =
              i == 0 ? tavoc_req_get_client_id(port, kServices[pick(0, 1)]) : control_request();
          call(r, {port, 0, 0, 0}, true, nullptr);
        }
        break;
      }
    }
    close();
    if (!open_.empty()) fail(std::to_string(open_.size()) + " requests left without completion");
  }

  void close() {
    if (conn_ == nullptr) return;
    tavoc_close(conn_);
    conn_ = nullptr;
    // Service messages whose echo a reset lost have no completion to wait for.
    for (auto it = open_.begin(); it != open_.end();) {
      if (it->second.kind == 0 && it->second.counted) {
        by_txn_.erase(it->second.txn);
        it = open_.erase(it);
      } else {
        ++it;
      }
    }
  }

  bool own_header(const tavoc_msg_header &h) {
    if (h.sock_client_id == id_ && h.tavo_client_id == static_cast<uint32_t>(id_)) return true;
    run_->fig.misrouted++;
    fail("message " + std::to_string(h.msg_id) + " for client " + std::to_string(h.tavo_client_id) +
         " on socket " + std::to_string(h.sock_client_id));
    return false;
  }

  // Takes request key out of the books, with the id it held busy.
  request take(uint32_t key) {
    auto it = open_.find(key);
    const request q = it->second;
    open_.erase(it);
    by_txn_.erase(q.txn);
    if (q.kind == TAVOC_REQ_GET_CLIENT_ID) --gets_out_;
    if (q.kind == 0) {
      for (owned_id &o : ids_) {
        if (o.port == q.on.port && o.service == q.on.service && o.client_id == q.on.client_id) {
          --o.busy;
          break;
        }
      }
    }
    progress();
    return q;
  }

  // A failure that only a modem reset explains: one that came after it began, or whose 14
  // must follow.
  void failed(const request &q) {
    if (q.epoch < epoch_) {
      run_->fig.covered++;
    } else {
      ++unexplained_;
    }
  }

  void done(const tavoc_reply &reply) {
    auto t = by_txn_.find(reply.clnt_txn);
    if (t == by_txn_.end()) {
      run_->fig.misrouted++;
      fail("completion of request " + std::to_string(reply.clnt_txn) + " nobody sent");
      return;
    }
    const request q = take(t->second);
    // A connection that failed a check is closed with its requests out: they tell nothing new.
    if (!ok_) return;
    if (reply.has_header != 0 && !own_header(reply.header)) return;
    if (q.left_open) {
      if (reply.status == TAVOC_E_CLOSED) {
        run_->fig.left_pending++;
      } else {
        run_->fig.wrong_result++;
        fail(std::string("request out at the close completed with: ") +
             tavoc_strerror(reply.status));
      }
      return;
    }
    if (q.counted) return;  // settled by its reset already
    const bool exposed = q.epoch < epoch_;
    switch (reply.status) {
      case TAVOC_OK:
        break;
      case TAVOC_E_REFUSED:
      case TAVOC_E_MODEM:
        if (q.kind == TAVOC_REQ_UNREGISTER && !exposed) {
          run_->fig.wrong_result++;
          fail("unregister refused");
        } else {
          failed(q);
        }
        return;
      case TAVOC_E_DAEMON_GONE:
        run_->fig.daemon_gone++;
        fail("request of kind " + std::to_string(q.kind) + " failed: daemon gone");
        return;
      case TAVOC_E_TIMEOUT:
        run_->fig.unanswered++;
        fail("no outcome for request " + std::to_string(q.txn) + " of kind " +
             std::to_string(q.kind) + (in_reset_ ? " in a reset" : ""));
        return;
      default:
        run_->fig.wrong_result++;
        fail("request of kind " + std::to_string(q.kind) +
             " completed with: " + tavoc_strerror(reply.status));
        return;
    }
    run_->fig.answered++;
    if (q.kind == TAVOC_REQ_GET_CLIENT_ID) {
      if (reply.service_id != q.on.service || reply.header.conn_id != q.on.port) {
        run_->fig.misrouted++;
        fail("grant of service " + std::to_string(reply.service_id) + " on port " +
             std::to_string(reply.header.conn_id));
        return;
      }
      // An id granted across a reset may be forgotten already: it is not used.
      if (!exposed && !in_reset_)
        ids_.push_back(owned_id{q.on.port, q.on.service, reply.client_id, 0});
    }
  }

  void event(const tavoc_event &ev) {
    if (!ok_) return;
    switch (ev.kind) {
      case TAVOC_EVENT_SYS_IND:
        if (own_header(ev.header)) sys_ind(ev.sys_ind);
        return;
      case TAVOC_EVENT_RAW_IND:
        if (!own_header(ev.header)) return;
        if (raw_ind_ == 0 || ev.ctl.ctl_flags != 2) {
          run_->fig.misrouted++;
          fail("raw control indication " + std::to_string(ev.ctl.msg_id) + " not asked for");
          return;
        }
        run_->fig.indications++;
        return;
      case TAVOC_EVENT_SERVICE_MSG:
        if (own_header(ev.header)) echo(ev);
        return;
      case TAVOC_EVENT_SEND_FAILED: {
        if (!own_header(ev.header)) return;
        auto t = by_txn_.find(ev.header.clnt_txn);
        if (t == by_txn_.end() || open_.find(t->second)->second.kind != 0) {
          run_->fig.misrouted++;
          fail("refusal of service message " + std::to_string(ev.header.clnt_txn) + " nobody sent");
          return;
        }
        const request q = take(t->second);
        if (!q.counted) failed(q);
        return;
      }
      case TAVOC_EVENT_UNMATCHED_REPLY:
        run_->fig.unmatched++;
        run_->fig.misrouted++;
        fail("unmatched msg_id " + std::to_string(ev.header.msg_id) + " clnt_txn " +
             std::to_string(ev.header.clnt_txn));
        return;
      case TAVOC_EVENT_DAEMON_BACK:
        run_->fig.reconnects++;
        fail("reconnected, though the daemon never went away");
        return;
      default:  // gone: the daemon closed a connection that did nothing wrong
        fail("the daemon closed the connection");
        return;
    }
  }

  void sys_ind(uint32_t ind) {
    if (ind != TAVOC_SYS_IND_MODEM_RESET && ind != TAVOC_SYS_IND_MODEM_OUT_OF_RESET) {
      run_->fig.indications++;  // power save or SYNC: for every registered client
      return;
    }
    const bool reset = ind == TAVOC_SYS_IND_MODEM_RESET;
    if (reset == in_reset_) {
      fail(reset ? "a second 14 before 15" : "15 without 14");
      return;
    }
    in_reset_ = reset;
    progress();
    if (reset) {
      ++epoch_;
      ids_.clear();  // the daemon forgot every id
      run_->fig.covered += unexplained_;
      unexplained_ = 0;
    }
  }

  // The modem sends each service message back: it must be this client's own, still awaited.
  void echo(const tavoc_event &ev) {
    if (ev.len != kTagSize || get_host32(ev.data) != serial_) {
      run_->fig.misrouted++;
      fail("a service message not its own");
      return;
    }
    const uint32_t key = get_host32(ev.data + 4);
    auto it = open_.find(key);
    const tavoc_msg_header &h = ev.header;
    if (it == open_.end() || it->second.kind != 0 || it->second.on.port != h.conn_id ||
        it->second.on.service != h.service_id || it->second.on.client_id != h.client_id) {
      run_->fig.misrouted++;
      fail("echo of request " + std::to_string(key) + " not awaited");
      return;
    }
    const request q = take(key);
    if (!q.counted) run_->fig.answered++;
    run_->fig.echoes++;
  }

  run_state *run_;
  int worker_;
  uint32_t serial_;
  std::mt19937 *rng_;
  tavoc_conn *conn_ = nullptr;
  int32_t id_ = -1;
  uint32_t raw_ind_ = 0;
  bool ok_ = true;
  uint32_t next_key_ = 1;
  std::map<uint32_t, request> open_;     // requests without their completion yet, by key
  std::map<uint32_t, uint32_t> by_txn_;  // their keys by the library's clnt_txn
  std::vector<owned_id> ids_;            // ids surely held, granted with no reset since
  size_t gets_out_ = 0;
  int epoch_ = 0;
  bool in_reset_ = false;
  long unexplained_ = 0;
  clock_type::time_point last_progress_ = clock_type::now();
};

}  // namespace

void lib_client_thread(run_state *run, int worker, uint32_t seed) {
  run_lives<lib_life>(run, worker, seed);
}

}  // namespace tavod_soak
