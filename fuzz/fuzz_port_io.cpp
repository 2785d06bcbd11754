// libFuzzer target of the port layer against a device that misbehaves: each input is a run of
// the device's reads (data in reads of any size, a wake-up with nothing to read, a modem
// reset, a failed read, the end of the file) and of frames handed to the port with what the
// device does with each write (takes it, has no room, takes part of it, fails it).
//
// Port 3 is a FIFO that the port layer opens and polls; this program's own read, write, poll,
// sleep and nanosleep stand between the port layer and it. A read step puts one byte into the
// FIFO, so that poll reports the port readable, and the read of it returns what the step says;
// writes never reach the FIFO, which therefore always has room. The port's receive thread
// does not pause after a failed read here. After each input the harness waits until the
// thread is back in its wait with every step read and every frame ended, then checks:
//   - the receive callback got exactly the bytes of the data steps, in order and in their
//     reads, and the reset events came once per reset and once per its end, in their place;
//   - every frame the port accepted ended exactly once, whole at the device or given up
//     through the drop callback (with the bytes a short write took), in the order they were
//     accepted, none offered again after it ended (but that a failed write of the frame's
//     caller is made once more by the port's thread); one given up with no write failed went
//     in a reset or for the port's waiting budget; a frame the port refused never reached the
//     device.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/tav_platform_tavo_io.h"

