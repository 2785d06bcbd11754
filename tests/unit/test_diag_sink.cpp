// Tests of the log writer: the same lines as a direct write, call order across threads, a
// full queue, and the flush of queued lines when the process exits or dies of a signal.
#include <gtest/gtest.h>

#include <signal.h>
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

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAV_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TAV_TEST_SANITIZED 1
#endif
#endif

namespace {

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

// With no writer the queue fills; the next caller waits instead of dropping its line, and
// once a writer runs every line comes out, in order.
TEST(DiagSinkQueue, FullQueueMakesTheCallerWaitAndLosesNothing) {
  constexpr int kLines = 4000;  // about four times what the queue holds
  stderr_capture capture;
  ASSERT_TRUE(tav_diag_sink_open());
  std::atomic<int> logged{0};
  std::thread logger([&] {
    for (int i = 0; i < kLines; ++i) {
      TAV_LOG_INFO("queued line %05d, long enough to fill the queue soon\n", i);
      logged.store(i + 1);
    }
  });
  ASSERT_TRUE(wait_until([] { return tav_diag_sink_waiting_callers() == 1; }));
  const int before_writer = logged.load();
  EXPECT_GT(before_writer, 0);
  EXPECT_LT(before_writer, kLines);
  EXPECT_EQ(read_file("/dev/stderr").size(), 0u);

  ASSERT_TRUE(tav_diag_sink_start_writer());
  logger.join();
  tav_diag_sink_close();
  capture.restore();
  const std::vector<std::string> lines = split_lines(capture.text());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kLines));
  for (int i = 0; i < kLines; ++i) {
    char expected[128];
    std::snprintf(expected, sizeof expected,
                  "E/Diag_Lib: queued line %05d, long enough to fill the queue soon", i);
    ASSERT_EQ(lines[static_cast<size_t>(i)], expected);
  }
}

// How a child process ends after it has queued its lines.
enum class ending { exit_normally, sigterm, sigabrt, segfault, sigterm_with_writer };

struct ending_case {
  const char *name;
  ending how;
  int signal;  // the signal it dies of, 0 for a normal exit
};

[[noreturn]] void end_child(ending how) {
  switch (how) {
    case ending::exit_normally:
      std::exit(0);
    case ending::sigterm:
    case ending::sigterm_with_writer:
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

// Runs a child that sends its stderr to path, queues kLines lines (with no writer, so that
// they are all still queued, unless the case starts one) and then ends as asked.
constexpr int kChildLines = 200;
pid_t run_child(const std::string &path, ending how) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(2);
  if (how == ending::sigterm_with_writer) {
    tav_diag_sink_start();
  } else if (!tav_diag_sink_open()) {
    _exit(2);
  }
  for (int i = 0; i < kChildLines; ++i) TAV_LOG_ERR("child line %d\n", i);
  end_child(how);
}

TEST(DiagSinkFlush, QueuedLinesAreWrittenWhenTheProcessEnds) {
  const ending_case cases[] = {
      {"normal exit", ending::exit_normally, 0},
      {"SIGTERM", ending::sigterm, SIGTERM},
      {"SIGABRT", ending::sigabrt, SIGABRT},
      {"SIGSEGV from a fault", ending::segfault, SIGSEGV},
      {"SIGTERM while the writer runs", ending::sigterm_with_writer, SIGTERM},
  };
  for (const ending_case &c : cases) {
    SCOPED_TRACE(c.name);
    char name[] = "/tmp/tavod-child-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    const pid_t pid = run_child(name, c.how);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const std::string text = read_file(name);
    unlink(name);

    if (c.signal == 0) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    } else {
#ifdef TAV_TEST_SANITIZED
      // A sanitizer's own handler may take the fault over and end the process its way.
      if (c.how == ending::segfault) {
        EXPECT_TRUE(WIFSIGNALED(status) ||
                    (WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 3))
            << "status " << status;
      } else
#endif
      {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "status " << status;
      }
    }

    // Every line, once, in order.
    std::vector<int> numbers;
    for (const std::string &line : split_lines(text)) {
      int n = -1;
      if (std::sscanf(line.c_str(), "E/Diag_Lib: child line %d", &n) == 1) numbers.push_back(n);
    }
    if (numbers.empty()) {
      ADD_FAILURE() << "no line came out: " << text;
      continue;
    }
    std::vector<int> expected(kChildLines);
    for (int i = 0; i < kChildLines; ++i) expected[static_cast<size_t>(i)] = i;
    EXPECT_EQ(numbers, expected) << text;
  }
}

}  // namespace
