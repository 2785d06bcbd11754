// The log writer: finished lines in a ring of bytes, one writer thread that writes them in
// batches, the lines it drops rather than stall a caller, and the flush of the ring at exit.
#include "platform/tav_diag_sink.h"

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/tav_diag.h"
#include "platform/tav_platform_thread.h"
#include "util/tav_util_clock.h"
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
// Lines handed to the platform in one call.
constexpr int TAV_DIAG_BATCH_LINES = 128;
// A burst that has filled this much of the ring is written without a pause.
constexpr size_t TAV_DIAG_GATHER_FULL = TAV_DIAG_QUEUE_SIZE / 4;
// The writer's own frames hold two batches of line descriptors (8 KiB) and the writev's
// vector (2 KiB): 32 KiB leave a wide margin.
constexpr size_t TAV_DIAG_WRITER_STACK_SIZE = 32 * 1024;
// Dropping lines ends once the writer has emptied this much of the ring: a sink that takes a
// trickle then costs one wait per half ring, not one per line.
constexpr size_t TAV_DIAG_ROOM_AGAIN = TAV_DIAG_QUEUE_SIZE / 2;
// A caller that may wait for room leaves this much of the ring to the callers that may not
// (those holding one of the daemon's mutexes): while a busy thread without locks outruns the
// writer and waits for it, the lines logged under locks between its waits, error lines among
// them, still find room instead of being dropped.
constexpr size_t TAV_DIAG_LOCKED_ROOM = TAV_DIAG_QUEUE_SIZE / 8;
static_assert(TAV_DIAG_LOCKED_ROOM >= 16 * (TAV_DIAG_LINE_MAX + 32),
              "the room kept for callers under a lock holds a burst of long lines");

// SIGTERM first, then the fatal signals.
constexpr int TAV_DIAG_END_SIGNALS[] = {SIGTERM, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int TAV_DIAG_END_SIGNAL_COUNT =
    sizeof TAV_DIAG_END_SIGNALS / sizeof TAV_DIAG_END_SIGNALS[0];

// The line that reports lost lines, with a call site of its own.
const tav_diag_msg_desc tav_diag_dropped_desc = {
    static_cast<uint16_t>(__LINE__), TAV_DIAG_SUBSYSTEM_ID, TAV_DIAG_LEVEL_ERROR, "%s", __FILE__};
// The line of a failed call of the writer's own, which it writes itself.
const tav_diag_msg_desc tav_diag_writer_failed_desc = {
    static_cast<uint16_t>(__LINE__), TAV_DIAG_SUBSYSTEM_ID, TAV_DIAG_LEVEL_ERROR, "%s", __FILE__};

size_t tav_diag_rec_size(size_t len) {
  return (sizeof(tav_diag_rec_hdr) + len + 1 + 15) & ~size_t{15};
}

alignas(16) unsigned char tav_diag_ring[TAV_DIAG_QUEUE_SIZE];

// Positions in the ring count bytes since the queue opened; they never wrap. The writer
// owns [head, tail) and alone moves head; callers append at tail under the mutex.
std::atomic<uint64_t> tav_diag_head{0};
std::atomic<uint64_t> tav_diag_tail{0};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the positions are lock-free");

// The queue mutex serialises the callers that append at tail, and guards the open and
// closed state, the writer's start and end, whether lines are being dropped, and the
// condition on which callers wait for room and flushes wait for their lines. It is taken
// alone: no other lock is taken while it is held. The writer does not take it to write: it
// takes it only to wake waiters.
tav_mutex tav_diag_mutex{TAV_LOCK_RANK_LOG, "tav_diag_mutex"};
pthread_cond_t tav_diag_drained;  // room made, or lines written; on the monotonic clock
bool tav_diag_drained_ready TAV_GUARDED_BY(tav_diag_mutex) = false;
std::atomic<bool> tav_diag_open{false};  // changed under the mutex; read first without it
bool tav_diag_writer_running TAV_GUARDED_BY(tav_diag_mutex) = false;
bool tav_diag_dropping TAV_GUARDED_BY(tav_diag_mutex) = false;
bool tav_diag_exit_flush_registered TAV_GUARDED_BY(tav_diag_mutex) = false;
pthread_t tav_diag_writer;
// Callers and flushes that wait on tav_diag_drained, counted before they look at head again:
// the writer takes the mutex to wake them only when there are any.
std::atomic<int> tav_diag_waiters{0};
std::atomic<bool> tav_diag_writer_stopping{false};

// Lines lost and not reported yet (by callers under the mutex, by the writer without it), the
// part of them that reports queued in the ring carry, all lines lost since start, and the
// callers that waited for room.
std::atomic<uint32_t> tav_diag_unreported{0};
std::atomic<uint32_t> tav_diag_in_reports{0};
std::atomic<uint64_t> tav_diag_dropped_total{0};
std::atomic<uint64_t> tav_diag_wait_total{0};
std::atomic<uint64_t> tav_diag_pass_total{0};
std::atomic<uint64_t> tav_diag_sleep_total{0};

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

void tav_diag_count_lost(uint32_t lines) {
  if (lines == 0) return;
  tav_diag_unreported.fetch_add(lines);
  tav_diag_dropped_total.fetch_add(lines);
}

// A call of the writer's own failed: it writes the line to the Android log itself, past the
// queue it is draining.
void tav_diag_writer_failed(const char *call, int err) {
  char text[160];
  tav_diag_format_msg(text, sizeof text, "tavod: log writer %s failed, errno=[%d:%s]\n", call, err,
                      strerror(err));
  char rendered[TAV_DIAG_LINE_MAX];
  const tav_diag_sink_line line{
      TAV_DIAG_SINK_ANDROID_LOG, &tav_diag_writer_failed_desc, rendered,
      tav_platform_log_render(TAV_DIAG_SINK_ANDROID_LOG, &tav_diag_writer_failed_desc, text,
                              rendered)};
  (void)tav_platform_log_write(&line, 1);
}

// Standard output may be a pipe that nobody reads, and the writer serves the log sinks too:
// unless it is a regular file, it writes standard output only while poll says it takes
// bytes, at most PIPE_BUF of them at a time (which a pipe that polls writable takes without
// waiting), and waits for it at most TAV_DIAG_STDOUT_WAIT_MS per call. Once it found
// standard output stalled it waits no more until standard output takes bytes again. Returns
// how many lines did not go out whole.
std::atomic<bool> tav_diag_stdout_stalled{false};

// A regular file takes what is written to it without waiting for a reader: standard output
// that is one needs no poll before each write. Looked at once, on the writer thread.
bool tav_diag_stdout_is_file() {
  static const bool is_file = [] {
    struct stat st;
    return fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode);
  }();
  return is_file;
}

