// The command-line client run as a child process against a daemon with the emulated modem:
// a session that obtains a client id, the requests it can send, requests that are refused,
// the monitor with indications, raw indications and routed frames in both output formats,
// and bad usage.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/tavod_json.h"
#include "tests/e2e/tavod_modem_fixture.h"
#include "util/tav_util_clock.h"

namespace {

// Runs tavo-client as a child process and compares its exit status and printed lines with what the
// daemon and the emulated modem should have caused. cli_process forks the child and gathers its
// output through a pipe: run_cli takes it from start to exit, while tests that act during the run
// call start, wait_lines and then finish. The monitor tests share run_scenario, which makes the
// modem send one step at a time, so the order of the lines is fixed for both the text and the JSON
// output. The JSON reader and the usage errors are tested without a daemon.
struct cli_result {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;  // standard output and standard error, interleaved
};

// The whole lines of text, without their newlines; an unfinished last line is left out.
std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> out;
  size_t at = 0;
  // at moves to the byte after each newline, so "a\n\nb" gives "a" and an empty line, and the "b"
  // without its newline is never pushed.
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    out.push_back(text.substr(at, nl - at));
  }
  return out;
}

// tavo-client as a child process whose output is read while it runs.
class cli_process {
 public:
  cli_process() = default;
  // A copy would hold the same pid and descriptor, and both destructors would then kill and close
  // them.
  cli_process(const cli_process &) = delete;
  cli_process &operator=(const cli_process &) = delete;
  ~cli_process() {
    // This applies when a test leaves early, for example on a failed assertion: the child is
    // killed and reaped. After finish, pid_ is -1 and nothing is left to do.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }

  // Each element of args becomes one argument of the program, blanks included, so "get-id 0 3"
  // arrives as a single command string. False means that the pipe or the fork failed; a program
  // that cannot be executed shows up later as exit status 127.
  bool start(const std::vector<std::string> &args) {
    int pipe_fds[2];
    // Both ends close on exec. The copies that dup2 makes below do not carry the flag, so the
    // program keeps just its standard output and standard error on the pipe.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
    std::vector<std::string> argv_store = {TAVO_CLIENT_BINARY};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    // These pointers lead into the strings of argv_store, which must be complete before this point
    // and stay unchanged until execv has used them.
    std::vector<char *> argv;
    for (std::string &s : argv_store) argv.push_back(&s[0]);
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(pipe_fds[1], STDOUT_FILENO);
      ::dup2(pipe_fds[1], STDERR_FILENO);
      ::execv(argv[0], argv.data());
      // Reached only when execv failed. _exit leaves without flushing the stdio buffers copied
      // from the parent, which would otherwise print the test's own pending output twice.
      _exit(127);
    }
    ::close(pipe_fds[1]);
    // The parent's write end had to be closed first: while it is open, read cannot report the end
    // of the output, and finish would sit out its whole time-out.
    fd_ = pipe_fds[0];
    return pid_ > 0;
  }

  // Waits until the child has printed at least n whole lines.
  bool wait_lines(size_t n) {
    // One deadline covers the whole wait. Each read gets just the time that is left, so a child
    // printing a little at a time cannot stretch it.
    const long long deadline = tav_util_now_ms() + TAVOD_WAIT_MS;
    while (lines().size() < n) {
      const long long left = deadline - tav_util_now_ms();
      // This also fails at once when the child closes its output before line n, since read_some
      // then returns false without waiting.
      if (left <= 0 || !read_some(static_cast<int>(left))) return false;
    }
    return true;
  }

  // The whole lines printed so far.
  std::vector<std::string> lines() const { return split_lines(out_); }

