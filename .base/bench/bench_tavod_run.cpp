// Benchmark launcher: builds the handset root with the emulated modem, runs tavod under it,
// waits for its main loop, and reads the daemon's figures from /proc.
#include "bench/bench_tavod_run.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "tests/support/tav_test_connect.h"
#include "util/tav_util_unique_fd.h"
#include "util/tav_util_clock.h"
#include "util/tav_util_wire.h"

#ifndef TAVOD_BINARY
#error "TAVOD_BINARY must name the tavod executable"
#endif

extern char **environ;

namespace {

int count_in(const std::string &text, const std::string &needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// The number after "<key>:" in a /proc status text, or -1.
long status_field(const std::string &text, const std::string &key) {
  const size_t at = text.find("\n" + key + ":");
  if (at == std::string::npos) return -1;
  return std::strtol(text.c_str() + at + key.size() + 2, nullptr, 10);
}

}  // namespace

bool bench_read_proc_status(pid_t pid, bench_proc_status *out) {
  const std::string text = "\n" + tavo_emu::read_file("/proc/" + std::to_string(pid) + "/status");
  out->vm_rss_kb = status_field(text, "VmRSS");
  out->vm_hwm_kb = status_field(text, "VmHWM");
  out->threads = status_field(text, "Threads");
  return out->vm_rss_kb >= 0 && out->vm_hwm_kb >= 0 && out->threads >= 0;
}

bool bench_read_thread_totals(pid_t pid, bench_thread_totals *out) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR *tasks = ::opendir(dir.c_str());
  if (tasks == nullptr) return false;
  *out = bench_thread_totals{};
  bool ok = true;
  while (dirent *e = ::readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = dir + "/" + e->d_name;
    const std::string status = "\n" + tavo_emu::read_file(task + "/status");
    const long vol = status_field(status, "voluntary_ctxt_switches");
    const long invol = status_field(status, "nonvoluntary_ctxt_switches");
    // schedstat: time on the processor (ns), time waiting to run (ns), time slices.
    const std::string sched = tavo_emu::read_file(task + "/schedstat");
    if (vol < 0 || invol < 0 || sched.empty()) {
      ok = false;
      continue;
    }
    out->context_switches += vol + invol;
    out->cpu_ns += std::strtoll(sched.c_str(), nullptr, 10);
  }
  ::closedir(tasks);
  return ok;
}

bool bench_read_threads(pid_t pid, const std::string &prefix,
                        std::vector<bench_thread_sample> *out) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR *tasks = ::opendir(dir.c_str());
  if (tasks == nullptr) return false;
  out->clear();
  while (dirent *e = ::readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = dir + "/" + e->d_name;
    if (tavo_emu::read_file(task + "/comm").compare(0, prefix.size(), prefix) != 0) continue;
    const std::string sched = tavo_emu::read_file(task + "/schedstat");
    // stat: "tid (name) state ..."; the name may hold blanks, so fields count from the last
    // ')'. The processor is field 39: 36 fields follow the name before it.
    const std::string stat = tavo_emu::read_file(task + "/stat");
    const size_t name_end = stat.rfind(')');
    if (sched.empty() || name_end == std::string::npos) continue;
    const char *field = stat.c_str() + name_end + 1;
    for (int n = 0; n < 36 && *field != '\0'; ++n) {
      while (*field == ' ') ++field;
      while (*field != ' ' && *field != '\0') ++field;
    }
    if (*field == '\0') continue;
    bench_thread_sample t;
    t.tid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
    t.cpu_ns = std::strtoll(sched.c_str(), nullptr, 10);
    t.processor = static_cast<int>(std::strtol(field, nullptr, 10));
    out->push_back(t);
  }
  ::closedir(tasks);
  return true;
}

bool bench_recv_relay_frame(int fd, std::vector<uint8_t> *out) {
  uint8_t head[8];
  size_t got = 0;
  size_t want = sizeof head;
  uint8_t *dst = head;
  for (int part = 0; part < 2; ++part) {
    while (got < want) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, BENCH_WAIT_MS) <= 0) return false;
      const ssize_t n = ::recv(fd, dst + got, want - got, 0);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    if (part == 0) {
      out->resize(get_host32(head));
      dst = out->data();
      want = out->size();
      got = 0;
    }
  }
  return true;
}

