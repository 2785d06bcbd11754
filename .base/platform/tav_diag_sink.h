// The log writer: a bounded queue of finished log lines and the one thread that writes them,
// so that no thread serving a message waits for a log write; what it drops when its sinks do
// not keep up; and its end when the daemon dies of a signal.
#pragma once

#include <cstddef>
#include <cstdint>

struct tav_diag_msg_desc;

// The sinks a line can go to: the two log sinks, chosen by the log routine at each call, and
// the daemon's standard output.
constexpr int TAV_DIAG_SINK_ANDROID_LOG = 0;
constexpr int TAV_DIAG_SINK_SERVICE = 1;
constexpr int TAV_DIAG_SINK_STDOUT = 2;
// The Android log sink's priority (its error priority) and tag.
constexpr int TAV_DIAG_ANDROID_LOG_PRIORITY = 6;
constexpr const char *TAV_DIAG_ANDROID_LOG_TAG = "Diag_Lib";

// Room for one line as a sink takes it: the message and what the sink adds around it.
constexpr size_t TAV_DIAG_LINE_MAX = 1200;
// Bytes of the queue: about 2 500 lines, a burst of several milliseconds of a busy port, for
// the writer to catch up with before lines are dropped.
constexpr size_t TAV_DIAG_QUEUE_SIZE = 256 * 1024;
// After a wake-up and after each pass over the queue, the writer lets lines gather for this
// long before it writes again: a request logs a dozen or more lines within a few tens of
// microseconds, and the period is several requests' round trips, so under steady traffic the
// lines of several requests share one write per sink, and callers never wake the writer (it
// sleeps only after a period in which nothing came). Lines reach the log at most this much
// later; an idle daemon still never wakes. A caller that finds the queue full meanwhile waits
// for the period's end (TAV_DIAG_FULL_WAIT_MS at most, as always).
constexpr long TAV_DIAG_GATHER_NS = 4 * 1000 * 1000;
// A caller that finds the queue full waits this long for the writer, then drops its line.
// After such a drop, later callers drop theirs at once until the writer has emptied half the
// queue. A caller that holds one of the daemon's mutexes never waits: it drops its line only
// when there is no room at all, and callers that may wait leave an eighth of the queue to it.
constexpr int TAV_DIAG_FULL_WAIT_MS = 50;
// A dying daemon waits this long for the writer to write what is queued.
constexpr int TAV_DIAG_END_WAIT_MS = 100;
// A flush (at exit) waits this long at most for the writer.
constexpr int TAV_DIAG_FLUSH_WAIT_MS = 1000;

// One line as its sink takes it.
struct tav_diag_sink_line {
  int sink;
  const tav_diag_msg_desc *desc;  // the call site's descriptor (null for standard output)
  const char *bytes;              // the rendered line (for an Android build, NUL-terminated)
  size_t len;                     // its length, without a terminator
};

// Hands one message to its sink: queued for the writer once the queue is open, written on
// the caller's thread before that. Lines come out in the order of the calls.
void tav_diag_sink_put(int sink, const tav_diag_msg_desc *desc, const char *text);

// Opens the queue (lines are queued from now on) and installs the end of the writer on
// SIGTERM and on the fatal signals SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT, and a flush
// at exit. Returns false when the queue was open already.
bool tav_diag_sink_open();
// Starts the writer thread. Returns false when it could not be started; the queue then
// stays open and tav_diag_sink_flush() writes it from the caller's thread.
bool tav_diag_sink_start_writer();
// Both, as the daemon does at start-up; on failure lines are written on the caller's thread.
void tav_diag_sink_start();
// Returns when every line queued before the call is written or dropped (from the caller's
// thread when there is no writer), or after TAV_DIAG_FLUSH_WAIT_MS.
void tav_diag_sink_flush();
// Flushes, stops the writer, closes the queue and puts the signal actions back as they were.
void tav_diag_sink_close();

// What the writer lost so far: lines dropped because the queue was full or a sink did not
// take them, and callers that waited for room.
// Also how many times the writer wrote what was queued (one pass, one or more writes), and
// how many times it went to sleep until a caller woke it.
struct tav_diag_sink_stats {
  uint64_t dropped;
  uint64_t waits;
  uint64_t passes;
  uint64_t sleeps;
};
void tav_diag_sink_get_stats(tav_diag_sink_stats *out);

// The end of a dying daemon, with system calls only (callable from a signal handler): stops
// the queue taking lines, wakes the writer, and waits at most TAV_DIAG_END_WAIT_MS for it to
// write what is queued. Returns at once on the writer's own thread or without a writer.
// Returns whether the writer wrote everything. Lines logged from then on are not written.
bool tav_diag_sink_end();

#ifdef TAVOD_TEST_HOOKS
// Tests only: takes and gives back the queue's mutex, as a thread in the middle of a call
// holds it.
void tav_diag_sink_test_lock();
void tav_diag_sink_test_unlock();
#endif

// The platform's side (platform/host, or the Android build's platform folder).
// Renders text as a log sink takes it into line (TAV_DIAG_LINE_MAX bytes); returns its length.
size_t tav_platform_log_render(int sink, const tav_diag_msg_desc *desc, const char *text,
                               char *line);
// Writes count rendered lines, in order, to their sinks. Returns how many of them did not
// reach their sink whole.
int tav_platform_log_write(const tav_diag_sink_line *lines, int count);

// Writes count lines to fd with writev, on the writer's thread. A line that a failed write
// cut is ended with a newline before the next line goes to that descriptor. Returns how many
// lines did not go out whole.
int tav_diag_sink_write_fd(int fd, const tav_diag_sink_line *lines, int count);

// Between the writer and its end (platform/tav_diag_sink_end.cpp), which makes system calls
// only and, in a ThreadSanitizer build, is not instrumented.
// The writer's thread id, 0 while none runs, TAV_DIAG_WRITER_STARTING until it knows its id.
constexpr long TAV_DIAG_WRITER_STARTING = -1;
void tav_diag_sink_end_set_writer(long tid);
// Whether the queue has been stopped by tav_diag_sink_end().
bool tav_diag_sink_end_frozen();
// The writer has written everything that was queued when the queue stopped.
void tav_diag_sink_end_written();
// The idle writer: announces that it is going to sleep, sleeps until woken (or at once when
// woken since the announcement), and is awake again.
void tav_diag_sink_writer_sleep_begin();
void tav_diag_sink_writer_sleep();
void tav_diag_sink_writer_sleep_end();
// Wakes the writer if it sleeps or is about to; only the first of several callers makes the
// system call.
void tav_diag_sink_writer_wake();
// The signal handlers of the end: installed for the given signals (the kernel's actions
// before are kept), and put back.
void tav_diag_sink_end_install(const int *signals, int count);
void tav_diag_sink_end_uninstall();
