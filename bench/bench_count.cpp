// What one operation costs tavod and the baseline relay (bench_relay), counted rather than
// timed: the system calls of every thread of the daemon, by kind (strace -c attached for the
// operations alone), and the user-space instructions of the daemon process (callgrind, with
// instrumentation switched on for the operations alone). Every operation runs in lockstep
// (the next starts when the last one's answer is in), so the counts do not depend on how fast
// the machine is. A second table counts the client's side of a synchronous control request
// the same way, in the client's own process (bench_client_call): a raw socket client beside
// the client library. Prints the tables and writes them as markdown.
//
// Usage: bench_count <bench_relay binary> [markdown path] [tavod binary]
// Environment: BENCH_COUNT_NO_CALLGRIND=1 counts system calls only; BENCH_COUNT_CLIENT_ONLY=1
// makes the client's table alone.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_tavod_run.h"
#include "util/tav_util_wire.h"

namespace {

constexpr uint8_t kEchoService = 1;       // answered by the modem with the same payload
constexpr uint8_t kRoutedService = 2;     // frames the modem sends to one owner
constexpr uint8_t kBroadcastService = 3;  // frames the modem sends to client id 0xFF
constexpr size_t kPayload = 64;
constexpr int kBroadcastOwners = 8;
constexpr int kIdleMs = 5000;
constexpr int kWarmup = 20;
// Operations per window: enough that start and end effects are below a per cent under
// strace; fewer under callgrind, which runs the daemon some fifty times slower.
constexpr int kStraceOps = 2000;
constexpr int kCallgrindOps = 300;
constexpr int kCallgrindStartMs = 120000;
constexpr size_t kSocketHeaderSize = 8;

enum op_kind { OP_CTL_ROUND_TRIP, OP_SVC_ROUND_TRIP, OP_ROUTED, OP_BROADCAST, OP_IDLE, OP_COUNT };

struct op_row {
  op_kind kind;
  const char *name;
  const char *unit;  // what one count is divided by
};

constexpr op_row kOps[OP_COUNT] = {
    {OP_CTL_ROUND_TRIP, "control-request round trip", "per request"},
    {OP_SVC_ROUND_TRIP, "service-message round trip", "per message"},
    {OP_ROUTED, "routed frame, modem to one owner", "per frame"},
    {OP_BROADCAST, "broadcast to 8 owners", "per frame"},
    {OP_IDLE, "idle 5 s, 8 clients", "whole window"},
};

// What one window counted.
struct counts {
  bool have = false;
  double syscalls = 0;                    // per operation
  std::map<std::string, double> by_kind;  // per operation
  double instructions = -1;               // per operation; -1 when not counted
};

int run_command(const std::vector<std::string> &args, std::string *out) {
  std::string cmd;
  for (const std::string &a : args) cmd += "'" + a + "' ";
  cmd += "2>&1";
  FILE *p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  const int status = ::pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether every thread of pid is traced (strace has attached to all of them).
bool all_threads_traced(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR *tasks = ::opendir(dir.c_str());
  if (tasks == nullptr) return false;
  bool all = true;
  int seen = 0;
  while (dirent *e = ::readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    ++seen;
    const std::string status = tavo_emu::read_file(dir + "/" + e->d_name + "/status");
    const size_t at = status.find("TracerPid:");
    if (at == std::string::npos || std::strtol(status.c_str() + at + 10, nullptr, 10) == 0)
      all = false;
  }
  ::closedir(tasks);
  return all && seen > 0;
}

// strace -f -c attached to the daemon for one window.
class strace_window {
 public:
  explicit strace_window(const std::string &out_path) : out_path_(out_path) {}
  ~strace_window() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  strace_window(const strace_window &) = delete;
  strace_window &operator=(const strace_window &) = delete;

  bool begin(pid_t daemon) {
    const std::string target = std::to_string(daemon);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null_fd = ::open("/dev/null", O_WRONLY);
      if (null_fd >= 0) ::dup2(null_fd, STDERR_FILENO);
      ::execlp("strace", "strace", "-f", "-c", "-o", out_path_.c_str(), "-p", target.c_str(),
               static_cast<char *>(nullptr));
      _exit(127);
    }
    if (pid_ < 0) return false;
    for (int i = 0; i < BENCH_WAIT_MS / 5; ++i) {
      if (all_threads_traced(daemon)) return true;
      ::poll(nullptr, 0, 5);
    }
    return false;
  }

  // Detaches and reads the summary: calls per kind, divided by ops.
  bool end(int ops, counts *out) {
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    std::istringstream text(tavo_emu::read_file(out_path_));
    std::string line;
    bool table = false;
    while (std::getline(text, line)) {
      if (line.rfind("------", 0) == 0) {
        table = !table;
        continue;
      }
      if (!table) continue;
      // % time, seconds, usecs/call, calls, [errors], syscall
      std::istringstream cols(line);
      std::vector<std::string> v;
      for (std::string c; cols >> c;) v.push_back(c);
      if (v.size() < 5) continue;
      const double calls = std::strtod(v[3].c_str(), nullptr);
      out->by_kind[v.back()] += calls / ops;
      out->syscalls += calls / ops;
    }
    out->have = true;
    return !out->by_kind.empty() || ops > 0;
  }

 private:
  std::string out_path_;
  pid_t pid_ = -1;
};

// The instructions callgrind counted since instrumentation was switched on, from the dump
// file it writes on request.
class callgrind_window {
 public:
  callgrind_window(const std::string &dir, std::string keep_name)
      : dir_(dir), keep_name_(std::move(keep_name)) {}

