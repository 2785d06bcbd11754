// Tests of the log writer: the same lines as a direct write, call order across threads, a
// full queue and a full sink, and the end of the writer when the process exits or dies of a
// signal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/tav_diag.h"
#include "platform/tav_diag_sink.h"
#include "platform/tav_platform.h"
#include "tests/support/tav_test_support.h"
#include "util/tav_util_lock.h"

namespace {

// A sanitizer build ends a signal sent by a process with the default action, not the one
// before (platform/tav_diag_sink_end.cpp).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Waits up to ten seconds for cond; there is nothing to block on, so it looks again after a
// millisecond.
template <typename Cond>
bool wait_until(Cond cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A temporary file that the diagnostic service stand-in writes to while it lives.
class diag_service_file {
 public:
  diag_service_file() {
    char name[] = "/tmp/tavod-diag-XXXXXX";
    int fd = mkstemp(name);
    close(fd);
    path_ = name;
    setenv("TAVOD_DIAG_LOG", name, 1);
    ok_ = diag_service_init(0) == 1;
    unsetenv("TAVOD_DIAG_LOG");
  }
  ~diag_service_file() { unlink(path_.c_str()); }
  bool ok() const { return ok_; }
  std::string text() const { return read_file(path_); }

 private:
  std::string path_;
  bool ok_ = false;
};

// The log routine's lines through the writer are the bytes that a direct write gives.
TEST(DiagSinkQueue, WritesTheSameLinesToTheSameSinksAsADirectWrite) {
  for (const bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "queued" : "direct");
    diag_service_file service;
    ASSERT_TRUE(service.ok());
    stderr_capture capture;
    if (queued) tav_diag_sink_start();
    tav_platform_trax_init = 0;
    TAV_LOG_INFO("early %d\n", 1);
    tav_platform_trax_init = 1;
    const int line = __LINE__ + 1;
    TAV_LOG_ERR("to the service %s", "now");
    TAV_LOG_INFO("%s", "01 AB \n");
    tav_platform_trax_init = 2;
    TAV_LOG_ERR("late");
    tav_platform_trax_init = 0;
    tav_diag_sink_close();
    capture.restore();
    EXPECT_EQ(capture.text(), "E/Diag_Lib: early 1\nE/Diag_Lib: late\n");
    const std::string file = __FILE__;
    EXPECT_EQ(service.text(), "8 " + file + ":" + std::to_string(line) +
                                  " 65 to the service now\n4 " + file + ":" +
                                  std::to_string(line + 1) + " 65 01 AB \n");
  }
}

// The main thread and two port threads log in turns that a mutex of the test fixes; the
// lines come out in exactly that order, though the ring wraps many times.
TEST(DiagSinkQueue, LinesOfSeveralThreadsComeOutInCallOrder) {
  constexpr int kPerThread = 3000;
  constexpr int kThreads = 3;
  stderr_capture capture;
  tav_diag_sink_start();
  std::mutex turn;
  int next = 0;
  auto run = [&](const char *who) {
    for (int i = 0; i < kPerThread; ++i) {
      std::lock_guard<std::mutex> lock(turn);
      TAV_LOG_INFO("line %d from %s thread, its %d\n", next++, who, i);
    }
  };
  std::thread port_a(run, "port-a");
  std::thread port_b(run, "port-b");
  run("main");
  port_a.join();
  port_b.join();
  tav_diag_sink_close();
  capture.restore();

  const std::vector<std::string> lines = split_lines(capture.text());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
  int per_thread[kThreads] = {0, 0, 0};
  const char *names[kThreads] = {"main", "port-a", "port-b"};
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::string head = "E/Diag_Lib: line " + std::to_string(n) + " from ";
    ASSERT_EQ(lines[n].compare(0, head.size(), head), 0) << lines[n] << " at " << n;
    bool known = false;
    for (int t = 0; t < kThreads; ++t) {
      const std::string rest =
          std::string(names[t]) + " thread, its " + std::to_string(per_thread[t]);
      if (lines[n].compare(head.size(), std::string::npos, rest) == 0) {
        ++per_thread[t];
        known = true;
      }
    }
    ASSERT_TRUE(known) << lines[n];
  }
}

