// The soak driver's parts: the daemon under test with its log watch and resource samples, the
// clients that come and go, and the figures they all add to.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "tavo/client.h"

namespace tavod_soak {

// Log lines the driver counts; anything else the daemon logs is read and dropped.
constexpr const char *LOG_CLIENT_DELETED = "TAVO finish client ID ";
constexpr const char *LOG_CLIENT_ADDED = "added to TAVO client ID list";  // a registration
constexpr const char *LOG_MODEM_RESET = "tav_tavo:  Modem is RESET!";
constexpr const char *LOG_OUT_OF_RESET = "tav_tavo:  Onboard modem is OUT of RESET!";
constexpr const char *LOG_RESET_DETECTED = "TAV platform I/O... MODEM RESET detected on conn_id=";
constexpr const char *LOG_IDS_IN_USE = "tav_ctl_tx_msg: all transaction ids in use";
constexpr const char *LOG_UNKNOWN_TXN = "tav_ctl_rx_msg Can't find txn info";
constexpr const char *LOG_THREAD_DUMP = "SIGUSR1 Signal Handler";
// Start-up after a crash: the ids the last daemon left, given back (the count is summed
// under LOG_GAVE_BACK_IDS), and the stale proxy client sockets removed.
constexpr const char *LOG_GAVE_BACK = "tav_tavo_grants: gave back ";
constexpr const char *LOG_GAVE_BACK_IDS = "ids given back";
constexpr const char *LOG_STALE_REMOVED = "tavod: removed stale proxy client socket file";

// One sample of the daemon's resources.
struct resource_sample {
  long rss_kb = 0;
  int fds = 0;
  int threads = 0;
};

// The daemon as a child process: its standard error is read by a thread of the driver, which
// counts the lines above and keeps sanitizer reports.
class daemon_proc {
 public:
  ~daemon_proc();
  // Starts binary with TAVOD_ROOT=root; false with *err set on failure. A daemon that has
  // ended can be started again: the counts start from zero, the sanitizer lines are kept.
  bool start(const std::string &binary, const std::string &root, std::string *err);
  // Kills the daemon with SIGKILL, as a crash would, and reaps it. False when it had ended
  // already (its wait status is then in exit_status()).
  bool crash();
  // Reads the log of a daemon that has ended to its end, so that every line it wrote is
  // counted.
  void drain_log();
  pid_t pid() const { return pid_; }
  bool alive();
  // Sends SIGTERM and reaps the daemon; the wait status, or -1 when it had ended already.
  int terminate(int *status);
  int exit_status() const { return status_; }

  long count(const std::string &needle);
  // Waits until needle has been counted at least n times; false after timeout_ms.
  bool wait_count(const std::string &needle, long n, int timeout_ms);
  std::vector<std::string> sanitizer_lines();
  bool sample(resource_sample *out) const;

 private:
  void read_log(int fd);
  void take_line(const std::string &line);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::thread reader_;
  std::mutex mu_;  // guards counts_ and sanitizer_; a leaf lock
  std::condition_variable changed_;
  std::map<std::string, long> counts_;
  std::vector<std::string> sanitizer_;
};

// What the clients saw, added up over all of them.
struct figures {
  std::atomic<long> connections{0};
  std::atomic<long> requests{0};
  std::atomic<long> answered{0};
  std::atomic<long> refused{0};       // malformed messages refused with -1, as they must be
  std::atomic<long> dropped{0};       // messages the daemon must drop unanswered
  std::atomic<long> covered{0};       // outcome lost or failed in a modem reset (14 came)
  std::atomic<long> left_pending{0};  // requests whose client went away before the answer
  std::atomic<long> unanswered{0};    // no outcome within the deadline, and no reset
  std::atomic<long> misrouted{0};     // a frame the client did not ask for
  std::atomic<long> wrong_result{0};  // a failure no reset explains, or a malformed one accepted
  std::atomic<long> echoes{0};
  std::atomic<long> closed_by_daemon{0};  // connections closed for a bad frame, as they must be
  // The clients on the client library, and the library's own counts.
  std::atomic<long> lib_connections{0};
  std::atomic<long> daemon_gone{0};   // requests completed with "daemon gone"
  std::atomic<long> unmatched{0};     // answers the library matched to no request
  std::atomic<long> reconnects{0};    // "daemon back" reports
  std::atomic<long> indications{0};   // system indications 12 and 13, raw control indications
  std::atomic<long> unregistered{0};  // connections that unregistered before they closed
};

// Shared by the clients and the chaos thread.
struct run_state {
  std::string root;
  std::vector<std::string> listeners;
  std::vector<int> ports;
  std::atomic<bool> stop{false};
  // Registration takes it shared; a modem reset takes it for itself from the first port's
  // reset to indication 15, so that every registered client sees the 14 of each reset.
  std::shared_mutex gate;
  figures fig;
  std::mutex errors_mu;  // guards errors
  std::vector<std::string> errors;
  void fail(const std::string &what);
};

// One client thread: lives (connections) one after the other until run->stop. client_thread's
// connections speak the codec and send what the library cannot (malformed messages, frames
// in another client's name, bad socket headers); lib_client_thread's are well-behaved
// clients on the client library.
void client_thread(run_state *run, int worker, uint32_t seed);
void lib_client_thread(run_state *run, int worker, uint32_t seed);

// The loop of both: one Life(run, worker, serial, &rng).run() after the other, each with a
// serial of its own across the workers.
template <class Life>
void run_lives(run_state *run, int worker, uint32_t seed) {
  std::mt19937 rng(seed);
  for (uint32_t n = 0; !run->stop.load(); ++n) {
    const uint32_t serial = static_cast<uint32_t>(worker) * 10000000u + n;
    Life(run, worker, serial, &rng).run();
  }
}

// One turn of a library client's own loop: waits at most timeout_ms for the connection's
// descriptor, then dispatches. False when dispatching failed.
bool pump(tavoc_conn *conn, int timeout_ms);

}  // namespace tavod_soak
