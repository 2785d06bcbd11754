// Many clients on several ports at once against a modem that answers by itself: they obtain,
// use and release service client ids and come and go while the modem resets. Every request
// is answered or covered by indication 14, nothing reaches a client it was not meant for,
// and when every client is gone the modem holds no id that the daemon obtained.
#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/tavod_rx_fixture.h"
#include "util/tav_util_wire.h"

namespace {

constexpr int kPorts[] = {0, 1, 2, 3};
constexpr int kPortCount = 4;
constexpr uint32_t kServices[] = {3, 227};
constexpr int kWorkers = 6;
constexpr int kLives = 3;           // connections one after the other per worker
constexpr int kRoundsPerLife = 12;  // requests per connection, each awaited
constexpr int kResets = 2;
constexpr int kIdsHeld = 2;      // ids a connection obtains before it uses them
constexpr size_t kTagSize = 12;  // service message payload: serial, clnt_txn, filler

// What every worker shares with the test.
struct stress_run {
  std::string root;
  std::string listeners[4];
  // Registration takes it shared; a modem reset takes it for itself from the first port's
  // reset to indication 15, so that every connection registered at a reset sees its 14.
  std::shared_mutex gate;

  std::mutex mu;  // guards everything below
  std::condition_variable progress;
  int rounds_done = 0;
  int workers_done = 0;
  std::vector<std::string> errors;
  std::vector<int32_t> client_ids;

  void fail(const std::string &what) {
    std::lock_guard<std::mutex> lock(mu);
    errors.push_back(what);
  }
  void round_done() {
    std::lock_guard<std::mutex> lock(mu);
    ++rounds_done;
    progress.notify_all();
  }
};

struct owned_id {
  uint32_t port;
  uint32_t service;
  uint8_t client_id;
};

// One connection of a worker: its own view of what it asked and what it owns.
class stress_life {
 public:
  stress_life(stress_run *run, int worker, int life)
      : run_(run), worker_(worker), serial_(static_cast<uint32_t>(worker * kLives + life)) {}

  void run() {
    if (!connect()) return;
    for (int round = 0; round < kRoundsPerLife; ++round) {
      if (!step(round)) return;
      run_->round_done();
    }
    // Gone without releasing anything: the daemon releases what this client held.
    conn_.close();
  }

 private:
  struct request {
    uint32_t msg_id;
    owned_id on;  // port, service and client id the request is about
    int epoch;    // indications 14 seen when it was sent
  };

  void fail(const std::string &what) {
    std::ostringstream s;
    s << "client " << serial_ << " (id " << conn_.id() << "): " << what;
    run_->fail(s.str());
  }

  bool connect() {
    std::shared_lock<std::shared_mutex> no_reset(run_->gate);
    const std::string path = run_->root + "/clients/s" + std::to_string(serial_);
    if (conn_.connect(run_->listeners[worker_ % 4], path, TAVOD_WAIT_MS) != 0) {
      fail("handshake failed");
      return false;
    }
    {
      std::lock_guard<std::mutex> lock(run_->mu);
      run_->client_ids.push_back(conn_.id());
    }
    const uint32_t txn = next_txn_++;
    if (conn_.send_register(txn) != 0) {
      fail("registration not sent");
      return false;
    }
    return await(txn, TAVO_MSG_REGISTER_CLIENT, owned_id{0, 0, 0});
  }

  // One round: obtain an id until kIdsHeld are held, else talk on one, and now and then
  // release one.
  bool step(int round) {
    const uint32_t port = static_cast<uint32_t>(kPorts[(worker_ + round) % kPortCount]);
    const uint32_t service = kServices[(serial_ + static_cast<uint32_t>(round)) % 2];
    const uint32_t txn = next_txn_++;
    if (ids_.size() < static_cast<size_t>(kIdsHeld)) {
      const tavo_msg_hdr h = tavo_client_make_hdr(TAVO_MSG_GET_CLIENT_ID, conn_.id(), txn, port);
      if (conn_.send_msg(h, tavo_cmd_get_client_id(service)) != 0) return sent_failed(txn);
      return await(txn, TAVO_MSG_GET_CLIENT_ID, owned_id{port, service, 0});
    }
    if (round % 5 == 4) {
      const owned_id o = ids_.back();
      ids_.pop_back();
      const tavo_msg_hdr h =
          tavo_client_make_hdr(TAVO_MSG_RELEASE_CLIENT_ID, conn_.id(), txn, o.port);
      if (conn_.send_msg(h, tavo_cmd_release_client_id(o.service, o.client_id)) != 0) {
        return sent_failed(txn);
      }
      return await(txn, TAVO_MSG_RELEASE_CLIENT_ID, o);
    }
    const owned_id o = ids_[static_cast<size_t>(round) % ids_.size()];
    std::vector<uint8_t> tag(kTagSize, static_cast<uint8_t>(round));
    put_host32(tag.data(), serial_);
    put_host32(tag.data() + 4, txn);
    const tavo_msg_hdr h =
        tavo_client_make_hdr(TAVO_MSG_SERVICE, conn_.id(), txn, o.port, o.service, o.client_id);
    if (conn_.send_msg(h, tag) != 0) return sent_failed(txn);
    return await(txn, TAVO_MSG_SERVICE, o);
  }