  void signal(int sig) {
    // pid_ is -1 before start and after finish, and kill with -1 would signal every process the
    // test has permission to signal.
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // Reads until the child closes its output, then reaps it. Its own time-out bounds each of
  // its waits, so a child that is not monitoring ends by itself.
  cli_result finish() {
    cli_result r;
    // The wait is twice the TAVOD_WAIT_MS that tests here pass as --timeout, so a client waiting
    // for a reply gives up and reports it before this loop stops reading.
    while (read_some(TAVOD_WAIT_MS * 2)) {
    }
    int status = 0;
    // A child ended by a signal does not count as exited, so status stays -1, a value that no exit
    // status can have.
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status)) {
      r.status = WEXITSTATUS(status);
    }
    // The pid is free for reuse once reaped, so it is forgotten here; the destructor could
    // otherwise kill an unrelated process.
    pid_ = -1;
    r.out = out_;
    return r;
  }

 private:
  // Reads what is there within wait_ms. False at the end of the output or on time-out.
  bool read_some(int wait_ms) {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // A time-out leaves fd_ open, so a later call can go on reading, whereas the end of the output
    // below closes it for good.
    if (::poll(&p, 1, wait_ms) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) {
      ::close(fd_);
      fd_ = -1;
      return false;
    }
    // A chunk may stop in the middle of a line, which is why lines() splits the whole of out_ anew
    // instead of each chunk.
    out_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::string out_;
};

// Runs tavo-client with args and collects everything it prints until it exits.
cli_result run_cli(const std::vector<std::string> &args) {
  cli_process p;
  // When the child cannot be started the result keeps status -1 and empty output, which matches
  // none of the statuses the tests expect.
  if (!p.start(args)) return cli_result{};
  return p.finish();
}