// Lines that keep coming, one every 20 microseconds, are written in passes that the
// writer's gathering period spaces out: never more passes than periods that passed (a period
// never ends early while the ring is far from full). The writer goes to sleep, for a caller
// to wake, only after a period in which no line came: at most once more than the logger was
// held up for a period between two lines. Every line comes out, in order.
TEST(DiagSinkQueue, SteadyLinesShareOneWritePerGatheringPeriod) {
  constexpr auto kWindow = std::chrono::milliseconds(30);
  constexpr auto kPace = std::chrono::microseconds(20);
  constexpr long kPeriodUs = TAV_DIAG_GATHER_NS / 1000;
  stderr_capture capture;
  tav_diag_sink_start();
  TAV_LOG_INFO("before the window\n");
  tav_diag_sink_flush();
  tav_diag_sink_stats before{};
  tav_diag_sink_get_stats(&before);
  const auto start = std::chrono::steady_clock::now();
  int logged = 0;
  uint64_t held_up = 0;
  auto last_start = start;
  for (auto next = start; std::chrono::steady_clock::now() - start < kWindow; next += kPace) {
    while (std::chrono::steady_clock::now() < next) {
    }
    const auto put_start = std::chrono::steady_clock::now();
    TAV_LOG_INFO("steady line %d\n", logged++);
    if (std::chrono::steady_clock::now() - last_start >= std::chrono::microseconds(kPeriodUs))
      ++held_up;
    last_start = put_start;
  }
  tav_diag_sink_stats after{};
  tav_diag_sink_get_stats(&after);
  const long elapsed_us = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                std::chrono::steady_clock::now() - start)
                                                .count());
  tav_diag_sink_close();
  capture.restore();

  EXPECT_LE(after.passes - before.passes, static_cast<uint64_t>(elapsed_us / kPeriodUs + 1))
      << logged << " lines in " << elapsed_us << " us";
  EXPECT_LE(after.sleeps - before.sleeps, held_up + 1) << logged << " lines";
  const std::vector<std::string> lines = split_lines(capture.text());
  ASSERT_EQ(lines.size(), static_cast<size_t>(logged) + 1);
  for (int i = 0; i < logged; ++i)
    ASSERT_EQ(lines[static_cast<size_t>(i) + 1], "E/Diag_Lib: steady line " + std::to_string(i));
}

// The filler lines that fill the queue, as they are logged and as they come out.
#define LOG_FILLER_LINE(i) TAV_LOG_INFO("queued line %05d, long enough to fill the queue soon\n", i)

// The first count lines are filler lines 0, 1, ... in order.
void expect_filler_lines(const std::vector<std::string> &lines, size_t count) {
  ASSERT_GE(lines.size(), count);
  for (size_t i = 0; i < count; ++i) {
    char expected[128];
    std::snprintf(expected, sizeof expected,
                  "E/Diag_Lib: queued line %05zu, long enough to fill the queue soon", i);
    ASSERT_EQ(lines[i], expected) << "line " << i;
  }
}

// Starts the writer, writes out what is queued, logs "after the loss" (which brings the count
// of lines lost before it), closes the queue, and returns what reached standard error.
std::vector<std::string> write_out_after_the_loss(stderr_capture *capture) {
  EXPECT_TRUE(tav_diag_sink_start_writer());
  tav_diag_sink_flush();
  TAV_LOG_INFO("after the loss\n");
  tav_diag_sink_close();
  capture->restore();
  return split_lines(capture->text());
}

