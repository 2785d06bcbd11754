// Benchmark launcher: the real tavod under a fresh handset root with the emulated modem's
// ports, client connections to it, and the daemon's memory and thread figures from /proc.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "client/tavo_client.h"
#include "tavo_emu_modem.h"

constexpr int BENCH_WAIT_MS = 10000;  // deadline of every wait for the daemon or the modem

// What /proc/<pid>/status says of a process, in kB, and its thread count.
struct bench_proc_status {
  long vm_rss_kb = -1;
  long vm_hwm_kb = -1;
  long threads = -1;
};
// Reads the status of pid; false when it cannot be read.
bool bench_read_proc_status(pid_t pid, bench_proc_status *out);
// Totals over every thread of a process so far: context switches (voluntary and not) and
// time on the processor.
struct bench_thread_totals {
  long long context_switches = 0;
  long long cpu_ns = 0;
};
// Reads the totals of pid's threads; false when a thread's entries cannot be read.
bool bench_read_thread_totals(pid_t pid, bench_thread_totals *out);
// Receives one frame of the baseline relay's (a socket header and what the port gave) into
// out; false when none came within BENCH_WAIT_MS or the connection ended.
bool bench_recv_relay_frame(int fd, std::vector<uint8_t> *out);

class bench_tavod {
 public:
  bench_tavod() = default;
  ~bench_tavod();
  bench_tavod(const bench_tavod &) = delete;
  bench_tavod &operator=(const bench_tavod &) = delete;

  // Builds a root whose modem serves port 0 (every control request answered by the modem),
  // starts tavod on it with its log in a file of the root, and waits until its main loop
  // serves the four listeners. False with *err set on failure.
  bool start(std::string *err);
  // Runs the baseline relay (bench_relay at relay_binary) on the same root instead of tavod:
  // its listener at the radio socket path, its port the modem's port 0. Call before start().
  void use_relay(const std::string &relay_binary) { relay_binary_ = relay_binary; }
  // Runs this tavod binary instead of the one of this build. Call before start().
  void use_tavod(const std::string &tavod_binary) { tavod_binary_ = tavod_binary; }
  // Runs the daemon (tavod or the relay) under this command, e.g. valgrind and its options,
  // and gives it start_ms to come up instead of BENCH_WAIT_MS. Call before start().
  void use_launcher(const std::vector<std::string> &launcher, int start_ms) {
    launcher_ = launcher;
    start_ms_ = start_ms;
  }
  // Stops the daemon (SIGTERM), then the modem, and removes the root. The destructor calls it.
  void stop();

  pid_t pid() const { return pid_; }
  tavo_emu::modem &modem() { return *modem_; }
  const std::string &root() const { return root_; }
  std::string log_path() const { return root_ + "/tavod.stderr"; }

  // The handshake of a well-behaved client on the radio listener, with a fresh bind path.
  bool connect_client(tavo_client *client);
  // Obtains a service client id of service on port 0 for client; the modem grants it.
  bool get_client_id(tavo_client *client, uint8_t service, uint32_t clnt_txn, uint8_t *client_id);
  // Registers client for system indications and reads the reply.
  bool register_client(tavo_client *client, uint32_t clnt_txn);

 private:
  bool wait_log(const std::string &needle, int min_count, int timeout_ms);

  bool wait_listener(int timeout_ms);

  std::string relay_binary_;
  std::string tavod_binary_ = TAVOD_BINARY;
  std::vector<std::string> launcher_;
  int start_ms_ = BENCH_WAIT_MS;
  std::string root_;
  std::unique_ptr<tavo_emu::modem> modem_;
  pid_t pid_ = -1;
  int client_counter_ = 0;
};
