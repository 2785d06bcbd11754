// End-to-end fixture: builds the handset root, runs tavod under it, reads its log sinks and
// checks at the end that the daemon was still running and died only of the signal sent.
#include "tests/e2e/tavod_fixture.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <fstream>
#include <sstream>

#include "tests/e2e/tavod_under_test.h"
#include "tests/support/tav_test_connect.h"
#include "tests/support/tav_test_support.h"
#include "util/tav_util_clock.h"

// Runs one tavod process at a time under a throwaway root directory and turns its two log files
// into text that tests can search. start() builds the root and launches the daemon; restart() sets
// the old logs aside and launches again in the same root. Log queries go through refresh_logs(),
// which has the daemon write out its pending lines, empties the pipe if there is one, then reads
// the newly completed lines. pid_, reaped_ and exit_status_ record the child's state between
// calls, so that it is not waited for again once reaped. TearDown() ends a daemon still running
// and removes the root unless the test failed.
extern char **environ;

namespace {

// launch() waits for this many "Added listener=" lines, as many as listener_path() has paths.
constexpr int kListenerCount = 4;

// Counts the non-overlapping occurrences of needle in text.
int count_in(const std::string &text, const std::string &needle) {
  // An empty needle matches at every position and advances the search by 0, so the loop below
  // would not end.
  if (needle.empty()) return 0;
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// "I/tavo: up" gives priority 'I', tag "tavo" and text "up". The first ": " ends the tag, so later
// ones stay in the text. On false, out is untouched.
bool parse_android_line(const std::string &raw, tavod_log_line *out) {
  // "<letter>/<tag>: <text>"
  if (raw.size() < 2 || raw[1] != '/') return false;
  const size_t colon = raw.find(": ", 2);
  if (colon == std::string::npos) return false;
  out->priority = raw[0];
  out->tag = raw.substr(2, colon - 2);
  out->text = raw.substr(colon + 2);
  return true;
}

bool parse_diag_line(const std::string &raw, tavod_log_line *out) {
  // "<level> <file>:<line> <subsystem> <text>"
  const size_t s1 = raw.find(' ');
  if (s1 == std::string::npos) return false;
  const size_t s2 = raw.find(' ', s1 + 1);
  if (s2 == std::string::npos) return false;
  const size_t s3 = raw.find(' ', s2 + 1);
  if (s3 == std::string::npos) return false;
  const std::string site = raw.substr(s1 + 1, s2 - s1 - 1);
  // The last colon splits the site, so a file name that holds a colon stays whole.
  const size_t colon = site.rfind(':');
  if (colon == std::string::npos) return false;
  char *end = nullptr;
  out->level = static_cast<unsigned>(std::strtoul(raw.c_str(), &end, 10));
  // The level must be digits right up to the first space: "2x a.cpp:10 3 hello" is refused. By
  // then out->level is already written, so out counts only when the result is true.
  if (end != raw.c_str() + s1) return false;
  out->file = site.substr(0, colon);
  out->line = static_cast<unsigned>(std::strtoul(site.c_str() + colon + 1, nullptr, 10));
  out->subsystem = static_cast<unsigned>(std::strtoul(raw.c_str() + s2 + 1, nullptr, 10));
  out->text = raw.substr(s3 + 1);
  return true;
}

}  // namespace

// Sleeps until a watched file changes or wait_ms passes, and does not tell which; callers check
// their condition again afterwards. Without inotify it is a plain sleep of wait_ms.
void tavod_wait_for_change(int inotify_fd, int wait_ms) {
  if (inotify_fd < 0) {
    ::poll(nullptr, 0, wait_ms);
    return;
  }
  pollfd p{inotify_fd, POLLIN, 0};
  if (::poll(&p, 1, wait_ms) > 0) {
    // Queued events are read and dropped, since one left behind would make the next poll return at
    // once. The descriptor is non-blocking, so the read fails and ends the loop when the queue is
    // empty.
    char events[4096];
    while (::read(inotify_fd, events, sizeof events) > 0) {
    }
  }
}

bool tavod_build_plain_root(const std::string &root, const tavod_root_config &config) {
  static const char *const kDirs[] = {
      "/dev/socket/tavo_radio",
      "/dev/socket/tavo_audio",
      "/dev/socket/tavo_bluetooth",
      "/dev/socket/tavo_gps",
      "/clients",
  };
  for (const char *dir : kDirs) {
    if (!tav_test_make_dirs(root + dir)) return false;
  }
  static const char *const kFiles[] = {
      "/sys/power/wake_lock",
      "/sys/power/wake_unlock",
      "/sys/devices/virtual/obcpkt/obccntl0/open_timeout",
      "/sys/devices/virtual/hsicctl/hsicctl0/modem_wait",
  };
  for (const char *file : kFiles) {
    if (!tav_test_write_file(root + file, "")) return false;
  }
  // The file is left out altogether unless asked for, so a test can tell an absent list from an
  // empty one.
  if (config.write_exclusion_list &&
      !tav_test_write_file(root + "/sys/module/f_wanif/parameters/wanif_ctl_ch",
                           config.exclusion_list)) {
    return false;
  }
  std::string props;
  for (const auto &kv : config.properties) props += kv.first + "=" + kv.second + "\n";
  return tav_test_write_file(root + "/default.prop", props);
}

void tavod_fixture::SetUp() {
  char tmpl[] = "/tmp/tavod_e2e_XXXXXX";
  // mkdtemp writes the final name into tmpl and creates the directory. If it fails, the assertion
  // leaves root_ empty, which TearDown() takes to mean that there is nothing to remove.
  ASSERT_NE(mkdtemp(tmpl), nullptr) << std::strerror(errno);
  root_ = tmpl;
  android_log_.path = android_log_path();
  diag_log_.path = diag_log_path();
}

void tavod_fixture::TearDown() {
  // end_with_signal() sets pid_ to -1, so a test that ended the daemon itself skips the checks in
  // this block.
  if (pid_ > 0) {
    const bool alive_at_end = daemon_alive();
    EXPECT_TRUE(alive_at_end) << "tavod ended during the test, status " << exit_status_;
    if (alive_at_end) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      pid_t rc;
      do {
        rc = ::waitpid(pid_, &status, 0);
      } while (rc < 0 && errno == EINTR);
      if (rc == pid_) {
        exit_status_ = status;
        // Set before refresh_logs() below, which would otherwise send SIGWINCH to a pid that is
        // already reaped and wait for an answer.
        reaped_ = true;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)
            << "tavod did not die of the SIGTERM sent to it: status " << status;
      }
    } else if (WIFSIGNALED(exit_status_)) {
      ADD_FAILURE() << "tavod died of signal " << WTERMSIG(exit_status_);
    }
    refresh_logs();
    // A sanitizer report in the daemon fails the test even when it did not abort.
    EXPECT_EQ(android_log_.text.find("runtime error:"), std::string::npos) << describe_logs();
    EXPECT_EQ(android_log_.text.find("Sanitizer"), std::string::npos) << describe_logs();
  }
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
  if (pipe_fd_ >= 0) ::close(pipe_fd_);
  if (root_.empty()) return;
  if (HasFailure()) {
    std::fprintf(stderr, "tavod root kept for inspection: %s\n", root_.c_str());
    return;
  }
  (void)tav_test_remove_tree(root_);
}

