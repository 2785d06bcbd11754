// tavod-soak: runs one daemon binary against the emulated modem for a given time, with clients
// coming and going, late answers, malformed frames from the modem, modem resets and SIGUSR1
// all at once, then checks and prints the figures. Exit status 0 when every check held.
//
//   tavod-soak --daemon PATH --duration 30m [--label NAME] [--clients N] [--fraction F]
//              [--warm-up SECONDS] [--crash-phase SECONDS] [--crash-cycles N]
//
// The duration is in seconds, or with a suffix s, m or h; --fraction F runs for 1/F of it
// (at least 30 seconds, or the whole duration when shorter). Resource samples taken during
// the warm-up (at most a quarter of the run; none by default) are left out of the
// comparison: a sanitizer's allocator grows its own caches for the first minute or so.
//
// After the timed run comes the crash phase (60 s by default, 0 leaves it out): clients obtain
// and release ids while the daemon is killed with SIGKILL at random points, --crash-cycles
// times (20), and started again on the same root, as init would. After each restart the ids
// granted at the modem must come back to what it held before (less only the grants whose
// answers no daemon lived to read) within a few seconds, no proxy client socket file of an
// earlier daemon may be left, and the clients must reconnect and go on.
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
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/tavo_client.h"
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
  if (o->fraction > 1) o->seconds = std::max(o->seconds / o->fraction, std::min(o->seconds, 30L));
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

// Frames no modem should send: each is dropped by the daemon and reaches no client.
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
bool daemon_serves(const std::string &root, const std::string &listener) {
  return wait_until(kWaitMs, [&] {
    tavo_client c;
    return c.connect(listener, root + "/clients/probe", 1000) == 0;
  });
}

// ---- The crash phase ----

// What the load of the crash phase did, added up over its threads.
struct crash_load {
  std::atomic<bool> stop{false};
  std::atomic<bool> paused{false};  // the threads park (no connection) while it is set
  std::atomic<int> parked{0};
  std::atomic<long> connections{0};
  std::atomic<long> requests{0};
  std::atomic<long> answered{0};  // a reply came (a refusal included)
  std::atomic<long> refused{0};
  // Grant requests sent whose answer never came because the daemon died: the modem may have
  // granted them, and no daemon read the grant.
  std::atomic<long> grants_cut{0};
};

