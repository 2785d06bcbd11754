// The daemon's log through both sinks, with the level of each line, the thread-state dump
// on SIGUSR1, the last lines of a daemon that a signal ends, and a standard stream that
// nobody reads.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/tavod_fixture.h"
#include "tests/e2e/tavod_modem_fixture.h"
#include "util/tav_util_clock.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

constexpr unsigned kInfo = 4;
constexpr unsigned kError = 8;

struct expected_line {
  const char *text;  // the start of the line's text
  unsigned level;
};

// Lines that start-up with these properties and the client traffic of run_traffic() log.
const expected_line kExpectedLines[] = {
    {"tavod: Android baseband property[nowhere]", kInfo},
    {"tavod: Android iwlan enabled property[TRUEish]", kInfo},
    {"tavod: addr path=", kInfo},
    {"tavod: Added listener=", kInfo},
    {"Thread state: conn_id=48, state=MAIN_THREAD_WAIT_SELECT", kInfo},
    {"Thread state: conn_id=48, state=MAIN_THREAD_PROCESS_NEW_CLIENT", kInfo},
    {"Thread state: conn_id=48, state=MAIN_THREAD_CLIENT_RECV", kInfo},
    {"Thread state: conn_id=48, state=MAIN_THREAD_MODEM_TX", kInfo},
    {"tavod: servicing new client request on listener_fd=", kInfo},
    {"tavod: unable to stat client socket file \"\", rc = -1", kError},
    {"tavod: sending tavo_client_id=0 to client_fd=", kInfo},
    {"tavod: added new client, fd=", kInfo},
    {"tavod: RX 848 bytes on fd=", kInfo},
    {"tavod: Mapping clientID = 0 to fd =", kInfo},
    {"tavod: TX message on fd=", kInfo},
    {"tavod: RX on fd=", kError},  // the close: "... returned error=0 errno[...]"
    {"tavod: closing fd=", kInfo},
    {"tavod:  deleting TAVO client=0", kInfo},
    {"tavod: after closing fd=", kInfo},
};

class tavod_diag : public tavod_fixture {
 protected:
  void SetUp() override {
    tavod_fixture::SetUp();
    root_config.properties = {{"ro.baseband", "nowhere"}, {"persist.data.iwlan.enable", "TRUEish"}};
  }

  // An unbound client is refused; a good one registers and closes.
  void run_traffic() {
    tavo_client unbound;
    ASSERT_EQ(unbound.open(""), 0);
    ASSERT_EQ(unbound.connect_to(listener_path(1)), 0);
    EXPECT_EQ(unbound.read_id(TAVOD_WAIT_MS), TAVO_CLIENT_FAILED);
    tavo_client c;
    ASSERT_TRUE(connect_client(&c, 2));
    ASSERT_EQ(c.send_register(1), 0);
    ASSERT_TRUE(tavod_expect_reply(&c, TAVO_MSG_REGISTER_CLIENT, 1, 0));
    c.close();
    ASSERT_TRUE(wait_for_log("tavod: after closing fd="));
  }
};

bool starts_with(const std::string &text, const char *prefix) {
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

TEST_F(tavod_diag, without_the_diagnostic_service_every_line_goes_to_the_android_log) {
  ASSERT_TRUE(start());
  run_traffic();
  const std::vector<tavod_log_line> lines = log_lines(tavod_sink::android);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].text, "Thread state: conn_id=48, state=MAIN_THREAD_POWERUP_INIT");
  for (const tavod_log_line &line : lines) {
    EXPECT_EQ(line.priority, 'E') << line.text;
    EXPECT_EQ(line.tag, "Diag_Lib") << line.text;
  }
  auto has = [&](const char *prefix) {
    for (const tavod_log_line &line : lines) {
      if (starts_with(line.text, prefix)) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("tavod:  failed on DIAG init!"));
  for (const expected_line &e : kExpectedLines) EXPECT_TRUE(has(e.text)) << e.text;
  EXPECT_TRUE(log_lines(tavod_sink::diag).empty());
}

