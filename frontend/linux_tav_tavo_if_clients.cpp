// The front end's client table under its one mutex: the entries of the client connections,
// binding, the send path that every thread uses, flushing, closing, and the wake-up pipe.
#include "frontend/linux_tav_tavo_if_clients.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/tav_diag.h"
#include "platform/tav_diag_recorder.h"
#include "src/tav_tavo.h"
#include "src/tav_tavo_client.h"
#include "util/tav_util_byte_queue.h"
#include "util/tav_util_clock.h"
#include "util/tav_util_lock.h"
#include "util/tav_util_unique_fd.h"

#ifdef TAVOD_FUZZ_BUILD
long long tavo_fuzz_clock_ms = -1;
#endif

tavo_if_counters tavo_if_counts;

// Each connection registers only its own id, so the registry holds no more clients than the
// table has connections.
static_assert(TAVO_CLIENT_TABLE_SIZE <= TAVO_REGISTRY_MAX, "the registry's bound");

namespace {

// One entry per descriptor number. tavo_client_id is TAVO_CLIENT_FREE, TAVO_CLIENT_UNMAPPED
// or the id bound by the connection's first frame; issued_id is the id the handshake gave
// the connection, the only id its frames may carry.
struct client_entry {
  int32_t tavo_client_id = TAVO_CLIENT_FREE;
  int32_t group = -1;
  int32_t issued_id = -1;
  bool connected = false;    // a client connection is open on this descriptor
  bool send_failed = false;  // a send failed: no more sends; the main thread closes it
  // Frames the socket could not take yet, in order.
  tav_util_byte_queue out{TAVO_CLIENT_OUT_QUEUE_MAX};
  pid_t pid = 0;  // the peer's credentials, taken at accept
  uid_t uid = 0;
  uint64_t process = 0;  // the front end's number of the connecting process
  // Frames handed to the socket or its queue; counted by the sender, without the table's lock
  // for a frame that went to the socket whole.
  std::atomic<uint64_t> sent_frames{0};