// With no writer the queue fills. The first caller that finds no room waits a little and
// drops its line, or drops it at once when it holds one of the daemon's mutexes; from then on
// every caller drops at once. Nobody is held up; once the writer runs, the lines kept come
// out in order, and the first line after them says how many were lost.
TEST(DiagSinkQueue, FullQueueCostsLinesNeverACaller) {
  struct full_case {
    const char *name;
    bool hold_mutex;
    uint64_t waits;  // callers that waited for room
  };
  const full_case cases[] = {
      {"a caller without a lock", false, 1},
      {"a caller that holds a daemon mutex", true, 0},
  };
  constexpr int kLines = 12000;  // about four times what the queue holds
  for (const full_case &c : cases) {
    SCOPED_TRACE(c.name);
    stderr_capture capture;
    tav_diag_sink_stats before{};
    tav_diag_sink_get_stats(&before);
    ASSERT_TRUE(tav_diag_sink_open());
    std::atomic<int> logged{0};
    std::thread logger([&] {
      auto log_lines = [&] {
        for (int i = 0; i < kLines; ++i) {
          LOG_FILLER_LINE(i);
          logged.store(i + 1);
        }
      };
      tav_mutex port_mutex;
      if (c.hold_mutex) {
        tav_lock_guard held(&port_mutex);
        log_lines();
      } else {
        log_lines();
      }
    });
    const bool finished = wait_until([&] { return logged.load() == kLines; });
    if (!finished) {
      ASSERT_TRUE(tav_diag_sink_start_writer());  // let the logger go
    }
    logger.join();
    ASSERT_TRUE(finished) << "a caller waited for the writer";
    tav_diag_sink_stats full{};
    tav_diag_sink_get_stats(&full);
    EXPECT_EQ(full.waits - before.waits, c.waits);

    const std::vector<std::string> lines = write_out_after_the_loss(&capture);
    ASSERT_GE(lines.size(), 3u);
    const size_t kept = lines.size() - 2;
    EXPECT_GT(kept, 100u);
    EXPECT_LT(kept, static_cast<size_t>(kLines));
    expect_filler_lines(lines, kept);
    const uint64_t dropped = kLines - kept;
    EXPECT_EQ(lines[kept], "E/Diag_Lib: tavod: " + std::to_string(dropped) + " log lines dropped");
    EXPECT_EQ(lines[kept + 1], "E/Diag_Lib: after the loss");
    EXPECT_EQ(full.dropped - before.dropped, dropped);
  }
}

// A caller without locks that outruns the writer waits for it, and when the wait runs out it
// drops its line, and the next ones of callers that may wait, at once. Lines logged under a
// lock meanwhile still find the room that waiting callers leave them.
TEST(DiagSinkQueue, LinesUnderALockKeepTheirRoomWhenAWaitingCallerDrops) {
  stderr_capture capture;
  tav_diag_sink_stats before{};
  tav_diag_sink_get_stats(&before);
  ASSERT_TRUE(tav_diag_sink_open());
  tav_diag_sink_stats now{};
  int unlocked = 0;
  for (; unlocked < 12000; ++unlocked) {
    LOG_FILLER_LINE(unlocked);
    tav_diag_sink_get_stats(&now);
    if (now.waits != before.waits) break;
  }
  ASSERT_EQ(now.waits - before.waits, 1u) << "no caller waited for the writer";
  ASSERT_EQ(now.dropped - before.dropped, 1u);  // the line that waited
  constexpr int kLocked = 10;
  {
    tav_mutex port_mutex;
    tav_lock_guard held(&port_mutex);
    for (int i = 0; i < kLocked; ++i) TAV_LOG_INFO("logged under a lock %d\n", i);
  }
  TAV_LOG_INFO("dropped at once\n");
  tav_diag_sink_get_stats(&now);
  EXPECT_EQ(now.waits - before.waits, 1u);
  EXPECT_EQ(now.dropped - before.dropped, 2u);

  const std::vector<std::string> lines = write_out_after_the_loss(&capture);
  const size_t kept = static_cast<size_t>(unlocked);
  ASSERT_EQ(lines.size(), kept + 1 + kLocked + 2);
  expect_filler_lines(lines, kept);
  EXPECT_EQ(lines[kept], "E/Diag_Lib: tavod: 1 log lines dropped");
  for (int i = 0; i < kLocked; ++i) {
    EXPECT_EQ(lines[kept + 1 + i], "E/Diag_Lib: logged under a lock " + std::to_string(i));
  }
  EXPECT_EQ(lines[kept + 1 + kLocked], "E/Diag_Lib: tavod: 1 log lines dropped");
  EXPECT_EQ(lines[kept + 2 + kLocked], "E/Diag_Lib: after the loss");
}