bool has_line(const std::string &out, const std::string &line) {
  // The newline put in front lets the first line match like the others. The match covers a whole
  // line: looking for "txn=1" does not find "txn=12", and a last line without its newline is not
  // found.
  return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

class tavod_client_cli : public tavod_modem_fixture {};

TEST_F(tavod_client_cli, register_and_get_id_print_the_granted_id_and_succeed) {
  ASSERT_TRUE(start());
  // The commands run in the order given and are numbered from 1 within the session, so register is
  // txn=1 and get-id is txn=2 in the lines checked below.
  const cli_result r = run_cli(
      {"--root", root(), "--timeout", std::to_string(TAVOD_WAIT_MS), "register", "get-id 0 3"});
  EXPECT_EQ(r.status, 0) << r.out;
  // The id the modem granted comes back to it in the release the daemon sends when the
  // client's socket closes: {service, id}.
  int granted = -1;
  // The SYNC request of the port's opening and the get-client-id request are written before the
  // release, so up to four frames are looked at and those that are something else are skipped.
  for (int i = 0; i < 4 && granted < 0; ++i) {
    const auto written = modem().next_frame(0, std::chrono::milliseconds(TAVOD_WAIT_MS));
    ASSERT_TRUE(written.has_value()) << "no release on port 0\n" << r.out;
    tavo_emu::frame_view f;
    tavo_emu::ctl_msg m;
    std::vector<tavo_emu::tlv_item> items;
    // The tests go from the frame inwards: an item is looked at only once there is exactly one,
    // and its first byte only once the value is known to have two.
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
  // The reply block shows the id and then the service as 32-bit words, low byte first: id 7 for
  // service 3 reads 07 00 00 00 03 00 00 00.
  std::snprintf(block, sizeof block, "%02X 00 00 00 03 00 00 00", static_cast<unsigned>(granted));
  // The number after "id=" is not known beforehand, so just the start of the output is compared.
  EXPECT_EQ(r.out.rfind("connected id=", 0), 0u) << r.out;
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
  // The prefix ends at the minus sign: any negative result is accepted, and its exact value is
  // left open.
  const std::string prefix = "rx msg_id=1 result=-";
  const size_t at = r.out.find(prefix);
  ASSERT_NE(at, std::string::npos) << r.out;
  // Without a newline, find returns npos, and the count is still larger than the rest of the text,
  // so substr takes all of it.
  const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
  EXPECT_NE(line.find(" conn_id=5 service=3 client_id=0 txn=1 block: all zero"), std::string::npos)
      << line;
  EXPECT_EQ(line.find("granted="), std::string::npos) << line;
}

// The frames a monitor sees in its scenario, after the connected line, the get-id reply and
// its register reply: a routed frame, the power-save indication raw and as indication 12, the
// reset (14), the SYNC indication raw and the end of the reset (15).
constexpr size_t kMonitorLines = 9;

class tavod_client_cli_monitor : public tavod_client_cli {
 protected:
  // Runs "get-id 0 3" and a monitor of 6 frames with the extra options, and makes the modem
  // send what the monitor must see, one step after the other. Returns the output lines;
  // *granted is the id the modem granted for service 3.
  ::testing::AssertionResult run_scenario(const std::vector<std::string> &extra,
                                          std::vector<std::string> *lines, int *granted) {
    cli_process cli;
    // --count 6 lets the monitor end by itself after six frames. With the connected line and the
    // two replies printed before them that makes the 9 of kMonitorLines.
    std::vector<std::string> args = {"--root",  root(), "--timeout", std::to_string(TAVOD_WAIT_MS),
                                     "--count", "6"};
    // Options such as --json go in before the commands, and monitor is added last because the
    // client refuses a command after it.
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("get-id 0 3");
    args.push_back("monitor");
    if (!cli.start(args)) return ::testing::AssertionFailure() << "cannot start tavo-client";
    // The modem's action is an argument of step, so it has already been carried out when step
    // begins to wait. n counts the lines since the start of the child, not those added by this
    // step.
    auto step = [&](bool done, size_t n, const char *what) {
      if (!done) return ::testing::AssertionFailure() << what << " failed";
      if (!cli.wait_lines(n)) {
        return ::testing::AssertionFailure() << "no line " << n << " after " << what << ":\n"
                                             << cli.finish().out;
      }
      return ::testing::AssertionSuccess();
    };
    ::testing::AssertionResult r = step(true, 3, "the register reply");
    // Nothing is pushed before the register reply is there: indications go to registered clients,
    // so an earlier one could be missed and the count of six never reached.
    if (!r) return r;
    const std::vector<uint8_t> ids = modem().granted(0, 3);
    if (ids.size() != 1) return ::testing::AssertionFailure() << ids.size() << " ids granted";
    *granted = ids[0];
    // The flags byte 0x80 is what the monitor prints as flags=128.
    r = step(modem().push_frame(0, 3, ids[0], {0xAB, 0xCD}, 0x80), 4, "a routed frame");
    if (!r) return r;
    // The item's value is two 32-bit words, 1 and 2, which come back as word0=1 and word1=2. Three
    // bytes of item header and eight of value give the ctl_len=11 seen in the raw line.
    const tavo_emu::bytes pwr =
        tavo_emu::make_ctl_frame(tavo_emu::CTL_FLAGS_INDICATION, 0, tavo_emu::CTL_REG_PWR_SAVE_MODE,
                                 tavo_emu::make_tlv(0x10, tavod_bytes("01 00 00 00 02 00 00 00")));
    // This one push adds two lines, from 4 to 6, because the client gets it both raw and as
    // indication 12.
    r = step(modem().push(0, pwr), 6, "the power-save indication");
    if (!r) return r;
    r = step(modem().start_reset(0), 7, "the reset");
    if (!r) return r;
    // The SYNC indication that ends a reset adds the last two lines, one raw and one as indication
    // 15; outside a reset it would be reported as 13.
    r = step(modem().clear_reset(0), kMonitorLines, "the end of the reset");
    if (!r) return r;
    const cli_result done = cli.finish();
    if (done.status != 0) {
      return ::testing::AssertionFailure() << "exit status " << done.status << ":\n" << done.out;
    }
    *lines = split_lines(done.out);
    // split_lines drops an unfinished last line, so the last byte is checked as well. The count is
    // tested first, which guarantees that the output is not empty when back() reads it.
    if (lines->size() != kMonitorLines || done.out.back() != '\n') {
      return ::testing::AssertionFailure() << "not " << kMonitorLines << " lines:\n" << done.out;
    }
    return ::testing::AssertionSuccess();
  }
};

TEST_F(tavod_client_cli_monitor, prints_indications_raw_indications_and_routed_frames) {
  ASSERT_TRUE(start());
  std::vector<std::string> lines;
  int granted = -1;
  ASSERT_TRUE(run_scenario({}, &lines, &granted));
  const std::string g = std::to_string(granted);
  EXPECT_EQ(lines[0].rfind("connected id=", 0), 0u) << lines[0];
  // The lines are compared whole and in order. The block is written as "0" + g, which gives a hex
  // byte only for a granted id below 10. The raw payload repeats its decoded fields: 02 is
  // ctl_flags, 00 ctl_txn, 28 00 the message id and 0B 00 the length 11.
  const std::vector<std::string> want = {
      "rx msg_id=1 result=0 err=0 conn_id=0 service=3 client_id=0 txn=1 block: 0" + g +
          " 00 00 00 03 00 00 00 granted=" + g,
      "rx msg_id=4 result=0 err=0 conn_id=0 service=0 client_id=0 txn=2 block: all zero",
      "rx msg_id=0 kind=routed result=0 err=0 conn_id=0 service=3 client_id=" + g +
          " txn=0 flags=128 payload: AB CD",
      "rx msg_id=0 kind=raw_ind result=0 err=0 conn_id=0 service=0 client_id=0 txn=0 flags=0 "
      "ctl_flags=2 ctl_txn=0 ctl_msg_id=0x28 ctl_name=TAV_CTL_REG_PWR_SAVE_MODE ctl_len=11 "
      "payload: 02 00 28 00 0B 00 10 08 00 01 00 00 00 02 00 00 00",
      "rx ind=12 name=TAVO_SYS_IND_PWR_SAVE_MODE result=0 err=0 conn_id=-1 service=0 "
      "client_id=0 txn=0 block: 01 00 00 00 02 00 00 00 word0=1 word1=2",
      "rx ind=14 name=TAVO_SYS_IND_MODEM_RESET result=0 err=0 conn_id=-1 service=0 client_id=0 "
      "txn=0 block: all zero",
      "rx msg_id=0 kind=raw_ind result=0 err=0 conn_id=0 service=0 client_id=0 txn=0 flags=0 "
      "ctl_flags=2 ctl_txn=0 ctl_msg_id=0x27 ctl_name=TAV_CTL_SYNC ctl_len=0 "
      "payload: 02 00 27 00 00 00",
      "rx ind=15 name=TAVO_SYS_IND_MODEM_OUT_OF_RESET result=0 err=0 conn_id=-1 service=0 "
      "client_id=0 txn=0 block: all zero",
  };
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), want);
}

