// The soak driver's daemon under test: started as a child with its own root, its log read
// through a pipe and counted line by line, its resources sampled from /proc, and its end.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "tavod_soak.h"

// Runs the daemon as a child process and turns its standard error into counters. start forks it
// with a pipe on that stream and a reader thread, which cuts the bytes into lines for take_line;
// count and wait_count read the totals under mu_. alive, crash and terminate reap the child and
// record its end in reaped_ and status_. These and pid_ are outside mu_, so the calls that use
// them must not overlap. The reader ends when the pipe's last write end closes, so it is joined
// only once the daemon has ended.
extern char **environ;

namespace tavod_soak {

namespace {

// The first match wins, so a line that holds two of these counts under the earlier one.
// LOG_GAVE_BACK_IDS is absent because it is only the key of a sum.
constexpr const char *kCountedLines[] = {
    LOG_CLIENT_DELETED, LOG_MODEM_RESET, LOG_OUT_OF_RESET, LOG_RESET_DETECTED, LOG_IDS_IN_USE,
    LOG_UNKNOWN_TXN,    LOG_THREAD_DUMP, LOG_GAVE_BACK,    LOG_STALE_REMOVED,  LOG_CLIENT_ADDED,
};
constexpr size_t kMaxSanitizerLines = 200;

}  // namespace

daemon_proc::~daemon_proc() {
  if (pid_ > 0 && !reaped_) {
    int status = 0;
    terminate(&status);
  }
  if (reader_.joinable()) reader_.join();
}

void daemon_proc::drain_log() {
  // Without the test of reaped_ the join could block for as long as the daemon runs and holds the
  // pipe open.
  if (reaped_ && reader_.joinable()) reader_.join();
}

bool daemon_proc::start(const std::string &binary, const std::string &root, std::string *err) {
  if (pid_ > 0 && !reaped_) {
    *err = "the daemon is still running";
    return false;
  }
  // The last life's log reader ends when its pipe closes with the daemon.
  if (reader_.joinable()) reader_.join();
  {
    // The old reader is joined before this, so no late line of the last life can land in the new
    // counts.
    std::lock_guard<std::mutex> lock(mu_);
    counts_.clear();
  }
  pid_ = -1;
  reaped_ = false;
  status_ = 0;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    *err = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  std::vector<std::string> env_store;
  for (char **e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "TAVOD_ROOT=", 11) == 0 || std::strncmp(*e, "TAVOD_DIAG_LOG=", 15) == 0)
      continue;
    env_store.emplace_back(*e);
  }
  env_store.push_back("TAVOD_ROOT=" + root);
  std::vector<char *> envp;
  // Pointers are taken only once env_store is complete, since its growth can move the strings. All
  // this comes before fork: in the child of a threaded process, allocating memory could hang on a
  // lock another thread held.
  for (std::string &s : env_store) envp.push_back(&s[0]);
  envp.push_back(nullptr);
  std::string bin = binary;
  char *argv[] = {&bin[0], nullptr};

  const pid_t pid = ::fork();
  if (pid < 0) {
    *err = std::string("fork: ") + std::strerror(errno);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return false;
  }
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, STDIN_FILENO);
      ::dup2(null_fd, STDOUT_FILENO);
    }
    ::dup2(pipe_fds[1], STDERR_FILENO);
    ::execve(argv[0], argv, envp.data());
    // Reached only when execve failed. start returns true all the same, and the failure shows as
    // exit code 127 in the wait status.
    _exit(127);
  }
  ::close(pipe_fds[1]);
  pid_ = pid;
  const int read_fd = pipe_fds[0];
  reader_ = std::thread([this, read_fd] { read_log(read_fd); });
  return true;
}

void daemon_proc::read_log(int fd) {
  std::string partial;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t start = 0;
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
      if (buf[i] != '\n') continue;
      partial.append(buf + start, i - start);
      take_line(partial);
      partial.clear();
      start = i + 1;
    }
    // The unfinished tail waits for the next read: "ab\ncd" and then "ef\n" give the lines "ab"
    // and "cdef".
    partial.append(buf + start, static_cast<size_t>(n) - start);
  }
  if (!partial.empty()) take_line(partial);
  ::close(fd);
}