::testing::AssertionResult tavod_fixture::start() {
  if (pid_ > 0) return ::testing::AssertionFailure() << "tavod already started";
  if (!root_builder(root_, root_config)) {
    return ::testing::AssertionFailure() << "could not build the handset root " << root_;
  }
  return launch();
}

::testing::AssertionResult tavod_fixture::restart() {
  // pid_ stays positive even when daemon_alive() has found the process dead; end_with_signal() is
  // what resets it, so it has to come before a restart.
  if (pid_ > 0) return ::testing::AssertionFailure() << "tavod still running";
  // The last life's logs are kept beside the new ones, numbered.
  ++lives_;
  for (log_file *f : {&android_log_, &diag_log_}) {
    ::rename(f->path.c_str(), (f->path + "." + std::to_string(lives_)).c_str());
    // The new files start empty. An offset kept from the last life would skip the beginning of the
    // new logs.
    f->text.clear();
    f->offset = 0;
  }
  // The old watches follow the renamed files, not their paths, so launch() needs a new inotify
  // descriptor for the new ones.
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
  inotify_fd_ = -1;
  reaped_ = false;
  exit_status_ = 0;
  return launch();
}

::testing::AssertionResult tavod_fixture::launch() {
  // Both sinks exist before the daemon starts, so that they can be watched from the start.
  const int out_fd =
      ::open((root_ + "/tavod.stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // The daemon's stderr is what the tests read as the android sink.
  const int err_fd =
      ::open(android_log_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out_fd < 0 || err_fd < 0 || !tav_test_write_file(diag_log_path(), "")) {
    return ::testing::AssertionFailure() << "could not create the log files";
  }
  int pipe_fds[2] = {-1, -1};
  // For the chosen stream a pipe takes the place of the file. Its read end is non-blocking, so
  // that drain_pipe() stops when the pipe is empty instead of hanging the test.
  if (pipe_stream == STDOUT_FILENO || pipe_stream == STDERR_FILENO) {
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return ::testing::AssertionFailure() << "pipe";
    ::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
    pipe_fd_ = pipe_fds[0];
  }
  // This life's daemon counts its log write-outs from 0.
  if (!tav_test_write_file(root_ + "/tavod.log_flushed", "")) {
    return ::testing::AssertionFailure() << "could not create the log write-out report";
  }
  inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // A failure here is tolerated: tavod_wait_for_change() then sleeps out its time, and waits are
  // slower but still end.
  if (inotify_fd_ >= 0) {
    inotify_add_watch(inotify_fd_, android_log_path().c_str(), IN_MODIFY);
    inotify_add_watch(inotify_fd_, diag_log_path().c_str(), IN_MODIFY);
    inotify_add_watch(inotify_fd_, (root_ + "/tavod.log_flushed").c_str(), IN_MODIFY);
  }

  // The environment of the daemon: ours, with its root and, when asked, its diagnostic sink.
  std::vector<std::string> env_store;
  for (char **e = environ; *e != nullptr; ++e) {
    // Inherited copies are dropped so that no name appears twice, and so that a TAVOD_DIAG_LOG set
    // outside does not switch the sink on when use_diag_sink is false.
    if (std::strncmp(*e, "TAVOD_ROOT=", 11) == 0 || std::strncmp(*e, "TAVOD_DIAG_LOG=", 15) == 0) {
      continue;
    }
    env_store.emplace_back(*e);
  }
  env_store.push_back("TAVOD_ROOT=" + root_);
  if (use_diag_sink) env_store.push_back("TAVOD_DIAG_LOG=" + diag_log_path());
  env_store.insert(env_store.end(), daemon_env.begin(), daemon_env.end());
  std::vector<char *> envp;
  // envp points into the strings of env_store, so nothing may be added to env_store from here on:
  // a reallocation would leave the pointers dangling. The same holds for argv and argv_store
  // below.
  for (auto &s : env_store) envp.push_back(&s[0]);
  envp.push_back(nullptr);
  std::vector<std::string> argv_store;
  const std::string launcher = tavod_test_launcher();
  // With a launcher, argv[0] is the launcher and the daemon's binary becomes its first argument.
  if (!launcher.empty()) argv_store.push_back(launcher);
  argv_store.push_back(tavod_test_binary());
  std::vector<char *> argv;
  for (auto &s : argv_store) argv.push_back(&s[0]);
  argv.push_back(nullptr);

  // argv and envp are complete before the fork, so the child builds no strings of its own and goes
  // almost straight to exec.
  pid_ = ::fork();
  if (pid_ < 0) return ::testing::AssertionFailure() << "fork: " << std::strerror(errno);
  if (pid_ == 0) {
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    // Has to follow the two dup2 calls above, because it replaces one of their results. The copy
    // made by dup2 is not close-on-exec, so it survives into the daemon.
    if (pipe_fds[1] >= 0) ::dup2(pipe_fds[1], pipe_stream);
    // The daemon starts with nothing open but its standard streams, as it would from init;
    // whatever this process holds stays here.
    ::close_range(3, ~0U, 0);
    if (nofile_limit > 0) {
      // Soft and hard limit are the same, so an unprivileged daemon cannot raise its limit again.
      const rlimit limit{static_cast<rlim_t>(nofile_limit), static_cast<rlim_t>(nofile_limit)};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(125);
    }
    // The working directory changes before exec, so a relative binary path containing a slash
    // would be looked up under the root. Statuses 125, 126 and 127 tell a failed setrlimit, chdir
    // and exec apart.
    if (::chdir(root_.c_str()) != 0) _exit(126);
    ::execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
  // While this process held the write end, the read end could not report end of file after the
  // daemon's exit.
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);

  // Up means that all listeners are logged and the main thread has reached its select. On failure
  // pid_ stays set, so TearDown() still ends and reaps the process.
  if (!wait_for_log("tavod: Added listener=", TAVOD_WAIT_MS, kListenerCount) ||
      !wait_for_log("state=MAIN_THREAD_WAIT_SELECT")) {
    return ::testing::AssertionFailure() << "tavod did not come up\n" << describe_logs();
  }
  return ::testing::AssertionSuccess();
}

std::string tavod_fixture::listener_path(int group) const {
  static const char *const kPaths[] = {TAVO_RADIO_SOCKET_PATH, TAVO_AUDIO_SOCKET_PATH,
                                       TAVO_BLUETOOTH_SOCKET_PATH, TAVO_GPS_SOCKET_PATH};
  // A group outside 0 to 3 falls back to the radio socket.
  if (group < 0 || group > 3) group = 0;
  return root_path(kPaths[group]);
}

std::string tavod_fixture::new_client_path() {
  // The counter gives each client its own bind path, also across restarts, which keep the root.
  return root_ + "/clients/c" + std::to_string(client_counter_++);
}

::testing::AssertionResult tavod_fixture::connect_client(tavo_client *client, int group) {
  const std::string bind_path = new_client_path();
  const int rc = client->connect(listener_path(group), bind_path, TAVOD_WAIT_MS);
  if (rc != 0) {
    return ::testing::AssertionFailure()
           << "handshake on " << listener_path(group) << " failed: " << rc << "\n"
           << describe_logs();
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult tavod_fixture::connect_client_from_child(tavo_client *client,
                                                                    int group) {
  const std::string listener = listener_path(group);
  // The handshake is split here: the socket is opened and the id read on this side, while the
  // connect on the same descriptor is left to the child.
  if (client->open(new_client_path()) != 0) return ::testing::AssertionFailure() << "open failed";
  if (tav_test_connect_from_child(client->fd(), listener) != 0)
    return ::testing::AssertionFailure() << "the child's connect to " << listener << " failed";
  const int rc = client->read_id(TAVOD_WAIT_MS);
  if (rc != 0) {
    return ::testing::AssertionFailure()
           << "handshake from a child on " << listener << " failed: " << rc << "\n"
           << describe_logs();
  }
  return ::testing::AssertionSuccess();
}

bool tavod_fixture::daemon_alive() {
  if (pid_ <= 0) return false;
  // After the reaping call a further waitpid would return -1, which the end of this function would
  // report as alive.
  if (reaped_) return false;
  int status = 0;
  const pid_t rc = ::waitpid(pid_, &status, WNOHANG);
  if (rc == pid_) {
    reaped_ = true;
    exit_status_ = status;
    return false;
  }
  return true;
}

// Returns the raw wait status, to be decoded with WIFSIGNALED and the like, or -1 when there was
// no live daemon or it outlived the deadline and was killed.
int tavod_fixture::end_with_signal(int sig) {
  if (pid_ <= 0 || reaped_) return -1;
  ::kill(pid_, sig);
  const long long deadline = tav_util_now_ms() + TAVOD_WAIT_MS;
  while (daemon_alive()) {
    if (tav_util_now_ms() >= deadline) {
      ADD_FAILURE() << "tavod outlived signal " << sig;
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &exit_status_, 0);
      pid_ = -1;
      return -1;
    }
    // An exit need not change a watched file, so the wait is capped at 10 ms to notice it soon.
    tavod_wait_for_change(inotify_fd_, 10);
  }
  pid_ = -1;
  return exit_status_;
}

namespace {

// The number of log write-outs the daemon reports having served ("/tavod.log_flushed" under
// its root, rewritten in place), 0 before the first. Two reads that agree are taken, so that
// a read that met a rewrite half way counts for nothing.
unsigned long long log_flushes_served(const std::string &root) {
  auto read_once = [&root]() -> unsigned long long {
    std::ifstream in(root + "/tavod.log_flushed");
    unsigned long long served = 0;
    if (!(in >> served)) return 0;
    return served;
  };
  for (;;) {
    const unsigned long long first = read_once();
    if (read_once() == first) return first;
  }
}

}  // namespace

// Copies the pipe's content to the end of the file the stream would otherwise have gone to, so
// that refresh_logs() reads both set-ups alike. If that file cannot be opened the pipe is still
// emptied, which keeps its writer from blocking.
void tavod_fixture::drain_pipe() {
  if (pipe_fd_ < 0 || pipe_held_) return;
  const std::string path =
      pipe_stream == STDERR_FILENO ? android_log_path() : root_ + "/tavod.stdout";
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  char buf[65536];
  for (ssize_t n; (n = ::read(pipe_fd_, buf, sizeof buf)) > 0;) {
    if (fd >= 0 && ::write(fd, buf, static_cast<size_t>(n)) != n) break;
  }
  if (fd >= 0) ::close(fd);
}

void tavod_fixture::wait_for_log_writer() {
  // A test that holds the pipe keeps the writer waiting on purpose: nothing to wait for.
  if (pid_ <= 0 || reaped_ || pipe_held_) return;
  // The daemon answers SIGWINCH, once its log writer has written every line logged before,
  // by counting the request in its root's "tavod.log_flushed". The request is sent again
  // now and then: one that comes before the daemon handles the signal is ignored.
  const unsigned long long before = log_flushes_served(root_);
  const long long deadline = tav_util_now_ms() + TAVOD_WAIT_MS;
  // 0 makes the first turn send a request at once; later ones follow at least 500 ms apart.
  long long next_request = 0;
  for (;;) {
    const long long now = tav_util_now_ms();
    if (now >= next_request) {
      ::kill(pid_, SIGWINCH);
      next_request = now + 500;
    }
    if (log_flushes_served(root_) > before) return;
    // A daemon that has ended is no failure here: the caller reads what it left in the files.
    if (!daemon_alive()) return;
    if (now >= deadline) {
      ADD_FAILURE() << "tavod's log writer did not write out its lines within " << TAVOD_WAIT_MS
                    << " ms (served " << log_flushes_served(root_) << " write-outs, " << before
                    << " before this one)";
      return;
    }
    // A writer on a pipe may wait for the pipe's reader, which is this thread.
    drain_pipe();
    tavod_wait_for_change(inotify_fd_, 20);
  }
}

// The order matters: the daemon's writer finishes first, then the pipe is copied to its file, then
// the files are read. Reading earlier would miss lines already logged.
void tavod_fixture::refresh_logs() {
  wait_for_log_writer();
  drain_pipe();
  for (log_file *f : {&android_log_, &diag_log_}) {
    const int fd = ::open(f->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(f->offset));
      if (n <= 0) break;
      // Only whole lines are taken; a line still being written is read next time.
      std::string chunk(buf, static_cast<size_t>(n));
      // With "ab\ncd" read at offset 0, last_nl is 2: "ab\n" is taken, the offset becomes 3, and
      // the next read starts at "cd".
      const size_t last_nl = chunk.rfind('\n');
      if (last_nl == std::string::npos) {
        if (static_cast<size_t>(n) < sizeof buf) break;
        f->text += chunk;  // a line longer than the buffer: take it as it comes
        f->offset += static_cast<size_t>(n);
        continue;
      }
      f->text.append(chunk, 0, last_nl + 1);
      f->offset += last_nl + 1;
      // A full buffer may have more behind it: read on from the start of the cut line.
      if (static_cast<size_t>(n) < sizeof buf) break;
    }
    ::close(fd);
  }
}

// The two sinks are added up, so a line written to both counts twice, also towards the min_count
// of wait_for_log().
int tavod_fixture::count_log(const std::string &needle) {
  refresh_logs();
  return count_in(android_log_.text, needle) + count_in(diag_log_.text, needle);
}

bool tavod_fixture::wait_for_log(const std::string &needle, int timeout_ms, int min_count) {
  const long long deadline = tav_util_now_ms() + timeout_ms;
  for (;;) {
    if (count_log(needle) >= min_count) return true;
    // Counted once more after the death, since the last lines may have come between the first
    // count and the exit.
    if (!daemon_alive()) return count_log(needle) >= min_count;
    const long long left = deadline - tav_util_now_ms();
    if (left <= 0) return false;
    // inotify wakes us when a sink grows; the cap lets us notice a daemon that died.
    const int wait_ms = static_cast<int>(left < 100 ? left : 100);
    tavod_wait_for_change(inotify_fd_, wait_ms);
  }
}

// Lines that do not fit the sink's format, such as other output on stderr, are dropped; the rest
// keep their order.
std::vector<tavod_log_line> tavod_fixture::log_lines(tavod_sink sink) {
  refresh_logs();
  const std::string &text = sink == tavod_sink::android ? android_log_.text : diag_log_.text;
  std::vector<tavod_log_line> lines;
  std::stringstream in(text);
  std::string raw;
  while (std::getline(in, raw)) {
    tavod_log_line line;
    const bool ok =
        sink == tavod_sink::android ? parse_android_line(raw, &line) : parse_diag_line(raw, &line);
    if (ok) lines.push_back(line);
  }
  return lines;
}

bool tavod_fixture::find_diag_line(const std::string &needle, tavod_log_line *out) {
  for (const tavod_log_line &line : log_lines(tavod_sink::diag)) {
    if (line.text.find(needle) != std::string::npos) {
      *out = line;
      return true;
    }
  }
  return false;
}

std::string tavod_fixture::describe_logs() {
  refresh_logs();
  auto tail = [](const std::string &text) {
    const size_t keep = 6000;
    // Keeps the last 6000 bytes: a text of 6500 loses its first 500 and gets "..." in front.
    return text.size() > keep ? "..." + text.substr(text.size() - keep) : text;
  };
  return "--- tavod stderr (" + android_log_.path + "):\n" + tail(android_log_.text) +
         "--- tavod diag log (" + diag_log_.path + "):\n" + tail(diag_log_.text);
}

std::string tavod_hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

::testing::AssertionResult tavod_expect_reply(tavo_client *client, uint32_t msg_id,
                                              uint32_t clnt_txn, int32_t result_code,
                                              tavo_client_frame *out) {
  tavo_client_frame frame;
  const int rc = client->recv_frame(&frame, TAVOD_WAIT_MS);
  if (rc != 0) return ::testing::AssertionFailure() << "no reply: recv_frame returned " << rc;
  // Handed over before the checks, so the caller has the frame even when it does not match.
  if (out != nullptr) *out = frame;
  // The client id must agree in both headers, and msg_len must equal the headroom plus the body
  // received.
  if (frame.hdr.msg_id != msg_id || frame.hdr.clnt_txn != clnt_txn ||
      frame.hdr.result_code != result_code || frame.sock_client_id != client->id() ||
      frame.hdr.tavo_client_id != static_cast<uint32_t>(client->id()) ||
      frame.msg_len != static_cast<int32_t>(TAVO_CLIENT_HEADROOM + frame.body.size())) {
    return ::testing::AssertionFailure()
           << "reply msg_id=" << frame.hdr.msg_id << " clnt_txn=" << frame.hdr.clnt_txn
           << " result_code=" << frame.hdr.result_code << " sock id=" << frame.sock_client_id
           << " hdr id=" << frame.hdr.tavo_client_id << " msg_len=" << frame.msg_len
           << ", expected msg_id=" << msg_id << " clnt_txn=" << clnt_txn
           << " result_code=" << result_code << " id=" << client->id();
  }
  return ::testing::AssertionSuccess();
}

// User plus system time in clock ticks, or -1 when the process's stat file cannot be read.
long long tavod_cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name stands in parentheses and may itself hold spaces or ')', so fields are counted from
  // the last ')'.
  const size_t paren = text.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream fields(text.substr(paren + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  return utime + stime;
}