// What one JSON line must hold: its members with their values, numbers or strings.
struct json_want {
  // Members that are not listed here are not checked, so each expectation names just what matters
  // for its line.
  std::vector<std::pair<std::string, double>> numbers;
  std::vector<std::pair<std::string, std::string>> strings;
};

::testing::AssertionResult json_line_is(const std::string &line, const json_want &want,
                                        tavod_json *out = nullptr) {
  tavod_json v;
  std::string err;
  if (!tavod_json_parse(line, &v, &err)) {
    return ::testing::AssertionFailure() << "not JSON (" << err << "): " << line;
  }
  if (v.t != tavod_json::type::object)
    return ::testing::AssertionFailure() << "no object: " << line;
  // A missing key yields a null value whose num is 0, so the type is tested too; otherwise an
  // expected 0 would pass when the member is absent.
  for (const auto &n : want.numbers) {
    const tavod_json &m = v[n.first];
    if (m.t != tavod_json::type::number || m.num != n.second) {
      return ::testing::AssertionFailure() << n.first << " is not " << n.second << ": " << line;
    }
  }
  for (const auto &t : want.strings) {
    const tavod_json &m = v[t.first];
    if (m.t != tavod_json::type::string || m.str != t.second) {
      return ::testing::AssertionFailure() << t.first << " is not \"" << t.second << "\": " << line;
    }
  }
  // out is set only when the line matched. After a mismatch the caller's value stays null, and
  // looking up members in it yields null values.
  if (out != nullptr) *out = v;
  return ::testing::AssertionSuccess();
}