bool bench_program_path(const char *path, const char *what, std::string *out) {
  char *resolved = realpath(path, nullptr);
  if (resolved == nullptr) {
    std::fprintf(stderr, "no %s at %s\n", what, path);
    return false;
  }
  *out = resolved;
  std::free(resolved);
  return true;
}

bench_tavod::~bench_tavod() { stop(); }

bool bench_tavod::start(std::string *err) {
  char tmpl[] = "/tmp/tavod_bench_XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    *err = std::string("mkdtemp: ") + std::strerror(errno);
    return false;
  }
  root_ = tmpl;
  tavo_emu::root_layout layout;
  layout.dir = root_;
  for (int port = 0; port < port_count_; ++port) {
    layout.ports.push_back(tavo_emu::port_layout{port, ""});
  }
  layout.exclusion = "";  // no port is left alone, so start-up opens them all
  modem_ = tavo_emu::modem::start(layout, err);
  if (modem_ == nullptr) return false;
  // Frames the daemon writes are only counted: a long run must not keep them all.
  for (int port = 0; port < port_count_; ++port) modem_->log(port).set_keep_frames(false);
  if (::mkdir((root_ + "/clients").c_str(), 0755) != 0) {
    *err = "cannot make the client socket directory";
    return false;
  }

  const tav_unique_fd out_fd(
      ::open((root_ + "/tavod.stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  // Relays share the log file: O_APPEND keeps their lines from overwriting each other.
  const tav_unique_fd err_fd(
      ::open(log_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
  const tav_unique_fd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (out_fd.get() < 0 || err_fd.get() < 0 || null_fd.get() < 0) {
    *err = "cannot open the daemon's log files";
    return false;
  }
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "TAVOD_ROOT=", 11) == 0 || std::strncmp(*e, "TAVOD_DIAG_LOG=", 15) == 0) {
      continue;
    }
    env.emplace_back(*e);
  }
  env.push_back("TAVOD_ROOT=" + root_);

  if (!relay_binary_.empty()) {
    for (int port = 0; port < port_count_; ++port) {
      std::vector<std::string> args = launcher_;
      args.insert(args.end(), {relay_binary_, listener_path(port), modem_->device_file(port)});
      if (relay_route_) args.emplace_back("route");
      const pid_t pid = spawn(args, env, out_fd.get(), err_fd.get(), null_fd.get());
      if (pid < 0) {
        *err = std::string("fork: ") + std::strerror(errno);
        return false;
      }
      pids_.push_back(pid);
    }
    for (int port = 0; port < port_count_; ++port) {
      if (!wait_listener(pids_[static_cast<size_t>(port)], listener_path(port), start_ms_)) {
        *err = "a relay did not come up: " + tavo_emu::read_file(log_path());
        return false;
      }
    }
    return true;
  }
  std::vector<std::string> args = launcher_;
  args.push_back(tavod_binary_);
  const pid_t pid = spawn(args, env, out_fd.get(), err_fd.get(), null_fd.get());
  if (pid < 0) {
    *err = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  pids_.push_back(pid);
  if (!wait_log("tavod: Added listener=", 4, start_ms_) ||
      !wait_log("state=MAIN_THREAD_WAIT_SELECT", 1, start_ms_)) {
    *err = "tavod did not come up; its log is " + log_path();
    return false;
  }
  return true;
}

pid_t bench_tavod::spawn(std::vector<std::string> args, const std::vector<std::string> &env,
                         int out_fd, int err_fd, int null_fd) {
  std::vector<std::string> env_store = env;
  std::vector<char *> envp;
  for (std::string &s : env_store) envp.push_back(&s[0]);
  envp.push_back(nullptr);
  // The launcher is looked up on PATH here: between fork and exec nothing may allocate.
  if (args[0].find('/') == std::string::npos) {
    const char *path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (size_t from = 0; from <= dirs.size();) {
      size_t to = dirs.find(':', from);
      if (to == std::string::npos) to = dirs.size();
      const std::string candidate = dirs.substr(from, to - from) + "/" + args[0];
      if (::access(candidate.c_str(), X_OK) == 0) {
        args[0] = candidate;
        break;
      }
      from = to + 1;
    }
  }
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec: this process has threads.
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    // Nothing else of this process's is passed on (descriptors that came to it without
    // close-on-exec): the daemon starts with the three standard ones alone, as init starts
    // it, and so has all of its low descriptor numbers for clients.
#ifdef SYS_close_range
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
#endif
    if (::chdir(root_.c_str()) != 0) _exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

void bench_tavod::stop() {
  for (pid_t pid : pids_) {
    if (pid > 0) ::kill(pid, SIGTERM);
  }
  for (pid_t pid : pids_) {
    int status = 0;
    while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pids_.clear();
  // The daemon goes first, while its device files still answer; then the modem unmounts.
  if (modem_ != nullptr) modem_->stop();
  modem_.reset();
  if (!root_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    root_.clear();
  }
}

bool bench_tavod::wait_log(const std::string &needle, int min_count, int timeout_ms) {
  const long long deadline = tav_util_now_ms() + timeout_ms;
  const int ino = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ino >= 0) inotify_add_watch(ino, log_path().c_str(), IN_MODIFY);
  bool found = false;
  for (;;) {
    if (count_in(tavo_emu::read_file(log_path()), needle) >= min_count) {
      found = true;
      break;
    }
    int status = 0;
    if (::waitpid(pids_[0], &status, WNOHANG) == pids_[0]) {
      pids_[0] = -1;  // died during start-up: nothing left to stop
      break;
    }
    const long long left = deadline - tav_util_now_ms();
    if (left <= 0) break;
    // inotify wakes us when the log grows; the cap lets us notice a daemon that died.
    pollfd p{ino, POLLIN, 0};
    if (::poll(&p, ino >= 0 ? 1 : 0, static_cast<int>(left < 100 ? left : 100)) > 0) {
      char events[4096];
      while (::read(ino, events, sizeof events) > 0) {
      }
    }
  }
  if (ino >= 0) ::close(ino);
  return found;
}

bool bench_tavod::wait_listener(pid_t pid, const std::string &path, int timeout_ms) {
  // The relay logs nothing: it is up once its listener takes a connection.
  const long long deadline = tav_util_now_ms() + timeout_ms;
  while (tav_util_now_ms() < deadline) {
    tavo_client probe;
    if (probe.open("") == 0 && probe.connect_to(path) == 0) return true;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      for (pid_t &p : pids_) {
        if (p == pid) p = -1;
      }
      return false;
    }
    ::poll(nullptr, 0, 5);
  }
  return false;
}

std::string bench_tavod::listener_path(int port) const {
  const std::string radio = root_ + TAVO_RADIO_SOCKET_PATH;
  return relay_binary_.empty() || port == 0 ? radio : radio + "." + std::to_string(port);
}

bool bench_tavod::connect_client(tavo_client *client, int port) {
  const std::string bind_path = root_ + "/clients/c" + std::to_string(client_counter_++);
  // Each from a process of its own: one process may have only 16 connections to the daemon.
  return client->open(bind_path) == 0 &&
         tav_test_connect_from_child(client->fd(), listener_path(port)) == 0 &&
         client->read_id(BENCH_WAIT_MS) == 0;
}

bool bench_tavod::get_client_id(tavo_client *client, uint8_t service, uint32_t clnt_txn,
                                uint8_t *client_id, uint32_t port) {
  const tavo_msg_hdr hdr = tavo_client_make_hdr(
      TAVO_MSG_GET_CLIENT_ID, static_cast<uint32_t>(client->id()), clnt_txn, port);
  if (client->send_msg(hdr, tavo_cmd_get_client_id(service)) != 0) return false;
  tavo_client_frame reply;
  if (client->recv_frame(&reply, BENCH_WAIT_MS) != 0) return false;
  tavo_client_id_reply granted{};
  if (reply.hdr.msg_id != TAVO_MSG_GET_CLIENT_ID || reply.hdr.clnt_txn != clnt_txn ||
      reply.hdr.result_code != 0 || reply.hdr.conn_id != port ||
      tavo_reply_client_id(reply.body, &granted) != 0 || granted.service_id != service) {
    return false;
  }
  *client_id = granted.client_id;
  return true;
}

bool bench_tavod::register_client(tavo_client *client, uint32_t clnt_txn) {
  if (client->send_register(clnt_txn) != 0) return false;
  tavo_client_frame reply;
  return client->recv_frame(&reply, BENCH_WAIT_MS) == 0 &&
         reply.hdr.msg_id == TAVO_MSG_REGISTER_CLIENT && reply.hdr.clnt_txn == clnt_txn &&
         reply.hdr.result_code == 0;
}