  bool begin(pid_t daemon) {
    std::string out;
    return run_command({"callgrind_control", "--instr=on", std::to_string(daemon)}, &out) == 0;
  }

  bool end(pid_t daemon, int ops, counts *out) {
    std::string text;
    if (run_command({"callgrind_control", "--dump=window", std::to_string(daemon)}, &text) != 0)
      return false;
    run_command({"callgrind_control", "--instr=off", std::to_string(daemon)}, &text);
    // The newest dump in the directory: callgrind.out.<pid>.<n>.
    DIR *d = ::opendir(dir_.c_str());
    if (d == nullptr) return false;
    std::string newest;
    int newest_n = 0;
    const std::string prefix = "callgrind.out." + std::to_string(daemon) + ".";
    while (dirent *e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.rfind(prefix, 0) != 0) continue;
      const int n = std::atoi(name.c_str() + prefix.size());
      if (n > newest_n) {
        newest_n = n;
        newest = name;
      }
    }
    ::closedir(d);
    if (newest.empty()) return false;
    const std::string text_of_dump = tavo_emu::read_file(dir_ + "/" + newest);
    // BENCH_COUNT_KEEP=<dir>: each window's dump is kept there, for callgrind_annotate.
    if (const char *keep = std::getenv("BENCH_COUNT_KEEP"); keep != nullptr && *keep != '\0') {
      std::ofstream(std::string(keep) + "/callgrind." + keep_name_) << text_of_dump;
    }
    std::istringstream dump(text_of_dump);
    std::string line;
    while (std::getline(dump, line)) {
      if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0) {
        out->instructions = std::strtod(line.c_str() + line.find(':') + 1, nullptr) / ops;
        return true;
      }
    }
    return false;
  }

 private:
  std::string dir_;
  std::string keep_name_;
};

// One daemon (tavod or the relay) on a fresh root with the clients an operation needs.
class subject {
 public:
  subject(bool relay, const std::string &relay_binary, const std::string &tavod_binary,
          bool callgrind)
      : relay_(relay) {
    if (relay_) daemon_.use_relay(relay_binary);
    if (!tavod_binary.empty()) daemon_.use_tavod(tavod_binary);
    if (callgrind) {
      daemon_.use_launcher({"valgrind", "--tool=callgrind", "--instr-atstart=no",
                            "--callgrind-out-file=callgrind.out.%p", "-q"},
                           kCallgrindStartMs);
    }
  }

  bool start(op_kind kind, std::string *err) {
    if (!daemon_.start(err)) return false;
    daemon_.modem().set_echo(kEchoService, true);
    const int owners = kind == OP_BROADCAST || kind == OP_IDLE ? kBroadcastOwners : 1;
    const uint8_t service = kind == OP_SVC_ROUND_TRIP ? kEchoService
                            : kind == OP_ROUTED       ? kRoutedService
                                                      : kBroadcastService;
    clients_.resize(static_cast<size_t>(owners));
    ids_.assign(static_cast<size_t>(owners), 1);
    for (int i = 0; i < owners; ++i) {
      tavo_client &c = clients_[static_cast<size_t>(i)];
      if (!daemon_.connect_client(&c)) return fail(err, "cannot connect");
      if (!relay_ && kind != OP_CTL_ROUND_TRIP &&
          !daemon_.get_client_id(&c, service, static_cast<uint32_t>(100 + i),
                                 &ids_[static_cast<size_t>(i)])) {
        return fail(err, "no client id");
      }
    }
    return true;
  }