// A log file with no room: the lines that do not go in are lost and counted, a line cut at
// the point where the room ended is ended with a newline, and the count comes as the first
// line once there is room again. In a child process: the file size limit is the process's.
TEST(DiagSinkQueue, ASinkWithoutRoomLosesLinesWithACountAndNeverGluesThem) {
  enum class no_room { dev_full, size_limit };
  struct room_case {
    const char *name;
    no_room how;
    const char *cut;  // the start of the cut line, or null
  };
  constexpr size_t kCutAt = 17;
  const room_case cases[] = {
      {"a device that takes nothing", no_room::dev_full, nullptr},
      {"a file that reaches its size limit within a line", no_room::size_limit,
       "E/Diag_Lib: durin"},
  };
  constexpr int kDuring = 20;
  for (const room_case &c : cases) {
    SCOPED_TRACE(c.name);
    char name[] = "/tmp/tavod-full-XXXXXX";
    const int file_fd = mkstemp(name);
    ASSERT_GE(file_fd, 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      signal(SIGXFSZ, SIG_IGN);
      if (dup2(file_fd, STDERR_FILENO) < 0) _exit(2);
      tav_diag_sink_start();
      for (int i = 0; i < 10; ++i) TAV_LOG_ERR("before %d\n", i);
      tav_diag_sink_flush();
      if (c.how == no_room::dev_full) {
        const int full = ::open("/dev/full", O_WRONLY);
        if (full < 0 || dup2(full, STDERR_FILENO) < 0) _exit(2);
      } else {
        const rlimit limit{static_cast<rlim_t>(lseek(file_fd, 0, SEEK_CUR)) + kCutAt,
                           RLIM_INFINITY};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
      }
      for (int i = 0; i < kDuring; ++i) TAV_LOG_ERR("during %d, a line that is lost\n", i);
      tav_diag_sink_flush();
      if (c.how == no_room::dev_full) {
        if (dup2(file_fd, STDERR_FILENO) < 0) _exit(2);
      } else {
        const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        if (setrlimit(RLIMIT_FSIZE, &unlimited) != 0) _exit(2);
      }
      TAV_LOG_ERR("after\n");
      tav_diag_sink_close();
      _exit(0);
    }
    close(file_fd);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const std::string text = read_file(name);
    unlink(name);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    std::vector<std::string> expected;
    for (int i = 0; i < 10; ++i) expected.push_back("E/Diag_Lib: before " + std::to_string(i));
    if (c.cut != nullptr) expected.push_back(c.cut);
    expected.push_back("E/Diag_Lib: tavod: " + std::to_string(kDuring) + " log lines dropped");
    expected.push_back("E/Diag_Lib: after");
    EXPECT_EQ(split_lines(text), expected) << text;
    EXPECT_EQ(text.back(), '\n');
  }
}

// How a child process ends after it has queued its lines.
enum class ending { exit_normally, sigterm, sigabrt, segfault };
// Where its writer is when it ends.
enum class writer_is { free, stuck_on_a_pipe, free_with_the_lock_held };

struct ending_case {
  const char *name;
  ending how;
  writer_is writer;
  int exit_code;  // the code it exits with (-1: none; it dies of the signal)
  int signal;     // the signal it dies of, 0 for an exit
};

[[noreturn]] void end_child(ending how) {
  switch (how) {
    case ending::exit_normally:
      std::exit(0);
    case ending::sigterm:
      kill(getpid(), SIGTERM);
      break;
    case ending::sigabrt:
      std::abort();
    case ending::segfault: {
      void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (page != MAP_FAILED) *static_cast<volatile int *>(page) = 1;
      break;
    }
  }
  _exit(3);  // the ending did not end the process
}

void exit_42(int) { _exit(42); }

constexpr int kChildLines = 200;
constexpr int kStuckLines = 6000;  // more than a pipe and the queue hold