TEST_F(tavod_client_cli_monitor, json_prints_one_object_per_line_with_the_same_frames) {
  ASSERT_TRUE(start());
  std::vector<std::string> lines;
  int granted = -1;
  ASSERT_TRUE(run_scenario({"--json"}, &lines, &granted));
  const double g = granted;
  // One entry for each output line, in the order of the text test. An empty "block" string
  // corresponds to "all zero" in the text output, and system indications carry their number in
  // msg_id.
  const std::vector<json_want> want = {
      {{}, {{"event", "connected"}, {"listener", listener_path()}}},
      {{{"msg_id", 1}, {"clnt_txn", 1}, {"result_code", 0}, {"conn_id", 0}, {"service_id", 3}},
       {{"event", "rx"}, {"kind", "reply"}, {"name", "TAVO_MSG_GET_CLIENT_ID"}}},
      {{{"msg_id", 4}, {"clnt_txn", 2}, {"result_code", 0}},
       {{"kind", "reply"}, {"name", "TAVO_MSG_REGISTER_CLIENT"}, {"block", ""}}},
      {{{"msg_id", 0}, {"conn_id", 0}, {"service_id", 3}, {"client_id", g}, {"control_flags", 128}},
       {{"kind", "routed"}, {"payload", "ABCD"}}},
      {{{"msg_id", 0}, {"conn_id", 0}, {"service_id", 0}},
       {{"kind", "raw_ind"}, {"payload", "020028000B001008000100000002000000"}}},
      {{{"msg_id", 12}, {"conn_id", -1}, {"word0", 1}, {"word1", 2}},
       {{"kind", "sys_ind"},
        {"name", "TAVO_SYS_IND_PWR_SAVE_MODE"},
        {"block", "0100000002000000"}}},
      {{{"msg_id", 14}, {"conn_id", -1}},
       {{"kind", "sys_ind"}, {"name", "TAVO_SYS_IND_MODEM_RESET"}, {"block", ""}}},
      {{{"msg_id", 0}, {"conn_id", 0}}, {{"kind", "raw_ind"}, {"payload", "020027000000"}}},
      {{{"msg_id", 15}, {"conn_id", -1}},
       {{"kind", "sys_ind"}, {"name", "TAVO_SYS_IND_MODEM_OUT_OF_RESET"}}},
  };
  // This has to stop the test on a mismatch, because the loop below uses the index of a line for
  // want as well.
  ASSERT_EQ(want.size(), lines.size());
  std::vector<tavod_json> parsed(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(json_line_is(lines[i], want[i], &parsed[i])) << "line " << i;
  }
  // The decoded parts: the granted id, and the control headers of the raw indications.
  EXPECT_EQ(parsed[1]["granted"]["client_id"].num, g);
  EXPECT_EQ(parsed[1]["granted"]["service_id"].num, 3);
  // The id announced when connecting is the one that the replies carry.
  EXPECT_EQ(parsed[0]["id"].num, parsed[1]["tavo_client_id"].num);
  EXPECT_EQ(parsed[4]["ctl"]["msg_id"].num, tavo_emu::CTL_REG_PWR_SAVE_MODE);
  EXPECT_EQ(parsed[4]["ctl"]["name"].str, "TAV_CTL_REG_PWR_SAVE_MODE");
  EXPECT_EQ(parsed[4]["ctl"]["srvc_msg_len"].num, 11);
  EXPECT_EQ(parsed[7]["ctl"]["name"].str, "TAV_CTL_SYNC");
  EXPECT_EQ(parsed[7]["ctl"]["ctl_flags"].num, 2);
}

TEST_F(tavod_client_cli_monitor, an_interrupted_monitor_exits_0) {
  ASSERT_TRUE(start());
  // Each signal gets a client of its own on the same daemon. No --count is given, so nothing but
  // the signal ends the monitor.
  for (const int sig : {SIGINT, SIGTERM}) {
    cli_process cli;
    ASSERT_TRUE(cli.start({"--root", root(), "monitor"}));
    // A signal sent before these two lines could reach a client that is still connecting or
    // registering, which is not the case under test.
    ASSERT_TRUE(cli.wait_lines(2)) << cli.finish().out;  // connected, the register reply
    cli.signal(sig);
    const cli_result r = cli.finish();
    EXPECT_EQ(r.status, 0) << "signal " << sig << "\n" << r.out;
    // The newline in front requires the reply to start a line of its own.
    EXPECT_NE(r.out.find("\nrx msg_id=4 result=0 "), std::string::npos) << r.out;
  }
}