  // One operation of the kind, in lockstep.
  bool once(op_kind kind, int seq) {
    tavo_client &c = clients_[0];
    switch (kind) {
      case OP_CTL_ROUND_TRIP: {
        std::vector<uint8_t> msg;
        if (relay_) {
          const tavo_emu::bytes frame = tavo_emu::make_ctl_frame(
              tavo_emu::CTL_FLAGS_REQUEST, static_cast<uint8_t>(1 + seq % 255),
              tavo_emu::CTL_GET_VERSION_INFO, {});
          msg = relay_msg(c, frame);
        } else {
          const tavo_msg_hdr hdr =
              tavo_client_make_hdr(TAVO_MSG_GET_VERSION_INFO, static_cast<uint32_t>(c.id()),
                                   static_cast<uint32_t>(seq), 0);
          const tavo_cmd_data cmd = tavo_cmd_empty();
          msg = tavo_client_build_frame(c.id(), hdr, cmd.data(), cmd.size());
        }
        return c.send_raw(msg.data(), msg.size()) == 0 && recv_one(&c);
      }
      case OP_SVC_ROUND_TRIP: {
        const std::vector<uint8_t> payload(kPayload, 0x5A);
        std::vector<uint8_t> msg;
        if (relay_) {
          msg = relay_msg(c, tavo_emu::make_frame(kEchoService, ids_[0], payload));
        } else {
          const tavo_msg_hdr hdr = tavo_client_make_hdr(
              TAVO_MSG_SERVICE, static_cast<uint32_t>(c.id()), 0, 0, kEchoService, ids_[0]);
          msg = tavo_client_build_frame(c.id(), hdr, payload.data(), payload.size());
        }
        return c.send_raw(msg.data(), msg.size()) == 0 && recv_one(&c);
      }
      case OP_ROUTED:
        return daemon_.modem().push(0, tavo_emu::make_frame(kRoutedService, ids_[0],
                                                            tavo_emu::bytes(kPayload, 0x3C))) &&
               recv_one(&c);
      case OP_BROADCAST:
        if (!daemon_.modem().push(0,
                                  tavo_emu::make_frame(kBroadcastService, TAVO_BROADCAST_CLIENT_ID,
                                                       tavo_emu::bytes(kPayload, 0xA5)))) {
          return false;
        }
        for (tavo_client &owner : clients_) {
          if (!recv_one(&owner)) return false;
        }
        return true;
      case OP_IDLE:
      case OP_COUNT:
        break;
    }
    return false;
  }

  pid_t pid() const { return daemon_.pid(); }
  const std::string &root() const { return daemon_.root(); }
  void stop() { daemon_.stop(); }

 private:
  bool fail(std::string *err, const std::string &what) {
    *err = std::string(relay_ ? "relay: " : "tavod: ") + what;
    return false;
  }

  // A frame for the relay: its socket header and the TAVO frame the port is to get.
  static std::vector<uint8_t> relay_msg(const tavo_client &c, const tavo_emu::bytes &frame) {
    std::vector<uint8_t> msg(kSocketHeaderSize);
    put_host32(msg.data(), static_cast<uint32_t>(frame.size()));
    put_host32(msg.data() + 4, static_cast<uint32_t>(c.id()));
    msg.insert(msg.end(), frame.begin(), frame.end());
    return msg;
  }

  bool recv_one(tavo_client *c) {
    if (relay_) return bench_recv_relay_frame(c->fd(), &raw_);
    tavo_client_frame frame;
    return c->recv_frame(&frame, BENCH_WAIT_MS) == 0;
  }

  bool relay_;
  bench_tavod daemon_;
  std::vector<tavo_client> clients_;
  std::vector<uint8_t> ids_;
  std::vector<uint8_t> raw_;
};