namespace {

constexpr uint32_t kPort = 3;
constexpr int kRxBufSize = 5120;
constexpr int kRxHeadroom = 34;
constexpr int kReadSize = kRxBufSize - kRxHeadroom;
uint8_t rx_buf[kRxBufSize];

// What one read of the device returns.
struct read_step {
  int err = 0;  // errno of a failed read; 0: data (or the end, with no bytes)
  std::vector<uint8_t> data;
};

// What the device does with one write.
enum class write_kind { take, full, part, fail };
struct write_step {
  write_kind kind = write_kind::take;
  size_t part = 0;  // bytes a partial write takes
};

// What happened, in order: what the receive thread handed over and what became of frames.
enum class rec_kind { rx, event, offered_full, taken, taken_part, failed, dropped };
struct record {
  rec_kind kind;
  uint32_t value = 0;  // event; frame sequence number
  size_t len = 0;      // bytes a partial write or a drop took
  std::vector<uint8_t> bytes;
  bool in_reset = false;   // drops: the port was in a modem reset
  int err = 0;             // drops: the error the port noted for the frame
  bool by_caller = false;  // writes: made by the caller of the port's write, not its thread
};

std::mutex m;
std::condition_variable cv;
int port_fd = -1;
int feed_fd = -1;
std::deque<read_step> reads;
int tokens_out = 0;
std::deque<write_step> writes;
std::vector<record> seen;
// Steps read and frames ended so far by the receive thread (a frame its caller wrote whole
// at once leaves the thread in its wait).
uint64_t progress = 0;
uint64_t idle_progress = 0;  // progress when the thread last began a wait with nothing to do
uint64_t accepted = 0;
uint64_t ended = 0;
thread_local bool on_port_thread = false;

template <typename F>
F real_fn(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

uint32_t seq_of(const uint8_t *frame, size_t len) {
  return len >= 8 ? static_cast<uint32_t>(frame[6] | frame[7] << 8) : 0xFFFFFFFFu;
}

void on_rx(uint32_t conn_id, uint8_t *data, int len) {
  if (conn_id != kPort) abort();
  std::lock_guard<std::mutex> lock(m);
  seen.push_back({rec_kind::rx, 0, 0, std::vector<uint8_t>(data, data + len)});
}

void on_event(uint32_t conn_id, uint32_t event) {
  if (conn_id != kPort) abort();
  std::lock_guard<std::mutex> lock(m);
  seen.push_back({rec_kind::event, event, 0, {}});
}

void on_drop(uint32_t conn_id, const uint8_t *frame, int len, int taken) {
  if (conn_id != kPort) abort();
  // Noted by the receive thread, this one, just before it reports the drop (or, meanwhile,
  // by a refusal of the harness's next frame).
  linux_tav_tavo_io_port_view view{};
  linux_tav_tavo_io_get_port(kPort, &view);
  std::lock_guard<std::mutex> lock(m);
  seen.push_back({rec_kind::dropped, seq_of(frame, static_cast<size_t>(len)),
                  static_cast<size_t>(taken), std::vector<uint8_t>(frame, frame + len),
                  (tavo_io_conn_table[kPort].flags.load() & TAVO_IO_CONN_IN_RESET) != 0,
                  view.last_error});
  ++ended;
  ++progress;
  cv.notify_all();
}

}  // namespace

extern "C" ssize_t read(int fd, void *buf, size_t len) {
  static const auto real = real_fn<ssize_t (*)(int, void *, size_t)>("read");
  if (fd < 0 || fd != port_fd) return real(fd, buf, len);
  uint8_t token;
  if (real(fd, &token, 1) != 1) return -1;  // errno as the FIFO says
  std::lock_guard<std::mutex> lock(m);
  if (reads.empty()) abort();  // a token without its step
  read_step step = std::move(reads.front());
  reads.pop_front();
  --tokens_out;
  ++progress;
  cv.notify_all();
  if (step.err != 0) {
    errno = step.err;
    return -1;
  }
  if (step.data.size() > len) abort();
  if (!step.data.empty()) memcpy(buf, step.data.data(), step.data.size());
  return static_cast<ssize_t>(step.data.size());
}

extern "C" ssize_t write(int fd, const void *buf, size_t len) {
  static const auto real = real_fn<ssize_t (*)(int, const void *, size_t)>("write");
  if (fd < 0 || fd != port_fd) return real(fd, buf, len);
  const uint8_t *frame = static_cast<const uint8_t *>(buf);
  std::lock_guard<std::mutex> lock(m);
  write_step step;
  if (!writes.empty()) {
    step = writes.front();
    writes.pop_front();
  }
  const uint32_t seq = seq_of(frame, len);
  switch (step.kind) {
    case write_kind::take:
      seen.push_back({rec_kind::taken, seq, len, {}});
      ++ended;
      if (on_port_thread) ++progress;
      cv.notify_all();
      return static_cast<ssize_t>(len);
    case write_kind::full:
      seen.push_back({rec_kind::offered_full, seq, 0, {}});
      errno = EAGAIN;
      return -1;
    case write_kind::part: {
      const size_t part = len > 1 ? 1 + step.part % (len - 1) : 0;
      if (part == 0) {
        seen.push_back({rec_kind::taken, seq, len, {}});
        ++ended;
        if (on_port_thread) ++progress;
        cv.notify_all();
        return static_cast<ssize_t>(len);
      }
      seen.push_back({rec_kind::taken_part, seq, part, {}});
      return static_cast<ssize_t>(part);
    }
    case write_kind::fail:
      seen.push_back({rec_kind::failed, seq, 0, {}, false, 0, !on_port_thread});
      errno = EIO;
      return -1;
  }
  abort();
}

extern "C" int poll(struct pollfd *fds, nfds_t n, int timeout) {
  static const auto real = real_fn<int (*)(struct pollfd *, nfds_t, int)>("poll");
  if (n == 2 && port_fd >= 0 && fds[0].fd == port_fd) {
    on_port_thread = true;
    std::lock_guard<std::mutex> lock(m);
    // A frame may end before the harness counts it as accepted: then the thread is idle.
    if (tokens_out == 0 && ended >= accepted) {
      idle_progress = progress;
      cv.notify_all();
    }
  }
  return real(fds, n, timeout);
}

// The port's receive thread does not pause: its pauses only wait out a device that is gone.
extern "C" unsigned int sleep(unsigned int seconds) {
  static const auto real = real_fn<unsigned int (*)(unsigned int)>("sleep");
  return on_port_thread ? 0 : real(seconds);
}

extern "C" int nanosleep(const struct timespec *req, struct timespec *rem) {
  static const auto real =
      real_fn<int (*)(const struct timespec *, struct timespec *)>("nanosleep");
  return on_port_thread ? 0 : real(req, rem);
}

namespace {

// Model of the port across inputs: whether its reads are in a modem reset, the next frame's
// number and the next data byte.
bool model_in_reset = false;
uint32_t next_seq = 0;
uint8_t next_byte = 0;

void fail(const std::string &what) {
  std::fprintf(stderr, "fuzz_port_io: %s\n", what.c_str());
  abort();
}

void add_read(read_step step, std::vector<record> *expected) {
  if (step.err == ENETRESET) {
    if (!model_in_reset)
      expected->push_back({rec_kind::event, TAVO_IO_EVENT_RESET_DETECTED, 0, {}});
    model_in_reset = true;
  } else if (step.err == 0 && !step.data.empty()) {
    if (model_in_reset) expected->push_back({rec_kind::event, TAVO_IO_EVENT_RESET_CLEARED, 0, {}});
    model_in_reset = false;
    expected->push_back({rec_kind::rx, 0, 0, step.data});
  }
  {
    std::lock_guard<std::mutex> lock(m);
    reads.push_back(std::move(step));
    ++tokens_out;
  }
  const uint8_t token = 0;
  if (::write(feed_fd, &token, 1) != 1) fail("the FIFO took no token");
}

bool ensure_port() {
  static bool ready = false;
  if (ready) return true;
  char dir[] = "/tmp/fuzz-port-io-XXXXXX";
  if (mkdtemp(dir) == nullptr) return false;
  setenv("TAVOD_ROOT", dir, 1);
  const std::string dev = std::string(dir) + "/dev";
  mkdir(dev.c_str(), 0700);
  const std::string fifo = dev + "/obccntl3";
  if (mkfifo(fifo.c_str(), 0600) != 0) return false;
  // No wake-lock files: the port works without wake locks (power-up says so with -1).
  (void)linux_tav_tavo_io_pwr_up_init(on_rx, on_event, nullptr, on_drop);
  if (linux_tav_tavo_io_open_conn(kPort, rx_buf + kRxHeadroom, kReadSize, -1) != 0) return false;
  {
    std::lock_guard<std::mutex> lock(m);
    port_fd = tavo_io_conn_table[kPort].fd;
  }
  feed_fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ready = feed_fd >= 0;
  return ready;
}

// Waits until the receive thread is in its wait with every step read and every frame ended.
void wait_idle() {
  std::unique_lock<std::mutex> lock(m);
  const bool idle = cv.wait_for(lock, std::chrono::seconds(10), [] {
    return tokens_out == 0 && ended == accepted && idle_progress == progress;
  });
  if (!idle) fail("the receive thread did not come back to its wait");
}

// The frames of this input, in the order the port accepted them, against what became of them.
void check_frames(const std::vector<uint32_t> &ok, const std::vector<uint32_t> &refused,
                  const std::vector<record> &log) {
  size_t at = 0;  // the accepted frame whose turn it is
  bool offered_part = false;
  size_t part = 0;
  bool offered_failed = false;
  bool caller_failed = false;  // the caller's own write failed: the thread writes it once more
  for (const record &r : log) {
    if (r.kind == rec_kind::rx || r.kind == rec_kind::event) continue;
    for (uint32_t s : refused) {
      if (r.value == s) fail("a refused frame reached the device or was dropped");
    }
    if (at >= ok.size() || r.value != ok[at]) fail("a frame out of its turn, or after it ended");
    // After a short write, or a failed write of the port's thread, the frame is only given
    // up. A failed write of the frame's caller is made once more by the thread.
    if (r.kind != rec_kind::dropped && (offered_part || offered_failed))
      fail("a frame offered again after a short or failed write");
    if (r.by_caller && caller_failed) fail("a frame its caller wrote again after a failed write");
    switch (r.kind) {
      case rec_kind::offered_full:
        break;
      case rec_kind::taken_part:
        offered_part = true;
        part = r.len;
        break;
      case rec_kind::failed:
        if (r.by_caller) {
          if (caller_failed) fail("a caller's write failed twice");
          caller_failed = true;
        } else {
          offered_failed = true;
        }
        break;
      case rec_kind::taken:
        ++at;
        caller_failed = false;
        break;
      case rec_kind::dropped:
        if (r.len != (offered_part ? part : 0)) fail("a drop that tells the wrong bytes taken");
        if (r.bytes.size() < 8) fail("a drop of a frame cut short");
        // Given up with no write failed: in a reset, or for the port's waiting budget (a
        // frame that waited its time for room, or one that came while the port was in debt:
        // a busy machine spends the budget of a port whose every write is taken, too).
        // The error is the port's last noted one: a frame this harness had refused meanwhile
        // notes ETIMEDOUT as well.
        if (offered_failed && r.err != EIO && r.err != ETIMEDOUT)
          fail("a failed write given up with another error (" + std::to_string(r.err) + ")");
        // The thread's second write of a frame whose caller's write failed may meet a reset
        // or a port in debt before it is made; the error noted then is that one or the EIO.
        if (caller_failed && !offered_failed && !offered_part && r.err != EIO &&
            r.err != ETIMEDOUT && !(r.in_reset && r.err == ENETRESET))
          fail("a caller's failed write given up with another error (" + std::to_string(r.err) +
               ")");
        if (!offered_part && !offered_failed && !caller_failed &&
            !(r.err == ETIMEDOUT || (r.in_reset && r.err == ENETRESET)))
          fail("a frame given up for no reason of the port's (error " + std::to_string(r.err) +
               ")");
        ++at;
        offered_part = false;
        offered_failed = false;
        caller_failed = false;
        break;
      default:
        break;
    }
  }
  if (at != ok.size()) fail("an accepted frame that never ended");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!ensure_port()) fail("the port could not be opened");
  {
    std::lock_guard<std::mutex> lock(m);
    seen.clear();
  }
  std::vector<record> expected;
  std::vector<uint32_t> ok, refused;
  size_t i = 0;
  auto next = [&]() -> uint8_t { return i < size ? data[i++] : 0; };
  int ops = 0;
  while (i < size && ops < 256) {
    ++ops;
    const uint8_t op = next();
    switch (op % 8) {
      case 0: {  // a read of data, of 1 up to a whole read's bytes: frames split anywhere
        read_step step;
        const size_t len = 1 + (static_cast<size_t>(next()) * 20 + next() % 20) % kReadSize;
        for (size_t k = 0; k < len; ++k) step.data.push_back(next_byte++);
        add_read(std::move(step), &expected);
        break;
      }
      case 1:  // readable, and then nothing to read
        add_read(read_step{EAGAIN, {}}, &expected);
        break;
      case 2:
        add_read(read_step{ENETRESET, {}}, &expected);
        break;
      case 3: {
        const uint8_t how = next() % 3;
        add_read(read_step{how == 0 ? EIO : how == 1 ? EINTR : 0, {}}, &expected);
        break;
      }
      case 4: {  // a frame handed to the port
        const size_t len = 8 + static_cast<size_t>(next()) * 16;
        std::vector<uint8_t> f(len, static_cast<uint8_t>(next_seq));
        f[0] = 0x01;
        f[1] = static_cast<uint8_t>((len - 1) & 0xFF);
        f[2] = static_cast<uint8_t>((len - 1) >> 8);
        f[3] = 0;
        f[4] = 0x05;
        f[5] = 0x07;
        f[6] = static_cast<uint8_t>(next_seq & 0xFF);
        f[7] = static_cast<uint8_t>((next_seq >> 8) & 0xFF);
        const uint32_t seq = next_seq & 0xFFFF;
        next_seq = (next_seq + 1) & 0xFFFF;
        if (linux_tav_tavo_io_write(kPort, f.data(), static_cast<int>(len)) == 0) {
          ok.push_back(seq);
          std::lock_guard<std::mutex> lock(m);
          ++accepted;
        } else {
          refused.push_back(seq);
        }
        break;
      }
      case 5: {
        std::lock_guard<std::mutex> lock(m);
        writes.push_back(write_step{write_kind::full, 0});
        break;
      }
      case 6: {
        const size_t part = next();
        std::lock_guard<std::mutex> lock(m);
        writes.push_back(write_step{write_kind::part, part});
        break;
      }
      case 7: {
        std::lock_guard<std::mutex> lock(m);
        writes.push_back(write_step{(op & 0x80) ? write_kind::fail : write_kind::take, 0});
        break;
      }
    }
  }
  wait_idle();
  std::vector<record> log;
  {
    std::lock_guard<std::mutex> lock(m);
    log = seen;
    // Device write steps no frame used are not carried into the next input.
    writes.clear();
  }
  // What the receive thread handed over, against the data and reset steps.
  std::vector<record> got;
  for (const record &r : log) {
    if (r.kind == rec_kind::rx || r.kind == rec_kind::event) got.push_back(r);
  }
  if (got.size() != expected.size()) fail("reads or events lost or added");
  for (size_t k = 0; k < got.size(); ++k) {
    if (got[k].kind != expected[k].kind || got[k].value != expected[k].value ||
        got[k].bytes != expected[k].bytes)
      fail("read " + std::to_string(k) + " is not the device's");
  }
  check_frames(ok, refused, log);
  return 0;
}