// The release of an id this client does not own is refused by the daemon.
TEST_F(tavod_client_cli, json_shows_a_refused_request_and_fails) {
  ASSERT_TRUE(start());
  const cli_result r = run_cli({"--root", root(), "--timeout", std::to_string(TAVOD_WAIT_MS),
                                "--json", "get-id 0 3", "release 0 3 200"});
  // One failed command is enough for status 1, even though get-id before it succeeded.
  EXPECT_EQ(r.status, 1) << r.out;
  const std::vector<std::string> lines = split_lines(r.out);
  // The connected line and one reply for each command. The refusal by the daemon shows as
  // result_code -1 with tav_err_code 0, unlike a refusal by the modem, which brings its own error.
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_TRUE(json_line_is(lines[0], {{}, {{"event", "connected"}}}));
  EXPECT_TRUE(json_line_is(lines[1], {{{"msg_id", 1}, {"result_code", 0}}, {{"kind", "reply"}}}));
  EXPECT_TRUE(json_line_is(
      lines[2], {{{"msg_id", 2},
                  {"clnt_txn", 2},
                  {"result_code", -1},
                  {"tav_err_code", 0},
                  {"service_id", 3},
                  {"client_id", 200}},
                 {{"kind", "reply"}, {"name", "TAVO_MSG_RELEASE_CLIENT_ID"}, {"block", ""}}}));
}

TEST_F(tavod_client_cli, json_shows_a_request_the_modem_refuses_with_its_error_and_fails) {
  ASSERT_TRUE(start());
  // With the automatic answers off the test writes the response itself. This comes before the
  // client starts, so that its request is not already answered with success.
  modem().set_auto_answers(0, false);
  cli_process cli;
  ASSERT_TRUE(cli.start(
      {"--root", root(), "--timeout", std::to_string(TAVOD_WAIT_MS), "--json", "get-pwr-save 0"}));
  // After the SYNC request of the port's opening (transaction 1), the request (2).
  ASSERT_TRUE(expect_frame(0, tavod_with_txn("01 0B 00 00 00 00 00 TT 27 00 00 00", 1)));
  // The client counts this request as 1 but the port as 2, since the SYNC took 1 there. The
  // response pushed below must carry the port's number to be matched with the request.
  ASSERT_TRUE(expect_frame(0, tavod_with_txn("01 0B 00 00 00 00 00 TT 2B 00 00 00", 2)));
  // Result 1 with error 0x30 reaches the client as result_code -2 and tav_err_code 48, under the
  // client's own transaction number 1.
  ASSERT_TRUE(modem().push(
      0, tavo_emu::make_ctl_frame(tavo_emu::CTL_FLAGS_RESPONSE, 2, tavo_emu::CTL_GET_PWR_SAVE_MODE,
                                  tavo_emu::make_result_tlv(1, 0x30))));
  const cli_result r = cli.finish();
  EXPECT_EQ(r.status, 1) << r.out;
  const std::vector<std::string> lines = split_lines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  tavod_json reply;
  EXPECT_TRUE(
      json_line_is(lines[1],
                   {{{"msg_id", 9},
                     {"clnt_txn", 1},
                     {"result_code", -2},
                     {"tav_err_code", 0x30},
                     {"conn_id", 0}},
                    {{"kind", "reply"}, {"name", "TAVO_MSG_GET_PWR_SAVE_MODE"}, {"block", ""}}},
                   &reply));
  // A failed reply is not decoded.
  EXPECT_FALSE(reply.has("pwr_save_mode")) << lines[1];
}