// Runs one window of one operation on a fresh daemon and counts it one way.
bool measure(bool relay, const std::string &relay_binary, const std::string &tavod_binary,
             op_kind kind, bool callgrind, counts *out, std::string *err) {
  subject s(relay, relay_binary, tavod_binary, callgrind);
  if (!s.start(kind, err)) return false;
  const int ops = kind == OP_IDLE ? 1 : callgrind ? kCallgrindOps : kStraceOps;
  if (kind != OP_IDLE) {
    for (int i = 0; i < kWarmup; ++i) {
      if (!s.once(kind, i)) {
        *err = "a warm-up operation failed";
        return false;
      }
    }
  }
  // What the set-up left (the log writer's last lines) is done before the window opens.
  ::poll(nullptr, 0, 100);
  strace_window st(s.root() + "/strace.out");
  std::string keep_name = std::string(relay ? "relay." : "tavod.") + kOps[kind].name;
  for (char &c : keep_name) {
    if (c == ' ' || c == ',') c = '-';
  }
  callgrind_window cg(s.root(), keep_name);
  if (callgrind ? !cg.begin(s.pid()) : !st.begin(s.pid())) {
    *err = callgrind ? "callgrind_control could not switch instrumentation on"
                     : "strace could not attach to every thread";
    return false;
  }
  if (kind == OP_IDLE) {
    ::poll(nullptr, 0, kIdleMs);
  } else {
    for (int i = 0; i < ops; ++i) {
      if (!s.once(kind, kWarmup + i)) {
        *err = "an operation failed";
        return false;
      }
    }
    // The log writer's gathering after the last operation belongs to the window.
    ::poll(nullptr, 0, 50);
  }
  const bool ok = callgrind ? cg.end(s.pid(), ops, out) : st.end(ops, out);
  if (!ok) *err = callgrind ? "no callgrind dump" : "no strace summary";
  return ok;
}

// bench_client_call as a child process, driven over its standard input and output.
class client_process {
 public:
  client_process() = default;
  ~client_process() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  client_process(const client_process &) = delete;
  client_process &operator=(const client_process &) = delete;

  // Starts it in root (where callgrind writes its dumps), under callgrind when asked.
  bool start(const char *mode, const std::string &root, bool callgrind) {
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return false;
    std::vector<std::string> args;
    if (callgrind) {
      args = {"valgrind", "--tool=callgrind", "--instr-atstart=no",
              "--callgrind-out-file=callgrind.out.%p", "-q"};
    }
    args.insert(args.end(), {BENCH_CLIENT_BINARY, mode, root});
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], STDIN_FILENO);
      ::dup2(from_child[1], STDOUT_FILENO);
      if (::chdir(root.c_str()) != 0) _exit(127);
      std::vector<char *> argv;
      for (std::string &a : args) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      _exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
    return pid_ > 0;
  }

  bool send_line(const std::string &line) {
    const std::string l = line + "\n";
    return ::write(in_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
  }

  // Waits for a line equal to want within timeout_ms; false on another line or none.
  bool wait_line(const std::string &want, int timeout_ms) {
    std::string line;
    for (;;) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) != 1) return false;
      char ch;
      if (::read(out_, &ch, 1) != 1) return false;
      if (ch == '\n') return line == want;
      line += ch;
    }
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

// One window of synchronous control requests made by bench_client_call (raw or lib),
// counted in the client's process one way.
bool measure_client(bool lib, const std::string &tavod_binary, bool callgrind, counts *out,
                    std::string *err) {
  bench_tavod daemon;
  if (!tavod_binary.empty()) daemon.use_tavod(tavod_binary);
  if (!daemon.start(err)) return false;
  client_process client;
  const char *mode = lib ? "lib" : "raw";
  if (!client.start(mode, daemon.root(), callgrind) ||
      !client.wait_line("ready", callgrind ? kCallgrindStartMs : BENCH_WAIT_MS)) {
    *err = std::string("bench_client_call ") + mode + " did not come up";
    return false;
  }
  const int ops = callgrind ? kCallgrindOps : kStraceOps;
  strace_window st(daemon.root() + "/client-strace.out");
  callgrind_window cg(daemon.root(), std::string("client.") + mode);
  if (callgrind ? !cg.begin(client.pid()) : !st.begin(client.pid())) {
    *err = callgrind ? "callgrind_control could not switch instrumentation on"
                     : "strace could not attach to the client";
    return false;
  }
  if (!client.send_line("go " + std::to_string(ops)) ||
      !client.wait_line("done", callgrind ? kCallgrindStartMs : BENCH_WAIT_MS)) {
    *err = "a client request failed";
    return false;
  }
  const bool ok = callgrind ? cg.end(client.pid(), ops, out) : st.end(ops, out);
  if (!ok) *err = callgrind ? "no callgrind dump of the client" : "no strace summary of the client";
  return ok;
}

