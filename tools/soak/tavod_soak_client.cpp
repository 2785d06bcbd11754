// The soak's clients: each thread runs connections one after the other, and each connection
// obtains, uses and releases service client ids, sends control requests and malformed
// messages, and goes away in one of several ways. Every frame it receives is checked against
// what it asked for.
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tools/tavo_client/tavo_client.h"
#include "tavod_soak.h"
#include "util/tav_util_wire.h"

namespace tavod_soak {

namespace {

constexpr int kWaitMs = 20000;  // for any one outcome; resets and held answers are shorter
constexpr uint32_t kServices[] = {3, 227};
constexpr size_t kIdsHeld = 2;
constexpr size_t kTagSize = 12;  // service message payload: serial, clnt_txn, filler
constexpr uint32_t kUnknownMsgId = 20;

struct owned_id {
  uint32_t port;
  uint32_t service;
  uint8_t client_id;
};

// How a connection ends.
enum class ending { close, bad_frame, close_with_request_out };

class life {
 public:
  life(run_state *run, int worker, uint32_t serial, std::mt19937 *rng)
      : run_(run), worker_(worker), serial_(serial), rng_(rng) {}

  void run() {
    if (!connect()) return;
    const int rounds = pick(5, 40);
    for (int round = 0; round < rounds && !run_->stop.load(); ++round) {
      if (!step()) {
        conn_.close();
        return;
      }
    }
    const int how = pick(0, 9);
    const ending end = how < 7   ? ending::close
                       : how < 8 ? ending::bad_frame
                                 : ending::close_with_request_out;
    finish(end);
  }

 private:
  struct request {
    uint32_t msg_id;
    owned_id on;
    int epoch;             // indications 14 seen when it was sent
    bool must_fail;        // a malformed message: refused with -1
    bool counted = false;  // settled by a reset; a late answer still matches it
  };

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(*rng_); }
  uint32_t any_port() {
    return static_cast<uint32_t>(
        run_->ports[static_cast<size_t>(pick(0, static_cast<int>(run_->ports.size()) - 1))]);
  }

  void fail(const std::string &what) {
    std::ostringstream s;
    s << "client " << serial_ << " (id " << conn_.id() << "): " << what;
    run_->fail(s.str());
  }

  bool connect() {
    std::shared_lock<std::shared_mutex> no_reset(run_->gate);
    const std::string path = run_->root + "/clients/c" + std::to_string(serial_);
    if (conn_.connect(run_->listeners[static_cast<size_t>(worker_) % run_->listeners.size()], path,
                      kWaitMs) != 0) {
      fail("handshake failed");
      return false;
    }
    run_->fig.connections++;
    const uint32_t txn = next_txn_++;
    if (conn_.send_register(txn) != 0) return sent_failed(txn);
    return await(txn, request{TAVO_MSG_REGISTER_CLIENT, {0, 0, 0}, epoch_, false});
  }

  bool send(const tavo_msg_hdr &h, const std::vector<uint8_t> &body, const request &r) {
    if (conn_.send_msg(h, body) != 0) return sent_failed(h.clnt_txn);
    return await(h.clnt_txn, r);
  }

  // One request, awaited.
  bool step() {
    const uint32_t txn = next_txn_++;
    const int32_t me = conn_.id();
    const int op = pick(0, 99);
    if (ids_.size() < kIdsHeld && op < 40) {
      const uint32_t port = any_port();
      const uint32_t service = kServices[pick(0, 1)];
      return send(tavo_client_make_hdr(TAVO_MSG_GET_CLIENT_ID, me, txn, port),
                  tavo_cmd_get_client_id(service),
                  request{TAVO_MSG_GET_CLIENT_ID, {port, service, 0}, epoch_, false});
    }
    if (!ids_.empty() && op < 15) {
      const owned_id o = ids_.back();
      ids_.pop_back();
      return send(tavo_client_make_hdr(TAVO_MSG_RELEASE_CLIENT_ID, me, txn, o.port),
                  tavo_cmd_release_client_id(o.service, o.client_id),
                  request{TAVO_MSG_RELEASE_CLIENT_ID, o, epoch_, false});
    }
    if (!ids_.empty() && op < 60) {
      const owned_id o = ids_[static_cast<size_t>(pick(0, static_cast<int>(ids_.size()) - 1))];
      std::vector<uint8_t> tag(kTagSize, static_cast<uint8_t>(txn));
      put_host32(tag.data(), serial_);
      put_host32(tag.data() + 4, txn);
      return send(tavo_client_make_hdr(TAVO_MSG_SERVICE, me, txn, o.port, o.service, o.client_id),
                  tag, request{TAVO_MSG_SERVICE, o, epoch_, false});
    }
    if (op < 70) return malformed(txn);
    // A control request on any port.
    const uint32_t port = any_port();
    static const uint32_t kControl[] = {TAVO_MSG_GET_VERSION_INFO,  TAVO_MSG_SET_DATA_FORMAT,
                                        TAVO_MSG_GET_PWR_SAVE_MODE, TAVO_MSG_SET_PWR_SAVE_MODE,
                                        TAVO_MSG_REG_PWR_SAVE_MODE, TAVO_MSG_CONFIG_PWR_SAVE};
    const uint32_t msg_id = kControl[pick(0, 5)];
    std::vector<uint8_t> body;
    switch (msg_id) {
      case TAVO_MSG_SET_DATA_FORMAT:
        body = tavo_cmd_set_data_format(1, static_cast<uint16_t>(pick(0, 2)));
        break;
      case TAVO_MSG_SET_PWR_SAVE_MODE:
        body = tavo_cmd_set_pwr_save_mode(static_cast<uint32_t>(pick(0, 3)));
        break;
      case TAVO_MSG_REG_PWR_SAVE_MODE:
        body = tavo_cmd_reg_pwr_save_mode(1);
        break;
      case TAVO_MSG_CONFIG_PWR_SAVE:
        body = tavo_cmd_config_pwr_save(1, 2, 3, {4, 5, 6});
        break;
      default:
        body = tavo_cmd_empty();
        break;
    }
    return send(tavo_client_make_hdr(msg_id, me, txn, port), body,
                request{msg_id, {port, 0, 0}, epoch_, false});
  }

