// The log writer: a bounded queue of finished log lines and the one thread that writes them,
// so that no thread serving a message waits for a log write; and the flush of what is queued
// when the daemon ends.
#pragma once

#include <cstddef>
#include <cstdint>

struct tav_diag_msg_desc;

// The two sinks a line can go to, chosen by the log routine at each call.
constexpr int TAV_DIAG_SINK_ANDROID_LOG = 0;
constexpr int TAV_DIAG_SINK_SERVICE = 1;
// The Android log sink's priority (its error priority) and tag.
constexpr int TAV_DIAG_ANDROID_LOG_PRIORITY = 6;
constexpr const char *TAV_DIAG_ANDROID_LOG_TAG = "Diag_Lib";

// Room for one line as a sink takes it: the message and what the sink adds around it.
constexpr size_t TAV_DIAG_LINE_MAX = 1200;
// Bytes of the queue. A caller that finds no room waits for the writer.
constexpr size_t TAV_DIAG_QUEUE_SIZE = 64 * 1024;

// One line as its sink takes it.
struct tav_diag_sink_line {
  int sink;
  const tav_diag_msg_desc *desc;  // the call site's descriptor
  const char *bytes;              // the rendered line (for an Android build, NUL-terminated)
  size_t len;                     // its length, without a terminator
};

// Hands one message to its sink: queued for the writer once the queue is open, written on
// the caller's thread before that. Lines come out in the order of the calls.
void tav_diag_sink_put(int sink, const tav_diag_msg_desc *desc, const char *text);

// Opens the queue (lines are queued from now on) and installs the flush on exit, on SIGTERM
// and on the fatal signals SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT. Returns false when
// the queue was open already.
bool tav_diag_sink_open();
// Starts the writer thread. Returns false when it could not be started; the queue then
// stays open and tav_diag_sink_flush() writes it from the caller's thread.
bool tav_diag_sink_start_writer();
// Both, as the daemon does at start-up; on failure lines are written on the caller's thread.
void tav_diag_sink_start();
// Returns when every line queued before the call is written (from the caller's thread when
// there is no writer).
void tav_diag_sink_flush();
// Flushes, stops the writer, closes the queue and puts the signal actions back as they were.
void tav_diag_sink_close();
// How many callers are waiting for room in the queue right now.
int tav_diag_sink_waiting_callers();
// From a signal handler: writes every line still queued, with async-signal-safe calls only,
// and stops the writer from writing again. Lines queued later are not written.
void tav_diag_sink_flush_from_signal();

// The platform's side (platform/host, or the Android build's platform folder).
// Renders text as sink takes it into line (TAV_DIAG_LINE_MAX bytes); returns its length.
size_t tav_platform_log_render(int sink, const tav_diag_msg_desc *desc, const char *text,
                               char *line);
// Writes count rendered lines, in order, to their sinks.
void tav_platform_log_write(const tav_diag_sink_line *lines, int count);
// Writes one rendered line with async-signal-safe calls only (the flush of a dying daemon).
void tav_platform_log_write_from_signal(const tav_diag_sink_line &line);
