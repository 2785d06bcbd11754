// The capture's thread: every period it reads what the flight recorder's ring got since its
// last pass and appends it to the current file of the ring of files, moving to the next
// file (a new section with its own interfaces) once the current one is full.
#include "platform/tav_diag_capture.h"

#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/tav_diag.h"
#include "platform/tav_diag_pcapng.h"
#include "platform/tav_diag_recorder.h"
#include "platform/tav_platform.h"
#include "platform/tav_platform_tavo_io.h"
#include "platform/tav_platform_thread.h"
#include "util/tav_util_unique_fd.h"

namespace {

constexpr size_t TAV_THREAD_STACK_CAPTURE = 64 * 1024;

// Set up once, before the thread starts; read by it alone afterwards.
char cap_base[TAV_PLATFORM_PATH_MAX];
uint64_t cap_file_bytes = TAV_DIAG_CAPTURE_FILE_BYTES;
uint32_t cap_files = TAV_DIAG_CAPTURE_FILES;

// The thread's own state.
tav_unique_fd cap_fd;
uint64_t cap_in_file = 0;  // bytes written to the current file
std::unique_ptr<tav_pcapng_section> cap_section;
uint64_t cap_next_seq = 0;
bool cap_failing = false;  // the last write failed; logged once until one succeeds
uint32_t cap_index = 0;    // the file written next or now

// What the state dump shows.
std::atomic<bool> cap_on{false};
std::atomic<uint64_t> cap_records{0};
std::atomic<uint64_t> cap_lost{0};
std::atomic<uint64_t> cap_opened{0};
std::atomic<uint32_t> cap_current{0};

uint64_t cap_now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void cap_names(tav_pcapng_names *names) {
  for (uint32_t conn_id = 0; conn_id < 48; ++conn_id) {
    linux_tav_tavo_io_port_view io{};
    linux_tav_tavo_io_get_port(conn_id, &io);
    names->port[conn_id] = io.name;
  }
}

void cap_fail(const char *path, int err) {
  if (!cap_failing) {
    TAV_LOG_ERR("tavod: capture to %s failed, errno=[%d:%s]\n", path, err, strerror(err));
  }
  cap_failing = true;
  cap_fd.reset();
  cap_section.reset();
}

// Opens the next file of the ring, written over from its start, with its section header.
bool cap_open_next() {
  char path[TAV_PLATFORM_PATH_MAX + 32];
  tav_diag_capture_path(cap_index, path, sizeof path);
  cap_fd.reset(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!cap_fd.valid()) {
    cap_fail(path, errno);
    cap_index = (cap_index + 1) % cap_files;
    return false;
  }
  char comment[128];
  std::snprintf(comment, sizeof comment,
                "tavod capture, file %u of %u; %" PRIu64 " records lost before this file",
                cap_index + 1, cap_files, cap_lost.load(std::memory_order_relaxed));
  cap_section = std::make_unique<tav_pcapng_section>(comment);
  cap_in_file = 0;
  cap_current.store(cap_index, std::memory_order_relaxed);
  cap_opened.fetch_add(1, std::memory_order_relaxed);
  cap_index = (cap_index + 1) % cap_files;
  return true;
}

// Writes what the section holds; n_records of them are lost if it does not go in.
void cap_flush(uint64_t n_records) {
  if (!cap_fd.valid() || cap_section == nullptr) return;
  const std::vector<uint8_t> bytes = cap_section->take();
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(cap_fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      char path[TAV_PLATFORM_PATH_MAX + 32];
      tav_diag_capture_path(cap_current.load(std::memory_order_relaxed), path, sizeof path);
      cap_fail(path, n < 0 ? errno : ENOSPC);
      cap_lost.fetch_add(n_records, std::memory_order_relaxed);
      return;
    }
    done += static_cast<size_t>(n);
  }
  cap_in_file += bytes.size();
  cap_failing = false;
  cap_records.fetch_add(n_records, std::memory_order_relaxed);
}

void *cap_thread(void *) {
  for (;;) {
    struct timespec period = {0, TAV_DIAG_CAPTURE_PERIOD_MS * 1000000L};
    while (nanosleep(&period, &period) != 0 && errno == EINTR) {
    }
    tav_diag_capture_pass();
  }
  return nullptr;
}

}  // namespace