std::string fmt(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// "write 2.00, poll 1.00, ..." for the kinds of one window, most frequent first.
std::string kinds_text(const counts &c) {
  std::vector<std::pair<std::string, double>> v(c.by_kind.begin(), c.by_kind.end());
  std::sort(v.begin(), v.end(), [](const auto &a, const auto &b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  std::string out;
  for (const auto &k : v) {
    if (k.second < 0.005) continue;
    if (!out.empty()) out += ", ";
    out += k.first + " " + fmt(k.second, 2);
  }
  return out.empty() ? "none" : out;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <bench_relay binary> [markdown path] [tavod binary]\n",
                 argv[0]);
    return 2;
  }
  std::string relay_binary;
  if (!bench_program_path(argv[1], "relay", &relay_binary)) return 2;
  const std::string md_path = argc > 2 ? argv[2] : "bench-count.md";
  std::string tavod_binary;
  if (argc > 3 && !bench_program_path(argv[3], "tavod", &tavod_binary)) return 2;
  const char *no_cg = std::getenv("BENCH_COUNT_NO_CALLGRIND");
  const bool with_callgrind = no_cg == nullptr || std::strcmp(no_cg, "1") != 0;

  const char *client_only_env = std::getenv("BENCH_COUNT_CLIENT_ONLY");
  const bool client_only = client_only_env != nullptr && std::strcmp(client_only_env, "1") == 0;
  counts results[2][OP_COUNT];  // 0 the relay, 1 tavod
  for (const op_row &op : kOps) {
    if (client_only) break;
    for (int which = 0; which < 2; ++which) {
      std::string err;
      counts &c = results[which][op.kind];
      if (!measure(which == 0, relay_binary, tavod_binary, op.kind, false, &c, &err) ||
          (with_callgrind &&
           !measure(which == 0, relay_binary, tavod_binary, op.kind, true, &c, &err))) {
        std::fprintf(stderr, "%s, %s: %s\n", op.name, which == 0 ? "relay" : "tavod", err.c_str());
        return 1;
      }
      std::fprintf(stderr, "%s: %s done\n", op.name, which == 0 ? "relay" : "tavod");
    }
  }

  counts client[2];  // 0 the raw socket, 1 the library
  for (int which = 0; which < 2; ++which) {
    std::string err;
    if (!measure_client(which == 1, tavod_binary, false, &client[which], &err) ||
        (with_callgrind && !measure_client(which == 1, tavod_binary, true, &client[which], &err))) {
      std::fprintf(stderr, "client side, %s: %s\n", which == 0 ? "raw socket" : "library",
                   err.c_str());
      return 1;
    }
    std::fprintf(stderr, "client side: %s done\n", which == 0 ? "raw socket" : "library");
  }

  std::string md;
  if (!client_only) {
    md +=
        "| operation | unit | system calls: relay | tavod | tavod - relay | instructions: relay | "
        "tavod | tavod / relay |\n";
    md += "|---|---|---|---|---|---|---|---|\n";
    for (const op_row &op : kOps) {
      const counts &r = results[0][op.kind];
      const counts &t = results[1][op.kind];
      std::string ir_relay = "-";
      std::string ir_tavod = "-";
      std::string ir_ratio = "-";
      if (r.instructions >= 0 && t.instructions >= 0) {
        ir_relay = fmt(r.instructions, 0);
        ir_tavod = fmt(t.instructions, 0);
        if (r.instructions > 0) ir_ratio = fmt(t.instructions / r.instructions, 2);
      }
      md += std::string("| ") + op.name + " | " + op.unit + " | " + fmt(r.syscalls, 2) + " | " +
            fmt(t.syscalls, 2) + " | " + fmt(t.syscalls - r.syscalls, 2) + " | " + ir_relay +
            " | " + ir_tavod + " | " + ir_ratio + " |\n";
    }
    md += "\nSystem calls by kind, per unit:\n\n| operation | relay | tavod |\n|---|---|---|\n";
    for (const op_row &op : kOps) {
      md += std::string("| ") + op.name + " | " + kinds_text(results[0][op.kind]) + " | " +
            kinds_text(results[1][op.kind]) + " |\n";
    }
  }
  md +=
      "\nThe client's process, per synchronous control request (get version info, port 0):\n\n"
      "| client | system calls | by kind | instructions |\n|---|---|---|---|\n";
  for (int which = 0; which < 2; ++which) {
    const counts &c = client[which];
    md += std::string("| ") + (which == 0 ? "raw socket" : "client library (tavoc_call)") + " | " +
          fmt(c.syscalls, 2) + " | " + kinds_text(c) + " | " +
          (c.instructions >= 0 ? fmt(c.instructions, 0) : std::string("-")) + " |\n";
  }
  std::fputs(md.c_str(), stdout);
  std::ofstream(md_path) << md;
  std::printf("\ntable: %s\n", md_path.c_str());
  return 0;
}