  void free_entry() {
    tavo_client_id = TAVO_CLIENT_FREE;
    group = -1;
    issued_id = -1;
    connected = false;
    send_failed = false;
    out.clear();
    pid = 0;
    uid = 0;
    process = 0;
    sent_frames.store(0, std::memory_order_relaxed);
  }
};

// Guards client_table (the output queues included), master_fd_set and max_fd, which the
// main thread changes while threads that send read them. Innermost: taken under a
// connection's send lock by the send path; nothing is called out to while it is held,
// except the log routine and the main loop's send(2) of a queue, which never waits.
tav_mutex tavo_client_table_mutex{TAV_LOCK_RANK_CLIENT_TABLE, "tavo_client_table_mutex"};

// One send lock per descriptor number: held around the send of one frame to the connection
// and the main loop's flush of its queue, so that frames to one socket stay whole and in
// order while sends to other connections go on; taken before tavo_client_table_mutex, one at
// a time. The main thread takes it too to close the descriptor, so that no send is under way
// on a descriptor that is closed.
struct client_send_lock {
  tav_mutex mutex{TAV_LOCK_RANK_CLIENT_SEND, "client_send_lock"};
};
client_send_lock client_send_locks[TAVO_CLIENT_TABLE_SIZE];

client_entry client_table[TAVO_CLIENT_TABLE_SIZE] TAV_GUARDED_BY(tavo_client_table_mutex);
fd_set master_fd_set TAV_GUARDED_BY(tavo_client_table_mutex);
int max_fd TAV_GUARDED_BY(tavo_client_table_mutex) = 2;

// An entry reached for its atomic counter alone, by a holder of the entry's send lock.
client_entry &client_table_unguarded(int fd) TAV_NO_THREAD_SAFETY_ANALYSIS {
  return client_table[fd];
}

// Bytes waiting in all output queues together, at most TAVO_CLIENT_OUT_QUEUES_TOTAL_MAX.
size_t queued_total TAV_GUARDED_BY(tavo_client_table_mutex) = 0;

// Processes (by pid) and uids whose connections or ids were refused for their limits, with
// what was refused and when it was last logged. A key that finds no free row takes the one
// logged longest ago.
constexpr int TAVO_REFUSAL_ROWS = 16;
constexpr long long TAVO_REFUSAL_LOG_EVERY_MS = 60 * 1000;
struct refusal_row {
  bool used = false;
  uint32_t key = 0;  // the pid or the uid
  uint64_t refused[TAVO_LIMIT_COUNT] = {};
  long long logged_ms[TAVO_LIMIT_COUNT] = {};
  bool logged[TAVO_LIMIT_COUNT] = {};
  long long last_ms = 0;  // the newest of logged_ms
};
refusal_row process_refusals[TAVO_REFUSAL_ROWS] TAV_GUARDED_BY(tavo_client_table_mutex);
refusal_row uid_refusals[TAVO_REFUSAL_ROWS] TAV_GUARDED_BY(tavo_client_table_mutex);

// The number that the next connecting process is given (main thread).
uint64_t next_process = 1;

// Counts one refusal of key for limit in rows; returns whether it is to be logged.
bool tavo_note_refusal_locked(refusal_row (&rows)[TAVO_REFUSAL_ROWS], uint32_t key,
                              tavo_limit limit, long long now)
    TAV_REQUIRES(tavo_client_table_mutex) {
  refusal_row *row = nullptr;
  for (refusal_row &r : rows) {
    if (r.used && r.key == key) row = &r;
  }
  if (row == nullptr) {
    // A free row, else the one whose last line is oldest.
    row = &rows[0];
    for (refusal_row &r : rows) {
      if (!r.used) {
        row = &r;
        break;
      }
      if (r.last_ms < row->last_ms) row = &r;
    }
    *row = refusal_row();
    row->used = true;
    row->key = key;
  }
  ++row->refused[limit];
  if (row->logged[limit] && now - row->logged_ms[limit] < TAVO_REFUSAL_LOG_EVERY_MS) return false;
  row->logged[limit] = true;
  row->logged_ms[limit] = now;
  row->last_ms = now;
  return true;
}

// Drops what the entry has waiting and takes it off the total.
void tavo_entry_drop_queue(client_entry &entry) TAV_REQUIRES(tavo_client_table_mutex) {
  queued_total -= entry.out.size();
  entry.out.clear();
}

void tavo_entry_free(client_entry &entry) TAV_REQUIRES(tavo_client_table_mutex) {
  tavo_entry_drop_queue(entry);
  entry.free_entry();
}

// No more sends to this entry; the main thread closes it. What it has waiting is dropped at
// once, so that it no longer counts against the total.
void tavo_entry_fail(client_entry &entry) TAV_REQUIRES(tavo_client_table_mutex) {
  entry.send_failed = true;
  tavo_entry_drop_queue(entry);
}

// Written by a sending thread after a failed send or when a connection's output queue
// begins to fill; read by the main loop, which then closes the connections whose sends
// failed and watches the queued ones for room.
int tavo_wake_pipe[2] = {-1, -1};

}  // namespace

void tavo_clients_open_wake_pipe() {
  if (tavo_wake_pipe[0] < 0 && ::pipe2(tavo_wake_pipe, O_CLOEXEC | O_NONBLOCK) < 0) {
    int err = errno;
    TAV_LOG_ERR("tavod: unable to create the wake-up pipe, errno=[%d:%s]\n", err, strerror(err));
  }
}

int tavo_clients_wake_fd() { return tavo_wake_pipe[0]; }

void tavo_wake_main_loop() {
  const uint8_t byte = 1;
  ssize_t ignored = ::write(tavo_wake_pipe[1], &byte, 1);
  (void)ignored;
}