int tav_diag_write_stdout(const tav_diag_sink_line *lines, int count) {
  if (tav_diag_stdout_is_file()) return tav_diag_sink_write_fd(STDOUT_FILENO, lines, count);
  const long long deadline = tav_util_now_ms() + TAV_DIAG_STDOUT_WAIT_MS;
  int lost = 0;
  for (int first = 0; first < count;) {
    int n = 0;
    size_t bytes = 0;
    while (first + n < count && (n == 0 || bytes + lines[first + n].len <= PIPE_BUF))
      bytes += lines[first + n++].len;
    const long long left = deadline - tav_util_now_ms();
    const int wait_ms = tav_diag_stdout_stalled.load() || left <= 0 ? 0 : static_cast<int>(left);
    pollfd p{STDOUT_FILENO, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, wait_ms);
    } while (ready < 0 && errno == EINTR);
    // A wait that failed is logged; the lines are written as if standard output took bytes.
    if (ready < 0) tav_diag_writer_failed("poll of standard output", errno);
    if (ready == 0) {
      // Not taking bytes: the rest of these lines are lost, the log sinks' are not.
      tav_diag_stdout_stalled.store(true);
      return lost + count - first;
    }
    tav_diag_stdout_stalled.store(false);
    lost += tav_diag_sink_write_fd(STDOUT_FILENO, lines + first, n);
    first += n;
  }
  return lost;
}