// Runs a child that sends its stderr to err_fd, starts the log writer, logs, and tells the
// parent on ready_fd that it ends now. The action the signal had before is the default one,
// or a handler that exits with 42 when chain is set.
pid_t run_child(int err_fd, int ready_fd, const ending_case &c, bool chain) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (dup2(err_fd, STDERR_FILENO) < 0) _exit(2);
  if (c.signal != 0) signal(c.signal, chain ? exit_42 : SIG_DFL);
  tav_diag_sink_start();
  const int lines = c.writer == writer_is::stuck_on_a_pipe ? kStuckLines : kChildLines;
  for (int i = 0; i < lines; ++i) TAV_LOG_ERR("child line %d\n", i);
  std::thread holder;
  std::atomic<bool> held{false};
  if (c.writer == writer_is::free_with_the_lock_held) {
    holder = std::thread([&] {
      tav_diag_sink_test_lock();
      held.store(true);
      for (;;) pause();
    });
    while (!held.load()) sched_yield();
  }
  const char byte = 1;
  if (write(ready_fd, &byte, 1) != 1) _exit(2);
  end_child(c.how);
}

TEST(DiagSinkEnd, QueuedLinesAreWrittenWhenTheProcessEndsAndItEndsWithinASecond) {
  const ending_case cases[] = {
      {"normal exit", ending::exit_normally, writer_is::free, 0, 0},
      {"SIGTERM", ending::sigterm, writer_is::free, -1, SIGTERM},
      {"SIGABRT", ending::sigabrt, writer_is::free, -1, SIGABRT},
      {"SIGSEGV from a fault", ending::segfault, writer_is::free, -1, SIGSEGV},
      {"SIGSEGV while another thread holds the queue's lock", ending::segfault,
       writer_is::free_with_the_lock_held, -1, SIGSEGV},
      {"SIGSEGV while the writer is stuck on a pipe nobody reads", ending::segfault,
       writer_is::stuck_on_a_pipe, -1, SIGSEGV},
      {"SIGTERM while the writer is stuck on a pipe nobody reads", ending::sigterm,
       writer_is::stuck_on_a_pipe, -1, SIGTERM},
      {"SIGABRT handed on to the handler it had before", ending::sigabrt, writer_is::free, 42,
       SIGABRT},
  };
  for (const ending_case &c : cases) {
    SCOPED_TRACE(c.name);
    char name[] = "/tmp/tavod-child-XXXXXX";
    const int file_fd = mkstemp(name);
    ASSERT_GE(file_fd, 0);
    int stuck[2] = {-1, -1};
    if (c.writer == writer_is::stuck_on_a_pipe) {
      ASSERT_EQ(pipe(stuck), 0);
    }
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = run_child(stuck[1] >= 0 ? stuck[1] : file_fd, ready[1], c, c.exit_code > 0);
    ASSERT_GT(pid, 0);
    close(ready[1]);
    close(file_fd);
    if (stuck[1] >= 0) close(stuck[1]);
    const int pid_fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    ASSERT_GE(pid_fd, 0);

    // From the moment it is about to end, a signal has a second to end it. (An exit takes
    // longer under ThreadSanitizer, which pauses a second at exit.)
    pollfd ready_poll{ready[0], POLLIN, 0};
    EXPECT_EQ(poll(&ready_poll, 1, 10000), 1);
    char byte = 0;
    EXPECT_EQ(read(ready[0], &byte, 1), 1);
    pollfd end_poll{pid_fd, POLLIN, 0};
    const bool ended = poll(&end_poll, 1, c.signal != 0 ? 1000 : 10000) == 1;
    if (!ended) kill(pid, SIGKILL);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    close(pid_fd);
    close(ready[0]);
    if (stuck[0] >= 0) close(stuck[0]);
    const std::string text = read_file(name);
    unlink(name);
    EXPECT_TRUE(ended) << "still running after it began to end";

    if (c.signal == 0 || (c.exit_code > 0 && !kSanitized)) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exit_code) << "status " << status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "status " << status;
    }
    if (c.writer == writer_is::stuck_on_a_pipe) continue;

    // Every line, once, in order.
    std::vector<int> numbers;
    for (const std::string &line : split_lines(text)) {
      int n = -1;
      if (std::sscanf(line.c_str(), "E/Diag_Lib: child line %d", &n) == 1) numbers.push_back(n);
    }
    std::vector<int> expected(kChildLines);
    for (int i = 0; i < kChildLines; ++i) expected[static_cast<size_t>(i)] = i;
    EXPECT_EQ(numbers, expected) << text;
  }
}

}  // namespace