  // Messages a client must not send: each is refused with -1, or dropped unanswered.
  bool malformed(uint32_t txn) {
    const int32_t me = conn_.id();
    const uint32_t port = any_port();
    switch (pick(0, 4)) {
      case 0:
        return send(tavo_client_make_hdr(kUnknownMsgId, me, txn, port), tavo_cmd_empty(),
                    request{kUnknownMsgId, {port, 0, 0}, epoch_, true});
      case 1:  // a get-client-id whose command block is cut short
        return send(tavo_client_make_hdr(TAVO_MSG_GET_CLIENT_ID, me, txn, port), {3, 0, 0, 0},
                    request{TAVO_MSG_GET_CLIENT_ID, {port, 3, 0}, epoch_, true});
      case 2:  // a raw control message whose items run past its end
        return send(tavo_client_make_hdr(TAVO_MSG_RAW_CTL_REQ, me, txn, port),
                    {0, 0, 0x22, 0, 9, 0, 1, 1, 0, 3},
                    request{TAVO_MSG_RAW_CTL_REQ, {port, 0, 0}, epoch_, true});
      case 3:  // a service message on a client id nobody can own
        return send(tavo_client_make_hdr(TAVO_MSG_SERVICE, me, txn, port, 3, 0xFF), {1, 2, 3},
                    request{TAVO_MSG_SERVICE, {port, 3, 0xFF}, epoch_, true});
      default: {
        // The socket header names another client: dropped without a word. The registration
        // behind it is answered next, and any answer to the dropped one is caught as one
        // that nobody asked for.
        const tavo_msg_hdr h = tavo_client_make_hdr(TAVO_MSG_GET_VERSION_INFO, me, txn, port);
        const tavo_cmd_data body = tavo_cmd_empty();
        if (conn_.send_msg_as(me + 1, h, body.data(), body.size()) != 0) return sent_failed(txn);
        run_->fig.dropped++;
        const uint32_t marker = next_txn_++;
        if (conn_.send_register(marker) != 0) return sent_failed(marker);
        return await(marker, request{TAVO_MSG_REGISTER_CLIENT, {0, 0, 0}, epoch_, false});
      }
    }
  }

  void finish(ending end) {
    switch (end) {
      case ending::close:
        break;
      case ending::bad_frame: {
        // A socket header whose length cannot hold a message: the daemon closes the connection.
        const uint8_t bad[8] = {3, 0, 0, 0, 0, 0, 0, 0};
        uint8_t frame[8];
        std::memcpy(frame, bad, sizeof bad);
        put_host32(frame + 4, static_cast<uint32_t>(conn_.id()));
        if (conn_.send_raw(frame, sizeof frame) != 0 || conn_.wait_closed(kWaitMs) != 0) {
          fail("not closed after a bad socket header");
        } else {
          run_->fig.closed_by_daemon++;
        }
        break;
      }
      case ending::close_with_request_out: {
        // Gone with a get-client-id outstanding: its grant must go back to the modem.
        const uint32_t port = any_port();
        const tavo_msg_hdr h =
            tavo_client_make_hdr(TAVO_MSG_GET_CLIENT_ID, conn_.id(), next_txn_++, port);
        if (conn_.send_msg(h, tavo_cmd_get_client_id(kServices[pick(0, 1)])) == 0) {
          run_->fig.left_pending++;
        }
        break;
      }
    }
    conn_.close();
  }

  bool sent_failed(uint32_t txn) {
    fail("request " + std::to_string(txn) + " not sent");
    return false;
  }

