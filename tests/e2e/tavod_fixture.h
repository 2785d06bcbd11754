// End-to-end fixture: a fresh handset root per test, the real tavod started under it, its
// two log sinks read back, and the daemon's fate checked when the test ends.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tools/tavo_client/tavo_client.h"
#include "util/tav_util_clock.h"

// What the handset root holds besides the fixed directories and files.
struct tavod_root_config {
  // key=value lines of "/default.prop".
  std::vector<std::pair<std::string, std::string>> properties;
  // The kernel's exclusion list, "/sys/module/f_wanif/parameters/wanif_ctl_ch". By default it
  // names port 0, so that start-up skips the one port it would otherwise wait a minute for.
  bool write_exclusion_list = true;
  std::string exclusion_list = "DATA5_CNTL\n";
};

// Builds a handset root under root. The plain builder makes the socket directories, the
// wake-lock files, the two port-open time-out files, the exclusion list and "/default.prop",
// and no modem device: every port fails to open. A builder that adds an emulated modem's
// device paths can take its place (tavod_fixture::root_builder).
using tavod_root_builder =
    std::function<bool(const std::string &root, const tavod_root_config &config)>;
bool tavod_build_plain_root(const std::string &root, const tavod_root_config &config);

// The two places the daemon's log goes to.
enum class tavod_sink {
  android,  // the Android log stand-in: "<priority letter>/<tag>: <text>" lines on stderr
  diag,     // the diagnostic service stand-in: "<level> <file>:<line> <subsystem> <text>"
};

// One line of either sink, split into its fields (the ones the sink does not have are empty).
struct tavod_log_line {
  char priority = 0;       // android: the priority letter
  std::string tag;         // android
  unsigned level = 0;      // diag: the level mask
  std::string file;        // diag: the call site's file
  unsigned line = 0;       // diag: the call site's line
  unsigned subsystem = 0;  // diag
  std::string text;        // the message, without its newline
};

constexpr int TAVOD_WAIT_MS = 10000;  // deadline of every wait for the daemon

class tavod_fixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Set these before start().
  tavod_root_config root_config;
  tavod_root_builder root_builder = tavod_build_plain_root;
  bool use_diag_sink = false;           // start with TAVOD_DIAG_LOG naming diag_log_path()
  long nofile_limit = 0;                // above 0: the daemon's descriptor limit (RLIMIT_NOFILE)
  std::vector<std::string> daemon_env;  // "NAME=value" entries added to the daemon's environment
  // STDOUT_FILENO or STDERR_FILENO: that standard stream of the daemon is a pipe instead of
  // its file. The fixture copies what the pipe holds into the file whenever it reads the
  // log, except while hold_pipe(true) is in force: then nobody reads the pipe.
  int pipe_stream = -1;
  void hold_pipe(bool held) { pipe_held_ = held; }

  // Builds the root, starts tavod and waits until its main loop serves the four listeners.
  ::testing::AssertionResult start();
  // Starts tavod again on the same root, as init does after it died (end_with_signal first);
  // the earlier life's logs are kept as "<sink>.1", "<sink>.2", ...
  ::testing::AssertionResult restart();

  pid_t daemon_pid() const { return pid_; }
  const std::string &root() const { return root_; }
  // A platform path as the daemon resolves it under the root.
  std::string root_path(const std::string &platform_path) const { return root_ + platform_path; }
  // The listener of group 0 (radio), 1 (audio), 2 (bluetooth) or 3 (positioning).
  std::string listener_path(int group = 0) const;
  // A fresh path for a client socket to bind to.
  std::string new_client_path();
  // The whole handshake of a well-behaved client on the given listener.
  ::testing::AssertionResult connect_client(tavo_client *client, int group = 0);
  // The same handshake with the connect made by a child process that ends at once: the
  // daemon takes the connection for another process's (one process may hold only so many).
  ::testing::AssertionResult connect_client_from_child(tavo_client *client, int group = 0);
  // The same handshake with the connect made by a child process under uid (the socket file
  // is given to uid): one uid may hold only its share of the client slots and of the ids.
  ::testing::AssertionResult connect_client_as(tavo_client *client, uid_t uid, int group = 0);
  // connect_client_as with a uid that no connection of this test had before.
  ::testing::AssertionResult connect_client_as_new_uid(tavo_client *client, int group = 0);

  std::string android_log_path() const { return root_ + "/tavod.stderr"; }
  std::string diag_log_path() const { return root_ + "/tavod.diag"; }

  // Waits until needle has appeared at least min_count times in the daemon's log (both
  // sinks), or the deadline passes, or the daemon dies. Returns whether it appeared.
  bool wait_for_log(const std::string &needle, int timeout_ms = TAVOD_WAIT_MS, int min_count = 1);
  // How often needle appears in the log so far (both sinks).
  int count_log(const std::string &needle);
  // The lines of one sink so far.
  std::vector<tavod_log_line> log_lines(tavod_sink sink);
  // The first line of the diagnostic sink whose text contains needle, or null.
  bool find_diag_line(const std::string &needle, tavod_log_line *out);
  // Whether the daemon is still running.
  bool daemon_alive();
  // Sends sig to the daemon and waits (within the deadline) until it has ended; the test
  // then answers for how it ended. Returns its wait status, or -1.
  int end_with_signal(int sig);

 private:
  struct log_file {
    std::string path;
    std::string text;  // everything read so far
    size_t offset = 0;
  };
  // The daemon's log is written by its own thread. Asks the daemon (SIGWINCH, test builds)
  // to report once that thread has written every line logged so far, and waits for the
  // report, so that the sinks hold everything the daemon logged before what the test saw
  // last. A report that does not come within the fixture's deadline fails the test.
  void wait_for_log_writer();
  // Copies what the daemon wrote to the pipe of pipe_stream, unless the test holds it.
  void drain_pipe();
  ::testing::AssertionResult launch();
  void refresh_logs();
  std::string describe_logs();

  std::string root_;
  pid_t pid_ = -1;
  int exit_status_ = 0;
  bool reaped_ = false;
  int client_counter_ = 0;
  uid_t next_uid_ = 20000;
  int lives_ = 0;
  int inotify_fd_ = -1;
  int pipe_fd_ = -1;  // the read end of pipe_stream's pipe
  bool pipe_held_ = false;
  log_file android_log_;
  log_file diag_log_;
};

// A value as the daemon's log writes it with %x.
std::string tavod_hex(uint32_t value);

// Processor time that process pid has used so far, all threads, in clock ticks; -1 when it
// cannot be read.
long long tavod_cpu_ticks(pid_t pid);

// Waits at most wait_ms for a change that the inotify descriptor reports (any, drained), or
// simply for wait_ms when there is none (-1).
void tavod_wait_for_change(int inotify_fd, int wait_ms);

// Reads one reply within the fixture's deadline and checks the fields every reply to a
// request echoes: msg_id, clnt_txn, the receiving client's id in both headers, and the
// result.
::testing::AssertionResult tavod_expect_reply(tavo_client *client, uint32_t msg_id,
                                              uint32_t clnt_txn, int32_t result_code,
                                              tavo_client_frame *out = nullptr);
