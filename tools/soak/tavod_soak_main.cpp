// tavod-soak: runs one daemon binary against the emulated modem for a given time, with clients
// coming and going, late answers, malformed frames from the modem, modem resets and SIGUSR1
// all at once, then checks and prints the figures. Exit status 0 when every check held.
//
//   tavod-soak --daemon PATH --duration 30m [--label NAME] [--clients N] [--fraction F]
//              [--warm-up SECONDS] [--crash-phase SECONDS] [--crash-cycles N]
//
// The duration is in seconds, or with a suffix s, m or h; --fraction F runs for 1/F of it
// (at least 120 seconds, or the whole duration when shorter: a shorter run cannot leave the
// allocator's settling out as warm-up). Resource samples taken during the warm-up (at most a
// quarter of the run; none by default) are left out of the comparison: a sanitizer's
// allocator grows its own caches for the first minute or so.
//
// After the timed run comes the crash phase (60 s by default, 0 leaves it out): clients obtain
// and release ids while the daemon is killed with SIGKILL at random points, --crash-cycles
// times (20), and started again on the same root, as init would. After each restart the ids
// granted at the modem must come back to what it held before (less only the grants whose
// answers no daemon lived to read) within a few seconds, no proxy client socket file of an
// earlier daemon may be left, and the clients, on the client library, must each be told of the
// daemon's end and return, reconnect by themselves and go on.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tools/tavo_client/tavo_client.h"
#include "tavo_emu_modem.h"
#include "tavod_soak.h"