void linux_tav_tavo_if_init_client_table() {
  tav_lock_guard lock(&tavo_client_table_mutex);
  for (client_entry &entry : client_table) tavo_entry_free(entry);
  queued_total = 0;
  for (refusal_row &row : process_refusals) row = refusal_row();
  for (refusal_row &row : uid_refusals) row = refusal_row();
}

void tavo_clients_reset_fds() {
  tav_lock_guard lock(&tavo_client_table_mutex);
  FD_ZERO(&master_fd_set);
  max_fd = 2;
}

int tavo_clients_watch_fd(int fd) {
  tav_lock_guard lock(&tavo_client_table_mutex);
  if (fd > max_fd) max_fd = fd;
  FD_SET(fd, &master_fd_set);
  return max_fd;
}

int tavo_clients_add(int fd, int32_t group, int32_t issued_id, const tav_tavo_client_owner &owner) {
  tav_lock_guard lock(&tavo_client_table_mutex);
  client_entry &entry = client_table[fd];
  tavo_entry_free(entry);
  entry.tavo_client_id = TAVO_CLIENT_UNMAPPED;
  entry.group = group;
  entry.issued_id = issued_id;
  entry.connected = true;
  entry.pid = owner.pid;
  entry.uid = owner.uid;
  entry.process = owner.process;
  FD_SET(fd, &master_fd_set);
  if (fd > max_fd) max_fd = fd;
  return max_fd;
}

bool tavo_clients_remove(int fd, int32_t *id, int *new_max_fd) {
  tav_lock_guard send_lock(&client_send_locks[fd].mutex);
  tav_lock_guard lock(&tavo_client_table_mutex);
  *id = client_table[fd].tavo_client_id;
  const bool connected = client_table[fd].connected;
  tavo_entry_free(client_table[fd]);
  FD_CLR(fd, &master_fd_set);
  if (fd == max_fd) {
    for (int i = 0; i < fd; ++i) {
      if (FD_ISSET(i, &master_fd_set)) max_fd = i;
    }
  }
  *new_max_fd = max_fd;
  // Closed under both locks: no sender can be using the descriptor, and its number is not
  // reused before its entry is free.
  if (connected) ::close(fd);
  return connected;
}

namespace {

// Whether the process that connected the socket fd has ended (its pid may have gone to
// another since). The kernel's descriptor of the peer process tells; where the kernel gives
// none, or no descriptor is left to take it, the process counts as running, as it did when
// it connected.
bool tavo_connector_gone(int fd) {
  int pidfd = -1;
  socklen_t len = sizeof pidfd;
  if (::getsockopt(fd, SOL_SOCKET, TAVO_SO_PEERPIDFD, &pidfd, &len) != 0) {
    return errno == ESRCH || errno == EINVAL;
  }
  const tav_unique_fd owned(pidfd);
  // Readable once the process has ended. A failed look is logged, and the process counts as
  // running.
  pollfd p{pidfd, POLLIN, 0};
  const int ready = ::poll(&p, 1, 0);
  if (ready < 0) {
    const int err = errno;
    TAV_LOG_ERR(
        "tavod: unable to poll a connecting process's descriptor, errno=[%d:%s]; it "
        "counts as running\n",
        err, strerror(err));
  }
  return ready > 0;
}

}  // namespace

uint64_t tavo_clients_process_of(pid_t pid) {
  // The newest number that connections of pid carry, and one of its connections: older
  // numbers of the same pid belong to processes that ended before it was given.
  uint64_t newest = 0;
  int newest_fd = -1;
  if (pid > 0) {
    tav_lock_guard lock(&tavo_client_table_mutex);
    for (int fd = 0; fd <= max_fd && fd < TAVO_CLIENT_TABLE_SIZE; ++fd) {
      const client_entry &e = client_table[fd];
      if (e.connected && e.pid == pid && e.process > newest) {
        newest = e.process;
        newest_fd = fd;
      }
    }
  }
  // Looked at without the lock: only the main thread closes connections.
  if (newest != 0 && !tavo_connector_gone(newest_fd)) return newest;
  return next_process++;
}

