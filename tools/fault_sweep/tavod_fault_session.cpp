// The fault sweep's session: three clients and a bystander against the real tavod on the
// emulated modem (registrations on two listeners, client ids on two ports, a service message
// both ways, every control request, a broadcast, a request through the proxy, a modem reset and
// its recovery, a client that leaves with a grant pending, a state dump), then the checks.
#include "tavod_fault_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "tools/tavo_client/tavo_client.h"
#include "tavo_emu_modem.h"
#include "tavod_fault_table.h"
#include "util/tav_util_clock.h"

extern char **environ;

namespace tavod_fault {

namespace {

constexpr const char *kBaseband = "svlte2a";
constexpr int kDevicePorts[] = {0, 1, 2, 3, 18};
constexpr int kResetPorts[] = {0, 1, 2, 3};
constexpr int kProxyPort = 47;
constexpr int kBystanderPort = 2;
constexpr uint32_t kService = 3;
constexpr int kStartMs = 15000;
constexpr int kTxnTimeoutMs = 1500;  // the daemon's control time-out for this session
constexpr int kAnswerMs = 4000;      // a request's answer: past the daemon's time-out
constexpr int kBystanderMs = 2000;
constexpr int kWaitMs = 8000;
constexpr const char *kClientDeleted = "TAVO finish client ID ";
constexpr const char *kResetDetected = "TAV platform I/O... MODEM RESET detected on conn_id=";
constexpr const char *kModemReset = "tav_tavo:  Modem is RESET!";
constexpr const char *kOutOfReset = "tav_tavo:  Onboard modem is OUT of RESET!";
constexpr const char *kDumpBegin = "tavod state dump begin seq=";
// A failed write of the log writer loses the lines of that write and says so later; what the
// session looks for in the log may be among them.
constexpr const char *kLinesDropped = " log lines dropped";
constexpr const char *kBadAlloc = "terminate called after throwing an instance of 'std::bad_alloc'";
constexpr const char *kSignalsLost = " signal(s) lost, the signal pipe took no byte";

int count_in(const std::string &text, const std::string &needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}

template <typename Pred>
bool wait_until(int timeout_ms, Pred pred) {
  const long long deadline = tav_util_now_ms() + timeout_ms;
  for (;;) {
    if (pred()) return true;
    if (tav_util_now_ms() >= deadline) return false;
    // What is waited for here has no descriptor to wait on (a log file, /proc, the modem's
    // table); a short pause between looks keeps the wait bounded and cheap.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The daemon as a child process with its log in a file of the root.
class daemon_child {
 public:
  ~daemon_child() { stop(); }
  // With strace_out, the daemon runs under "strace -f -c", its summary in that file; the
  // preloaded library goes into the daemon alone.
  bool start(const std::string &binary, const std::string &root, const std::string &log_path,
             const std::vector<std::string> &extra_env, const std::string &strace_out = "") {
    log_path_ = log_path;
    traced_ = !strace_out.empty();
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "TAVOD_", 6) == 0 || std::strncmp(*e, "LD_PRELOAD=", 11) == 0) continue;
      env.emplace_back(*e);
    }
    env.push_back("TAVOD_ROOT=" + root);
    env.push_back("TAVOD_CTL_TXN_TIMEOUT_MS=" + std::to_string(kTxnTimeoutMs));
    std::vector<std::string> args;
    if (traced_) args = {"/usr/bin/strace", "-f", "-c", "-o", strace_out};
    for (const std::string &e : extra_env) {
      if (traced_ && e.compare(0, 11, "LD_PRELOAD=") == 0) {
        args.push_back("-E");
        args.push_back(e);
      } else {
        env.push_back(e);
      }
    }
    args.push_back(binary);
    std::vector<char *> envp;
    for (std::string &s : env) envp.push_back(&s[0]);
    envp.push_back(nullptr);
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, STDIN_FILENO);
      ::dup2(null_fd, STDOUT_FILENO);
      ::dup2(log_fd, STDERR_FILENO);
      ::execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    ::close(log_fd);
    reaped_ = false;
    return pid_ > 0;
  }
  pid_t pid() const { return pid_; }
  // The daemon's own process: under strace, strace's child.
  pid_t daemon_pid() const {
    if (!traced_) return pid_;
    const std::string children = tavo_emu::read_file("/proc/" + std::to_string(pid_) + "/task/" +
                                                     std::to_string(pid_) + "/children");
    const int child = std::atoi(children.c_str());
    return child > 0 ? child : pid_;
  }
  bool alive() {
    if (pid_ <= 0 || reaped_) return false;
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
  }
  int status() const { return status_; }
  // SIGTERM, then SIGKILL when it has not ended within the wait.
  void stop() {
    if (!alive()) return;
    ::kill(daemon_pid(), SIGTERM);
    if (!wait_until(kWaitMs, [&] { return !alive(); })) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
      reaped_ = true;
      killed_ = true;
    }
  }
  bool killed() const { return killed_; }
  std::string log() const { return tavo_emu::read_file(log_path_); }
  int log_count(const std::string &needle) const { return count_in(log(), needle); }
  bool wait_log(const std::string &needle, int n, int timeout_ms) {
    return wait_until(timeout_ms, [&] { return log_count(needle) >= n || !alive(); }) &&
           log_count(needle) >= n;
  }
  // Descriptors and threads of the daemon; false when /proc no longer has it.
  bool resources(int *fds, int *threads) const {
    const std::string proc = "/proc/" + std::to_string(daemon_pid());
    std::ifstream status(proc + "/status");
    std::string line;
    *threads = -1;
    while (std::getline(status, line)) {
      if (line.compare(0, 8, "Threads:") == 0) *threads = std::atoi(line.c_str() + 8);
    }
    DIR *dir = ::opendir((proc + "/fd").c_str());
    if (dir == nullptr || *threads < 0) {
      if (dir != nullptr) ::closedir(dir);
      return false;
    }
    int n = 0;
    while (const dirent *e = ::readdir(dir)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(dir);
    *fds = n;
    return true;
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool reaped_ = true;
  bool killed_ = false;
  bool traced_ = false;
  std::string log_path_;
};

// One client of the session: what it asked and what it got.
struct client {
  std::string name;
  tavo_client c;
  bool connected = false;
  bool closed_by_daemon = false;
  bool left = false;                      // closed by the session itself
  std::map<uint32_t, int> answers;        // clnt_txn -> answers received
  std::map<uint32_t, uint32_t> asked;     // clnt_txn -> msg_id, requests sent
  std::vector<tavo_client_frame> others;  // service messages and indications
  std::vector<std::string> *failures = nullptr;

  // The request a frame answers, or 0. A raw control request is answered by a message 0 on
  // service 0 that carries the request's clnt_txn.
  uint32_t answered_txn(const tavo_client_frame &f) const {
    if (f.hdr.msg_id >= TAVO_MSG_GET_CLIENT_ID && f.hdr.msg_id <= TAVO_MSG_RAW_CTL_REQ)
      return f.hdr.clnt_txn;
    if (f.hdr.msg_id == TAVO_MSG_SERVICE && f.hdr.service_id == 0) {
      auto it = asked.find(f.hdr.clnt_txn);
      if (it != asked.end() && it->second == TAVO_MSG_RAW_CTL_REQ) return f.hdr.clnt_txn;
    }
    return 0;
  }
  // Takes one frame: checks it is this client's, and counts it as an answer or keeps it.
  void take(const tavo_client_frame &f) {
    if (f.sock_client_id != c.id() || static_cast<int32_t>(f.hdr.tavo_client_id) != c.id()) {
      failures->push_back(name + " received a frame for client " +
                          std::to_string(f.hdr.tavo_client_id) + " (socket header " +
                          std::to_string(f.sock_client_id) + "), its id is " +
                          std::to_string(c.id()));
      return;
    }
    if (f.hdr.msg_id >= TAVO_MSG_GET_CLIENT_ID && f.hdr.msg_id <= TAVO_MSG_RAW_CTL_REQ) {
      auto it = asked.find(f.hdr.clnt_txn);
      if (it == asked.end() || it->second != f.hdr.msg_id) {
        failures->push_back(name + " received an answer to request " +
                            std::to_string(f.hdr.clnt_txn) + " (msg " +
                            std::to_string(f.hdr.msg_id) + ") it did not send");
        return;
      }
      ++answers[f.hdr.clnt_txn];
      return;
    }
    if (answered_txn(f) != 0) {
      ++answers[f.hdr.clnt_txn];
      return;
    }
    others.push_back(f);
  }
  // Reads frames until pred holds for the frame just taken, or timeout_ms passes. A closed
  // connection ends the wait.
  template <typename Pred>
  bool read_until(int timeout_ms, Pred pred, tavo_client_frame *out = nullptr) {
    if (!connected || closed_by_daemon) return false;
    const long long deadline = tav_util_now_ms() + timeout_ms;
    for (;;) {
      const long long left_ms = deadline - tav_util_now_ms();
      if (left_ms <= 0) return false;
      tavo_client_frame f;
      const int rc = c.recv_frame(&f, static_cast<int>(left_ms));
      if (rc == TAVO_CLIENT_TIMEOUT) return false;
      if (rc != 0) {
        closed_by_daemon = true;
        return false;
      }
      take(f);
      if (pred(f)) {
        if (out != nullptr) *out = f;
        return true;
      }
    }
  }
  // Sends a request and waits for its answer; the answer frame in *out.
  bool request(uint32_t msg_id, uint32_t conn_id, uint32_t txn, const std::vector<uint8_t> &body,
               tavo_client_frame *out = nullptr, uint32_t service_id = 0) {
    if (!connected || closed_by_daemon) return false;
    tavo_msg_hdr hdr =
        tavo_client_make_hdr(msg_id, static_cast<uint32_t>(c.id()), txn, conn_id, service_id);
    asked[txn] = msg_id;
    if (c.send_msg(hdr, body) != 0) {
      closed_by_daemon = true;
      return false;
    }
    return read_until(
        kAnswerMs,
        [&](const tavo_client_frame &f) {
          return answered_txn(f) == txn &&
                 (f.hdr.msg_id == msg_id || msg_id == TAVO_MSG_RAW_CTL_REQ);
        },
        out);
  }
  // The client id a get-client-id answer grants, or -1.
  int grant(uint32_t conn_id, uint32_t txn) {
    tavo_client_frame f;
    if (!request(TAVO_MSG_GET_CLIENT_ID, conn_id, txn, tavo_cmd_get_client_id(kService), &f))
      return -1;
    tavo_client_id_reply r{};
    if (f.hdr.result_code != 0 || tavo_reply_client_id(f.body, &r) != 0) return -1;
    return r.client_id;
  }
  void leave() {
    c.close();
    left = true;
  }
};

// Connects on the listener given or, when that one is not served, on the next of the four: a
// listener that failed at start-up stays out of service, and the client goes to another.
bool connect_client(client *cl, const std::string &root, const char *listener, int *serial) {
  const char *const listeners[] = {TAVO_RADIO_SOCKET_PATH, TAVO_AUDIO_SOCKET_PATH,
                                   TAVO_BLUETOOTH_SOCKET_PATH, TAVO_GPS_SOCKET_PATH};
  size_t first = 0;
  while (first < 4 && std::strcmp(listeners[first], listener) != 0) ++first;
  for (size_t i = 0; i < 4 && !cl->connected; ++i) {
    const std::string path = root + listeners[(first + i) % 4];
    const std::string bind = root + "/clients/" + cl->name + std::to_string(++*serial);
    cl->connected = cl->c.connect(path, bind, kWaitMs) == 0;
    if (!cl->connected) ::unlink(bind.c_str());
  }
  return cl->connected;
}

size_t granted_total(tavo_emu::modem &m) {
  size_t n = 0;
  for (int port : kDevicePorts) n += m.granted(port, static_cast<int>(kService)).size();
  n += m.granted(kProxyPort, static_cast<int>(kService)).size();
  return n;
}

// How many lines of the log name the error: its text, or its number after "errno" or "error"
// as the daemon's lines write it ("errno=5", "errno = 5", "errno[5:", "error [5:").
int lines_naming(const std::string &log, int err) {
  const std::regex number("(errno|error) ?=? ?\\[?" + std::to_string(err) + "[^0-9]");
  const std::string text = strerror(err);
  std::istringstream in(log);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    if (line.find(text) != std::string::npos || std::regex_search(line, number)) ++n;
  }
  return n;
}

