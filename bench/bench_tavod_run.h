// Benchmark launcher: the real tavod under a fresh handset root with the emulated modem's
// ports, client connections to it, and the daemon's memory and thread figures from /proc.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tools/tavo_client/tavo_client.h"
#include "tavo_emu_modem.h"

constexpr int BENCH_WAIT_MS = 10000;  // deadline of every wait for the daemon or the modem
// The uid of the first client a benchmark run as root connects; each next one gets the next.
constexpr unsigned BENCH_FIRST_CLIENT_UID = 20000;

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
// One thread of a process, as /proc/<pid>/task/<tid> shows it.
struct bench_thread_sample {
  pid_t tid = -1;
  long long cpu_ns = 0;  // time on the processor so far (schedstat)
  int processor = -1;    // the processor it last ran on (stat)
};
// Reads the threads of pid whose name begins with prefix into out; false when the task list
// cannot be read. A thread that ends while it is read is left out.
bool bench_read_threads(pid_t pid, const std::string &prefix,
                        std::vector<bench_thread_sample> *out);
// Receives one frame of the baseline relay's (a socket header and what the port gave) into
// out; false when none came within BENCH_WAIT_MS or the connection ended.
bool bench_recv_relay_frame(int fd, std::vector<uint8_t> *out);
// The absolute path of the program named by path (the daemons run in their roots, so a
// relative name would not find it there); false, with a line on stderr naming what, when
// there is none.
bool bench_program_path(const char *path, const char *what, std::string *out);

class bench_tavod {
 public:
  bench_tavod() = default;
  ~bench_tavod();
  bench_tavod(const bench_tavod &) = delete;
  bench_tavod &operator=(const bench_tavod &) = delete;

  // Builds a root whose modem serves ports 0 to port_count - 1 (every control request
  // answered by the modem; port 0 alone unless use_ports() said otherwise), starts tavod on
  // it with its log in a file of the root, and waits until its main loop serves the four
  // listeners. False with *err set on failure.
  bool start(std::string *err);
  // Runs the baseline relay (bench_relay at relay_binary) on the same root instead of tavod,
  // one relay per port, each with its own listener (listener_path()). With route, each relay
  // sends a frame only to the client whose relay id is the frame's client id (0xFF: to all).
  // Call before start().
  void use_relay(const std::string &relay_binary, bool route = false) {
    relay_binary_ = relay_binary;
    relay_route_ = route;
  }
  // The modem serves ports 0 to count - 1, and tavod opens them all at start-up. Call before
  // start().
  void use_ports(int count) { port_count_ = count; }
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

  // The daemon's process; for the relay, the relay of port 0.
  pid_t pid() const { return pids_.empty() ? -1 : pids_[0]; }
  // Every process of the daemon under test: tavod, or one relay per port in port order.
  const std::vector<pid_t> &pids() const { return pids_; }
  tavo_emu::modem &modem() { return *modem_; }
  const std::string &root() const { return root_; }
  std::string log_path() const { return root_ + "/tavod.stderr"; }

  // Where clients of a port connect: tavod's radio listener for every port; the relay of the
  // port's listener.
  std::string listener_path(int port) const;
  // The handshake of a well-behaved client on the listener of port, with a fresh bind path.
  bool connect_client(tavo_client *client, int port = 0);
  // Obtains a service client id of service on port for client; the modem grants it.
  bool get_client_id(tavo_client *client, uint8_t service, uint32_t clnt_txn, uint8_t *client_id,
                     uint32_t port = 0);
  // Registers client for system indications and reads the reply.
  bool register_client(tavo_client *client, uint32_t clnt_txn);

 private:
  bool wait_log(const std::string &needle, int min_count, int timeout_ms);

  bool wait_listener(pid_t pid, const std::string &path, int timeout_ms);
  // Forks and execs args with the root as working directory, standard input from /dev/null,
  // standard output and error to out_fd and err_fd (the caller keeps them). -1 on failure.
  pid_t spawn(std::vector<std::string> args, const std::vector<std::string> &env, int out_fd,
              int err_fd, int null_fd);

  std::string relay_binary_;
  bool relay_route_ = false;
  int port_count_ = 1;
  std::string tavod_binary_ = TAVOD_BINARY;
  std::vector<std::string> launcher_;
  int start_ms_ = BENCH_WAIT_MS;
  std::string root_;
  std::unique_ptr<tavo_emu::modem> modem_;
  std::vector<pid_t> pids_;
  int client_counter_ = 0;
};
