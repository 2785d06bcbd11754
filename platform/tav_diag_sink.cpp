// The log writer: finished lines in a ring of bytes, one writer thread that writes them in
// batches, and the flush of the ring when the daemon exits or dies of a signal.
#include "platform/tav_diag_sink.h"

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/tav_platform_thread.h"
#include "util/tav_util_lock.h"

namespace {

// A record in the ring: this header, the line, its NUL, padding to the next 16 bytes. A
// record never wraps: one that does not fit before the ring's end goes to its start, behind
// a header whose len is TAV_DIAG_REC_WRAP.
struct alignas(16) tav_diag_rec_hdr {
  uint32_t len;
  uint32_t sink;
  const tav_diag_msg_desc *desc;
};
static_assert(sizeof(tav_diag_rec_hdr) == 16, "ring records are 16-byte aligned");
static_assert((TAV_DIAG_QUEUE_SIZE & (TAV_DIAG_QUEUE_SIZE - 1)) == 0,
              "ring size is a power of two");
static_assert(TAV_DIAG_QUEUE_SIZE >= 4 * (TAV_DIAG_LINE_MAX + 32),
              "ring holds several longest lines");

constexpr uint32_t TAV_DIAG_REC_WRAP = 0xFFFFFFFFu;
constexpr size_t TAV_DIAG_RING_MASK = TAV_DIAG_QUEUE_SIZE - 1;
// Set in head by the signal flush: from then on the ring's space is never reused, so the
// bytes it is writing stay as they are, and the writer thread writes nothing more.
constexpr uint64_t TAV_DIAG_FROZEN = 1ull << 63;
// Lines handed to the platform in one call.
constexpr int TAV_DIAG_BATCH_LINES = 128;
// Once woken from idle, the writer lets lines gather for this long before it writes them: a
// request logs a dozen or more lines within a few tens of microseconds, and a millisecond is
// longer than a request's round trip, so the lines of several requests in a row share one
// wake-up and one write instead of costing one each. Lines reach the log at most this much
// later; an idle daemon still never wakes.
constexpr long TAV_DIAG_GATHER_NS = 1000 * 1000;
// The writer's own frames hold one batch of line descriptors (4 KiB) and the platform's
// writev: 32 KiB leave a wide margin.
constexpr size_t TAV_DIAG_WRITER_STACK_SIZE = 32 * 1024;

// SIGTERM first, then the fatal signals.
constexpr int TAV_DIAG_FLUSH_SIGNALS[] = {SIGTERM, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int TAV_DIAG_FLUSH_SIGNAL_COUNT =
    sizeof TAV_DIAG_FLUSH_SIGNALS / sizeof TAV_DIAG_FLUSH_SIGNALS[0];

size_t tav_diag_rec_size(size_t len) {
  return (sizeof(tav_diag_rec_hdr) + len + 1 + 15) & ~size_t{15};
}

alignas(16) unsigned char tav_diag_ring[TAV_DIAG_QUEUE_SIZE];

// Positions in the ring count bytes since the queue opened; they never wrap. The writer
// owns [head, tail), callers append at tail. Both are read lock-free by the signal flush.
std::atomic<uint64_t> tav_diag_head{0};
std::atomic<uint64_t> tav_diag_tail{0};
static_assert(std::atomic<uint64_t>::is_always_lock_free,
              "the signal flush reads the positions lock-free");

// The queue mutex serialises the callers that append at tail, and guards the open and
// closed state, the writer's start and end, and the condition on which callers wait for room
// and flushes wait for their lines. It is taken alone: no other lock is taken while it is
// held. The writer thread does not take it to write: it takes it only to wake waiters.
tav_mutex tav_diag_mutex;
pthread_cond_t tav_diag_drained = PTHREAD_COND_INITIALIZER;  // room made, or lines written
std::atomic<bool> tav_diag_open{false};  // changed under the mutex; read first without it
bool tav_diag_writer_running = false;
int tav_diag_space_waiters = 0;
bool tav_diag_exit_flush_registered = false;
pthread_t tav_diag_writer;
// Callers and flushes that wait on tav_diag_drained, counted before they look at head again:
// the writer takes the mutex to wake them only when there are any.
std::atomic<int> tav_diag_waiters{0};
// The idle writer sleeps on the semaphore with tav_diag_writer_sleeping set, after looking
// at tail once more; a caller that appended looks at the flag after storing tail. One of the
// two sees the other's store, so a line is never left behind a sleeping writer.
sem_t tav_diag_wake;
bool tav_diag_wake_ready = false;
std::atomic<bool> tav_diag_writer_sleeping{false};
std::atomic<bool> tav_diag_writer_stopping{false};
// The writer's batch in flight, for the signal flush: busy while the writer writes lines it
// took (set before it looks at head a last time, so that a flush that froze head first is
// seen), written_to the end of what it has written, and its thread id.
std::atomic<bool> tav_diag_writer_busy{false};
std::atomic<uint64_t> tav_diag_writer_written_to{0};
std::atomic<long> tav_diag_writer_tid{0};

// Set when the signal flush has written the ring; a second dying thread waits for it. Each
// wait of the flush lasts at most TAV_DIAG_SIGNAL_FLUSH_WAIT_MS.
std::atomic<bool> tav_diag_signal_flush_done{false};
constexpr int TAV_DIAG_SIGNAL_FLUSH_WAIT_MS = 2000;

struct sigaction tav_diag_saved_actions[TAV_DIAG_FLUSH_SIGNAL_COUNT];
bool tav_diag_handler_installed[TAV_DIAG_FLUSH_SIGNAL_COUNT];

const tav_diag_rec_hdr *tav_diag_rec_at(uint64_t pos) {
  return reinterpret_cast<const tav_diag_rec_hdr *>(tav_diag_ring + (pos & TAV_DIAG_RING_MASK));
}

// Reads the record at pos (skipping a wrap) into line; returns the position after it.
uint64_t tav_diag_read_rec(uint64_t pos, tav_diag_sink_line *line) {
  const tav_diag_rec_hdr *hdr = tav_diag_rec_at(pos);
  if (hdr->len == TAV_DIAG_REC_WRAP) {
    pos += TAV_DIAG_QUEUE_SIZE - (pos & TAV_DIAG_RING_MASK);
    hdr = tav_diag_rec_at(pos);
  }
  line->sink = static_cast<int>(hdr->sink);
  line->desc = hdr->desc;
  line->bytes = reinterpret_cast<const char *>(hdr + 1);
  line->len = hdr->len;
  return pos + tav_diag_rec_size(hdr->len);
}

// Collects up to TAV_DIAG_BATCH_LINES lines of [from, to); returns where the batch ends.
uint64_t tav_diag_collect(uint64_t from, uint64_t to, tav_diag_sink_line *lines, int *count) {
  *count = 0;
  while (from != to && *count < TAV_DIAG_BATCH_LINES)
    from = tav_diag_read_rec(from, &lines[(*count)++]);
  return from;
}

// Caller holds the mutex. Appends the line at tail, waiting while the ring has no room for
// it. Returns false, with nothing queued, when the queue is closed.
bool tav_diag_enqueue_locked(const tav_diag_sink_line &line) {
  const size_t need = tav_diag_rec_size(line.len);
  uint64_t tail = 0;
  size_t to_end = 0;
  bool counted = false;
  for (;;) {
    if (!tav_diag_open.load(std::memory_order_relaxed)) break;
    tail = tav_diag_tail.load(std::memory_order_relaxed);
    const uint64_t head = tav_diag_head.load() & ~TAV_DIAG_FROZEN;
    to_end = TAV_DIAG_QUEUE_SIZE - (tail & TAV_DIAG_RING_MASK);
    const size_t room_needed = need <= to_end ? need : to_end + need;
    if (TAV_DIAG_QUEUE_SIZE - (tail - head) >= room_needed) break;
    if (!counted) {
      // Counted first, then head is read again: a writer that moved head meanwhile sees the
      // count and wakes this caller.
      tav_diag_waiters.fetch_add(1);
      ++tav_diag_space_waiters;
      counted = true;
      continue;
    }
    pthread_cond_wait(&tav_diag_drained, tav_diag_mutex.native());
  }
  if (counted) {
    tav_diag_waiters.fetch_sub(1);
    --tav_diag_space_waiters;
  }
  if (!tav_diag_open.load(std::memory_order_relaxed)) return false;
  if (need > to_end) {
    const tav_diag_rec_hdr wrap{TAV_DIAG_REC_WRAP, 0, nullptr};
    std::memcpy(tav_diag_ring + (tail & TAV_DIAG_RING_MASK), &wrap, sizeof wrap);
    tail += to_end;
  }
  unsigned char *rec = tav_diag_ring + (tail & TAV_DIAG_RING_MASK);
  const tav_diag_rec_hdr hdr{static_cast<uint32_t>(line.len), static_cast<uint32_t>(line.sink),
                             line.desc};
  std::memcpy(rec, &hdr, sizeof hdr);
  std::memcpy(rec + sizeof hdr, line.bytes, line.len);
  rec[sizeof hdr + line.len] = '\0';
  tav_diag_tail.store(tail + need);
  return true;
}

// Moves head from from on to end, unless the signal flush froze it, and wakes whoever waits
// for room or for lines to be written. Returns false when frozen.
// Not analysed: whether it locks depends on mutex_held.
bool tav_diag_advance_head(uint64_t from, uint64_t end,
                           bool mutex_held) TAV_NO_THREAD_SAFETY_ANALYSIS {
  const bool moved = tav_diag_head.compare_exchange_strong(from, end);
  if (tav_diag_waiters.load() > 0) {
    if (!mutex_held) tav_diag_mutex.lock();
    pthread_cond_broadcast(&tav_diag_drained);
    if (!mutex_held) tav_diag_mutex.unlock();
  }
  return moved;
}

// Caller holds the mutex and no writer runs: writes what is queued on this thread.
void tav_diag_write_queued_locked() {
  tav_diag_sink_line lines[TAV_DIAG_BATCH_LINES];
  for (;;) {
    const uint64_t head = tav_diag_head.load();
    const uint64_t tail = tav_diag_tail.load();
    if ((head & TAV_DIAG_FROZEN) != 0 || head == tail) return;
    int count = 0;
    const uint64_t end = tav_diag_collect(head, tail, lines, &count);
    tav_platform_log_write(lines, count);
    if (!tav_diag_advance_head(head, end, true)) return;
  }
}

void *tav_diag_writer_main(void *) {
  tav_diag_writer_tid.store(syscall(SYS_gettid));
  tav_diag_sink_line lines[TAV_DIAG_BATCH_LINES];
  for (;;) {
    const uint64_t head = tav_diag_head.load();
    // Frozen: the daemon is ending in a signal handler that writes the rest.
    if ((head & TAV_DIAG_FROZEN) != 0) break;
    const uint64_t tail = tav_diag_tail.load();
    if (head == tail) {
      if (tav_diag_writer_stopping.load()) break;
      tav_diag_writer_sleeping.store(true);
      if (tav_diag_tail.load() == head && !tav_diag_writer_stopping.load()) {
        while (sem_wait(&tav_diag_wake) != 0 && errno == EINTR) {
        }
      }
      tav_diag_writer_sleeping.store(false);
      if (!tav_diag_writer_stopping.load()) {
        const struct timespec gather = {0, TAV_DIAG_GATHER_NS};
        nanosleep(&gather, nullptr);
      }
      continue;
    }
    // The batch's bytes stay as they are until head moves past them: callers write only
    // from tail up to head + the ring's size.
    int count = 0;
    const uint64_t end = tav_diag_collect(head, tail, lines, &count);
    tav_diag_writer_busy.store(true);
    if ((tav_diag_head.load() & TAV_DIAG_FROZEN) != 0) {
      tav_diag_writer_busy.store(false);
      break;
    }
    tav_platform_log_write(lines, count);
    tav_diag_writer_written_to.store(end);
    tav_diag_writer_busy.store(false);
    if (!tav_diag_advance_head(head, end, false)) break;
  }
  tav_lock_guard lock(&tav_diag_mutex);
  tav_diag_writer_running = false;
  pthread_cond_broadcast(&tav_diag_drained);
  return nullptr;
}

void tav_diag_wake_writer() {
  if (tav_diag_writer_sleeping.load() && tav_diag_writer_sleeping.exchange(false))
    sem_post(&tav_diag_wake);
}

void tav_diag_flush_signal_handler(int sig, siginfo_t *info, void *) {
  const int saved_errno = errno;
  tav_diag_sink_flush_from_signal();
  for (int i = 0; i < TAV_DIAG_FLUSH_SIGNAL_COUNT; ++i) {
    if (TAV_DIAG_FLUSH_SIGNALS[i] == sig) sigaction(sig, &tav_diag_saved_actions[i], nullptr);
  }
  // A signal sent by a process (kill, raise, abort) is sent again, to take the action it
  // would have had; it is delivered when this handler returns. A fault is not: returning
  // runs the faulting instruction again, under that action.
  if (info == nullptr || info->si_code <= 0) raise(sig);
  errno = saved_errno;
}

void tav_diag_install_flush_handlers() {
  for (int i = 0; i < TAV_DIAG_FLUSH_SIGNAL_COUNT; ++i) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = tav_diag_flush_signal_handler;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    struct sigaction old;
    if (sigaction(TAV_DIAG_FLUSH_SIGNALS[i], nullptr, &old) != 0) continue;
    // A signal the daemon was started with ignored stays ignored.
    if ((old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_IGN) continue;
    tav_diag_saved_actions[i] = old;
    tav_diag_handler_installed[i] = sigaction(TAV_DIAG_FLUSH_SIGNALS[i], &action, nullptr) == 0;
  }
}

void tav_diag_restore_signal_actions() {
  for (int i = 0; i < TAV_DIAG_FLUSH_SIGNAL_COUNT; ++i) {
    if (!tav_diag_handler_installed[i]) continue;
    sigaction(TAV_DIAG_FLUSH_SIGNALS[i], &tav_diag_saved_actions[i], nullptr);
    tav_diag_handler_installed[i] = false;
  }
}

void tav_diag_flush_at_exit() { tav_diag_sink_flush(); }

}  // namespace

void tav_diag_sink_put(int sink, const tav_diag_msg_desc *desc, const char *text) {
  char rendered[TAV_DIAG_LINE_MAX];
  const tav_diag_sink_line line{sink, desc, rendered,
                                tav_platform_log_render(sink, desc, text, rendered)};
  if (tav_diag_open.load(std::memory_order_acquire)) {
    bool queued;
    {
      tav_lock_guard lock(&tav_diag_mutex);
      queued = tav_diag_enqueue_locked(line);
    }
    if (queued) {
      tav_diag_wake_writer();
      return;
    }
  }
  tav_platform_log_write(&line, 1);
}

bool tav_diag_sink_open() {
  tav_lock_guard lock(&tav_diag_mutex);
  if (tav_diag_open.load(std::memory_order_relaxed)) return false;
  tav_diag_install_flush_handlers();
  if (!tav_diag_exit_flush_registered)
    tav_diag_exit_flush_registered = std::atexit(tav_diag_flush_at_exit) == 0;
  tav_diag_open.store(true, std::memory_order_release);
  return true;
}

bool tav_diag_sink_start_writer() {
  tav_lock_guard lock(&tav_diag_mutex);
  if (!tav_diag_open.load(std::memory_order_relaxed) || tav_diag_writer_running) return false;
  if (!tav_diag_wake_ready) tav_diag_wake_ready = sem_init(&tav_diag_wake, 0, 0) == 0;
  if (!tav_diag_wake_ready) return false;
  // The writer takes no signal but the fatal ones: the dump request and SIGTERM go elsewhere.
  sigset_t blocked, saved;
  sigfillset(&blocked);
  for (int i = 1; i < TAV_DIAG_FLUSH_SIGNAL_COUNT; ++i)
    sigdelset(&blocked, TAV_DIAG_FLUSH_SIGNALS[i]);
  pthread_sigmask(SIG_SETMASK, &blocked, &saved);
  tav_diag_writer_stopping.store(false);
  tav_diag_writer_running =
      tav_platform_thread_start(&tav_diag_writer, "tavod-log", TAV_DIAG_WRITER_STACK_SIZE,
                                tav_diag_writer_main, nullptr) == 0;
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return tav_diag_writer_running;
}

void tav_diag_sink_start() {
  if (!tav_diag_sink_open()) return;
  if (!tav_diag_sink_start_writer()) tav_diag_sink_close();
}

void tav_diag_sink_flush() {
  tav_lock_guard lock(&tav_diag_mutex);
  if (!tav_diag_open.load(std::memory_order_relaxed)) return;
  if (!tav_diag_writer_running) {
    tav_diag_write_queued_locked();
    return;
  }
  const uint64_t target = tav_diag_tail.load(std::memory_order_relaxed);
  tav_diag_waiters.fetch_add(1);
  for (;;) {
    const uint64_t head = tav_diag_head.load();
    if ((head & TAV_DIAG_FROZEN) != 0 || head >= target || !tav_diag_writer_running) break;
    pthread_cond_wait(&tav_diag_drained, tav_diag_mutex.native());
  }
  tav_diag_waiters.fetch_sub(1);
}

void tav_diag_sink_close() {
  bool join = false;
  {
    tav_lock_guard lock(&tav_diag_mutex);
    if (!tav_diag_open.load(std::memory_order_relaxed)) return;
    join = tav_diag_writer_running;
    if (join) tav_diag_writer_stopping.store(true);
  }
  if (join) {
    if (tav_diag_writer_sleeping.exchange(false)) sem_post(&tav_diag_wake);
    pthread_join(tav_diag_writer, nullptr);
  }
  tav_lock_guard lock(&tav_diag_mutex);
  tav_diag_write_queued_locked();
  tav_diag_writer_stopping.store(false);
  tav_diag_open.store(false, std::memory_order_release);
  tav_diag_restore_signal_actions();
}

int tav_diag_sink_waiting_callers() {
  tav_lock_guard lock(&tav_diag_mutex);
  return tav_diag_space_waiters;
}

void tav_diag_sink_flush_from_signal() {
  uint64_t pos = tav_diag_head.fetch_or(TAV_DIAG_FROZEN);
  if ((pos & TAV_DIAG_FROZEN) != 0) {
    // Another handler froze the ring first and writes it: give it time to finish before
    // this signal's action ends the process.
    const struct timespec pause = {0, 1000000};
    for (int i = 0; i < TAV_DIAG_SIGNAL_FLUSH_WAIT_MS && !tav_diag_signal_flush_done.load(); ++i) {
      nanosleep(&pause, nullptr);
    }
    return;
  }
  // A batch the writer has under way is left to it to finish, for a while, so that its lines
  // neither mix with these nor come out twice; then the flush starts after what it wrote.
  // A writer that does not finish in time (its file does not take the bytes), or this very
  // thread, may have a batch written twice: a line may come out twice, but none is lost.
  if (tav_diag_writer_tid.load() != syscall(SYS_gettid)) {
    const struct timespec pause = {0, 1000000};
    for (int i = 0; i < TAV_DIAG_SIGNAL_FLUSH_WAIT_MS && tav_diag_writer_busy.load(); ++i)
      nanosleep(&pause, nullptr);
  }
  const uint64_t written = tav_diag_writer_written_to.load();
  if (written > pos) pos = written;
  // Lines that callers finish meanwhile are written too, until the ring holds no more.
  for (uint64_t tail; (tail = tav_diag_tail.load(std::memory_order_acquire)) != pos;) {
    while (pos != tail) {
      tav_diag_sink_line line;
      pos = tav_diag_read_rec(pos, &line);
      tav_platform_log_write_from_signal(line);
    }
  }
  tav_diag_signal_flush_done.store(true);
}