// A log line with its numbers taken out, so that lines of one kind compare equal: a word of
// hex digits (and 'x') with a digit in it, an id or a pid in hex, becomes '#', as does each
// run of digits in other words.
std::string line_kind(const std::string &line) {
  std::string out;
  size_t i = 0;
  while (i < line.size()) {
    if (!std::isalnum(static_cast<unsigned char>(line[i]))) {
      out += line[i++];
      continue;
    }
    size_t end = i;
    bool all_hex = true, digit = false;
    while (end < line.size() && std::isalnum(static_cast<unsigned char>(line[end]))) {
      all_hex = all_hex && (std::isxdigit(static_cast<unsigned char>(line[end])) ||
                            line[end] == 'x' || line[end] == 'X');
      digit = digit || std::isdigit(static_cast<unsigned char>(line[end]));
      ++end;
    }
    if (all_hex && digit) {
      out += '#';
    } else {
      for (size_t k = i; k < end; ++k) {
        const bool d = std::isdigit(static_cast<unsigned char>(line[k])) != 0;
        if (!d) out += line[k];
        if (d && (k == i || !std::isdigit(static_cast<unsigned char>(line[k - 1])))) out += '#';
      }
    }
    i = end;
  }
  return out;
}

// A log line with the root it names taken out: each run has a root of its own.
std::string without_root(std::string line, const std::string &root) {
  if (root.empty()) return line;
  for (size_t at = line.find(root); at != std::string::npos; at = line.find(root, at))
    line.replace(at, root.size(), "<root>");
  return line;
}

