// The front end's client table under its one mutex: the entries of the client connections,
// binding, the send path that every thread uses, flushing, closing, and the wake-up pipe
// that tells the main loop. Internal to the front end.
#pragma once

#include <sys/select.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "frontend/linux_tav_tavo_if_server.h"
#include "util/tav_util_clock.h"

// Totals since start, for the state dump: relaxed atomics, each counted where its event is
// detected, on whichever thread that is.
struct tavo_if_counters {
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> refused_no_path{0};
  std::atomic<uint64_t> refused_no_file{0};
  std::atomic<uint64_t> refused_not_socket{0};
  std::atomic<uint64_t> refused_not_owner{0};
  std::atomic<uint64_t> refused_fd_range{0};
  std::atomic<uint64_t> refused_id_send{0};
  std::atomic<uint64_t> refused_no_fd{0};
  std::atomic<uint64_t> failed_sends{0};
  std::atomic<uint64_t> closed_slow_frame{0};
  std::atomic<uint64_t> closed_full_queue{0};
  std::atomic<uint64_t> closed_furthest_behind{0};
  std::atomic<uint64_t> refused_process_conns{0};
  std::atomic<uint64_t> refused_process_ids{0};
};
extern tavo_if_counters tavo_if_counts;

inline void tavo_if_count(std::atomic<uint64_t> &counter) {
  counter.fetch_add(1, std::memory_order_relaxed);
}

#ifdef TAVOD_FUZZ_BUILD
// Fuzz builds only: when set (not -1), the front end's clock reads this instead of the
// monotonic clock, so that a fuzzer decides when deadlines pass.
extern long long tavo_fuzz_clock_ms;
#endif

// The front end's clock for its deadlines (frame bounds, accept retries), in monotonic
// milliseconds.
inline long long tavo_now_ms() {
#ifdef TAVOD_FUZZ_BUILD
  if (tavo_fuzz_clock_ms >= 0) return tavo_fuzz_clock_ms;
#endif
  return tav_util_now_ms();
}

inline bool tavo_would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// The wake-up pipe: opened at start-up; its read end is watched by the main loop, which then
// closes the connections whose sends failed and watches the queued ones for room.
void tavo_clients_open_wake_pipe();
int tavo_clients_wake_fd();  // the read end, -1 when there is none
void tavo_wake_main_loop();

// Main thread. Empties the watched set (max_fd back to 2).
void tavo_clients_reset_fds();
// Main thread. Watches a listener's descriptor; returns max_fd.
int tavo_clients_watch_fd(int fd);
// Main thread. Enters an accepted connection on fd, which the table then owns; returns max_fd.
int tavo_clients_add(int fd, int32_t group, int32_t issued_id, pid_t pid, uid_t uid);
// Main thread. Frees fd's entry and stops watching it; a connection on it is closed. Returns
// whether there was one; *id is the client id it was bound to, *new_max_fd the new max_fd.
bool tavo_clients_remove(int fd, int32_t *id, int *new_max_fd);
// The client connections that process pid has open.
int tavo_clients_count_pid(pid_t pid);
// The id the handshake issued to the connection on fd, and the id it is bound to.
void tavo_clients_ids(int fd, int32_t *issued_id, int32_t *bound_id);
// Main thread. Binds the connection on fd to id, dropping any other connection's binding to
// the same id (its client is deleted).
void tavo_bind_connection(int fd, int32_t id);
// Main thread. read_set becomes the watched set, the connections with frames waiting are
// added to write_set, and *clients gets bit fd set for each descriptor that holds a client
// connection. Returns max_fd.
int tavo_clients_select_sets(fd_set *read_set, fd_set *write_set, uint64_t *clients);
static_assert(TAVO_CLIENT_TABLE_SIZE <= 64, "a client descriptor is a bit of a 64-bit word");
// Main thread. Sends what the connection on fd has queued; a failed send closes it.
void tavo_flush_client(int fd);
// Main thread. Closes every connection whose send failed on some thread.
void linux_tav_tavo_if_close_failed_clients();