// Writes lines to their sinks: standard output here, the log sinks through the platform, each
// sink's lines in one call and in their order. The sinks are different files, so a batch that
// mixes them (a version answer's standard-output line among its log lines) costs one write
// per sink, not one per change of sink. Returns how many did not go out whole.
int tav_diag_write_run(const tav_diag_sink_line *lines, int count) {
  int lost = 0;
  constexpr int kSinks[] = {TAV_DIAG_SINK_ANDROID_LOG, TAV_DIAG_SINK_SERVICE, TAV_DIAG_SINK_STDOUT};
  tav_diag_sink_line one_sink[TAV_DIAG_BATCH_LINES];
  for (int first = 0; first < count; first += TAV_DIAG_BATCH_LINES) {
    const int n = count - first < TAV_DIAG_BATCH_LINES ? count - first : TAV_DIAG_BATCH_LINES;
    int same = 1;
    while (same < n && lines[first + same].sink == lines[first].sink) ++same;
    if (same == n) {
      // All of one sink, as most batches are: written as they stand.
      lost += lines[first].sink == TAV_DIAG_SINK_STDOUT ? tav_diag_write_stdout(lines + first, n)
                                                        : tav_platform_log_write(lines + first, n);
      continue;
    }
    for (const int sink : kSinks) {
      int m = 0;
      for (int i = first; i < first + n; ++i) {
        if (lines[i].sink == sink) one_sink[m++] = lines[i];
      }
      if (m == 0) continue;
      lost += sink == TAV_DIAG_SINK_STDOUT ? tav_diag_write_stdout(one_sink, m)
                                           : tav_platform_log_write(one_sink, m);
    }
  }
  return lost;
}

// A report in the ring: a line of the report's call site whose bytes are the count of lines
// lost before its place (host order), queued in front of the first line logged after them.
bool tav_diag_is_report(const tav_diag_sink_line &line) {
  return line.desc == &tav_diag_dropped_desc && line.len == sizeof(uint32_t);
}

// Writes "tavod: %u log lines dropped" to the log sink for a report of count lines. The count
// is taken off the unreported ones only when the report is written whole: the lines of a
// report that its sink does not take go into the next one.
void tav_diag_write_report(int sink, const char *count_bytes) {
  uint32_t lost = 0;
  std::memcpy(&lost, count_bytes, sizeof lost);
  char text[64];
  tav_diag_format_msg(text, sizeof text, "tavod: %u log lines dropped\n", lost);
  char rendered[TAV_DIAG_LINE_MAX];
  const tav_diag_sink_line report{
      sink, &tav_diag_dropped_desc, rendered,
      tav_platform_log_render(sink, &tav_diag_dropped_desc, text, rendered)};
  // Taken off the unreported lines first, then off the queued reports: a caller that looks
  // in between sees too few to report, never the same lines twice.
  if (tav_platform_log_write(&report, 1) == 0) tav_diag_unreported.fetch_sub(lost);
  tav_diag_in_reports.fetch_sub(lost);
}

// Writes lines as tav_diag_write_run does, and each report where its place is. Returns how
// many of the daemon's lines did not go out whole.
int tav_diag_write_lines(const tav_diag_sink_line *lines, int count) {
  int lost = 0;
  int first = 0;
  for (int i = 0; i < count; ++i) {
    if (!tav_diag_is_report(lines[i])) continue;
    lost += tav_diag_write_run(lines + first, i - first);
    tav_diag_write_report(lines[i].sink, lines[i].bytes);
    first = i + 1;
  }
  return lost + tav_diag_write_run(lines + first, count - first);
}

// The free bytes of the ring.
size_t tav_diag_free() {
  return TAV_DIAG_QUEUE_SIZE -
         static_cast<size_t>(tav_diag_tail.load(std::memory_order_relaxed) - tav_diag_head.load());
}

// A point on the monotonic clock ms milliseconds from now.
struct timespec tav_diag_deadline(int ms) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += ms / 1000;
  t.tv_nsec += (ms % 1000) * 1000L * 1000L;
  if (t.tv_nsec >= 1000L * 1000L * 1000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000L * 1000L * 1000L;
  }
  return t;
}