TEST_F(tavod_diag, with_the_diagnostic_service_lines_carry_their_level_and_call_site) {
  use_diag_sink = true;
  ASSERT_TRUE(start());
  run_traffic();

  // Only what was logged before the service came up is on the Android log.
  const std::vector<tavod_log_line> early = log_lines(tavod_sink::android);
  ASSERT_EQ(early.size(), 1u);
  EXPECT_EQ(early[0].text, "Thread state: conn_id=48, state=MAIN_THREAD_POWERUP_INIT");
  EXPECT_EQ(count_log("failed on DIAG init"), 0);

  const std::vector<tavod_log_line> lines = log_lines(tavod_sink::diag);
  ASSERT_FALSE(lines.empty());
  for (const tavod_log_line &line : lines) {
    EXPECT_EQ(line.subsystem, 65u) << line.text;
    EXPECT_TRUE(line.level == kInfo || line.level == kError) << line.text;
    EXPECT_FALSE(line.file.empty()) << line.text;
    EXPECT_GT(line.line, 0u) << line.text;
  }
  for (const expected_line &e : kExpectedLines) {
    SCOPED_TRACE(e.text);
    bool found = false;
    for (const tavod_log_line &line : lines) {
      if (!starts_with(line.text, e.text)) continue;
      found = true;
      EXPECT_EQ(line.level, e.level) << line.text;
    }
    EXPECT_TRUE(found);
  }
}

TEST_F(tavod_diag, sigusr1_dumps_every_thread_state_in_order) {
  use_diag_sink = true;
  ASSERT_TRUE(start());
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("dump " + std::to_string(round));
    ASSERT_EQ(::kill(daemon_pid(), SIGUSR1), 0);
    ASSERT_TRUE(wait_for_log("TAV RX thread on conn_id=48 state=", TAVOD_WAIT_MS, round));
  }
  // Each dump: the handler's line, then slots 0..48 in order. No port is open, so the
  // receive threads' slots were never set.
  const std::vector<tavod_log_line> lines = log_lines(tavod_sink::diag);
  std::vector<const tavod_log_line *> dump;
  for (const tavod_log_line &line : lines) {
    if (line.text == "SIGUSR1 Signal Handler" || starts_with(line.text, "TAV RX thread on ")) {
      dump.push_back(&line);
    }
  }
  ASSERT_EQ(dump.size(), 2u * 50u);
  for (size_t i = 0; i < dump.size(); ++i) {
    const size_t slot = i % 50;
    const tavod_log_line &line = *dump[i];
    EXPECT_EQ(line.level, kInfo) << line.text;
    if (slot == 0) {
      EXPECT_EQ(line.text, "SIGUSR1 Signal Handler");
      continue;
    }
    const int conn_id = static_cast<int>(slot) - 1;
    const std::string head = "TAV RX thread on conn_id=" + std::to_string(conn_id) + " state=";
    ASSERT_TRUE(starts_with(line.text, head.c_str())) << line.text << " at " << i;
    const std::string state = line.text.substr(head.size());
    if (conn_id < 48) {
      EXPECT_EQ(state, "UNKNOWN");
    } else {
      EXPECT_TRUE(starts_with(state, "MAIN_THREAD_")) << state;
    }
  }
  // The daemon goes on serving.
  tavo_client c;
  ASSERT_TRUE(connect_client(&c));
  ASSERT_EQ(c.send_register(1), 0);
  EXPECT_TRUE(tavod_expect_reply(&c, TAVO_MSG_REGISTER_CLIENT, 1, 0));
}

// A signal that ends the daemon right after it answered a client: the line it logged just
// before the answer went out is in the log, and the log ends with a whole line.
class tavod_diag_ending : public tavod_diag, public ::testing::WithParamInterface<int> {};

TEST_P(tavod_diag_ending, lines_logged_before_the_signal_are_in_the_log) {
  const int sig = GetParam();
  use_diag_sink = true;
  ASSERT_TRUE(start());
  tavo_client c;
  ASSERT_TRUE(connect_client(&c));
  ASSERT_EQ(c.send_register(1), 0);
  ASSERT_TRUE(tavod_expect_reply(&c, TAVO_MSG_REGISTER_CLIENT, 1, 0));
  const int status = end_with_signal(sig);
  ASSERT_NE(status, -1);
  if (kSanitized) {
    // A sanitizer's handler of its own may end the process its way after the flush.
    EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0)) << status;
  } else {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
  }
  tavod_log_line line;
  EXPECT_TRUE(find_diag_line("tavod: TX message on fd=", &line));
  std::ifstream in(diag_log_path());
  std::stringstream text;
  text << in.rdbuf();
  ASSERT_FALSE(text.str().empty());
  EXPECT_EQ(text.str().back(), '\n');
}