// One thread of the crash phase's load: connects, holds up to six ids on the clients' ports,
// obtains and releases them at random, and connects again when the daemon goes away.
void crash_load_thread(const run_state *run, crash_load *load, int worker) {
  std::mt19937 rng(static_cast<uint32_t>(7000 + worker));
  long serial = 0;
  auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  while (!load->stop.load()) {
    if (load->paused.load()) {
      ++load->parked;
      while (load->paused.load() && !load->stop.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      --load->parked;
      continue;
    }
    tavo_client c;
    const std::string bind_path =
        run->root + "/clients/k" + std::to_string(worker) + "-" + std::to_string(serial++);
    const std::string &listener =
        run->listeners[static_cast<size_t>(worker) % run->listeners.size()];
    if (c.connect(listener, bind_path, 1000) != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    ++load->connections;
    struct held_id {
      uint32_t port;
      uint32_t service;
      uint8_t id;
    };
    std::vector<held_id> held;
    for (uint32_t txn = 1; !load->stop.load() && !load->paused.load(); ++txn) {
      const bool get = held.empty() || (held.size() < 6 && pick(0, 1) == 0);
      const uint32_t port = get ? static_cast<uint32_t>(kPorts[pick(0, 3)]) : 0;
      const uint32_t service = pick(0, 1) == 0 ? 3u : 227u;
      const size_t which =
          get ? 0 : static_cast<size_t>(pick(0, static_cast<int>(held.size()) - 1));
      const tavo_msg_hdr hdr =
          tavo_client_make_hdr(get ? TAVO_MSG_GET_CLIENT_ID : TAVO_MSG_RELEASE_CLIENT_ID,
                               static_cast<uint32_t>(c.id()), txn, get ? port : held[which].port);
      const tavo_cmd_data body =
          get ? tavo_cmd_get_client_id(service)
              : tavo_cmd_release_client_id(held[which].service, held[which].id);
      if (c.send_msg(hdr, body) != 0) break;
      ++load->requests;
      tavo_client_frame reply;
      if (c.recv_frame(&reply, kWaitMs) != 0) {
        if (get) ++load->grants_cut;
        break;
      }
      ++load->answered;
      if (reply.hdr.result_code != 0) {
        ++load->refused;
        continue;
      }
      if (get) {
        tavo_client_id_reply granted{};
        if (tavo_reply_client_id(reply.body, &granted) == 0)
          held.push_back(held_id{port, granted.service_id, granted.client_id});
      } else {
        held.erase(held.begin() + static_cast<std::ptrdiff_t>(which));
      }
    }
    c.close();
  }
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
  crash_load load;
  std::mt19937 rng(5151);
  int baseline = granted_count(m);
  std::vector<std::thread> threads;
  for (int w = 0; w < opt.clients; ++w) threads.emplace_back(crash_load_thread, &run, &load, w);
  const long cycle_ms = opt.crash_seconds * 1000 / opt.crash_cycles;
  // What a daemon's start-up did, read from its log just before it is killed (or at the end).
  auto collect = [&] {
    cf->given_back += d.count(LOG_GAVE_BACK_IDS);
    cf->stale_removed += d.count(LOG_STALE_REMOVED);
  };
  bool ok = true;
  for (int cycle = 0; cycle < opt.crash_cycles && ok; ++cycle) {
    // The clients go on: each has answers again before the next kill.
    const long answered = load.answered.load();
    load.paused.store(false);
    if (!wait_until(kWaitMs, [&] { return load.answered.load() >= answered + opt.clients; })) {
      ++cf->stuck_clients;
      run.fail("crash cycle " + std::to_string(cycle) + ": the clients did not go on");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(
        std::uniform_int_distribution<long>(cycle_ms / 2, std::max(cycle_ms, 1L))(rng)));
    const long cut_before = load.grants_cut.load();
    collect();
    if (!d.crash()) {
      ++cf->unexpected_deaths;
      run.fail("crash cycle " + std::to_string(cycle) + ": the daemon had died by itself, status " +
               std::to_string(d.exit_status()));
      ok = false;
      break;
    }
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
    if (!d.start(opt.daemon, run.root, &err) || !daemon_serves(run.root, run.listeners[0])) {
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
  collect();
  load.paused.store(false);
  if (ok) {
    const long answered = load.answered.load();
    if (!wait_until(kWaitMs, [&] { return load.answered.load() >= answered + opt.clients; })) {
      ++cf->stuck_clients;
      run.fail("after the last crash cycle the clients did not go on");
    }
  }
  load.stop.store(true);
  for (std::thread &t : threads) t.join();
  // The clients are gone: the daemon released what they held.
  cf->back_at_end = wait_until(kWaitMs, [&] { return granted_count(m) == baseline; });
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
  std::fflush(stdout);
  return ok && cf->slow_recoveries == 0 && cf->stale_left == 0 && cf->stuck_clients == 0 &&
         cf->back_at_end;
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
  bool ok = daemon_serves(run.root, run.listeners[0]);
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
    for (int w = 0; w < opt.clients; ++w)
      threads.emplace_back(client_thread, &run, w, static_cast<uint32_t>(1000 + w));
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
  const bool all_deleted =
      alive_at_end && daemon.wait_count(LOG_CLIENT_DELETED, connections, kWaitMs);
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
  const long accounted = f.answered + f.refused + f.covered + f.unanswered;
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
  if (!all_deleted) std::printf("  error: %ld connections, %ld deleted\n", connections, deleted);
  std::printf("soak %s: %s\n", opt.label.c_str(), pass ? "PASS" : "FAIL");
  std::fflush(stdout);

  modem->stop();
  if (pass) {
    std::error_code ec;
    std::filesystem::remove_all(run.root, ec);
  }
  return pass ? 0 : 1;
}