// Caller holds the mutex. Waits on tav_diag_drained until woken or the deadline; returns
// whether the deadline has passed, by the clock rather than by the wait's result.
bool tav_diag_wait_drained_locked(const struct timespec &deadline) TAV_REQUIRES(tav_diag_mutex) {
  pthread_cond_timedwait(&tav_diag_drained, tav_diag_mutex.native(), &deadline);
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec > deadline.tv_sec ||
         (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// The bytes that a record of need bytes takes at tail: a record never wraps, so one that does
// not fit before the ring's end takes the rest of it too.
size_t tav_diag_placed(uint64_t tail, size_t need) {
  const size_t to_end = TAV_DIAG_QUEUE_SIZE - (tail & TAV_DIAG_RING_MASK);
  return need <= to_end ? need : to_end + need;
}

// Caller holds the mutex, and has made sure of the room. Writes the record of line at tail
// (behind a wrap when it does not fit before the ring's end); returns the tail after it.
uint64_t tav_diag_put_rec_locked(uint64_t tail, const tav_diag_sink_line &line)
    TAV_REQUIRES(tav_diag_mutex) {
  const size_t need = tav_diag_rec_size(line.len);
  const size_t to_end = TAV_DIAG_QUEUE_SIZE - (tail & TAV_DIAG_RING_MASK);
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
  return tail + need;
}

// Caller holds the mutex. Appends the line at tail when the ring has room for it now. A line
// for a log sink after lines were lost beyond those that reports already carry goes behind a
// report of them, and the two are queued together or not at all: a report is always followed
// by the line it comes before.
bool tav_diag_try_append_locked(const tav_diag_sink_line &line, size_t keep_free)
    TAV_REQUIRES(tav_diag_mutex) {
  const int64_t fresh = line.sink == TAV_DIAG_SINK_STDOUT
                            ? 0
                            : static_cast<int64_t>(tav_diag_unreported.load()) -
                                  static_cast<int64_t>(tav_diag_in_reports.load());
  const uint32_t count = fresh > 0 ? static_cast<uint32_t>(fresh) : 0;
  char count_bytes[sizeof count];
  std::memcpy(count_bytes, &count, sizeof count);
  const tav_diag_sink_line report{line.sink, &tav_diag_dropped_desc, count_bytes, sizeof count};

  uint64_t tail = tav_diag_tail.load(std::memory_order_relaxed);
  size_t room_needed = 0;
  if (count > 0) room_needed = tav_diag_placed(tail, tav_diag_rec_size(report.len));
  room_needed += tav_diag_placed(tail + room_needed, tav_diag_rec_size(line.len));
  if (tav_diag_free() < room_needed + keep_free) return false;
  if (count > 0) {
    tail = tav_diag_put_rec_locked(tail, report);
    tav_diag_in_reports.fetch_add(count);
  }
  tav_diag_tail.store(tav_diag_put_rec_locked(tail, line));
  return true;
}

// Caller holds the mutex. Appends the line, waiting for room for at most
// TAV_DIAG_FULL_WAIT_MS when may_wait (and leaving TAV_DIAG_LOCKED_ROOM free); otherwise, or
// when the wait ends without room, drops it. Returns whether it was queued. A wait that ended
// without room means the sink is not keeping up: callers that may wait drop their lines at
// once from then on, until the writer has emptied half the ring. Callers that may not wait
// never wait anyway, so they take what room there is all along.
bool tav_diag_append_locked(const tav_diag_sink_line &line, bool may_wait)
    TAV_REQUIRES(tav_diag_mutex) {
  if (may_wait && tav_diag_dropping) {
    if (tav_diag_free() < TAV_DIAG_ROOM_AGAIN) {
      tav_diag_count_lost(1);
      return false;
    }
    tav_diag_dropping = false;
  }
  const size_t keep_free = may_wait ? TAV_DIAG_LOCKED_ROOM : 0;
  if (tav_diag_try_append_locked(line, keep_free)) return true;
  bool queued = false;
  if (may_wait) {
    tav_diag_wait_total.fetch_add(1);
    const struct timespec deadline = tav_diag_deadline(TAV_DIAG_FULL_WAIT_MS);
    // Counted first, then head is read again: a writer that moved head meanwhile sees the
    // count and wakes this caller.
    tav_diag_waiters.fetch_add(1);
    for (;;) {
      if (tav_diag_try_append_locked(line, keep_free)) {
        queued = true;
        break;
      }
      if (!tav_diag_open.load(std::memory_order_relaxed) || tav_diag_sink_end_frozen()) break;
      if (tav_diag_wait_drained_locked(deadline)) {
        queued = tav_diag_try_append_locked(line, keep_free);
        break;
      }
    }
    tav_diag_waiters.fetch_sub(1);
    if (!queued) tav_diag_dropping = true;
  }
  if (!queued) tav_diag_count_lost(1);
  return queued;
}

// Moves head on to end and wakes whoever waits for room or for lines to be written. A dying
// daemon's writer wakes nobody: the thread that holds the mutex may be the one dying.
// Not analysed: whether it locks depends on mutex_held.
void tav_diag_advance_head(uint64_t end, bool mutex_held) TAV_NO_THREAD_SAFETY_ANALYSIS {
  tav_diag_head.store(end);
  if (tav_diag_waiters.load() > 0 && !tav_diag_sink_end_frozen()) {
    if (!mutex_held) tav_diag_mutex.lock();
    pthread_cond_broadcast(&tav_diag_drained);
    if (!mutex_held) tav_diag_mutex.unlock();
  }
}

// Caller holds the mutex and no writer runs: writes what is queued on this thread.
void tav_diag_write_queued_locked() TAV_REQUIRES(tav_diag_mutex) {
  tav_diag_sink_line lines[TAV_DIAG_BATCH_LINES];
  for (;;) {
    const uint64_t head = tav_diag_head.load();
    const uint64_t tail = tav_diag_tail.load();
    if (head == tail) return;
    int count = 0;
    const uint64_t end = tav_diag_collect(head, tail, lines, &count);
    tav_diag_count_lost(static_cast<uint32_t>(tav_diag_write_lines(lines, count)));
    tav_diag_advance_head(end, true);
    tav_diag_pass_total.fetch_add(1);
  }
}

// The writer's last work, once the queue is stopped: everything queued, without taking the
// mutex or moving head (the thread that froze the queue may hold the mutex).
void tav_diag_write_rest() {
  tav_diag_sink_line lines[TAV_DIAG_BATCH_LINES];
  uint64_t pos = tav_diag_head.load();
  const uint64_t tail = tav_diag_tail.load();
  while (pos != tail) {
    int count = 0;
    pos = tav_diag_collect(pos, tail, lines, &count);
    tav_diag_write_lines(lines, count);
  }
  tav_diag_sink_end_written();
}

// The writer's pause between passes: one period on the monotonic clock, taken up again
// after a signal for the rest of the period only. No pause when it is to stop or end, or when
// a burst has filled a quarter of the ring.
void tav_diag_writer_gather() {
  if (tav_diag_writer_stopping.load() || tav_diag_sink_end_frozen() ||
      tav_diag_tail.load() - tav_diag_head.load() >= TAV_DIAG_GATHER_FULL) {
    return;
  }
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_nsec += TAV_DIAG_GATHER_NS;
  if (deadline.tv_nsec >= 1000L * 1000L * 1000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000L * 1000L * 1000L;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

void *tav_diag_writer_main(void *) {
  tav_diag_sink_end_set_writer(syscall(SYS_gettid));
  tav_diag_sink_line lines[TAV_DIAG_BATCH_LINES];
  for (;;) {
    if (tav_diag_sink_end_frozen()) {
      tav_diag_write_rest();
      return nullptr;
    }
    const uint64_t head = tav_diag_head.load();
    const uint64_t tail = tav_diag_tail.load();
    if (head == tail) {
      if (tav_diag_writer_stopping.load()) break;
      // Announced first, then tail is read again; a caller stores tail, then looks at the
      // announcement. One of the two sees the other's store, so a line is never left
      // behind a sleeping writer.
      tav_diag_sink_writer_sleep_begin();
      if (tav_diag_tail.load() == head && !tav_diag_writer_stopping.load() &&
          !tav_diag_sink_end_frozen()) {
        tav_diag_sleep_total.fetch_add(1);
        tav_diag_sink_writer_sleep();
      }
      tav_diag_sink_writer_sleep_end();
    } else {
      // One pass over what is queued now, in batches; lines queued meanwhile wait for the
      // next period. The batch's bytes stay as they are until head moves past them: callers
      // write only from tail up to head + the ring's size.
      for (uint64_t pos = head; pos != tail && !tav_diag_sink_end_frozen();) {
        int count = 0;
        pos = tav_diag_collect(pos, tail, lines, &count);
        tav_diag_count_lost(static_cast<uint32_t>(tav_diag_write_lines(lines, count)));
        tav_diag_advance_head(pos, false);
      }
      tav_diag_pass_total.fetch_add(1);
    }
    tav_diag_writer_gather();
  }
  tav_diag_sink_end_set_writer(0);
  tav_lock_guard lock(&tav_diag_mutex);
  tav_diag_writer_running = false;
  pthread_cond_broadcast(&tav_diag_drained);
  return nullptr;
}

void tav_diag_flush_at_exit() { tav_diag_sink_flush(); }

// The small table of descriptors that a failed write left in the middle of a line.
constexpr int TAV_DIAG_CUT_FDS = 4;
int tav_diag_cut_fd[TAV_DIAG_CUT_FDS] = {-1, -1, -1, -1};

bool tav_diag_is_cut(int fd) {
  for (int c : tav_diag_cut_fd) {
    if (c == fd) return true;
  }
  return false;
}

void tav_diag_set_cut(int fd, bool cut) {
  for (int &c : tav_diag_cut_fd) {
    if (cut ? c == -1 : c == fd) {
      c = cut ? fd : -1;
      return;
    }
  }
}

constexpr int TAV_DIAG_IOV_MAX = 128;

}  // namespace

int tav_diag_sink_write_fd(int fd, const tav_diag_sink_line *lines, int count) {
  if (count <= 0) return 0;
  if (tav_diag_is_cut(fd)) {
    ssize_t n;
    do {
      n = ::write(fd, "\n", 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) return count;
    tav_diag_set_cut(fd, false);
  }
  struct iovec iov[TAV_DIAG_IOV_MAX];
  int lost = 0;
  for (int first = 0; first < count;) {
    const int n = count - first < TAV_DIAG_IOV_MAX ? count - first : TAV_DIAG_IOV_MAX;
    for (int i = 0; i < n; ++i) {
      iov[i].iov_base = const_cast<char *>(lines[first + i].bytes);
      iov[i].iov_len = lines[first + i].len;
    }
    // Whole lines go out or none of the rest: a line cut by a failure is ended with a
    // newline before the next one, so that the two are never read as one.
    int done = 0;
    size_t into_line = 0;  // bytes of iov[done] already written
    while (done < n) {
      const ssize_t w = ::writev(fd, iov + done, n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (into_line > 0) tav_diag_set_cut(fd, true);
        lost += n - done;
        break;
      }
      size_t left = static_cast<size_t>(w);
      while (done < n && left >= iov[done].iov_len) {
        left -= iov[done].iov_len;
        ++done;
        into_line = 0;
      }
      if (done < n) {
        iov[done].iov_base = static_cast<char *>(iov[done].iov_base) + left;
        iov[done].iov_len -= left;
        into_line += left;
      }
    }
    if (done < n) {
      // The rest of this call's lines are lost; the next call tries again.
      lost += count - first - n;
      return lost;
    }
    first += n;
  }
  return lost;
}

void tav_diag_sink_put(int sink, const tav_diag_msg_desc *desc, const char *text) {
  char rendered[TAV_DIAG_LINE_MAX];
  size_t len;
  if (sink == TAV_DIAG_SINK_STDOUT) {
    len = std::strlen(text);
    if (len > TAV_DIAG_LINE_MAX - 1) len = TAV_DIAG_LINE_MAX - 1;
    std::memcpy(rendered, text, len);
    rendered[len] = '\0';
  } else {
    len = tav_platform_log_render(sink, desc, text, rendered);
  }
  const tav_diag_sink_line line{sink, desc, rendered, len};
  if (tav_diag_open.load(std::memory_order_acquire)) {
    // Read before the queue's own mutex is taken: whether this thread holds one of the
    // daemon's.
    const bool may_wait = tav_mutex_held_count == 0;
    bool open;
    bool queued = false;
    {
      tav_lock_guard lock(&tav_diag_mutex);
      open = tav_diag_open.load(std::memory_order_relaxed);
      // A dying daemon takes no more lines.
      if (open && tav_diag_sink_end_frozen()) return;
      if (open) queued = tav_diag_append_locked(line, may_wait);
    }
    if (queued) tav_diag_sink_writer_wake();
    if (open) return;
  }
  tav_diag_write_lines(&line, 1);
}

bool tav_diag_sink_open() {
  tav_lock_guard lock(&tav_diag_mutex);
  if (tav_diag_open.load(std::memory_order_relaxed)) return false;
  if (!tav_diag_drained_ready) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&tav_diag_drained, &attr);
    pthread_condattr_destroy(&attr);
    tav_diag_drained_ready = true;
  }
  tav_diag_sink_end_install(TAV_DIAG_END_SIGNALS, TAV_DIAG_END_SIGNAL_COUNT);
  if (!tav_diag_exit_flush_registered)
    tav_diag_exit_flush_registered = std::atexit(tav_diag_flush_at_exit) == 0;
  tav_diag_dropping = false;
  tav_diag_open.store(true, std::memory_order_release);
  return true;
}

namespace {
// The last start of the writer thread: 0, or the error it failed with. Set under
// tav_diag_mutex; read by the thread that started it.
int tav_diag_writer_start_rc = 0;
}  // namespace

bool tav_diag_sink_start_writer() {
  tav_lock_guard lock(&tav_diag_mutex);
  if (!tav_diag_open.load(std::memory_order_relaxed) || tav_diag_writer_running) return false;
  // The writer takes no signal but the fatal ones: the dump request and SIGTERM go elsewhere.
  sigset_t blocked, saved;
  sigfillset(&blocked);
  for (int i = 1; i < TAV_DIAG_END_SIGNAL_COUNT; ++i) sigdelset(&blocked, TAV_DIAG_END_SIGNALS[i]);
  pthread_sigmask(SIG_SETMASK, &blocked, &saved);
  tav_diag_writer_stopping.store(false);
  // A writer that has not run yet is waited for all the same.
  tav_diag_sink_end_set_writer(TAV_DIAG_WRITER_STARTING);
  tav_diag_writer_start_rc = tav_platform_thread_start(
      &tav_diag_writer, "tavod-log", TAV_DIAG_WRITER_STACK_SIZE, tav_diag_writer_main, nullptr);
  tav_diag_writer_running = tav_diag_writer_start_rc == 0;
  if (!tav_diag_writer_running) tav_diag_sink_end_set_writer(0);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return tav_diag_writer_running;
}

void tav_diag_sink_start() {
  if (!tav_diag_sink_open()) return;
  if (tav_diag_sink_start_writer()) return;
  // Without its writer the queue is closed, and each line is written as it is logged.
  tav_diag_sink_close();
  const int err = tav_diag_writer_start_rc;
  TAV_LOG_ERR(
      "tavod: unable to start the log writer, errno=[%d:%s]; lines are written as they "
      "are logged\n",
      err, strerror(err));
}

void tav_diag_sink_flush() {
  tav_lock_guard lock(&tav_diag_mutex);
  if (!tav_diag_open.load(std::memory_order_relaxed)) return;
  if (!tav_diag_writer_running) {
    tav_diag_write_queued_locked();
    return;
  }
  const struct timespec deadline = tav_diag_deadline(TAV_DIAG_FLUSH_WAIT_MS);
  const uint64_t target = tav_diag_tail.load(std::memory_order_relaxed);
  tav_diag_waiters.fetch_add(1);
  while (tav_diag_head.load() < target && tav_diag_writer_running && !tav_diag_sink_end_frozen()) {
    if (tav_diag_wait_drained_locked(deadline)) break;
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
    tav_diag_sink_writer_wake();
    pthread_join(tav_diag_writer, nullptr);
  }
  tav_lock_guard lock(&tav_diag_mutex);
  tav_diag_write_queued_locked();
  tav_diag_writer_stopping.store(false);
  tav_diag_open.store(false, std::memory_order_release);
  tav_diag_sink_end_uninstall();
}

void tav_diag_sink_get_stats(tav_diag_sink_stats *out) {
  out->dropped = tav_diag_dropped_total.load();
  out->waits = tav_diag_wait_total.load();
  out->passes = tav_diag_pass_total.load();
  out->sleeps = tav_diag_sleep_total.load();
}

#ifdef TAVOD_TEST_HOOKS
void tav_diag_sink_test_lock() TAV_NO_THREAD_SAFETY_ANALYSIS { tav_diag_mutex.lock(); }
void tav_diag_sink_test_unlock() TAV_NO_THREAD_SAFETY_ANALYSIS { tav_diag_mutex.unlock(); }
#endif