  bool sent_failed(uint32_t txn) {
    fail("request " + std::to_string(txn) + " not sent");
    return false;
  }

  // Waits until request txn has its outcome (a reply, or the echo of a service message), or
  // an indication 14 that came after it was sent has been followed by 15. A failure reply
  // needs a 14 after the request: the port was in reset.
  bool await(uint32_t txn, uint32_t msg_id, owned_id on) {
    open_[txn] = request{msg_id, on, epoch_};
    for (;;) {
      auto it = open_.find(txn);
      const bool settled = it == open_.end() || it->second.epoch < epoch_;
      if (settled && !in_reset_ && unexplained_failures_ == 0) return true;
      tavo_client_frame f;
      const int rc = conn_.recv_frame(&f, TAVOD_WAIT_MS);
      if (rc != 0) {
        fail("waiting for the outcome of request " + std::to_string(txn) + " of msg_id " +
             std::to_string(msg_id) + (in_reset_ ? " in a reset" : "") +
             (unexplained_failures_ > 0 ? " after a failure reply" : "") + ": recv_frame " +
             std::to_string(rc));
        return false;
      }
      if (!handle(f)) return false;
    }
  }

  bool handle(const tavo_client_frame &f) {
    const tavo_msg_hdr &h = f.hdr;
    if (f.sock_client_id != conn_.id() || h.tavo_client_id != static_cast<uint32_t>(conn_.id())) {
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
        // The daemon forgot every id, and the requests still open may never be answered.
        ++epoch_;
        ids_.clear();
        unexplained_failures_ = 0;
      }
      return true;
    }
    if (h.msg_id == TAVO_MSG_SERVICE && h.clnt_txn == 0) return echo(f);
    auto it = open_.find(h.clnt_txn);
    if (it == open_.end() || it->second.msg_id != h.msg_id) {
      fail("unexpected msg_id " + std::to_string(h.msg_id) + " clnt_txn " +
           std::to_string(h.clnt_txn) + " result " + std::to_string(h.result_code));
      return false;
    }
    const request req = it->second;
    open_.erase(it);
    const bool exposed = req.epoch < epoch_;
    if (h.result_code != 0) {
      // Only a reset explains a failure; it must come if it has not yet.
      if (!exposed) ++unexplained_failures_;
      return true;
    }
    if (h.msg_id == TAVO_MSG_GET_CLIENT_ID) {
      tavo_client_id_reply granted{};
      if (tavo_reply_client_id(f.body, &granted) != 0 || granted.service_id != req.on.service ||
          h.conn_id != req.on.port) {
        fail("grant of service " + std::to_string(granted.service_id) + " on port " +
             std::to_string(h.conn_id));
        return false;
      }
      // An id granted across a reset may be forgotten already: it is not used.
      if (!exposed && !in_reset_) {
        ids_.push_back(owned_id{req.on.port, req.on.service, granted.client_id});
      }
    }
    return true;
  }

  // The modem sends each service message back to its client id: it must be this client's,
  // on the port, service and client id it was sent on, and still awaited.
  bool echo(const tavo_client_frame &f) {
    const tavo_msg_hdr &h = f.hdr;
    if (f.body.size() != kTagSize || get_host32(f.body.data()) != serial_) {
      fail("a service message not its own: " + tavo_emu::to_hex(f.body));
      return false;
    }
    const uint32_t txn = get_host32(f.body.data() + 4);
    auto it = open_.find(txn);
    if (it == open_.end() || it->second.msg_id != TAVO_MSG_SERVICE ||
        it->second.on.port != h.conn_id || it->second.on.service != h.service_id ||
        it->second.on.client_id != h.client_id || h.control_flags != 0) {
      fail("echo of request " + std::to_string(txn) + " on port " + std::to_string(h.conn_id) +
           " service " + std::to_string(h.service_id) + " client id " +
           std::to_string(h.client_id) + " not awaited");
      return false;
    }
    open_.erase(it);
    return true;
  }