INSTANTIATE_TEST_SUITE_P(signals, tavod_diag_ending,
                         ::testing::Values(SIGTERM, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT),
                         [](const ::testing::TestParamInfo<int> &param) {
                           return std::string(sigabbrev_np(param.param));
                         });

// A standard stream that nobody reads (a pipe whose reader stopped): the log writer blocks on
// it, the daemon drops lines instead and goes on answering every request, says how many it
// dropped once the pipe drains, and still ends within a second of SIGTERM.
class tavod_diag_stalled_stream : public tavod_modem_fixture,
                                  public ::testing::WithParamInterface<int> {
 protected:
  // kClients clients send count version requests in all, each waiting for its answer.
  void run_requests(int count) {
    constexpr int kClients = 4;
    std::vector<tavo_client> clients(kClients);
    for (tavo_client &c : clients) ASSERT_TRUE(connect_client(&c));
    std::vector<std::thread> threads;
    std::atomic<int> answered{0};
    for (int t = 0; t < kClients; ++t) {
      threads.emplace_back([&, t] {
        tavo_client &c = clients[static_cast<size_t>(t)];
        for (int i = 0; i < count / kClients; ++i) {
          const uint32_t txn = static_cast<uint32_t>(i + 1);
          if (!send_request(&c, TAVO_MSG_GET_VERSION_INFO, 0, txn, tavo_cmd_empty())) return;
          if (!tavod_expect_reply(&c, TAVO_MSG_GET_VERSION_INFO, txn, 0)) return;
          answered.fetch_add(1);
        }
      });
    }
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(answered.load(), count / kClients * kClients);
  }
};

TEST_P(tavod_diag_stalled_stream, costs_lines_never_answers_or_the_end) {
  pipe_stream = GetParam();
  ASSERT_TRUE(start());
  hold_pipe(true);
  run_requests(10000);

  // The pipe drains; the next lines logged begin with the count of those dropped.
  hold_pipe(false);
  bool reported = false;
  tavo_client c;
  ASSERT_TRUE(connect_client(&c));
  const long long deadline = tav_util_now_ms() + TAVOD_WAIT_MS;
  for (uint32_t txn = 1; !reported && tav_util_now_ms() < deadline; ++txn) {
    ASSERT_TRUE(send_request(&c, TAVO_MSG_GET_VERSION_INFO, 0, txn, tavo_cmd_empty()));
    ASSERT_TRUE(tavod_expect_reply(&c, TAVO_MSG_GET_VERSION_INFO, txn, 0));
    reported = wait_for_log(" log lines dropped", 100);
  }
  EXPECT_TRUE(reported);
  int dropped = 0;
  for (const tavod_log_line &line : log_lines(tavod_sink::android)) {
    unsigned n = 0;
    if (std::sscanf(line.text.c_str(), "tavod: %u log lines dropped", &n) == 1) dropped += n;
  }
  EXPECT_GT(dropped, 0);

  // Stalled again, it still ends at once.
  hold_pipe(true);
  run_requests(2000);
  const long long before = tav_util_now_ms();
  const int status = end_with_signal(SIGTERM);
  const long long took = tav_util_now_ms() - before;
  EXPECT_LE(took, 1000) << "SIGTERM took " << took << " ms";
  if (kSanitized) {
    EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0)) << status;
  } else {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  }
}

INSTANTIATE_TEST_SUITE_P(streams, tavod_diag_stalled_stream,
                         ::testing::Values(STDERR_FILENO, STDOUT_FILENO),
                         [](const ::testing::TestParamInfo<int> &param) {
                           return std::string(param.param == STDERR_FILENO ? "stderr" : "stdout");
                         });

}  // namespace