namespace {

using namespace tavod_soak;
using clock_type = std::chrono::steady_clock;

constexpr int kPorts[] = {0, 1, 2, 3};
constexpr int kWaitMs = 20000;
constexpr int kSampleMs = 250;
constexpr int kDumpEverySec = 5;
constexpr int kResetEverySec = 20;
constexpr int kRecoverMs = 5000;  // "within a few seconds" of a restart
// Ports the daemon opens besides the clients' ones: 18, waited for with this baseband, and
// the proxy's port 47, whose client socket file each daemon process leaves behind it.
constexpr const char *kBaseband = "svlte2a";
constexpr int kQuietPorts[] = {18, 47};
constexpr const char *kProxyClientPrefix = "proxy_tavo_client_socket";

struct options {
  std::string daemon;
  long seconds = 1800;
  std::string label = "soak";
  int clients = 8;
  long fraction = 1;
  long warm_up = 0;
  long crash_seconds = 60;
  int crash_cycles = 20;
};

bool parse_duration(const std::string &text, long *out) {
  if (text.empty()) return false;
  char *end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  long unit = 1;
  if (*end == 'm')
    unit = 60, ++end;
  else if (*end == 'h')
    unit = 3600, ++end;
  else if (*end == 's')
    ++end;
  if (*end != '\0' || v <= 0) return false;
  *out = v * unit;
  return true;
}

bool parse_args(int argc, char **argv, options *o) {
  for (int i = 1; i < argc; i += 2) {
    const std::string a = argv[i];
    const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (v == nullptr) return false;
    if (a == "--daemon")
      o->daemon = v;
    else if (a == "--duration") {
      if (!parse_duration(v, &o->seconds)) return false;
    } else if (a == "--label")
      o->label = v;
    else if (a == "--clients")
      o->clients = std::atoi(v);
    else if (a == "--fraction")
      o->fraction = std::atol(v);
    else if (a == "--warm-up")
      o->warm_up = std::atol(v);
    else if (a == "--crash-phase") {
      if (std::strcmp(v, "0") == 0)
        o->crash_seconds = 0;
      else if (!parse_duration(v, &o->crash_seconds))
        return false;
    } else if (a == "--crash-cycles")
      o->crash_cycles = std::atoi(v);
    else
      return false;
  }
  if (o->daemon.empty() || o->clients < 1 || o->fraction < 1 || o->crash_cycles < 1) return false;
  if (o->fraction > 1) o->seconds = std::max(o->seconds / o->fraction, std::min(o->seconds, 120L));
  o->warm_up = std::max(0L, std::min(o->warm_up, o->seconds / 4));
  return true;
}

// Min, mean and max of one resource over a stretch of samples.
struct stretch {
  double mean = 0;
  long min = 0;
  long max = 0;
};

template <typename Get>
stretch over(const std::vector<resource_sample> &s, size_t from, size_t to, Get get) {
  stretch r;
  if (from >= to) return r;
  r.min = r.max = get(s[from]);
  double sum = 0;
  for (size_t i = from; i < to; ++i) {
    const long v = get(s[i]);
    sum += static_cast<double>(v);
    r.min = std::min(r.min, v);
    r.max = std::max(r.max, v);
  }
  r.mean = sum / static_cast<double>(to - from);
  return r;
}

// The chaos that runs beside the clients: resets of the whole modem, held (late) answers on a
// port, malformed frames from the modem, and SIGUSR1 dumps.
struct chaos_counts {
  long resets = 0;
  long holds = 0;
  long modem_junk = 0;
  long dumps = 0;
};

bool reset_modem(tavo_emu::modem &m, daemon_proc &d, run_state &run) {
  std::unique_lock<std::shared_mutex> no_registration(run.gate);
  const long resets = d.count(LOG_MODEM_RESET);
  const long recovered = d.count(LOG_OUT_OF_RESET);
  std::vector<long> detected;
  for (int port : kPorts) detected.push_back(d.count(LOG_RESET_DETECTED + std::to_string(port)));
  for (int port : kPorts) m.start_reset(port);
  for (size_t i = 0; i < std::size(kPorts); ++i) {
    if (!d.wait_count(LOG_RESET_DETECTED + std::to_string(kPorts[i]), detected[i] + 1, kWaitMs)) {
      run.fail("reset of port " + std::to_string(kPorts[i]) + " not detected");
      return false;
    }
  }
  if (!d.wait_count(LOG_MODEM_RESET, resets + 1, kWaitMs)) {
    run.fail("modem reset not handled");
    return false;
  }
  for (int port : kPorts) m.clear_reset(port);
  if (!d.wait_count(LOG_OUT_OF_RESET, recovered + 1, kWaitMs)) {
    run.fail("modem did not come out of reset");
    return false;
  }
  return true;
}

// Frames no modem should send: each is dropped by the daemon and reaches no client (but the
// indication, which goes to the clients registered for raw indications as every one does).
tavo_emu::bytes modem_junk(std::mt19937 &rng) {
  using tavo_emu::make_ctl_frame;
  using tavo_emu::make_frame;
  switch (std::uniform_int_distribution<int>(0, 6)(rng)) {
    case 0:
      return {0x7E, 0x00, 0x11, 0x22, 0x33};  // not a frame at all
    case 1: {
      tavo_emu::bytes f = make_frame(0x42, 5, tavo_emu::bytes(10, 0x5A));
      f.resize(8);  // cut short
      return f;
    }
    case 2:
      return make_frame(0x42, 0x33, {1, 2, 3});  // a client id nobody owns
    case 3: {
      tavo_emu::bytes f =
          make_ctl_frame(tavo_emu::CTL_FLAGS_RESPONSE, 0, tavo_emu::CTL_GET_CLIENT_ID,
                         tavo_emu::make_result_tlv(0, 0));
      f[10] = static_cast<uint8_t>(f[10] + 3);  // srvc_msg_len beyond the items
      return f;
    }
    case 4:  // a response for transaction 0, which no request has
      return make_ctl_frame(tavo_emu::CTL_FLAGS_RESPONSE, 0, tavo_emu::CTL_GET_CLIENT_ID,
                            tavo_emu::make_result_tlv(0, 0));
    case 5:  // an indication nobody knows
      return make_ctl_frame(tavo_emu::CTL_FLAGS_INDICATION, 0, 0x55, {});
    default:  // control flags that are no request, response or indication
      return make_ctl_frame(3, 7, tavo_emu::CTL_GET_VERSION_INFO, {});
  }
}

void chaos(tavo_emu::modem &m, daemon_proc &d, run_state &run, clock_type::time_point end,
           chaos_counts *c) {
  std::mt19937 rng(4242);
  auto last_reset = clock_type::now();
  auto last_dump = clock_type::now();
  while (clock_type::now() < end && !run.stop.load()) {
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 200)(rng)));
    const auto now = clock_type::now();
    if (now - last_dump >= std::chrono::seconds(kDumpEverySec)) {
      ::kill(d.pid(), SIGUSR1);
      ++c->dumps;
      last_dump = now;
    }
    if (now - last_reset >= std::chrono::seconds(kResetEverySec)) {
      if (!reset_modem(m, d, run)) return;
      ++c->resets;
      last_reset = clock_type::now();
      continue;
    }
    const int port = kPorts[std::uniform_int_distribution<size_t>(0, std::size(kPorts) - 1)(rng)];
    if (std::uniform_int_distribution<int>(0, 2)(rng) == 0) {
      m.set_hold_answers(port, true);
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 600)(rng)));
      m.set_hold_answers(port, false);
      ++c->holds;
    } else {
      m.push(port, modem_junk(rng));
      ++c->modem_junk;
    }
  }
}

int granted_count(tavo_emu::modem &m) {
  int n = 0;
  for (const auto &kv : m.control().all_granted()) n += static_cast<int>(kv.second.size());
  return n;
}

