// The capture on request: when asked for at start-up, every record of the flight recorder
// also goes to a ring of pcapng files of fixed size and count, written by a thread of its own
// that reads the recorder's ring behind its writers. Nothing that serves a client or a port
// waits for it: records it could not read in time are lost and counted, in the files and
// in the state dump.
#pragma once

#include <cstddef>
#include <cstdint>

#include "proto/tav_proto_msg.h"

// A file is closed for the next once it holds this many bytes; this many files are kept,
// the oldest written over.
constexpr uint64_t TAV_DIAG_CAPTURE_FILE_BYTES = 1024 * 1024;
constexpr uint32_t TAV_DIAG_CAPTURE_FILES = 4;
// How often the thread reads the recorder's ring.
constexpr int TAV_DIAG_CAPTURE_PERIOD_MS = 100;

// Sets the capture up to write "<base>-0.pcapng" .. "<base>-3.pcapng" (base as given, a host
// path) and starts its thread. Returns 0, or -1 (logged) when the thread could not start.
tavo_result tav_diag_capture_start(const char *base);

// The same without the thread, for tests, which then call tav_diag_capture_pass.
void tav_diag_capture_setup(const char *base, uint64_t file_bytes, uint32_t files);
// One pass of the thread: the records written since the last pass go to the files.
void tav_diag_capture_pass();
// Flushes and closes the current file, for tests; the next pass opens the next file.
void tav_diag_capture_stop_for_test();

struct tav_diag_capture_stats {
  bool on;
  uint64_t records;  // records written to the files
  uint64_t lost;     // records the ring wrote over before the thread read them, or that a
                     // failed write took with it
  uint64_t files;    // files opened
  uint32_t current;  // the file being written, 0..TAV_DIAG_CAPTURE_FILES - 1
};
void tav_diag_capture_get_stats(tav_diag_capture_stats *out);
// The path of file n of the ring.
void tav_diag_capture_path(uint32_t n, char *buf, size_t size);