// Each request command: the control message it makes the daemon write on the port (TT: its
// transaction id) and the reply line it prints.
TEST_F(tavod_client_cli, every_request_writes_its_control_message_and_prints_its_reply) {
  ASSERT_TRUE(start());
  const std::string raw_file = root() + "/raw-version.bin";
  {
    // The inner block closes the file, so its bytes are written out before the client reads it.
    std::ofstream f(raw_file, std::ios::binary);
    // The length is needed because the text begins with a zero byte: without it the string would
    // end there and the file would be empty.
    f << std::string("\x00\x00\x21\x00\x00\x00", 6);
  }
  struct row {
    std::string command;
    std::string frame;  // on port 0
    std::string reply;  // the whole line
  };
  // The order of the rows matters: the replies are numbered from 1, and get-pwr-save expects the
  // mode 3 that the row before it sets. In the first frame the length 09 is an item of 3+1 bytes
  // plus one of 3+2; without the third argument the second item is absent and the length is 04.
  // The raw response shows ctl_txn=9, the client's number, although the frame on the port has 10.
  const std::vector<row> rows = {
      {"set-data-format 0 1 5", "01 14 00 00 00 00 00 TT 26 00 09 00 01 01 00 01 10 02 00 05 00",
       "rx msg_id=3 result=0 err=0 conn_id=0 service=0 client_id=0 txn=1 block: 05 00 00 00 "
       "link_protocol=5"},
      {"set-data-format 0 2", "01 0F 00 00 00 00 00 TT 26 00 04 00 01 01 00 02",
       "rx msg_id=3 result=0 err=0 conn_id=0 service=0 client_id=0 txn=2 block: all zero "
       "link_protocol=0"},
      {"reg-pwr-save 0 7", "01 12 00 00 00 00 00 TT 28 00 07 00 01 04 00 07 00 00 00",
       "rx msg_id=6 result=0 err=0 conn_id=0 service=0 client_id=0 txn=3 block: all zero"},
      {"config-pwr-save 0 1 2 10,20",
       "01 1A 00 00 00 00 00 TT 29 00 0F 00 01 05 00 01 00 00 00 02 11 04 00 0A 00 14 00",
       "rx msg_id=7 result=0 err=0 conn_id=0 service=0 client_id=0 txn=4 block: all zero"},
      {"config-pwr-save 0 1 2", "01 13 00 00 00 00 00 TT 29 00 08 00 01 05 00 01 00 00 00 02",
       "rx msg_id=7 result=0 err=0 conn_id=0 service=0 client_id=0 txn=5 block: all zero"},
      {"set-pwr-save 0 3", "01 12 00 00 00 00 00 TT 2A 00 07 00 01 04 00 03 00 00 00",
       "rx msg_id=8 result=0 err=0 conn_id=0 service=0 client_id=0 txn=6 block: all zero"},
      {"get-pwr-save 0", "01 0B 00 00 00 00 00 TT 2B 00 00 00",
       "rx msg_id=9 result=0 err=0 conn_id=0 service=0 client_id=0 txn=7 block: 03 00 00 00 "
       "mode=3"},
      {"version 0", "01 0B 00 00 00 00 00 TT 21 00 00 00",
       "rx msg_id=10 result=0 err=0 conn_id=0 service=0 client_id=0 txn=8 block: 05 00 00 00 "
       "00 00 01 00 05 00 01 00 01 00 0C 00 02 00 01 00 07 00 03 00 01 00 09 00 E3 00 01 00 "
       "02 00 00 00 versions=0:1.5,1:1.12,2:1.7,3:1.9,227:1.2"},
      {"raw-file 0 " + raw_file, "01 0B 00 00 00 00 00 TT 21 00 00 00",
       "rx msg_id=0 kind=raw_rsp result=0 err=0 conn_id=0 service=0 client_id=0 txn=9 flags=0 "
       "ctl_flags=1 ctl_txn=9 ctl_msg_id=0x21 ctl_name=TAV_CTL_GET_VERSION_INFO ctl_len=36 "
       "payload: 01 09 21 00 24 00 02 04 00 00 00 00 00 01 1A 00 05 00 01 00 05 00 01 01 00 0C "
       "00 02 01 00 07 00 03 01 00 09 00 E3 01 00 02 00"},
  };
  std::vector<std::string> args = {"--root", root(), "--timeout", std::to_string(TAVOD_WAIT_MS)};
  for (const row &r : rows) args.push_back(r.command);
  // All the commands go into one run, so a single session numbers them without a break.
  const cli_result r = run_cli(args);
  EXPECT_EQ(r.status, 0) << r.out;
  // The port's first frame is the SYNC request of its opening, transaction id 1.
  ASSERT_TRUE(expect_frame(0, tavod_with_txn("01 0B 00 00 00 00 00 TT 27 00 00 00", 1)));
  // The SYNC took transaction 1, so row 1 is written with 2 and row 9 with 10, one more than the
  // txn in its reply line.
  uint8_t txn = 2;
  for (const row &w : rows) {
    EXPECT_TRUE(expect_frame(0, tavod_with_txn(w.frame, txn++))) << w.command;
    EXPECT_TRUE(has_line(r.out, w.reply)) << w.command << "\n" << r.out;
  }
}