tavo_clients_use tavo_clients_count(uint64_t process, uid_t uid) {
  tav_lock_guard lock(&tavo_client_table_mutex);
  tavo_clients_use use;
  for (int fd = 0; fd <= max_fd && fd < TAVO_CLIENT_TABLE_SIZE; ++fd) {
    const client_entry &e = client_table[fd];
    if (!e.connected) continue;
    if (e.process == process) ++use.process;
    if (e.uid == uid) ++use.uid;
  }
  return use;
}

bool linux_tav_tavo_if_client_owner(int32_t tavo_client_id, tav_tavo_client_owner *out) {
  if (tavo_client_id < 0) return false;
  tav_lock_guard lock(&tavo_client_table_mutex);
  for (int fd = 0; fd <= max_fd && fd < TAVO_CLIENT_TABLE_SIZE; ++fd) {
    const client_entry &e = client_table[fd];
    if (e.connected && e.tavo_client_id == tavo_client_id && e.process != 0) {
      *out = tav_tavo_client_owner{e.pid, e.uid, e.process};
      return true;
    }
  }
  return false;
}

bool linux_tav_tavo_if_note_refusal(const tav_tavo_client_owner &owner, tavo_limit limit) {
  std::atomic<uint64_t> *counter = &tavo_if_counts.refused_process_conns;
  if (limit == TAVO_LIMIT_IDS) counter = &tavo_if_counts.refused_process_ids;
  if (limit == TAVO_LIMIT_UID_CONNECTIONS) counter = &tavo_if_counts.refused_uid_conns;
  if (limit == TAVO_LIMIT_UID_IDS) counter = &tavo_if_counts.refused_uid_ids;
  tavo_if_count(*counter);
  const long long now = tavo_now_ms();
  tav_lock_guard lock(&tavo_client_table_mutex);
  if (limit == TAVO_LIMIT_UID_CONNECTIONS || limit == TAVO_LIMIT_UID_IDS)
    return tavo_note_refusal_locked(uid_refusals, static_cast<uint32_t>(owner.uid), limit, now);
  return tavo_note_refusal_locked(process_refusals, static_cast<uint32_t>(owner.pid), limit, now);
}

void linux_tav_tavo_if_get_refusals(std::vector<linux_tav_tavo_if_refusal_view> *out) {
  if (out == nullptr) return;
  tav_lock_guard lock(&tavo_client_table_mutex);
  for (const refusal_row &r : process_refusals) {
    if (!r.used) continue;
    out->push_back(linux_tav_tavo_if_refusal_view{
        static_cast<pid_t>(r.key), r.refused[TAVO_LIMIT_CONNECTIONS], r.refused[TAVO_LIMIT_IDS]});
  }
}

size_t linux_tav_tavo_if_queued_total() {
  tav_lock_guard lock(&tavo_client_table_mutex);
  return queued_total;
}

void tavo_clients_ids(int fd, int32_t *issued_id, int32_t *bound_id) {
  tav_lock_guard lock(&tavo_client_table_mutex);
  *issued_id = client_table[fd].issued_id;
  *bound_id = client_table[fd].tavo_client_id;
}