  stress_run *run_;
  int worker_;
  uint32_t serial_;
  tavo_client conn_;
  uint32_t next_txn_ = 1;
  std::map<uint32_t, request> open_;  // requests without their outcome yet, by clnt_txn
  std::vector<owned_id> ids_;         // ids surely held, granted with no reset since
  int epoch_ = 0;
  bool in_reset_ = false;
  int unexplained_failures_ = 0;
};

class tavod_rx_stress : public tavod_rx_fixture {
 protected:
  void SetUp() override {
    tavod_rx_fixture::SetUp();
    modem_ports.assign(std::begin(kPorts), std::end(kPorts));
  }

  // A reset of the whole modem: every port at once, back when the daemon has seen it on each.
  void reset_modem() {
    const int resets = count_log("tav_tavo:  Modem is RESET!\n");
    const int recovered = count_log("tav_tavo:  Onboard modem is OUT of RESET!\n");
    std::vector<int> detected;
    for (int port : kPorts) {
      detected.push_back(
          count_log("TAV platform I/O... MODEM RESET detected on conn_id=" + std::to_string(port)));
    }
    for (int port : kPorts) ASSERT_TRUE(modem().start_reset(port));
    for (int i = 0; i < kPortCount; ++i) {
      ASSERT_TRUE(wait_for_log(
          "TAV platform I/O... MODEM RESET detected on conn_id=" + std::to_string(kPorts[i]) + "\n",
          TAVOD_WAIT_MS, detected[static_cast<size_t>(i)] + 1));
    }
    ASSERT_TRUE(wait_for_log("tav_tavo:  Modem is RESET!\n", TAVOD_WAIT_MS, resets + 1));
    for (int port : kPorts) ASSERT_TRUE(modem().clear_reset(port));
    ASSERT_TRUE(
        wait_for_log("tav_tavo:  Onboard modem is OUT of RESET!\n", TAVOD_WAIT_MS, recovered + 1));
  }
};

TEST_F(tavod_rx_stress, clients_come_and_go_on_several_ports_while_the_modem_resets) {
  ASSERT_TRUE(start_ports());
  for (uint32_t service : kServices) modem().set_echo(static_cast<int>(service), true);

  stress_run run;
  run.root = root();
  for (int g = 0; g < 4; ++g) run.listeners[g] = listener_path(g);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&run, w] {
      for (int life = 0; life < kLives; ++life) stress_life(&run, w, life).run();
      std::lock_guard<std::mutex> lock(run.mu);
      ++run.workers_done;
      run.progress.notify_all();
    });
  }

  // The resets fall at even steps of the run, while the workers are busy.
  const int total_rounds = kWorkers * kLives * kRoundsPerLife;
  for (int r = 1; r <= kResets; ++r) {
    {
      const int due = total_rounds * r / (kResets + 1);
      std::unique_lock<std::mutex> lock(run.mu);
      run.progress.wait(lock,
                        [&] { return run.rounds_done >= due || run.workers_done == kWorkers; });
      // Workers that all stopped early have failed already.
      if (run.rounds_done < due) break;
    }
    std::unique_lock<std::shared_mutex> no_registration(run.gate);
    reset_modem();
    if (HasFatalFailure()) break;
  }
  for (std::thread &t : workers) t.join();
  ASSERT_FALSE(HasFatalFailure());
  for (const std::string &e : run.errors) ADD_FAILURE() << e;
  EXPECT_EQ(count_log("tav_tavo:  Modem is RESET!\n"), kResets);

  // Every connection is gone; once the daemon has deleted each, its releases have reached
  // the modem, which holds no id any more.
  for (int32_t id : run.client_ids) {
    EXPECT_TRUE(wait_for_log("TAVO finish client ID " + tavod_hex(static_cast<uint32_t>(id)) +
                             " being deleted from TAVO client ID list\n"));
  }
  for (const auto &kv : modem().control().all_granted()) {
    std::string ids;
    for (uint8_t id : kv.second) ids += " " + std::to_string(id);
    ADD_FAILURE() << "port " << kv.first.first << " service " << kv.first.second << " still grants"
                  << ids;
  }
  EXPECT_GT(count_log("tav_tavo_delete_all_srvc_clients: deleting tav client"), 0);
}

}  // namespace
