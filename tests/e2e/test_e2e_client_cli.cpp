// The command-line client run as a child process against a daemon with the emulated modem:
// a session that obtains a client id, a request the daemon refuses, and bad usage.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/e2e/tavod_modem_fixture.h"

namespace {

// The defaults describe a run that never started. A status of -1 matches none of the exit codes
// the tests expect (0, 1 or 2), so a failed start fails the check.
struct cli_result {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;  // standard output and standard error, interleaved
};

// Runs tavo-client with args and collects everything it prints until it exits. Its own
// time-out bounds each of its waits, so the child ends by itself.
cli_result run_cli(const std::vector<std::string> &args) {
  cli_result r;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return r;
  std::vector<std::string> argv_store = {TAVO_CLIENT_BINARY};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &s : argv_store) argv.push_back(&s[0]);
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::dup2(pipe_fds[1], STDERR_FILENO);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  ::close(pipe_fds[1]);
  char buf[4096];
  for (;;) {
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (::poll(&p, 1, TAVOD_WAIT_MS * 2) <= 0) break;
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0) break;
    r.out.append(buf, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    r.status = WEXITSTATUS(status);
  }
  return r;
}

bool has_line(const std::string &out, const std::string &line) {
  // The newlines on both sides force a match of a whole line, and the one put before out lets the
  // first line match too. "rx a" is not found in "rx ab\n", nor in "rx a" without its final
  // newline.
  return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

class tavod_client_cli : public tavod_modem_fixture {};

TEST_F(tavod_client_cli, register_and_get_id_print_the_granted_id_and_succeed) {
  ASSERT_TRUE(start());
  const cli_result r = run_cli(
      {"--root", root(), "--timeout", std::to_string(TAVOD_WAIT_MS), "register", "get-id 0 3"});
  EXPECT_EQ(r.status, 0) << r.out;
  // The id the modem granted comes back to it in the release the daemon sends when the
  // client's socket closes: {service, id}.
  int granted = -1;
  // Frames such as the port's SYNC request and the get-id request come before the release. They
  // fail the checks below and are skipped, and the limit of four frames ends the search.
  for (int i = 0; i < 4 && granted < 0; ++i) {
    const auto written = modem().next_frame(0, std::chrono::milliseconds(TAVOD_WAIT_MS));
    ASSERT_TRUE(written.has_value()) << "no release on port 0\n" << r.out;
    tavo_emu::frame_view f;
    tavo_emu::ctl_msg m;
    std::vector<tavo_emu::tlv_item> items;
    // The order of the checks matters: each parse works on what the one before it filled in, and
    // the sizes are tested before items[0] and its two bytes are read.
    if (tavo_emu::parse_frame(written->data(), written->size(), &f) == 0 || f.service != 0 ||
        !tavo_emu::parse_ctl_msg(f.payload, &m) || m.msg_id != tavo_emu::CTL_RELEASE_CLIENT_ID ||
        !tavo_emu::parse_tlvs(m.items, &items) || items.size() != 1 || items[0].value.size() != 2 ||
        items[0].value[0] != 3) {
      continue;
    }
    granted = items[0].value[1];
  }
  ASSERT_GE(granted, 0) << r.out;
  const std::string id = std::to_string(granted);
  char block[32];
  // The reply block has the id first and the service in its fifth byte, the reverse of the release
  // item. Id 5 gives "05 00 00 00 03 00 00 00".
  std::snprintf(block, sizeof block, "%02X 00 00 00 03 00 00 00", static_cast<unsigned>(granted));
  EXPECT_EQ(r.out.rfind("connected id=", 0), 0u) << r.out;
  // txn counts the commands in the order given, so register has 1 and get-id has 2.
  EXPECT_TRUE(has_line(r.out,
                       "rx msg_id=4 result=0 err=0 conn_id=0 service=0 client_id=0 txn=1 "
                       "block: all zero"))
      << r.out;
  EXPECT_TRUE(has_line(r.out,
                       "rx msg_id=1 result=0 err=0 conn_id=0 service=3 client_id=0 "
                       "txn=2 block: " +
                           std::string(block) + " granted=" + id))
      << r.out;
}

TEST_F(tavod_client_cli, get_id_on_a_port_not_present_prints_the_failure_and_fails) {
  ASSERT_TRUE(start());
  const cli_result r =
      run_cli({"--root", root(), "--timeout", std::to_string(TAVOD_WAIT_MS), "get-id 5 3"});
  EXPECT_EQ(r.status, 1) << r.out;
  // The prefix stops after the minus sign, so the test accepts any negative result and does not
  // fix the code or the err value.
  const std::string prefix = "rx msg_id=1 result=-";
  const size_t at = r.out.find(prefix);
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
  EXPECT_NE(line.find(" conn_id=5 service=3 client_id=0 txn=1 block: all zero"), std::string::npos)
      << line;
  EXPECT_EQ(line.find("granted="), std::string::npos) << line;
}

TEST(tavod_client_cli_usage, bad_commands_exit_2_before_connecting) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"get-id 0"},
      {"send 0 3 1 0G"},
      {"listen 0"},
      {"--listener", "modem", "register"},
      {"--timeout", "soon", "register"},
      {"register", "frobnicate"},
  };
  for (const auto &args : cases) {
    // A root where nothing listens: a command line that got past parsing would exit 1.
    std::vector<std::string> full = {"--root", "/nonexistent-tavod-root"};
    full.insert(full.end(), args.begin(), args.end());
    const cli_result r = run_cli(full);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("usage: tavo-client"), std::string::npos) << r.out;
  }
}

}  // namespace