void tav_diag_capture_path(uint32_t n, char *buf, size_t size) {
  std::snprintf(buf, size, "%s-%u.pcapng", cap_base, n);
}

void tav_diag_capture_setup(const char *base, uint64_t file_bytes, uint32_t files) {
  std::snprintf(cap_base, sizeof cap_base, "%s", base);
  cap_file_bytes = file_bytes;
  cap_files = files > 0 ? files : 1;
  cap_fd.reset();
  cap_section.reset();
  cap_in_file = 0;
  cap_next_seq = 0;
  cap_index = 0;
  cap_failing = false;
  cap_records.store(0, std::memory_order_relaxed);
  cap_lost.store(0, std::memory_order_relaxed);
  cap_opened.store(0, std::memory_order_relaxed);
  cap_current.store(0, std::memory_order_relaxed);
  cap_on.store(true, std::memory_order_release);
}

tavo_result tav_diag_capture_start(const char *base) {
  tav_diag_capture_setup(base, TAV_DIAG_CAPTURE_FILE_BYTES, TAV_DIAG_CAPTURE_FILES);
  char first[TAV_PLATFORM_PATH_MAX + 32];
  tav_diag_capture_path(0, first, sizeof first);
  TAV_LOG_INFO("tavod: capture to %s, %u files of %" PRIu64 " bytes\n", first, cap_files,
               cap_file_bytes);
  pthread_t thread;
  if (tav_platform_thread_start(&thread, "tavod-capture", TAV_THREAD_STACK_CAPTURE, cap_thread,
                                nullptr) != 0) {
    TAV_LOG_ERR("tavod: unable to start the capture thread\n");
    cap_on.store(false, std::memory_order_release);
    return TAVO_RESULT_FAILED;
  }
  pthread_detach(thread);
  return TAVO_RESULT_OK;
}

void tav_diag_capture_pass() {
  std::vector<tav_diag_rec_entry> records;
  const uint64_t lost = tav_diag_rec_read(cap_next_seq, &records, &cap_next_seq);
  if (lost > 0) {
    cap_lost.fetch_add(lost, std::memory_order_relaxed);
    // The gap shows in the file where it is, as an event of its own.
    tav_diag_rec_entry gap{};
    gap.seq = records.empty() ? cap_next_seq : records.front().seq;
    gap.time_ns = cap_now_ns();
    gap.kind = TAV_DIAG_REC_EVENT;
    gap.listener = TAV_DIAG_REC_NO_LISTENER;
    gap.conn_id = TAV_DIAG_REC_NO_CONN;
    gap.event = TAV_DIAG_EV_CAPTURE_LOST;
    gap.fd = -1;
    gap.tavo_client_id = -1;
    gap.arg = lost > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(lost);
    records.insert(records.begin(), gap);
  }
  if (records.empty()) return;
  tav_pcapng_names names{};
  cap_names(&names);
  uint64_t in_batch = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const tav_diag_rec_entry &r = records[i];
    if (!cap_fd.valid() && !cap_open_next()) {
      // No file to write to: this pass's records are lost, and the next pass tries the
      // next file.
      cap_lost.fetch_add(records.size() - i - (lost > 0 && i == 0 ? 1 : 0),
                         std::memory_order_relaxed);
      break;
    }
    cap_section->add(r, names);
    if (r.kind != TAV_DIAG_REC_EVENT || r.event != TAV_DIAG_EV_CAPTURE_LOST) ++in_batch;
    if (cap_in_file + cap_section->pending_bytes() >= cap_file_bytes) {
      cap_flush(in_batch);
      in_batch = 0;
      cap_fd.reset();
      cap_section.reset();
    }
  }
  cap_flush(in_batch);
}

void tav_diag_capture_stop_for_test() {
  cap_fd.reset();
  cap_section.reset();
}

void tav_diag_capture_get_stats(tav_diag_capture_stats *out) {
  if (out == nullptr) return;
  out->on = cap_on.load(std::memory_order_acquire);
  out->records = cap_records.load(std::memory_order_relaxed);
  out->lost = cap_lost.load(std::memory_order_relaxed);
  out->files = cap_opened.load(std::memory_order_relaxed);
  out->current = cap_current.load(std::memory_order_relaxed);
}