  // Waits until request txn has its outcome, or a 14 that came after it was sent has been
  // followed by 15. A failure reply that no reset explains yet waits for its 14.
  bool await(uint32_t txn, const request &r) {
    run_->fig.requests++;
    open_[txn] = r;
    for (;;) {
      auto it = open_.find(txn);
      const bool settled = it == open_.end() || it->second.epoch < epoch_;
      if (settled && !in_reset_ && unexplained_ == 0) {
        if (it != open_.end() && !it->second.counted) {
          it->second.counted = true;
          run_->fig.covered++;
        }
        return true;
      }
      tavo_client_frame f;
      const int rc = conn_.recv_frame(&f, kWaitMs);
      if (rc != 0) {
        run_->fig.unanswered++;
        fail("no outcome for request " + std::to_string(txn) + " of msg_id " +
             std::to_string(r.msg_id) + (in_reset_ ? " in a reset" : "") +
             (unexplained_ > 0 ? " after a failure reply" : "") + ": recv_frame " +
             std::to_string(rc));
        return false;
      }
      if (!handle(f)) return false;
    }
  }

  bool handle(const tavo_client_frame &f) {
    const tavo_msg_hdr &h = f.hdr;
    if (f.sock_client_id != conn_.id() || h.tavo_client_id != static_cast<uint32_t>(conn_.id())) {
      run_->fig.misrouted++;
      fail("frame for client " + std::to_string(h.tavo_client_id));
      return false;
    }
    if (h.msg_id == TAVO_SYS_IND_MODEM_RESET || h.msg_id == TAVO_SYS_IND_MODEM_OUT_OF_RESET) {
      const bool reset = h.msg_id == TAVO_SYS_IND_MODEM_RESET;
      if (reset == in_reset_) {
        fail(reset ? "a second 14 before 15" : "15 without 14");
        return false;
      }
      in_reset_ = reset;
      if (reset) {
        ++epoch_;
        ids_.clear();  // the daemon forgot every id
        run_->fig.covered += unexplained_;
        unexplained_ = 0;
      }
      return true;
    }
    if (h.msg_id == TAVO_MSG_SERVICE && h.clnt_txn == 0) return echo(f);
    auto it = open_.find(h.clnt_txn);
    if (it == open_.end() || it->second.msg_id != h.msg_id) {
      run_->fig.misrouted++;
      fail("unasked msg_id " + std::to_string(h.msg_id) + " clnt_txn " +
           std::to_string(h.clnt_txn) + " result " + std::to_string(h.result_code));
      return false;
    }
    const request req = it->second;
    open_.erase(it);
    const bool exposed = req.epoch < epoch_;
    if (req.counted) return true;  // settled by its reset already
    if (req.must_fail) {
      if (h.result_code == -1) {
        run_->fig.refused++;
      } else if (exposed || h.result_code == -5) {
        run_->fig.covered++;
      } else {
        run_->fig.wrong_result++;
        fail("malformed msg_id " + std::to_string(h.msg_id) + " answered " +
             std::to_string(h.result_code));
        return false;
      }
      return true;
    }
    if (h.result_code != 0) {
      if (exposed) {
        run_->fig.covered++;
      } else {
        ++unexplained_;  // only a reset explains it; its 14 must follow
      }
      return true;
    }
    run_->fig.answered++;
    if (h.msg_id == TAVO_MSG_GET_CLIENT_ID) {
      tavo_client_id_reply granted{};
      if (tavo_reply_client_id(f.body, &granted) != 0 || granted.service_id != req.on.service ||
          h.conn_id != req.on.port) {
        run_->fig.misrouted++;
        fail("grant of service " + std::to_string(granted.service_id) + " on port " +
             std::to_string(h.conn_id));
        return false;
      }
      // An id granted across a reset may be forgotten already: it is not used.
      if (!exposed && !in_reset_)
        ids_.push_back(owned_id{req.on.port, req.on.service, granted.client_id});
    }
    return true;
  }

  // The modem sends each service message back: it must be this client's own, still awaited.
  bool echo(const tavo_client_frame &f) {
    const tavo_msg_hdr &h = f.hdr;
    if (f.body.size() != kTagSize || get_host32(f.body.data()) != serial_) {
      run_->fig.misrouted++;
      fail("a service message not its own");
      return false;
    }
    const uint32_t txn = get_host32(f.body.data() + 4);
    auto it = open_.find(txn);
    if (it == open_.end() || it->second.msg_id != TAVO_MSG_SERVICE || it->second.must_fail ||
        it->second.on.port != h.conn_id || it->second.on.service != h.service_id ||
        it->second.on.client_id != h.client_id) {
      run_->fig.misrouted++;
      fail("echo of request " + std::to_string(txn) + " not awaited");
      return false;
    }
    const bool counted = it->second.counted;
    open_.erase(it);
    if (!counted) run_->fig.answered++;
    run_->fig.echoes++;
    return true;
  }

  run_state *run_;
  int worker_;
  uint32_t serial_;
  std::mt19937 *rng_;
  tavo_client conn_;
  uint32_t next_txn_ = 1;
  std::map<uint32_t, request> open_;  // requests without their outcome yet, by clnt_txn
  std::vector<owned_id> ids_;         // ids surely held, granted with no reset since
  int epoch_ = 0;
  bool in_reset_ = false;
  long unexplained_ = 0;
};

}  // namespace

void client_thread(run_state *run, int worker, uint32_t seed) {
  run_lives<life>(run, worker, seed);
}

}  // namespace tavod_soak