// Binds the connection on fd to id, dropping any other connection's binding to the same
// id. Runs on the main thread; the deletions run after the table lock is released.
void tavo_bind_connection(int fd, int32_t id) {
  int32_t dropped[TAVO_CLIENT_TABLE_SIZE];
  int dropped_fds[TAVO_CLIENT_TABLE_SIZE];
  int n_dropped = 0;
  {
    tav_lock_guard lock(&tavo_client_table_mutex);
    for (int i = 0; i <= max_fd && i < TAVO_CLIENT_TABLE_SIZE; ++i) {
      if (i != fd && client_table[i].connected && client_table[i].tavo_client_id == id) {
        dropped[n_dropped] = id;
        dropped_fds[n_dropped] = i;
        ++n_dropped;
        client_table[i].tavo_client_id = TAVO_CLIENT_FREE;
        client_table[i].group = -1;
      }
    }
    client_table[fd].tavo_client_id = id;
  }
  for (int k = 0; k < n_dropped; ++k) {
    TAV_LOG_INFO("tavod: Deleting duplicate mapping for tavo clientID %x, on fd=%d\n", dropped[k],
                 dropped_fds[k]);
    tav_tavo_delete_client(dropped[k]);
  }
  TAV_LOG_INFO("tavod: Mapping clientID = %x to fd =%d\n", id, fd);
}

int tavo_clients_select_sets(fd_set *read_set, fd_set *write_set, uint64_t *clients) {
  tav_lock_guard lock(&tavo_client_table_mutex);
  *read_set = master_fd_set;
  *clients = 0;
  // Connections with frames waiting are watched for room.
  for (int fd = 0; fd <= max_fd && fd < TAVO_CLIENT_TABLE_SIZE; ++fd) {
    const client_entry &entry = client_table[fd];
    if (!entry.connected) continue;
    *clients |= uint64_t{1} << fd;
    if (!entry.send_failed && !entry.out.empty()) FD_SET(fd, write_set);
  }
  return max_fd;
}