bool wait_until(int timeout_ms, const std::function<bool()> &done) {
  const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (done()) return true;
    if (clock_type::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// A client connects and gets its id: the daemon's main loop serves.
bool daemon_serves(const std::string &root) {
  const std::string bind_path = root + "/clients/probe";
  return wait_until(kWaitMs, [&] {
    tavoc_options o;
    tavoc_options_init(&o);
    o.root = root.c_str();
    o.bind_path = bind_path.c_str();
    o.reconnect = 0;
    o.connect_timeout_ms = 1000;
    tavoc_conn *c = nullptr;
    if (tavoc_open(TAVOC_LISTENER_RADIO, &o, &c) != TAVOC_OK) return false;
    tavoc_close(c);
    return true;
  });
}

// ---- The crash phase ----

// What the load of the crash phase did, added up over its threads.
struct crash_load {
  explicit crash_load(int threads) : answered_by(new std::atomic<long>[threads]) {
    for (int i = 0; i < threads; ++i) answered_by[i] = 0;
  }
  std::atomic<bool> stop{false};
  std::atomic<bool> paused{false};  // the threads send nothing while it is set
  std::atomic<int> parked{0};       // threads paused with no request out
  std::atomic<long> connections{0};
  std::atomic<long> requests{0};
  std::atomic<long> answered{0};  // a reply came (a refusal included)
  std::atomic<long> refused{0};
  // Grant requests sent whose answer never came because the daemon died: the modem may have
  // granted them, and no daemon read the grant.
  std::atomic<long> grants_cut{0};
  // The client library's own counts.
  std::atomic<long> daemon_gone{0};   // requests completed with "daemon gone"
  std::atomic<long> gone_events{0};   // "daemon gone" reports
  std::atomic<long> reconnects{0};    // "daemon back" reports
  std::atomic<long> unmatched{0};     // answers matched to no request
  std::atomic<long> closed{0};        // requests out when a thread closed at the end
  std::atomic<long> registered{0};    // registrations the threads had answered
  std::atomic<long> register_cut{0};  // registrations ended by a kill
  std::atomic<long> reregistered{0};  // returns of a registered connection: registered again
  std::atomic<long> wrong{0};         // time-outs, unasked messages, unreadable answers
  std::unique_ptr<std::atomic<long>[]> answered_by;  // get and release answers, per thread
};

// One thread of the crash phase's load: one connection on the client library, which
// reconnects and registers again by itself after each kill. It holds up to six ids on the
// clients' ports, obtains and releases them at random, and starts over with none when the
// daemon goes away: ids are not obtained again behind its back.
class crash_client {
 public:
  crash_client(const run_state *run, crash_load *load, int worker)
      : run_(run), load_(load), worker_(worker), rng_(static_cast<uint32_t>(7000 + worker)) {}

  void run() {
    const std::string bind_path = run_->root + "/clients/k" + std::to_string(worker_);
    tavoc_options o;
    tavoc_options_init(&o);
    o.root = run_->root.c_str();
    o.bind_path = bind_path.c_str();
    o.on_event = &crash_client::on_event;
    o.user = this;
    while (conn_ == nullptr && !load_->stop.load()) {
      if (tavoc_open(worker_ % 4, &o, &conn_) != TAVOC_OK) {
        conn_ = nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    if (conn_ == nullptr) return;
    ++load_->connections;
    connected_ = true;
    bool parked = false;
    while (!load_->stop.load()) {
      const bool paused = load_->paused.load();
      if (paused != parked && !out_) {
        load_->parked += paused ? 1 : -1;
        parked = paused;
      }
      if (!paused && !out_ && connected_) send_next();
      pump(conn_, 20);
    }
    if (parked) --load_->parked;
    tavoc_close(conn_);
  }

 private:
  struct held_id {
    uint32_t port;
    uint32_t service;
    uint8_t id;
  };

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  static void on_event(tavoc_conn *, const tavoc_event *ev, void *user) {
    static_cast<crash_client *>(user)->event(*ev);
  }
  static void on_done(tavoc_conn *, const tavoc_reply *reply, void *user) {
    static_cast<crash_client *>(user)->done(*reply);
  }

  void send_next() {
    tavoc_request r;
    if (!registered_) {
      r = tavoc_req_register(0);
    } else if (held_.empty() || (held_.size() < 6 && pick(0, 1) == 0)) {
      r = tavoc_req_get_client_id(static_cast<uint32_t>(kPorts[pick(0, 3)]),
                                  pick(0, 1) == 0 ? 3u : 227u);
    } else {
      which_ = static_cast<size_t>(pick(0, static_cast<int>(held_.size()) - 1));
      const held_id &h = held_[which_];
      r = tavoc_req_release_client_id(h.port, h.service, h.id);
    }
    // A send into a connection that the daemon's death has just ended fails at once: the
    // daemon never saw it, and the end is reported next.
    if (tavoc_call_async(conn_, &r, kWaitMs, &crash_client::on_done, this, nullptr) != TAVOC_OK)
      return;
    out_ = true;
    ++load_->requests;
  }

  void done(const tavoc_reply &reply) {
    out_ = false;
    const bool get = reply.kind == TAVOC_REQ_GET_CLIENT_ID;
    switch (reply.status) {
      case TAVOC_OK:
      case TAVOC_E_REFUSED:
      case TAVOC_E_MODEM:
        break;
      case TAVOC_E_DAEMON_GONE:
        ++load_->daemon_gone;
        if (get) ++load_->grants_cut;
        if (reply.kind == TAVOC_REQ_REGISTER) ++load_->register_cut;
        return;
      case TAVOC_E_CLOSED:
        ++load_->closed;
        return;
      default:
        ++load_->wrong;
        return;
    }
    ++load_->answered;
    if (reply.kind == TAVOC_REQ_REGISTER) {
      registered_ = reply.status == TAVOC_OK;
      if (registered_) ++load_->registered;
      return;
    }
    ++load_->answered_by[worker_];
    if (reply.status != TAVOC_OK) {
      ++load_->refused;
    } else if (get) {
      held_.push_back(held_id{reply.header.conn_id, reply.service_id, reply.client_id});
    } else {
      if (which_ < held_.size()) held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(which_));
    }
  }

  void event(const tavoc_event &ev) {
    switch (ev.kind) {
      case TAVOC_EVENT_DAEMON_GONE:
        ++load_->gone_events;
        if (ev.reconnecting == 0) ++load_->wrong;
        connected_ = false;
        registered_before_ = registered_;
        held_.clear();  // the daemon that granted them is gone; the next one gives them back
        return;
      case TAVOC_EVENT_DAEMON_BACK:
        ++load_->reconnects;
        if (registered_before_) ++load_->reregistered;
        connected_ = true;
        return;
      case TAVOC_EVENT_UNMATCHED_REPLY:
        ++load_->unmatched;
        return;
      case TAVOC_EVENT_SYS_IND:
        return;  // a restarted daemon may send SYNC to its registered clients
      default:   // nothing else was asked for
        ++load_->wrong;
        return;
    }
  }

  const run_state *run_;
  crash_load *load_;
  int worker_;
  std::mt19937 rng_;
  tavoc_conn *conn_ = nullptr;
  bool connected_ = false;
  bool registered_ = false;         // the library registers again after a reconnection
  bool registered_before_ = false;  // registered when the daemon went away
  bool out_ = false;                // a request without its completion
  size_t which_ = 0;                // the held id a release is out for
  std::vector<held_id> held_;
};

void crash_load_thread(const run_state *run, crash_load *load, int worker) {
  crash_client(run, load, worker).run();
}

// Proxy client socket files in the socket directory that are not the running daemon's.
int stale_proxy_sockets(const std::string &root, pid_t running) {
  char own[64];
  std::snprintf(own, sizeof own, "%s%7d", kProxyClientPrefix, static_cast<int>(running));
  DIR *dir = ::opendir((root + "/dev/socket/tavo_radio").c_str());
  if (dir == nullptr) return 0;
  int stale = 0;
  while (const dirent *e = ::readdir(dir)) {
    if (std::strncmp(e->d_name, kProxyClientPrefix, std::strlen(kProxyClientPrefix)) == 0 &&
        std::strcmp(e->d_name, own) != 0)
      ++stale;
  }
  ::closedir(dir);
  return stale;
}

struct crash_figures {
  int cycles = 0;
  int unexpected_deaths = 0;  // a daemon found dead before its kill
  int slow_recoveries = 0;    // the modem not back within kRecoverMs
  int stuck_clients = 0;      // restarts after which the clients did not go on
  int stale_left = 0;         // stale socket files found after a restart
  long given_back = 0;        // ids the restarted daemons released
  long stale_removed = 0;     // stale socket files they removed
  long lost = 0;              // grants that no daemon lived to read
  long cut = 0;               // grant requests cut off by a kill
  long max_recovery_ms = 0;
  long sum_recovery_ms = 0;
  long max_held_at_kill = 0;  // ids the clients held at the modem when the daemon died
  bool back_at_end = false;
};

bool crash_phase(const options &opt, tavo_emu::modem &m, daemon_proc &d, run_state &run,
                 crash_figures *cf) {
  crash_load load(opt.clients);
  std::mt19937 rng(5151);
  // Every thread has had a get or release answered since the answers counted in before.
  std::vector<long> before(static_cast<size_t>(opt.clients));
  auto note_answers = [&] {
    for (int w = 0; w < opt.clients; ++w) before[static_cast<size_t>(w)] = load.answered_by[w];
  };
  auto all_went_on = [&] {
    for (int w = 0; w < opt.clients; ++w) {
      if (load.answered_by[w] <= before[static_cast<size_t>(w)]) return false;
    }
    return true;
  };
  int baseline = granted_count(m);
  // What a daemon did, read from its log once it is killed (or at the end): its start-up, and
  // the registrations, less those of the timed run (taken before the threads start).
  long registrations = -d.count(LOG_CLIENT_ADDED);
  std::vector<std::thread> threads;
  for (int w = 0; w < opt.clients; ++w) threads.emplace_back(crash_load_thread, &run, &load, w);
  const long cycle_ms = opt.crash_seconds * 1000 / opt.crash_cycles;
  auto collect = [&] {
    cf->given_back += d.count(LOG_GAVE_BACK_IDS);
    cf->stale_removed += d.count(LOG_STALE_REMOVED);
    registrations += d.count(LOG_CLIENT_ADDED);
  };
  bool ok = true;
  for (int cycle = 0; cycle < opt.crash_cycles && ok; ++cycle) {
    // The clients go on: each has answers again before the next kill.
    note_answers();
    load.paused.store(false);
    if (!wait_until(kWaitMs, all_went_on)) {
      ++cf->stuck_clients;
      run.fail("crash cycle " + std::to_string(cycle) + ": the clients did not go on");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(
        std::uniform_int_distribution<long>(cycle_ms / 2, std::max(cycle_ms, 1L))(rng)));
    const long cut_before = load.grants_cut.load();
    if (!d.crash()) {
      ++cf->unexpected_deaths;
      run.fail("crash cycle " + std::to_string(cycle) + ": the daemon had died by itself, status " +
               std::to_string(d.exit_status()));
      ok = false;
      break;
    }
    d.drain_log();
    collect();
    ++cf->cycles;
    load.paused.store(true);
    if (!wait_until(kWaitMs, [&] { return load.parked.load() == opt.clients; })) {
      run.fail("crash cycle " + std::to_string(cycle) + ": the clients did not notice the kill");
      ok = false;
      break;
    }
    const long cut = load.grants_cut.load() - cut_before;
    cf->cut += cut;
    cf->max_held_at_kill = std::max<long>(cf->max_held_at_kill, granted_count(m) - baseline);

    const auto restarted = clock_type::now();
    std::string err;
    if (!d.start(opt.daemon, run.root, &err) || !daemon_serves(run.root)) {
      run.fail("crash cycle " + std::to_string(cycle) + ": the daemon did not come back: " + err);
      ok = false;
      break;
    }
    // Every id on record is released; only the grants cut off by the kill may stay.
    const bool back = wait_until(kRecoverMs, [&] { return granted_count(m) - baseline <= cut; });
    const long recovery_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - restarted)
            .count();
    if (!back) {
      ++cf->slow_recoveries;
      run.fail("crash cycle " + std::to_string(cycle) + ": the modem holds " +
               std::to_string(granted_count(m) - baseline) + " ids above its baseline, " +
               std::to_string(cut) + " grants were cut off");
    }
    const int lost = std::max(0, granted_count(m) - baseline);
    cf->lost += lost;
    baseline += lost;  // nobody knows those ids any more
    cf->max_recovery_ms = std::max(cf->max_recovery_ms, recovery_ms);
    cf->sum_recovery_ms += recovery_ms;
    const int stale = stale_proxy_sockets(run.root, d.pid());
    cf->stale_left += stale;
    if (stale != 0)
      run.fail("crash cycle " + std::to_string(cycle) + ": " + std::to_string(stale) +
               " stale proxy client socket files");
  }
  load.paused.store(false);
  if (ok) {
    note_answers();
    if (!wait_until(kWaitMs, all_went_on)) {
      ++cf->stuck_clients;
      run.fail("after the last crash cycle the clients did not go on");
    }
  }
  load.stop.store(true);
  for (std::thread &t : threads) t.join();
  // The last daemon logs the threads' (and its probe's) deletions after every registration
  // they made.
  if (ok && !d.wait_count(LOG_CLIENT_DELETED, opt.clients + 1, kWaitMs))
    run.fail("crash phase: the last daemon did not delete the clients");
  collect();
  // The clients are gone: the daemon released what they held.
  cf->back_at_end = wait_until(kWaitMs, [&] { return granted_count(m) == baseline; });
  // Every request the library took ended in an answer, in "daemon gone", or closed with its
  // connection at the end; every connection was told of each kill and of each return.
  const long reports = static_cast<long>(cf->cycles) * opt.clients;
  const long ended = load.answered + load.daemon_gone + load.closed;
  // The daemons logged each registration the threads had answered, each one the library made
  // again on a return, and perhaps those a kill cut off.
  const long registrations_due = load.registered + load.reregistered;
  const bool registered_ok =
      registrations >= registrations_due && registrations <= registrations_due + load.register_cut;
  const bool library_ok =
      load.requests == ended && load.wrong == 0 && load.unmatched == 0 &&
      (!ok || (load.gone_events == reports && load.reconnects == reports && registered_ok));
  if (!library_ok)
    run.fail("crash phase: " + std::to_string(load.requests.load()) + " requests, " +
             std::to_string(ended) + " ended; " + std::to_string(load.gone_events.load()) +
             " daemon gone and " + std::to_string(load.reconnects.load()) + " back of " +
             std::to_string(reports) + "; " + std::to_string(load.unmatched.load()) +
             " unmatched, " + std::to_string(load.wrong.load()) + " wrong; " +
             std::to_string(registrations) + " registrations logged, " +
             std::to_string(registrations_due) + " due");
  std::printf(
      "  crash cycles %d of %d: requests %ld (answered %ld, refused %ld), connections %ld; ids "
      "held at a kill up to %ld\n",
      cf->cycles, opt.crash_cycles, load.requests.load(), load.answered.load(), load.refused.load(),
      load.connections.load(), cf->max_held_at_kill);
  std::printf(
      "  after the restarts: ids given back %ld, lost with a cut-off grant %ld (of %ld cut off), "
      "back to the baseline in %ld ms at most (mean %ld), slow %d; stale sockets removed %ld, "
      "left %d; clients stuck %d; unexpected deaths %d; modem back at the end: %s\n",
      cf->given_back, cf->lost, cf->cut, cf->max_recovery_ms,
      cf->cycles > 0 ? cf->sum_recovery_ms / cf->cycles : 0, cf->slow_recoveries, cf->stale_removed,
      cf->stale_left, cf->stuck_clients, cf->unexpected_deaths, cf->back_at_end ? "yes" : "NO");
  std::printf(
      "  client library: daemon-gone completions %ld, daemon gone %ld and back %ld times (of %ld), "
      "registered again %ld (of %ld registrations logged), unmatched replies %ld, closed at the "
      "end %ld, other outcomes %ld\n",
      load.daemon_gone.load(), load.gone_events.load(), load.reconnects.load(), reports,
      load.reregistered.load(), registrations, load.unmatched.load(), load.closed.load(),
      load.wrong.load());
  std::fflush(stdout);
  return ok && cf->slow_recoveries == 0 && cf->stale_left == 0 && cf->stuck_clients == 0 &&
         cf->back_at_end && library_ok;
}

}  // namespace

int main(int argc, char **argv) {
  options opt;
  if (!parse_args(argc, argv, &opt)) {
    std::fprintf(stderr,
                 "usage: tavod-soak --daemon PATH --duration SECONDS[s|m|h] [--label NAME] "
                 "[--clients N] [--fraction F] [--warm-up SECONDS] [--crash-phase SECONDS] "
                 "[--crash-cycles N]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);

  char tmpl[] = "/tmp/tavod_soak_XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  run_state run;
  run.root = tmpl;
  run.ports.assign(std::begin(kPorts), std::end(kPorts));
  ::mkdir((run.root + "/clients").c_str(), 0755);
  tavo_emu::root_layout layout;
  layout.dir = run.root;
  for (int port : kPorts) layout.ports.push_back(tavo_emu::port_layout{port, ""});
  for (int port : kQuietPorts) layout.ports.push_back(tavo_emu::port_layout{port, ""});
  layout.props.emplace_back("ro.baseband", kBaseband);
  layout.exclusion = "";
  std::string err;
  std::unique_ptr<tavo_emu::modem> modem = tavo_emu::modem::start(layout, &err);
  if (modem == nullptr) {
    std::fprintf(stderr, "the emulated modem did not start: %s\n", err.c_str());
    return 1;
  }
  for (uint32_t service : {3u, 227u}) modem->set_echo(static_cast<int>(service), true);
  for (const char *l : {TAVO_RADIO_SOCKET_PATH, TAVO_AUDIO_SOCKET_PATH, TAVO_BLUETOOTH_SOCKET_PATH,
                        TAVO_GPS_SOCKET_PATH}) {
    run.listeners.push_back(run.root + l);
  }

  daemon_proc daemon;
  if (!daemon.start(opt.daemon, run.root, &err)) {
    std::fprintf(stderr, "could not start %s: %s\n", opt.daemon.c_str(), err.c_str());
    return 1;
  }
  bool ok = daemon_serves(run.root);
  if (!ok) run.fail("the daemon does not serve its listener");
  // The probe's deletion is part of the idle state.
  wait_until(kWaitMs, [&] { return daemon.count(LOG_CLIENT_DELETED) >= 1; });
  resource_sample idle{};
  daemon.sample(&idle);
  const int granted_at_start = granted_count(*modem);
  std::printf("soak %s: %s for %ld s, %d clients, ports 0-3, root %s\n", opt.label.c_str(),
              opt.daemon.c_str(), opt.seconds, opt.clients, run.root.c_str());
  std::fflush(stdout);

  const auto start = clock_type::now();
  const auto end = start + std::chrono::seconds(opt.seconds);
  std::vector<resource_sample> samples;
  chaos_counts cc;
  std::vector<std::thread> threads;
  if (ok) {
    // Every other client is a well-behaved one on the client library; the rest misbehave on
    // purpose through the codec.
    for (int w = 0; w < opt.clients; ++w)
      threads.emplace_back(w % 2 == 0 ? lib_client_thread : client_thread, &run, w,
                           static_cast<uint32_t>(1000 + w));
    std::thread chaos_thread(chaos, std::ref(*modem), std::ref(daemon), std::ref(run), end, &cc);
    long next_report = 60;
    while (clock_type::now() < end && daemon.alive()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kSampleMs));
      resource_sample s;
      const long elapsed =
          std::chrono::duration_cast<std::chrono::seconds>(clock_type::now() - start).count();
      if (daemon.sample(&s) && elapsed >= opt.warm_up) samples.push_back(s);
      if (elapsed >= next_report) {
        std::printf(
            "  %4ld s: requests %ld, connections %ld, resets %ld, rss %ld kB, fds %d, threads %d\n",
            elapsed, run.fig.requests.load(), run.fig.connections.load(), cc.resets, s.rss_kb,
            s.fds, s.threads);
        std::fflush(stdout);
        next_report += 60;
      }
    }
    run.stop.store(true);
    chaos_thread.join();
    for (std::thread &t : threads) t.join();
    for (int port : kPorts) modem->set_hold_answers(port, false);
  }

  // The end: every connection deleted, the modem back to the ids it had granted at the start,
  // the daemon back to its idle descriptors and threads.
  const bool alive_at_end = daemon.alive();
  const long connections = run.fig.connections.load() + 1;  // and the probe
  // An unregister deletes the client once, and its close once more.
  const long deletions = connections + run.fig.unregistered.load();
  const bool all_deleted =
      alive_at_end && daemon.wait_count(LOG_CLIENT_DELETED, deletions, kWaitMs);
  const bool granted_back =
      wait_until(kWaitMs, [&] { return granted_count(*modem) == granted_at_start; });
  resource_sample final_idle{};
  const bool idle_back = alive_at_end && wait_until(kWaitMs, [&] {
                           return daemon.sample(&final_idle) && final_idle.fds == idle.fds &&
                                  final_idle.threads == idle.threads;
                         });
  const long deleted = daemon.count(LOG_CLIENT_DELETED);
  const long dumps_logged = daemon.count(LOG_THREAD_DUMP);
  crash_figures cf;
  const bool crashes_ok =
      !alive_at_end || opt.crash_seconds == 0 || crash_phase(opt, *modem, daemon, run, &cf);
  int status = 0;
  daemon.terminate(&status);
  const bool ended_by_sigterm = alive_at_end && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
  const std::vector<std::string> sanitizer = daemon.sanitizer_lines();
  const int crashes = (ended_by_sigterm ? 0 : 1) + (sanitizer.empty() ? 0 : 1);

  const size_t n = samples.size();
  const size_t tenth = std::max<size_t>(1, n / 10);
  auto rss = [](const resource_sample &s) { return s.rss_kb; };
  auto fds = [](const resource_sample &s) { return static_cast<long>(s.fds); };
  auto thr = [](const resource_sample &s) { return static_cast<long>(s.threads); };
  const stretch rss_a = over(samples, 0, std::min(tenth, n), rss),
                rss_b = over(samples, n - std::min(tenth, n), n, rss);
  const stretch fds_a = over(samples, 0, std::min(tenth, n), fds),
                fds_b = over(samples, n - std::min(tenth, n), n, fds);
  const stretch thr_a = over(samples, 0, std::min(tenth, n), thr),
                thr_b = over(samples, n - std::min(tenth, n), n, thr);
  // Flat: the last tenth's mean RSS at most 10 % (and 1 MB) above the first tenth's; the
  // last tenth's mean descriptors at most one above the first's, and never more than the idle
  // daemon's plus two per client (a client's next connection may be accepted before the
  // daemon has seen its last one close); the threads of the first tenth.
  const bool rss_flat = n > 0 && rss_b.mean <= rss_a.mean * 1.10 + 1024;
  const bool fds_flat = n > 0 && fds_b.mean <= fds_a.mean + 1 &&
                        fds_b.max <= static_cast<long>(idle.fds + 2 * opt.clients);
  const bool thr_flat = n > 0 && thr_b.max <= thr_a.max;

  const figures &f = run.fig;
  const long accounted = f.answered + f.refused + f.covered + f.unanswered + f.daemon_gone;
  std::printf("soak %s results after %ld s (%zu samples, %ld s of warm-up left out):\n",
              opt.label.c_str(), opt.seconds, n, opt.warm_up);
  std::printf("  crashes %d (%s, %zu sanitizer lines)\n", crashes,
              ended_by_sigterm ? "ended by the SIGTERM sent at the end" : "did not live to the end",
              sanitizer.size());
  std::printf(
      "  requests %ld: answered %ld (echoes %ld), refused %ld, covered by reset %ld, "
      "unanswered %ld; dropped as they must be %ld; left with their client %ld\n",
      f.requests.load(), f.answered.load(), f.echoes.load(), f.refused.load(), f.covered.load(),
      f.unanswered.load(), f.dropped.load(), f.left_pending.load());
  std::printf("  replies to a client that did not ask %ld, wrong results %ld\n", f.misrouted.load(),
              f.wrong_result.load());
  std::printf("  connections %ld (closed by the daemon for a bad frame %ld), deleted %ld\n",
              connections, f.closed_by_daemon.load(), deleted);
  std::printf(
      "  client library: connections %ld (unregistered first %ld), indications %ld; "
      "daemon-gone completions %ld, unmatched replies %ld, reconnects %ld\n",
      f.lib_connections.load(), f.unregistered.load(), f.indications.load(), f.daemon_gone.load(),
      f.unmatched.load(), f.reconnects.load());
  std::printf("  ids granted at the modem: %d at the start, %d at the end\n", granted_at_start,
              granted_count(*modem));
  std::printf(
      "  resets %ld, held-answer windows %ld, malformed modem frames %ld, SIGUSR1 %ld (%ld "
      "logged)\n",
      cc.resets, cc.holds, cc.modem_junk, cc.dumps, dumps_logged);
  std::printf("  transaction ids exhausted %ld, answers without a transaction %ld\n",
              daemon.count(LOG_IDS_IN_USE), daemon.count(LOG_UNKNOWN_TXN));
  std::printf("  rss kB     first 10%%: mean %.0f max %ld | last 10%%: mean %.0f max %ld -> %s\n",
              rss_a.mean, rss_a.max, rss_b.mean, rss_b.max, rss_flat ? "flat" : "GROWS");
  std::printf(
      "  fds        first 10%%: mean %.1f max %ld | last 10%%: mean %.1f max %ld | idle %d -> %d "
      "-> %s\n",
      fds_a.mean, fds_a.max, fds_b.mean, fds_b.max, idle.fds, final_idle.fds,
      fds_flat && idle_back ? "flat" : "GROWS");
  std::printf("  threads    first 10%%: max %ld | last 10%%: max %ld | idle %d -> %d -> %s\n",
              thr_a.max, thr_b.max, idle.threads, final_idle.threads,
              thr_flat && idle_back ? "flat" : "GROWS");

  const bool pass = crashes == 0 && f.unanswered == 0 && f.misrouted == 0 && f.wrong_result == 0 &&
                    accounted == f.requests && all_deleted && granted_back && rss_flat &&
                    fds_flat && thr_flat && idle_back && run.errors.empty() && f.requests > 0 &&
                    crashes_ok;
  for (const std::string &e : run.errors) std::printf("  error: %s\n", e.c_str());
  for (size_t i = 0; i < sanitizer.size() && i < 40; ++i)
    std::printf("  sanitizer: %s\n", sanitizer[i].c_str());
  if (!all_deleted)
    std::printf("  error: %ld connections (%ld deletions due), %ld deleted\n", connections,
                deletions, deleted);
  std::printf("soak %s: %s\n", opt.label.c_str(), pass ? "PASS" : "FAIL");
  std::fflush(stdout);

  modem->stop();
  if (pass) {
    std::error_code ec;
    std::filesystem::remove_all(run.root, ec);
  }
  return pass ? 0 : 1;
}