// Whether the log has an error line of a kind that the counting run's log has not.
bool new_error_line(const std::string &log, const std::string &root, const std::string &reference,
                    const std::string &reference_root) {
  std::set<std::string> known;
  std::istringstream ref(reference);
  std::string line;
  while (std::getline(ref, line)) known.insert(line_kind(without_root(line, reference_root)));
  std::istringstream in(log);
  while (std::getline(in, line)) {
    if (line.compare(0, 2, "E/") == 0 && known.count(line_kind(without_root(line, root))) == 0)
      return true;
  }
  return false;
}

}  // namespace

session_result run_session(const session_options &opt) {
  session_result res;
  std::vector<std::string> &fail = res.failures;
  ::mkdir((opt.root + "/clients").c_str(), 0755);
  // The flight recorder's folder, as init makes it on a handset.
  for (const char *dir : {"/data", "/data/vendor", "/data/vendor/tavod"})
    ::mkdir((opt.root + dir).c_str(), 0700);
  tavo_emu::root_layout layout;
  layout.dir = opt.root;
  for (int port : kDevicePorts) layout.ports.push_back(tavo_emu::port_layout{port, ""});
  layout.ports.push_back(tavo_emu::port_layout{kProxyPort, ""});
  layout.props.emplace_back("ro.baseband", kBaseband);
  layout.exclusion = "";
  std::string err;
  std::unique_ptr<tavo_emu::modem> modem = tavo_emu::modem::start(layout, &err);
  if (modem == nullptr) {
    fail.push_back("the emulated modem did not start: " + err);
    return res;
  }
  modem->set_echo(static_cast<int>(kService), true);

  const std::string report_path = opt.root + "/fault.report";
  std::vector<std::string> env = {"LD_PRELOAD=" + opt.preload};
  if (opt.inject.empty()) {
    env.push_back("TAVOD_FAULT_COUNTS=" + opt.root + "/counts");
  } else {
    env.push_back("TAVOD_FAULT_AT=" + opt.inject);
    env.push_back("TAVOD_FAULT_REPORT=" + report_path);
  }
  injection inj;
  const bool injecting = !opt.inject.empty() && parse_injection(opt.inject, &inj);
  if (!opt.inject.empty() && !injecting) {
    fail.push_back("unreadable injection " + opt.inject);
    return res;
  }

  daemon_child d;
  if (!d.start(opt.daemon, opt.root, opt.root + "/tavod.stderr", env,
               opt.strace ? opt.root + "/strace" : "")) {
    fail.push_back("the daemon could not be started");
    return res;
  }
  int serial = 0;
  // Start-up is over when a client is served; its deletion is part of the state before.
  int base_fds = -1, base_threads = -1;
  {
    client probe;
    probe.name = "probe";
    probe.failures = &fail;
    const bool served = wait_until(kStartMs, [&] {
      return !d.alive() || connect_client(&probe, opt.root, TAVO_RADIO_SOCKET_PATH, &serial);
    });
    if (served && probe.connected) {
      probe.leave();
      d.wait_log(kClientDeleted, 1, kWaitMs);
      d.resources(&base_fds, &base_threads);
    }
  }

  client a, b, c2;
  a.name = "a";
  b.name = "bystander";
  c2.name = "c";
  for (client *cl : {&a, &b, &c2}) cl->failures = &fail;
  uint32_t txn = 100;
  bool reset_unseen = false;
  if (d.alive() && base_fds >= 0) {
    connect_client(&a, opt.root, TAVO_RADIO_SOCKET_PATH, &serial);
    connect_client(&b, opt.root, TAVO_AUDIO_SOCKET_PATH, &serial);
    connect_client(&c2, opt.root, TAVO_BLUETOOTH_SOCKET_PATH, &serial);
    for (client *cl : {&a, &c2}) {
      const uint32_t t = ++txn;
      cl->asked[t] = TAVO_MSG_REGISTER_CLIENT;
      if (cl->connected && cl->c.send_register(t, 1) == 0) {
        cl->read_until(kAnswerMs, [&](const tavo_client_frame &f) { return f.hdr.clnt_txn == t; });
      }
    }
    // Client ids on two ports, and a service message both ways on the first.
    const int id0 = a.grant(0, ++txn);
    const int id1 = a.grant(1, ++txn);
    if (id0 >= 0) {
      tavo_msg_hdr hdr = tavo_client_make_hdr(TAVO_MSG_SERVICE, static_cast<uint32_t>(a.c.id()),
                                              ++txn, 0, kService, static_cast<uint8_t>(id0));
      const std::vector<uint8_t> payload(24, 0x5A);
      if (a.c.send_msg(hdr, payload) == 0) {
        if (!a.read_until(kWaitMs, [](const tavo_client_frame &f) {
              return f.hdr.msg_id == TAVO_MSG_SERVICE;
            }))
          res.notes.push_back("the echo of the service message did not come back");
      }
      // A broadcast of the service.
      modem->push_frame(0, static_cast<uint8_t>(kService), TAVO_BROADCAST_CLIENT_ID, {1, 2, 3, 4});
      if (!a.read_until(
              kWaitMs, [](const tavo_client_frame &f) { return f.hdr.msg_id == TAVO_MSG_SERVICE; }))
        res.notes.push_back("the broadcast did not reach the client");
    }
    // Every other control request on port 0, and one through the proxy.
    a.request(TAVO_MSG_SET_DATA_FORMAT, 0, ++txn, tavo_cmd_set_data_format(0, 1));
    a.request(TAVO_MSG_REG_PWR_SAVE_MODE, 0, ++txn, tavo_cmd_reg_pwr_save_mode(1));
    a.request(TAVO_MSG_CONFIG_PWR_SAVE, 0, ++txn, tavo_cmd_config_pwr_save(1, 0, 2, {1, 2}));
    a.request(TAVO_MSG_SET_PWR_SAVE_MODE, 0, ++txn, tavo_cmd_set_pwr_save_mode(1));
    a.request(TAVO_MSG_GET_PWR_SAVE_MODE, 0, ++txn, tavo_cmd_empty());
    a.request(TAVO_MSG_GET_VERSION_INFO, 0, ++txn, tavo_cmd_empty());
    a.request(TAVO_MSG_RAW_CTL_REQ, 0, ++txn, {0x00, 0x00, 0x2B, 0x00, 0x00, 0x00});
    a.request(TAVO_MSG_GET_VERSION_INFO, kProxyPort, ++txn, tavo_cmd_empty());
    if (id1 >= 0) {
      a.request(TAVO_MSG_RELEASE_CLIENT_ID, 1, ++txn,
                tavo_cmd_release_client_id(kService, static_cast<uint8_t>(id1)));
    }
    // A modem reset and its recovery.
    const int resets = d.log_count(kModemReset);
    const int recovered = d.log_count(kOutOfReset);
    // The ports open now (one whose open failed at start-up has no reader to see a reset).
    std::vector<int> open_ports;
    for (int port : kResetPorts) {
      tavo_emu::port_log &pl = modem->log(port);
      if (pl.count(tavo_emu::port_event::open) > pl.count(tavo_emu::port_event::release))
        open_ports.push_back(port);
    }
    for (int port : kResetPorts) modem->start_reset(port);
    bool reset_ok = true;
    for (int port : open_ports) {
      const std::string needle = kResetDetected + std::to_string(port);
      reset_ok = reset_ok && d.wait_log(needle, 1, kWaitMs);
    }
    reset_ok = reset_ok && d.wait_log(kModemReset, resets + 1, kWaitMs);
    for (int port : kResetPorts) modem->clear_reset(port);
    reset_ok = reset_ok && d.wait_log(kOutOfReset, recovered + 1, kWaitMs);
    // Judged at the end: the log writer reports dropped lines only with its next write.
    reset_unseen = !reset_ok && d.alive();
    // Ids again after the reset; one is given back, one goes with its client.
    const int again = a.grant(1, ++txn);
    if (again >= 0) {
      a.request(TAVO_MSG_RELEASE_CLIENT_ID, 1, ++txn,
                tavo_cmd_release_client_id(kService, static_cast<uint8_t>(again)));
    }
    a.grant(0, ++txn);
    // A client that leaves with a grant pending: the modem's answer comes after it has gone.
    modem->set_hold_answers(1, true);
    const size_t written = modem->log(1).count(tavo_emu::port_event::frame);
    if (c2.connected) {
      const uint32_t t = ++txn;
      tavo_msg_hdr hdr =
          tavo_client_make_hdr(TAVO_MSG_GET_CLIENT_ID, static_cast<uint32_t>(c2.c.id()), t, 1);
      c2.asked[t] = TAVO_MSG_GET_CLIENT_ID;
      if (c2.c.send_msg(hdr, tavo_cmd_get_client_id(kService)) == 0 &&
          modem->log(1).wait_count(tavo_emu::port_event::frame, written + 1,
                                   std::chrono::milliseconds(kWaitMs))) {
        c2.leave();
      } else {
        res.notes.push_back("the pending grant's request did not reach the modem");
      }
    }
    const int deleted = d.log_count(kClientDeleted);
    if (c2.left) d.wait_log(kClientDeleted, deleted + 1, kWaitMs);
    modem->set_hold_answers(1, false);
    modem->release_held_answers(1, 100);
    // A state dump.
    const int dumps = d.log_count(kDumpBegin);
    if (d.alive()) ::kill(d.daemon_pid(), SIGUSR2);
    bool dumped = d.wait_log(kDumpBegin, dumps + 1, kWaitMs);
    // A dump whose lines the log writer dropped, or whose signal the daemon logged as lost,
    // is no dump missing: the next one must come.
    if (!dumped && d.alive()) {
      ::kill(d.daemon_pid(), SIGUSR2);
      dumped = d.wait_log(kDumpBegin, dumps + 1, kWaitMs);
      if (dumped && d.log_count(kLinesDropped) + d.log_count(kSignalsLost) == 0)
        fail.push_back("the first state dump did not come, and no line says why");
      else if (dumped)
        res.notes.push_back("the first dump was lost, and the log says so");
    }
    // A daemon whose signal thread could not start at start-up (logged) makes no dumps.
    if (!dumped && d.alive()) {
      if (d.log_count("tavod: unable to start the signal thread") +
              d.log_count("tavod: unable to create the signal pipe") ==
          0)
        fail.push_back("no state dump");
      else
        res.notes.push_back("no state dump: the signal thread is not there");
    }
    // The session's own client leaves: unregistered, with an id still held.
    {
      const uint32_t t = ++txn;
      a.asked[t] = TAVO_MSG_UNREGISTER_CLIENT;
      if (a.connected && !a.closed_by_daemon && a.c.send_unregister(t) == 0)
        a.read_until(kAnswerMs, [&](const tavo_client_frame &f) { return f.hdr.clnt_txn == t; });
    }
    // Whatever still comes for the session's clients, then they go.
    for (client *cl : {&a, &c2}) {
      if (!cl->left) {
        cl->read_until(200, [](const tavo_client_frame &) { return false; });
        cl->leave();
      }
    }
  }

  // The daemon's end, when it ended: a logged reason, and a restart on the same root.
  const bool died = !d.alive();
  if (!died && base_fds < 0) fail.push_back("the daemon runs but did not serve after start-up");
  res.reached = !injecting;
  std::string report = tavo_emu::read_file(report_path);
  if (injecting) {
    const size_t at = report.find("injected ");
    res.reached = at != std::string::npos;
    if (res.reached) res.injected_line = report.substr(at, report.find('\n', at) - at);
  }
  if (!res.reached) {
    d.stop();
    modem->stop();
    return res;
  }
  // A call failed and made again (the next call of its kind in that thread is the same call,
  // with the same path or descriptor) is no failure to log; nor is EAGAIN, which a non-blocking
  // descriptor gives as a matter of course, or EINTR, after which the call's loop comes round
  // again. An allocation is never made again after a failure: the next one of a size is another.
  bool retried = false;
  if (injecting && inj.what != kind::memory) {
    const size_t thread_at = res.injected_line.find("thread=");
    const size_t call_at = res.injected_line.find(' ', thread_at) + 1;
    const std::string call =
        res.injected_line.substr(call_at, res.injected_line.find(' ', call_at) - call_at);
    const size_t at = report.find("next ");
    if (at != std::string::npos) {
      const std::string next_line = report.substr(at, report.find('\n', at) - at);
      retried =
          next_line.size() > call.size() &&
          next_line.compare(next_line.size() - call.size() - 1, call.size() + 1, " " + call) == 0;
    }
  }
  // The failure is named by a line with its errno more than the counting run has, or by an
  // error line of a kind that run never wrote.
  // Judged once the daemon has ended: its log writer writes lines out a little later, and
  // everything at the end.
  const bool expected_errno = inj.err == EAGAIN || inj.err == EINTR;
  const auto judge_log = [&] {
    const std::string log = d.log();
    if (reset_unseen) {
      if (count_in(log, kLinesDropped) == 0)
        fail.push_back("the modem reset was not detected or recovered");
      else
        res.notes.push_back("the reset's lines are not in the log: the log writer dropped lines");
    }
    if (injecting && !retried && !expected_errno && !res.aborted &&
        lines_naming(log, inj.err) <= lines_naming(opt.reference_log, inj.err) &&
        !new_error_line(log, opt.root, opt.reference_log, opt.reference_root)) {
      fail.push_back(std::string("no log line names the failure (") + errno_name(inj.err) + ")");
    }
  };
  if (died) {
    const int status = d.status();
    res.notes.push_back("the daemon ended: " +
                        (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                             : "exit " + std::to_string(WEXITSTATUS(status))));
    // A throwing operator new that fails ends the daemon by design (it has no exceptions to
    // take a failure back with): an abort, with the C++ library's line in the log.
    const bool out_of_memory = injecting && inj.what == kind::memory && WIFSIGNALED(status) &&
                               WTERMSIG(status) == SIGABRT && count_in(d.log(), kBadAlloc) > 0;
    if (out_of_memory) {
      res.aborted = true;
    } else if (WIFSIGNALED(status)) {
      fail.push_back("the daemon died of signal " + std::to_string(WTERMSIG(status)));
    }
    // Started again as init would; the ids the last one left go back to the modem.
    daemon_child again;
    if (!again.start(opt.daemon, opt.root, opt.root + "/tavod.stderr.restart", {})) {
      fail.push_back("the daemon could not be started again");
    } else {
      client probe;
      probe.name = "restart";
      probe.failures = &fail;
      if (!wait_until(kStartMs,
                      [&] {
                        return !again.alive() ||
                               connect_client(&probe, opt.root, TAVO_RADIO_SOCKET_PATH, &serial);
                      }) ||
          !probe.connected) {
        fail.push_back("the daemon started again does not serve");
      } else {
        if (!wait_until(kWaitMs, [&] { return granted_total(*modem) == 0; }))
          fail.push_back("after the restart the modem still holds " +
                         std::to_string(granted_total(*modem)) + " ids");
        tavo_client_frame f;
        probe.asked.clear();
        if (!probe.request(TAVO_MSG_GET_VERSION_INFO, kBystanderPort, 1, tavo_cmd_empty(), &f))
          fail.push_back("the daemon started again does not answer");
      }
      again.stop();
    }
    d.stop();
    judge_log();
    modem->stop();
    return res;
  }

  // The bystander on another port is answered within 2 s.
  {
    const long long t0 = tav_util_now_ms();
    tavo_client_frame f;
    if (!b.request(TAVO_MSG_GET_VERSION_INFO, kBystanderPort, ++txn, tavo_cmd_empty(), &f) ||
        tav_util_now_ms() - t0 > kBystanderMs) {
      fail.push_back("the bystander on port " + std::to_string(kBystanderPort) +
                     " was not answered within 2 s");
    }
    b.read_until(100, [](const tavo_client_frame &) { return false; });
    b.leave();
  }
  // Every request exactly one answer, unless the daemon closed the connection.
  for (client *cl : {&a, &b, &c2}) {
    for (const auto &q : cl->asked) {
      const int n = cl->answers[q.first];
      if (n > 1) {
        fail.push_back(cl->name + "'s request " + std::to_string(q.first) + " (msg " +
                       std::to_string(q.second) + ") got " + std::to_string(n) + " answers");
      } else if (n == 0 && !cl->closed_by_daemon && !(cl == &c2 && cl->left)) {
        fail.push_back(cl->name + "'s request " + std::to_string(q.first) + " (msg " +
                       std::to_string(q.second) + ") got no answer");
      }
    }
    if (cl->closed_by_daemon) res.notes.push_back("the daemon closed " + cl->name);
  }
  // Nobody holds an id: the modem's granted ids are the book's, none.
  if (!wait_until(kWaitMs, [&] { return granted_total(*modem) == 0; })) {
    fail.push_back("the modem still holds " + std::to_string(granted_total(*modem)) +
                   " ids that no client has");
  }
  // Descriptors and threads as before the session; for an injection, as many as the
  // counting run's daemon had after it (a port that failed to open at start-up and opened on
  // demand later has its descriptor and thread then).
  const int want_fds = opt.reference_fds >= 0 ? opt.reference_fds : base_fds;
  const int want_threads = opt.reference_threads >= 0 ? opt.reference_threads : base_threads;
  int fds = -1, threads = -1;
  if (!wait_until(kWaitMs, [&] {
        return d.resources(&fds, &threads) && fds <= want_fds && threads <= want_threads;
      })) {
    fail.push_back("descriptors " + std::to_string(fds) + " and threads " +
                   std::to_string(threads) + " after the session, " + std::to_string(want_fds) +
                   " and " + std::to_string(want_threads) + " wanted (" + std::to_string(base_fds) +
                   " and " + std::to_string(base_threads) + " before it)");
  } else if (fds < want_fds || threads < want_threads) {
    res.notes.push_back("descriptors " + std::to_string(fds) + " and threads " +
                        std::to_string(threads) + " after the session, fewer than " +
                        std::to_string(want_fds) + " and " + std::to_string(want_threads));
  }
  if (!injecting && (fds != base_fds || threads != base_threads)) {
    fail.push_back("descriptors " + std::to_string(fds) + " and threads " +
                   std::to_string(threads) + " after the session, " + std::to_string(base_fds) +
                   " and " + std::to_string(base_threads) + " before it");
  }
  res.fds = fds;
  res.threads = threads;
  d.stop();
  if (d.killed()) fail.push_back("the daemon did not end on SIGTERM");
  judge_log();
  modem->stop();
  return res;
}

}  // namespace tavod_fault