namespace {

// While the writer runs, a flush returns only once every line queued before it is in its
// sink: the file holds them all before the queue is closed.
TEST(DiagSinkQueue, FlushWhileTheWriterRunsReturnsWithEveryEarlierLineWritten) {
  diag_service_file service;
  ASSERT_TRUE(service.ok());
  tav_platform_trax_init = 1;
  ASSERT_TRUE(tav_diag_sink_open());
  ASSERT_TRUE(tav_diag_sink_start_writer());
  constexpr int kLines = 2000;
  for (int i = 0; i < kLines; ++i) TAV_LOG_INFO("flushed %d\n", i);
  tav_diag_sink_flush();
  const std::vector<std::string> lines = split_lines(service.text());
  tav_diag_sink_close();
  tav_platform_trax_init = 0;
  ASSERT_EQ(lines.size(), static_cast<size_t>(kLines));
  EXPECT_NE(lines.back().find(" flushed " + std::to_string(kLines - 1)), std::string::npos)
      << lines.back();
}

// Lines of 100 bytes, each "<n>" padded with 'x' and ended with a newline.
std::vector<std::string> numbered_lines(int first, int count) {
  std::vector<std::string> out;
  for (int i = first; i < first + count; ++i) {
    std::string l = std::to_string(i);
    l.resize(99, 'x');
    out.push_back(l + "\n");
  }
  return out;
}

std::vector<tav_diag_sink_line> as_sink_lines(const std::vector<std::string> &texts) {
  std::vector<tav_diag_sink_line> out;
  for (const std::string &t : texts)
    out.push_back({TAV_DIAG_SINK_STDOUT, nullptr, t.data(), t.size()});
  return out;
}

std::string drain_pipe(int fd) {
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  return got;
}

// A non-blocking pipe of one page takes part of a batch: the lines that did not go out whole
// are counted, the one cut at the end of the room is ended with a newline before the next
// batch, and that batch then goes out whole.
TEST(DiagSinkWrite, PartialWritevToASmallPipeCountsLostLinesAndEndsTheCutOne) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  ASSERT_GT(::fcntl(p[1], F_SETPIPE_SZ, 4096), 0);
  const int room = ::fcntl(p[1], F_GETPIPE_SZ);
  const std::vector<std::string> first = numbered_lines(0, 100);  // 10 000 bytes
  ASSERT_GT(first.size() * 100, static_cast<size_t>(room));
  const int lost =
      tav_diag_sink_write_fd(p[1], as_sink_lines(first).data(), static_cast<int>(first.size()));
  const std::string got = drain_pipe(p[0]);
  ASSERT_FALSE(got.empty());
  ASSERT_LT(got.size(), first.size() * 100);
  // What arrived is the batch's beginning; every line not all in counts as lost.
  const size_t whole = got.size() / 100;
  EXPECT_EQ(lost, static_cast<int>(first.size() - whole));
  std::string all;
  for (const std::string &l : first) all += l;
  EXPECT_EQ(got, all.substr(0, got.size()));

  const std::vector<std::string> next = numbered_lines(500, 3);
  EXPECT_EQ(tav_diag_sink_write_fd(p[1], as_sink_lines(next).data(), 3), 0);
  const std::string after = drain_pipe(p[0]);
  const std::string cut_end = got.size() % 100 != 0 ? "\n" : "";
  EXPECT_EQ(after, cut_end + next[0] + next[1] + next[2]);
  ::close(p[0]);
  ::close(p[1]);
}

// A pipe nobody reads any more fails every write: all the batch's lines are lost.
TEST(DiagSinkWrite, FailedWritevLosesTheWholeBatch) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ::close(p[0]);
  struct sigaction ignore {};
  struct sigaction before {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
  const std::vector<std::string> batch = numbered_lines(0, 5);
  const int lost = tav_diag_sink_write_fd(p[1], as_sink_lines(batch).data(), 5);
  ::sigaction(SIGPIPE, &before, nullptr);
  ::close(p[1]);
  EXPECT_EQ(lost, 5);
}

}  // namespace
