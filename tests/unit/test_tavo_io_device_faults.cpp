// The port layer against a device and a proxy that misbehave. A FIFO stands in for a device
// port; this program's own read and write, which every call of the port layer in it goes
// through, can make the FIFO's reads find nothing or fail with a modem reset, and its writes
// find no room, while poll still reports what the FIFO holds. The proxy's socket gets the
// kernel's smallest send buffer, so that a frame goes out in part, and its peer stops
// reading to make sends fail.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/tav_platform_tavo_io.h"
#include "tests/support/tav_test_support.h"
#include "tests/unit/tav_test_port_io.h"
#include "util/tav_util_clock.h"

namespace {

// What the device's next calls do. Guarded by script_mutex.
std::mutex script_mutex;
int script_fd = -1;           // the port's descriptor; other descriptors are left alone
std::deque<int> read_errors;  // errno of each next read of script_fd (then the FIFO's own)
long long full_until_ns = 0;  // writes find no room until then (CLOCK_MONOTONIC)
bool full_from_next = false;  // the next write starts a full spell of full_for_ns
long long full_for_ns = 0;
int write_attempts = 0;  // writes of script_fd

long long now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

template <typename F>
F real_fn(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t read(int fd, void *buf, size_t len) {
  static const auto real = real_fn<ssize_t (*)(int, void *, size_t)>("read");
  {
    std::lock_guard<std::mutex> lock(script_mutex);
    if (fd == script_fd && !read_errors.empty()) {
      const int err = read_errors.front();
      read_errors.pop_front();
      errno = err;
      return -1;
    }
  }
  return real(fd, buf, len);
}

extern "C" ssize_t write(int fd, const void *buf, size_t len) {
  static const auto real = real_fn<ssize_t (*)(int, const void *, size_t)>("write");
  {
    std::lock_guard<std::mutex> lock(script_mutex);
    if (fd == script_fd) {
      ++write_attempts;
      if (full_from_next) {
        full_from_next = false;
        full_until_ns = now_ns() + full_for_ns;
      }
      if (now_ns() < full_until_ns) {
        errno = EAGAIN;
        return -1;
      }
    }
  }
  return real(fd, buf, len);
}

namespace {

constexpr int kRxBufSize = 5120;
constexpr int kRxHeadroom = 34;
constexpr uint32_t kPort = 3;
constexpr int kWriteTimeoutMs = 500;
uint8_t port_rx_bufs[TAVO_PORT_COUNT][kRxBufSize];

std::mutex rx_mutex;
std::condition_variable rx_cond;
std::vector<uint8_t> rx_stream[TAVO_PORT_COUNT];  // every byte read, per port
std::vector<std::pair<uint32_t, uint32_t>> events;
int drops = 0;

void record_rx(uint32_t conn_id, uint8_t *data, int len) {
  std::lock_guard<std::mutex> lock(rx_mutex);
  rx_stream[conn_id].insert(rx_stream[conn_id].end(), data, data + len);
  rx_cond.notify_all();
}

void record_event(uint32_t conn_id, uint32_t event) {
  std::lock_guard<std::mutex> lock(rx_mutex);
  events.emplace_back(conn_id, event);
  rx_cond.notify_all();
}

void record_drop(uint32_t, const uint8_t *, int, int) {
  std::lock_guard<std::mutex> lock(rx_mutex);
  ++drops;
}

// Waits until the port has read at least n bytes in all; returns what it read.
std::vector<uint8_t> wait_rx(uint32_t conn_id, size_t n) {
  std::unique_lock<std::mutex> lock(rx_mutex);
  rx_cond.wait_for(lock, std::chrono::seconds(10), [&] { return rx_stream[conn_id].size() >= n; });
  return rx_stream[conn_id];
}

bool wait_event(uint32_t conn_id, uint32_t event, size_t n) {
  std::unique_lock<std::mutex> lock(rx_mutex);
  return rx_cond.wait_for(lock, std::chrono::seconds(10), [&] {
    size_t seen = 0;
    for (const auto &e : events) seen += (e.first == conn_id && e.second == event) ? 1 : 0;
    return seen >= n;
  });
}

size_t count_events(uint32_t conn_id, uint32_t event) {
  std::lock_guard<std::mutex> lock(rx_mutex);
  size_t seen = 0;
  for (const auto &e : events) seen += (e.first == conn_id && e.second == event) ? 1 : 0;
  return seen;
}

void forget_rx(uint32_t conn_id) {
  std::lock_guard<std::mutex> lock(rx_mutex);
  rx_stream[conn_id].clear();
}

// The handset root of the whole process, the power-up init and port 3 on its FIFO, once;
// feed_fd writes into the FIFO as the modem would. The receive threads read on until the
// process ends: the root stays for them.
tav_test_root *process_root = nullptr;
int feed_fd = -1;

class device_environment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Frames may wait kWriteTimeoutMs for room, for the proxy to read as for a device.
    setenv("TAVOD_PORT_WRITE_TIMEOUT_MS", std::to_string(kWriteTimeoutMs).c_str(), 1);
    process_root = tav_test_new_port_root();
    ASSERT_EQ(linux_tav_tavo_io_pwr_up_init(record_rx, record_event, nullptr, record_drop), 0);
    const std::string fifo = process_root->under("/dev/obccntl3");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    uint8_t *buf = port_rx_bufs[kPort];
    ASSERT_EQ(linux_tav_tavo_io_open_conn(kPort, buf + kRxHeadroom, kRxBufSize - kRxHeadroom, -1),
              0);
    {
      std::lock_guard<std::mutex> lock(script_mutex);
      script_fd = tavo_io_conn_table[kPort].fd;
    }
    feed_fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(feed_fd, 0);
  }
};
const auto *const device_env = ::testing::AddGlobalTestEnvironment(new device_environment);

// How often needle has been logged so far.
int logged(tav_stderr_capture *log, const std::string &needle) {
  (void)log->text();
  return log->occurrences(needle);
}

void feed(const std::vector<uint8_t> &bytes) {
  ASSERT_EQ(::write(feed_fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

struct empty_read_case {
  const char *name;
  int empty_reads;      // reads in a row that find nothing after the wait said readable
  int logged_failures;  // of them taken as a failed read
};

class device_empty_reads : public ::testing::TestWithParam<empty_read_case> {};

// A wake-up with nothing to read goes back to the wait; twice in a row is a driver whose
// poll and read disagree, a failed read with its line and pause. The bytes are read then.
TEST_P(device_empty_reads, go_back_to_the_wait_and_the_bytes_arrive) {
  const empty_read_case &c = GetParam();
  forget_rx(kPort);
  tav_stderr_capture log;
  {
    std::lock_guard<std::mutex> lock(script_mutex);
    read_errors.assign(static_cast<size_t>(c.empty_reads), EAGAIN);
  }
  const std::vector<uint8_t> bytes = tav_test_tagged_frame(9, 0x3C);
  feed(bytes);
  EXPECT_EQ(wait_rx(kPort, bytes.size()), bytes);
  EXPECT_EQ(logged(&log, "E/Diag_Lib: Got invalid number of bytes from read = -1, errno=11\n"),
            c.logged_failures)
      << log.text();
  std::lock_guard<std::mutex> lock(script_mutex);
  EXPECT_TRUE(read_errors.empty());
}

INSTANTIATE_TEST_SUITE_P(nothing_to_read, device_empty_reads,
                         ::testing::Values(empty_read_case{"once", 1, 0},
                                           empty_read_case{"twice_in_a_row", 2, 1}),
                         [](const ::testing::TestParamInfo<empty_read_case> &p) {
                           return p.param.name;
                         });

// The driver says it has room and then takes nothing for a while: the frames wait, go out
// whole and in order once it takes them, and none is given up. Between two refused writes
// the thread pauses, so it does not spin through the spell.
TEST(DeviceFullAfterRoom, frames_wait_whole_and_the_thread_does_not_spin) {
  constexpr long long kSpellNs = 30LL * 1000 * 1000;
  forget_rx(kPort);
  tav_stderr_capture log;
  {
    std::lock_guard<std::mutex> lock(script_mutex);
    full_from_next = true;
    full_for_ns = kSpellNs;
    write_attempts = 0;
  }
  std::vector<uint8_t> want;
  for (uint8_t tag = 1; tag <= 3; ++tag) {
    const std::vector<uint8_t> f = tav_test_tagged_frame(40, tag);
    ASSERT_EQ(linux_tav_tavo_io_write(kPort, f.data(), static_cast<int>(f.size())), 0);
    want.insert(want.end(), f.begin(), f.end());
  }
  // Written, they come back through the FIFO to the port's own reads.
  EXPECT_EQ(wait_rx(kPort, want.size()), want);
  {
    std::lock_guard<std::mutex> lock(rx_mutex);
    EXPECT_EQ(drops, 0);
  }
  EXPECT_EQ(logged(&log, "given up"), 0) << log.text();
  std::lock_guard<std::mutex> lock(script_mutex);
  EXPECT_GT(write_attempts, 3) << "the driver never refused a write";
  // A pause of 1 ms at least between refused writes: about 30 in the spell, and 3 that go.
  EXPECT_LE(write_attempts, 40);
}

// A read that fails with a modem reset: writes are refused until the next good read ends
// the reset, and then go out again.
TEST(DeviceReset, writes_are_refused_until_a_good_read) {
  forget_rx(kPort);
  const size_t detected = count_events(kPort, TAVO_IO_EVENT_RESET_DETECTED);
  const size_t cleared = count_events(kPort, TAVO_IO_EVENT_RESET_CLEARED);
  tav_stderr_capture log;
  {
    std::lock_guard<std::mutex> lock(script_mutex);
    read_errors.assign(1, ENETRESET);
  }
  // Bytes to wake the thread: its read fails with the reset, and leaves them for later.
  const std::vector<uint8_t> wake = tav_test_tagged_frame(7, 0x11);
  feed(wake);
  ASSERT_TRUE(wait_event(kPort, TAVO_IO_EVENT_RESET_DETECTED, detected + 1));
  const std::vector<uint8_t> f = tav_test_tagged_frame(12, 0x22);
  EXPECT_EQ(linux_tav_tavo_io_write(kPort, f.data(), static_cast<int>(f.size())), -1);
  EXPECT_EQ(logged(&log, "E/Diag_Lib: linux_tav_tavo_io: connection in modem reset conn_id = 3!\n"),
            1)
      << log.text();

  // After its pause the thread reads the bytes: the reset is over and writes go out.
  ASSERT_TRUE(wait_event(kPort, TAVO_IO_EVENT_RESET_CLEARED, cleared + 1));
  EXPECT_EQ(tavo_io_conn_table[kPort].flags.load(), TAVO_IO_CONN_ACTIVE);
  ASSERT_EQ(linux_tav_tavo_io_write(kPort, f.data(), static_cast<int>(f.size())), 0);
  std::vector<uint8_t> want(wake);
  want.insert(want.end(), f.begin(), f.end());
  EXPECT_EQ(wait_rx(kPort, want.size()), want);
  EXPECT_EQ(count_events(kPort, TAVO_IO_EVENT_RESET_DETECTED), detected + 1);
}

// Port 47 on a connection whose socket on the port layer's side has the kernel's smallest
// send buffer.
void open_proxy(tav_test_proxy_peer *p) {
  tav_test_open_proxy_port(p, *process_root, port_rx_bufs[TAVO_PROXY_CONN_ID] + kRxHeadroom,
                           kRxBufSize - kRxHeadroom, true);
}

// Waits until the port layer has closed the proxy connection and the port is free again.
void wait_proxy_closed(size_t closed_before) {
  ASSERT_TRUE(wait_event(TAVO_PROXY_CONN_ID, TAVO_IO_EVENT_PROXY_CLOSED, closed_before + 1));
  EXPECT_EQ(tavo_io_conn_table[TAVO_PROXY_CONN_ID].flags.load(), 0u);
}

// A frame that the socket takes only in part has its rest queued: the proxy reads every
// frame whole and in order once the main loop sends what waits.
TEST(ProxyPartialSend, rest_of_a_frame_waits_and_the_stream_stays_whole) {
  const size_t closed = count_events(TAVO_PROXY_CONN_ID, TAVO_IO_EVENT_PROXY_CLOSED);
  tav_test_proxy_peer p;
  open_proxy(&p);
  if (::testing::Test::HasFatalFailure()) return;
  tav_stderr_capture log;
  constexpr size_t kLen = 5000;
  std::vector<std::vector<uint8_t>> frames;
  long long due = 0;
  frames.push_back(tav_test_tagged_frame(kLen, 0));
  ASSERT_EQ(linux_tav_tavo_io_write(TAVO_PROXY_CONN_ID, frames[0].data(), kLen), 0);
  // Part of the first frame is in the socket, its rest waits.
  int in_socket = 0;
  ASSERT_EQ(ioctl(p.peer, FIONREAD, &in_socket), 0);
  ASSERT_GT(in_socket, 0);
  ASSERT_LT(in_socket, static_cast<int>(kLen)) << "the socket took the whole frame";
  EXPECT_EQ(linux_tav_tavo_io_proxy_watch(&due), p.sock);
  for (uint8_t tag = 1; tag <= 4; ++tag) {
    frames.push_back(tav_test_tagged_frame(kLen, tag));
    ASSERT_EQ(linux_tav_tavo_io_write(TAVO_PROXY_CONN_ID, frames.back().data(), kLen), 0);
  }

  tav_test_expect_proxy_stream(p.peer, frames, 1024);
  if (::testing::Test::HasFatalFailure()) return;
  EXPECT_EQ(linux_tav_tavo_io_proxy_watch(&due), -1) << "the queue ran empty";
  EXPECT_EQ(logged(&log, "closing the proxy connection"), 0) << log.text();
  linux_tav_tavo_io_close_proxy("the test is over");
  wait_proxy_closed(closed);
}

struct stall_case {
  const char *name;
  bool by_next_frame;  // the next frame finds the oldest overdue; else the main loop's look
};

class proxy_stall : public ::testing::TestWithParam<stall_case> {};

// The proxy reads nothing while a frame waits: once the frame has waited the write time-out,
// the next frame for the proxy, or the main loop's next look at the queue, closes the
// connection for that reason.
TEST_P(proxy_stall, closes_the_connection_once_the_oldest_frame_waited_its_time) {
  const size_t closed = count_events(TAVO_PROXY_CONN_ID, TAVO_IO_EVENT_PROXY_CLOSED);
  tav_test_proxy_peer p;
  open_proxy(&p);
  if (::testing::Test::HasFatalFailure()) return;
  tav_stderr_capture log;
  const std::vector<uint8_t> f = tav_test_tagged_frame(5000, 0x66);
  ASSERT_EQ(linux_tav_tavo_io_write(TAVO_PROXY_CONN_ID, f.data(), 5000), 0);
  long long due = 0;
  ASSERT_EQ(linux_tav_tavo_io_proxy_watch(&due), p.sock) << "nothing waits";
  // Before its time a look changes nothing.
  linux_tav_tavo_io_proxy_service(false);
  EXPECT_EQ(logged(&log, "closing the proxy connection"), 0) << log.text();
  for (long long now = tav_util_now_ms(); now < due; now = tav_util_now_ms())
    poll(nullptr, 0, static_cast<int>(due - now));
  if (GetParam().by_next_frame) {
    EXPECT_EQ(linux_tav_tavo_io_write(TAVO_PROXY_CONN_ID, f.data(), 5000), -1);
  } else {
    linux_tav_tavo_io_proxy_service(false);
  }
  EXPECT_EQ(logged(&log, "E/Diag_Lib: linux_tav_tavo_io: closing the proxy connection on fd=" +
                             std::to_string(p.sock) + ": a queued frame waited " +
                             std::to_string(kWriteTimeoutMs) + " ms for the proxy to read\n"),
            1)
      << log.text();
  wait_proxy_closed(closed);
  EXPECT_EQ(logged(&log, "closing the proxy connection"), 1) << log.text();
}

INSTANTIATE_TEST_SUITE_P(stalls, proxy_stall,
                         ::testing::Values(stall_case{"next_frame", true},
                                           stall_case{"main_loop", false}),
                         [](const ::testing::TestParamInfo<stall_case> &p) {
                           return p.param.name;
                         });

struct send_failure_case {
  const char *name;
  bool queued;  // frames wait when the proxy stops taking them, and the main loop sends them
};

class proxy_send_failure : public ::testing::TestWithParam<send_failure_case> {};

// The proxy shuts its reading side: the next send fails, which closes the connection with
// that reason, whether the frame went to the socket at once or waited for the main loop.
TEST_P(proxy_send_failure, closes_the_connection_with_its_reason) {
  const size_t closed = count_events(TAVO_PROXY_CONN_ID, TAVO_IO_EVENT_PROXY_CLOSED);
  tav_test_proxy_peer p;
  open_proxy(&p);
  if (::testing::Test::HasFatalFailure()) return;
  tav_stderr_capture log;
  const std::vector<uint8_t> f = tav_test_tagged_frame(5000, 0x77);
  long long due = 0;
  if (GetParam().queued) {
    ASSERT_EQ(linux_tav_tavo_io_write(TAVO_PROXY_CONN_ID, f.data(), 5000), 0);
    ASSERT_EQ(linux_tav_tavo_io_proxy_watch(&due), p.sock) << "nothing waits";
  }
  ASSERT_EQ(shutdown(p.peer, SHUT_RD), 0);
  if (GetParam().queued) {
    linux_tav_tavo_io_proxy_service(true);
    EXPECT_EQ(logged(&log, "E/Diag_Lib: tav_tavo: Write failed, rc = -1, errno = 32!\n"), 1)
        << log.text();
  } else {
    EXPECT_EQ(linux_tav_tavo_io_write(TAVO_PROXY_CONN_ID, f.data(), 5000), -1);
  }
  EXPECT_EQ(logged(&log, "E/Diag_Lib: linux_tav_tavo_io: closing the proxy connection on fd=" +
                             std::to_string(p.sock) + ": send failed\n"),
            1)
      << log.text();
  wait_proxy_closed(closed);
  EXPECT_EQ(logged(&log, "closing the proxy connection"), 1) << log.text();
}

INSTANTIATE_TEST_SUITE_P(send_fails, proxy_send_failure,
                         ::testing::Values(send_failure_case{"at_once", false},
                                           send_failure_case{"from_the_queue", true}),
                         [](const ::testing::TestParamInfo<send_failure_case> &p) {
                           return p.param.name;
                         });

}  // namespace