// Sends what the connection on fd has queued, as far as its socket takes it. A failed send
// closes the connection, as a failed direct send does.
void tavo_flush_client(int fd) {
  int32_t id;
  ssize_t rc = 0;
  int err = 0;
  bool failed = false;
  {
    tav_lock_guard send_lock(&client_send_locks[fd].mutex);
    tav_lock_guard lock(&tavo_client_table_mutex);
    client_entry &entry = client_table[fd];
    if (!entry.connected || entry.send_failed) return;
    id = entry.tavo_client_id;
    while (!entry.out.empty()) {
      rc = ::send(fd, entry.out.front(), entry.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (rc > 0) {
        const size_t before = entry.out.size();
        entry.out.pop(static_cast<size_t>(rc));
        queued_total -= before - entry.out.size();
        continue;
      }
      err = errno;
      if (rc < 0 && err == EINTR) continue;
      if (rc < 0 && tavo_would_block(err)) break;
      tavo_entry_fail(entry);
      failed = true;
      break;
    }
  }
  if (!failed) return;
  TAV_LOG_ERR("tavod: TX failed to clientID=%x, error=%d errno[%d:%s]\n", id, static_cast<int>(rc),
              err, strerror(err));
  tavo_if_count(tavo_if_counts.failed_sends);
  linux_tav_tavo_if_close_client(fd);
}

namespace {

// A connection closed to keep the total of the output queues within its bound.
struct behind_victim {
  int fd;
  int32_t id;
  size_t waiting;
};

// Makes room for need more bytes in the total by failing the connections furthest behind
// (most bytes waiting), never one with nothing waiting. The connection on fd, about to queue
// need bytes, counts with them. Returns false when fd itself is the one furthest behind: its
// frame cannot be queued and it is failed by the caller. The failed ones go to victims.
bool tavo_make_room(int fd, size_t need, behind_victim *victims, int *n_victims)
    TAV_REQUIRES(tavo_client_table_mutex) {
  while (need > TAVO_CLIENT_OUT_QUEUES_TOTAL_MAX - queued_total) {
    int victim = fd;
    size_t most = client_table[fd].out.size() + need;
    for (int i = 0; i <= max_fd && i < TAVO_CLIENT_TABLE_SIZE; ++i) {
      const client_entry &e = client_table[i];
      if (i == fd || !e.connected || e.send_failed || e.out.empty()) continue;
      if (e.out.size() > most) {
        most = e.out.size();
        victim = i;
      }
    }
    if (victim == fd) return false;
    client_entry &e = client_table[victim];
    victims[*n_victims] = behind_victim{victim, e.tavo_client_id, e.out.size()};
    ++*n_victims;
    tavo_entry_fail(e);
  }
  return true;
}

}  // namespace

// The descriptor of the connection bound to tavo_client_id that may still be sent to, or
// TAV_NO_FD.
int tavo_clients_fd_of(int32_t tavo_client_id) TAV_REQUIRES(tavo_client_table_mutex) {
  if (tavo_client_id < 0) return TAV_NO_FD;
  for (int i = 0; i <= max_fd && i < TAVO_CLIENT_TABLE_SIZE; ++i) {
    const client_entry &entry = client_table[i];
    if (entry.connected && !entry.send_failed && entry.tavo_client_id == tavo_client_id) return i;
  }
  return TAV_NO_FD;
}

namespace {

// One frame's way to a connection: what became of it, and what the report of it needs.
struct tavo_send_attempt {
  enum class outcome { sent, queued, failed, failed_meanwhile, overflow, overflow_total };
  outcome result = outcome::failed;
  int fd = TAV_NO_FD;      // the connection, TAV_NO_FD when none is bound to the id
  ssize_t rc = 0;          // the direct send's result
  int err = 0;             // and its errno
  size_t done = 0;         // bytes of the frame that went to the socket
  size_t waiting = 0;      // bytes that were waiting in the connection's queue before it
  size_t all_waiting = 0;  // bytes waiting in all queues, when they were all full
  bool wake = false;       // the main loop is to watch the socket for room
  bool try_queue = false;  // the frame, or its rest, is to wait in the queue
  behind_victim victims[TAVO_CLIENT_TABLE_SIZE];
  int n_victims = 0;
};

// With the connection's send lock held: whether fd is still bound to tavo_client_id (the
// binding may have changed since it was looked up), and whether its queue is empty, so that
// the frame may go to the socket at once. Frames go out in order: while some wait, a new one
// waits behind them. Only a holder of this send lock adds to the queue or takes from it.
bool tavo_send_still_bound(int fd, int32_t tavo_client_id, bool *direct)
    TAV_EXCLUDES(tavo_client_table_mutex) {
  tav_lock_guard lock(&tavo_client_table_mutex);
  const client_entry &entry = client_table[fd];
  if (!entry.connected || entry.send_failed || entry.tavo_client_id != tavo_client_id) return false;
  *direct = entry.out.empty();
  return true;
}

// The frame straight to the socket, without waiting: all of it is sent, or what is left
// waits in the queue, or the send failed.
void tavo_send_direct(uint8_t *frame, int total, tavo_send_attempt *a) {
  do {
    a->rc = ::send(a->fd, frame, static_cast<size_t>(total), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (a->rc < 0 && errno == EINTR);
  a->err = errno;
  if (a->rc == total) {
    a->result = tavo_send_attempt::outcome::sent;
  } else if (a->rc > 0 || (a->rc < 0 && tavo_would_block(a->err))) {
    a->done = a->rc > 0 ? static_cast<size_t>(a->rc) : 0;
    a->try_queue = true;
    a->wake = true;
  }
}

// What the socket did not take waits in the connection's queue, within its own bound and
// the bound of all queues together (room made by failing the connections furthest behind);
// a frame that cannot wait fails the connection.
void tavo_send_queue_rest(uint8_t *frame, int total, tavo_send_attempt *a)
    TAV_EXCLUDES(tavo_client_table_mutex) {
  using outcome = tavo_send_attempt::outcome;
  tav_lock_guard lock(&tavo_client_table_mutex);
  client_entry &entry = client_table[a->fd];
  if (a->try_queue && entry.send_failed) {
    // Failed by another sender to make room while this one sent: it is being closed.
    a->result = outcome::failed_meanwhile;
  } else if (a->try_queue) {
    a->waiting = entry.out.size();
    const size_t need = static_cast<size_t>(total) - a->done;
    if (need > TAVO_CLIENT_OUT_QUEUE_MAX - a->waiting) {
      a->result = outcome::overflow;
    } else if (!tavo_make_room(a->fd, need, a->victims, &a->n_victims)) {
      a->result = outcome::overflow_total;
      a->all_waiting = queued_total;
    } else {
      // No storage for it counts as a full queue.
      const bool appended = entry.out.append(frame + a->done, need);
      if (appended) queued_total += need;
      a->result = appended ? outcome::queued : outcome::overflow;
    }
  }
  if (a->result == outcome::queued) {
    entry.sent_frames.fetch_add(1, std::memory_order_relaxed);
  } else if (a->result != outcome::failed_meanwhile) {
    tavo_entry_fail(entry);
  }
}

// The frame to the connection on a->fd, under its send lock: the send itself holds only this
// connection's lock, so sends to other connections and the table's other users go on
// meanwhile.
void tavo_send_to_fd(int32_t tavo_client_id, uint8_t *frame, uint8_t *msg, int len,
                     tavo_send_attempt *a) {
  const int total = len + TAVO_SOCK_HDR_SIZE;
  tav_lock_guard send_lock(&client_send_locks[a->fd].mutex);
  bool direct = false;
  if (!tavo_send_still_bound(a->fd, tavo_client_id, &direct)) {
    // The frame finds no connection, as one sent a moment later would.
    a->fd = TAV_NO_FD;
    return;
  }
  TAV_LOG_INFO("tavod: TX message on fd=%d, to clientID = %x, len=%d\n", a->fd, tavo_client_id,
               total);
  tav_diag_rec_client_frame(a->fd, TAV_DIAG_REC_OUT, frame, msg, len);
  a->try_queue = !direct;
  if (direct) tavo_send_direct(frame, total, a);
  if (a->result == tavo_send_attempt::outcome::sent) {
    // The entry stays this connection's while its send lock is held.
    client_table_unguarded(a->fd).sent_frames.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  tavo_send_queue_rest(frame, total, a);
}

// Logs and counts what became of a frame that went neither to the socket nor to the queue;
// the connection is closed and its client deleted on the main thread, never here: this
// thread may hold a port's locks or the registry's.
void tavo_send_report_failure(int32_t tavo_client_id, int total, const tavo_send_attempt &a) {
  using outcome = tavo_send_attempt::outcome;
  if (a.result == outcome::overflow || a.result == outcome::overflow_total) {
    TAV_LOG_ERR("tavod: TX failed (not all bytes sent) to clientID=%x, msg_len=%d, num sent=%d\n",
                tavo_client_id, total, static_cast<int>(a.done));
  }
  if (a.result == outcome::overflow) {
    TAV_LOG_ERR(
        "tavod: TX failed to clientID=%x, output queue full (%d bytes waiting), msg_len=%d\n",
        tavo_client_id, static_cast<int>(a.waiting), total);
    tavo_if_count(tavo_if_counts.closed_full_queue);
  } else if (a.result == outcome::overflow_total) {
    TAV_LOG_ERR(
        "tavod: TX failed to clientID=%x, all client output queues full (%d bytes waiting, %d "
        "of them its own), msg_len=%d\n",
        tavo_client_id, static_cast<int>(a.all_waiting), static_cast<int>(a.waiting), total);
    tavo_if_count(tavo_if_counts.closed_furthest_behind);
  } else {
    TAV_LOG_ERR("tavod: TX failed to clientID=%x, error=%d errno[%d:%s]\n", tavo_client_id,
                static_cast<int>(a.rc), a.err, strerror(a.err));
    tavo_if_count(tavo_if_counts.failed_sends);
  }
  tavo_wake_main_loop();
}

}  // namespace

int linux_tav_tavo_if_send_to_client(int32_t tavo_client_id, uint8_t *msg, int len) {
  using outcome = tavo_send_attempt::outcome;
  // The core sends with none of its locks held.
  tav_lock_assert_none_before(TAV_LOCK_RANK_CLIENT_SEND, "sending to a client");
  const int total = len + TAVO_SOCK_HDR_SIZE;
  uint8_t *frame = msg - TAVO_SOCK_HDR_SIZE;
  tavo_sock_hdr_write(frame, tavo_sock_hdr{total, tavo_client_id});

  tavo_send_attempt a;
  {
    tav_lock_guard lock(&tavo_client_table_mutex);
    a.fd = tavo_clients_fd_of(tavo_client_id);
  }
  if (a.fd >= 0) tavo_send_to_fd(tavo_client_id, frame, msg, len, &a);
  for (int k = 0; k < a.n_victims; ++k) {
    TAV_LOG_ERR(
        "tavod: closing clientID=%x on fd=%d, furthest behind with %d bytes waiting when all "
        "client output queues were full\n",
        a.victims[k].id, a.victims[k].fd, static_cast<int>(a.victims[k].waiting));
    tavo_if_count(tavo_if_counts.closed_furthest_behind);
  }
  if (a.fd < 0) {
    TAV_LOG_ERR("tavod: TX error, unable to find fd for tavo_client_id = %x\n", tavo_client_id);
    return TAVO_RESULT_FAILED;
  }
  if (a.result == outcome::sent) return TAVO_RESULT_OK;
  if (a.result == outcome::failed_meanwhile) return TAVO_RESULT_FAILED;
  if (a.result == outcome::queued) {
    // The main loop watches the socket for room from its next pass on, and closes the
    // connections failed to make room.
    if (a.wake || a.n_victims > 0) tavo_wake_main_loop();
    return TAVO_RESULT_OK;
  }
  tavo_send_report_failure(tavo_client_id, total, a);
  return TAVO_RESULT_FAILED;
}

void linux_tav_tavo_if_close_failed_clients() {
  uint8_t drain[64];
  while (::read(tavo_wake_pipe[0], drain, sizeof drain) > 0) {
  }
  // Decided under the lock in one look at the table, closed after it. A send that fails
  // from now on writes the pipe again.
  uint64_t failed = 0;
  {
    tav_lock_guard lock(&tavo_client_table_mutex);
    for (int fd = 0; fd < TAVO_CLIENT_TABLE_SIZE; ++fd) {
      if (client_table[fd].connected && client_table[fd].send_failed) failed |= uint64_t{1} << fd;
    }
  }
  for (int fd = 0; fd < TAVO_CLIENT_TABLE_SIZE; ++fd) {
    if ((failed >> fd) & 1) linux_tav_tavo_if_close_client(fd);
  }
}

void linux_tav_tavo_if_get_clients(std::vector<linux_tav_tavo_if_client_view> *out) {
  if (out == nullptr) return;
  tav_lock_guard lock(&tavo_client_table_mutex);
  for (int fd = 0; fd <= max_fd && fd < TAVO_CLIENT_TABLE_SIZE; ++fd) {
    const client_entry &e = client_table[fd];
    if (!e.connected) continue;
    out->push_back(linux_tav_tavo_if_client_view{fd, e.group, e.tavo_client_id, e.issued_id, e.pid,
                                                 e.uid, e.out.size(),
                                                 e.sent_frames.load(std::memory_order_relaxed)});
  }
}

namespace {

bool tavo_note_id_refusal(const tav_tavo_client_owner &owner, bool uid_share) {
  return linux_tav_tavo_if_note_refusal(owner, uid_share ? TAVO_LIMIT_UID_IDS : TAVO_LIMIT_IDS);
}

}  // namespace

const tav_tavo_frontend_ops linux_tav_tavo_if_frontend_ops = {
    linux_tav_tavo_if_send_to_client,
    linux_tav_tavo_if_client_owner,
    tavo_note_id_refusal,
};