void daemon_proc::take_line(const std::string &line) {
  const bool sanitizer = line.find("Sanitizer") != std::string::npos ||
                         line.find("runtime error:") != std::string::npos;
  const char *hit = nullptr;
  for (const char *needle : kCountedLines) {
    if (line.find(needle) != std::string::npos) {
      hit = needle;
      break;
    }
  }
  if (hit == nullptr && !sanitizer) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (hit != nullptr) {
    ++counts_[hit];
    // A reset is waited for port by port.
    if (std::strcmp(hit, LOG_RESET_DETECTED) == 0) ++counts_[line.substr(line.find(hit))];
    // A line with "gave back 3" adds 1 to its own count and 3 to the sum of ids.
    if (std::strcmp(hit, LOG_GAVE_BACK) == 0)
      counts_[LOG_GAVE_BACK_IDS] +=
          std::strtol(line.c_str() + line.find(hit) + std::strlen(hit), nullptr, 10);
  }
  if (sanitizer && sanitizer_.size() < kMaxSanitizerLines) sanitizer_.push_back(line);
  changed_.notify_all();
}

long daemon_proc::count(const std::string &needle) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = counts_.find(needle);
  return it == counts_.end() ? 0 : it->second;
}

bool daemon_proc::wait_count(const std::string &needle, long n, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    auto it = counts_.find(needle);
    return it != counts_.end() && it->second >= n;
  });
}

std::vector<std::string> daemon_proc::sanitizer_lines() {
  std::lock_guard<std::mutex> lock(mu_);
  return sanitizer_;
}

bool daemon_proc::alive() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  // This asks without blocking, and it also reaps a daemon that has ended. The system may then
  // reuse the pid, so reaped_ bars later signals and waits on it.
  const pid_t rc = ::waitpid(pid_, &status, WNOHANG);
  if (rc == pid_) {
    reaped_ = true;
    status_ = status;
    return false;
  }
  return true;
}

bool daemon_proc::crash() {
  if (!alive()) return false;
  ::kill(pid_, SIGKILL);
  pid_t rc;
  do {
    rc = ::waitpid(pid_, &status_, 0);
  } while (rc < 0 && errno == EINTR);
  reaped_ = true;
  return true;
}

int daemon_proc::terminate(int *status) {
  // *status gets the wait status on both paths; the return value only tells whether the daemon was
  // still there to be stopped, 0 if so and -1 if not.
  if (!alive()) {
    *status = status_;
    return -1;
  }
  ::kill(pid_, SIGTERM);
  pid_t rc;
  do {
    rc = ::waitpid(pid_, &status_, 0);
  } while (rc < 0 && errno == EINTR);
  reaped_ = true;
  *status = status_;
  return 0;
}

bool daemon_proc::sample(resource_sample *out) const {
  const std::string proc = "/proc/" + std::to_string(pid_);
  std::ifstream status(proc + "/status");
  if (!status) return false;
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) out->rss_kb = std::strtol(line.c_str() + 6, nullptr, 10);
    if (line.compare(0, 8, "Threads:") == 0)
      out->threads = static_cast<int>(std::strtol(line.c_str() + 8, nullptr, 10));
  }
  DIR *dir = ::opendir((proc + "/fd").c_str());
  if (dir == nullptr) return false;
  int fds = 0;
  while (const dirent *e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++fds;
  }
  ::closedir(dir);
  out->fds = fds;
  return true;
}

void run_state::fail(const std::string &what) {
  std::lock_guard<std::mutex> lock(errors_mu);
  // Only the first 100 messages are kept, so a failure that recurs through a long run cannot grow
  // the list without bound.
  if (errors.size() < 100) errors.push_back(what);
}

}  // namespace tavod_soak