TEST(tavod_json_reader, accepts_json_and_refuses_what_the_grammar_does_not_allow) {
  const std::vector<std::string> good = {
      "{}", "[]", "0", "-0.5e+3", "\"a\\u0041\\n\"", " {\"a\":[1,true,false,null,{\"b\":\"\"}]} ",
  };
  // Each text breaks one rule, among them a trailing comma, a leading zero, a fraction without
  // digits, an unescaped control character and a second value. The repeated key is refused by this
  // reader, although the grammar alone would allow it.
  const std::vector<std::string> bad = {
      "",          "{",         "{\"a\":1,}", "[1,]", "01",      "1.",       "+1",
      "\"a",       "\"\\x\"",   "{a:1}",      "tru",  "[1] [2]", "\"\x01\"", "{\"a\":1,\"a\":2}",
      "\"\\u12\"", "{\"a\" 1}", "nul",
  };
  tavod_json v;
  std::string err;
  for (const std::string &t : good) EXPECT_TRUE(tavod_json_parse(t, &v, &err)) << t << ": " << err;
  for (const std::string &t : bad) EXPECT_FALSE(tavod_json_parse(t, &v, &err)) << t;
  ASSERT_TRUE(tavod_json_parse("{\"k\":[-2,\"x\\\"y\"]}", &v, &err)) << err;
  // The size must hold before the elements are indexed, so this assertion ends the test when it
  // fails.
  ASSERT_EQ(v["k"].items.size(), 2u);
  EXPECT_EQ(v["k"].items[0].num, -2);
  EXPECT_EQ(v["k"].items[1].str, "x\"y");
}

TEST(tavod_client_cli_usage, bad_commands_exit_2_before_connecting) {
  // Some cases depend on ranges: 256 does not fit the single byte that config-pwr-save sends for
  // its last number, and 70000 exceeds the 65535 of the two-byte value in set-data-format. Others
  // are wrong in combination, such as a command after monitor or --count without it.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"get-id 0"},
      {"send 0 3 1 0G"},
      {"listen 0"},
      {"--listener", "modem", "register"},
      {"--timeout", "soon", "register"},
      {"register", "frobnicate"},
      {"monitor", "register"},
      {"--count", "3", "register"},
      {"--count", "0", "monitor"},
      {"monitor now"},
      {"raw-file 0 /nonexistent-tavod-root/raw.bin"},
      {"config-pwr-save 0 1 2 1,,2"},
      {"config-pwr-save 0 1 256"},
      {"set-data-format 0 1 70000"},
      {"get-pwr-save"},
  };
  for (const auto &args : cases) {
    // A root where nothing listens: a command line that got past parsing would exit 1.
    std::vector<std::string> full = {"--root", "/nonexistent-tavod-root"};
    full.insert(full.end(), args.begin(), args.end());
    const cli_result r = run_cli(full);
    // Status 2 separates bad usage from a failed request or connection, which gives 1, so it also
    // shows that no connection was tried.
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("usage: tavo-client"), std::string::npos) << r.out;
  }
}

}  // namespace
