// Tests of the port I/O layer over real descriptors: the proxy port's socket and a FIFO
// standing in for a device, with the receive thread, its wake lock and the write refusals.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/tav_diag.h"
#include "platform/tav_platform_tavo_io.h"
#include "util/tav_util_clock.h"
#include "src/tav_tavo.h"
#include "tests/support/tav_test_support.h"
#include "tests/unit/tav_test_port_io.h"

namespace {

constexpr int kRxBufSize = 5120;
constexpr int kRxHeadroom = 34;

// One root for the whole process: the wake-lock files are opened once and kept.
tav_test_root *process_root = nullptr;

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What the receive callback saw for one read.
struct rx_record {
  uint32_t conn_id;
  std::vector<uint8_t> bytes;
  const uint8_t *data;
  std::string thread_state;
  // Times the port's wake lock name was in each wake-lock file while the callback ran.
  int wake_locks;
  int wake_unlocks;
};

std::mutex rx_mutex;
std::condition_variable rx_cond;
std::vector<rx_record> rx_records;
int rx_unexpected = 0;

int count_name(const std::string &text, const std::string &name) {
  int n = 0;
  for (size_t pos = text.find(name); pos != std::string::npos;
       pos = text.find(name, pos + name.size()))
    ++n;
  return n;
}

void record_rx(uint32_t conn_id, uint8_t *data, int len) {
  const char *state = tavo_thread_state[conn_id].load();
  // Ports 3 and 47 are used here: neither name is a prefix of the other.
  const std::string name = "tavod_port_wl_" + std::to_string(conn_id);
  const int locks = count_name(read_file(process_root->under("/sys/power/wake_lock")), name);
  const int unlocks = count_name(read_file(process_root->under("/sys/power/wake_unlock")), name);
  std::lock_guard<std::mutex> lock(rx_mutex);
  rx_records.push_back(
      {conn_id, std::vector<uint8_t>(data, data + len), data, state ? state : "", locks, unlocks});
  rx_cond.notify_all();
}

// The events the port layer reported, in order: (conn_id, event).
std::vector<std::pair<uint32_t, uint32_t>> rx_events;

void record_event(uint32_t conn_id, uint32_t event) {
  std::lock_guard<std::mutex> lock(rx_mutex);
  rx_events.emplace_back(conn_id, event);
  rx_cond.notify_all();
}

// Waits until the port layer reported event on conn_id n times in all.
bool wait_for_event(uint32_t conn_id, uint32_t event, size_t n) {
  std::unique_lock<std::mutex> lock(rx_mutex);
  return rx_cond.wait_for(lock, std::chrono::seconds(10), [&] {
    size_t seen = 0;
    for (const auto &e : rx_events) seen += (e.first == conn_id && e.second == event) ? 1 : 0;
    return seen >= n;
  });
}

void unexpected_rx(uint32_t, uint8_t *, int) {
  std::lock_guard<std::mutex> lock(rx_mutex);
  ++rx_unexpected;
}

// Waits until count reads of conn_id were handed to the callback; returns them.
std::vector<rx_record> wait_for_reads(uint32_t conn_id, size_t count) {
  std::unique_lock<std::mutex> lock(rx_mutex);
  std::vector<rx_record> found;
  rx_cond.wait_for(lock, std::chrono::seconds(10), [&] {
    found.clear();
    for (const rx_record &r : rx_records) {
      if (r.conn_id == conn_id) found.push_back(r);
    }
    return found.size() >= count;
  });
  return found;
}

bool powered_up = false;

class io_environment : public ::testing::Environment {
 public:
  void SetUp() override { process_root = tav_test_new_port_root(); }
  void TearDown() override {
    delete process_root;
    process_root = nullptr;
  }
};
const auto *const io_env = ::testing::AddGlobalTestEnvironment(new io_environment);

void ensure_power_up() {
  if (powered_up) return;
  ASSERT_EQ(linux_tav_tavo_io_pwr_up_init(record_rx, record_event), 0);
  powered_up = true;
}

int listen_at(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Receive buffers outlive the tests: a port's receive thread keeps reading into its buffer.
uint8_t port_rx_bufs[TAVO_PORT_COUNT][kRxBufSize];

TEST(TavoIoPowerUp, OpensWaitForItAndASecondCallChangesNothing) {
  if (powered_up) GTEST_SKIP() << "power-up init already ran in this process";
  uint8_t *buf = port_rx_bufs[3];
  ASSERT_EQ(mkfifo(process_root->under("/dev/obccntl3").c_str(), 0600), 0);
  {
    tav_stderr_capture log;
    EXPECT_EQ(linux_tav_tavo_io_open_conn(3, buf + kRxHeadroom, kRxBufSize - kRxHeadroom, -1), -1);
    EXPECT_EQ(log.text(), "E/Diag_Lib: linux_tav_tavo_io: power-up init not called\n");
  }
  ensure_power_up();
  {
    tav_stderr_capture log;
    EXPECT_EQ(linux_tav_tavo_io_pwr_up_init(unexpected_rx, record_event), -1);
    EXPECT_EQ(log.text(), "");
  }

  // Port 3 gets the device control request, which a FIFO refuses; the port opens anyway.
  // What is written to the FIFO comes back to its own receive thread, and so to the
  // callbacks of the first init.
  tav_stderr_capture log;
  ASSERT_EQ(linux_tav_tavo_io_open_conn(3, buf + kRxHeadroom, kRxBufSize - kRxHeadroom, -1), 0);
  EXPECT_NE(log.text().find(
                "E/Diag_Lib: linux_tav_tavo_io_open_conn: open OBC port /dev/obccntl3 for RDWR\n"),
            std::string::npos);
  EXPECT_EQ(tavo_io_conn_table[3].flags.load(), TAVO_IO_CONN_ACTIVE);
  // A port opened once start-up is over takes no number that a client could have.
  EXPECT_GE(tavo_io_conn_table[3].fd, TAVO_IO_FD_FLOOR);
  const uint8_t frame[] = {0x01, 0x05, 0x00, 0x80, 0x00, 0x00};
  ASSERT_EQ(linux_tav_tavo_io_write(3, frame, sizeof frame), 0);
  std::vector<rx_record> reads = wait_for_reads(3, 1);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].bytes, std::vector<uint8_t>(frame, frame + sizeof frame));
  EXPECT_EQ(reads[0].data, buf + kRxHeadroom);
  EXPECT_EQ(reads[0].thread_state, "RX_THREAD_CLIENT_TX");
  EXPECT_EQ(reads[0].wake_locks, 1);
  EXPECT_EQ(reads[0].wake_unlocks, 0);
  std::lock_guard<std::mutex> lock(rx_mutex);
  EXPECT_EQ(rx_unexpected, 0);
}

TEST(TavoIoProxyPort, ReadsHoldTheWakeLockAndWritesReachTheProxyUntilItGoes) {
  ensure_power_up();
  const int server =
      listen_at(process_root->under("/dev/socket/tavo_radio/proxy_tavo_connect_socket"));
  ASSERT_GE(server, 0);
  uint8_t *buf = port_rx_bufs[47];
  const int sock =
      linux_tav_tavo_io_open_conn_proxy("/dev/socket/tavo_radio/proxy_tavo_connect_socket", 1);
  ASSERT_GE(sock, TAVO_IO_FD_FLOOR);
  ASSERT_EQ(linux_tav_tavo_io_open_conn(47, buf + kRxHeadroom, kRxBufSize - kRxHeadroom, sock), 0);
  EXPECT_EQ(tavo_io_conn_table[47].flags.load(), TAVO_IO_CONN_ACTIVE);
  const int proxy = accept(server, nullptr, nullptr);
  ASSERT_GE(proxy, 0);

  tav_stderr_capture log;
  EXPECT_EQ(linux_tav_tavo_io_open_conn(47, buf + kRxHeadroom, kRxBufSize - kRxHeadroom, -1), -1);
  EXPECT_NE(log.text().find("E/Diag_Lib: linux_tav_tavo_io: connection already opened = 47!\n"),
            std::string::npos);

  // The second block is sent only once the first was handled, so each is its own read.
  const uint8_t first[] = {0x01, 0x0B, 0x00};
  ASSERT_EQ(write(proxy, first, sizeof first), static_cast<ssize_t>(sizeof first));
  ASSERT_EQ(wait_for_reads(47, 1).size(), 1u);
  const uint8_t second[] = {0xAA, 0x55};
  ASSERT_EQ(write(proxy, second, sizeof second), static_cast<ssize_t>(sizeof second));
  std::vector<rx_record> reads = wait_for_reads(47, 2);
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].bytes, std::vector<uint8_t>(first, first + sizeof first));
  EXPECT_EQ(reads[1].bytes, std::vector<uint8_t>(second, second + sizeof second));
  // Each read holds the port's wake lock while its data is handled, and releases it after.
  EXPECT_EQ(reads[0].wake_locks, 1);
  EXPECT_EQ(reads[0].wake_unlocks, 0);
  EXPECT_EQ(reads[1].wake_locks, 2);
  EXPECT_EQ(reads[1].wake_unlocks, 1);

  const uint8_t frame[] = {0x01, 0x06, 0x00, 0x00, 0x03, 0x07, 0x42};
  ASSERT_EQ(linux_tav_tavo_io_write(47, frame, sizeof frame), 0);
  uint8_t got[16];
  ASSERT_EQ(read(proxy, got, sizeof got), static_cast<ssize_t>(sizeof frame));
  EXPECT_EQ(memcmp(got, frame, sizeof frame), 0);

  // The proxy goes away: reads see the end of the stream, which is no modem reset; the
  // connection is closed, the port inactive, and the core told, so that the next frame
  // connects again. A write in between is refused.
  close(proxy);
  close(server);
  ASSERT_TRUE(log.wait_for("E/Diag_Lib: Got invalid number of bytes from read = 0, errno=0\n"))
      << log.text();
  ASSERT_TRUE(wait_for_event(47, TAVO_IO_EVENT_PROXY_CLOSED, 1));
  EXPECT_TRUE(log.wait_for("E/Diag_Lib: linux_tav_tavo_io: closing the proxy connection on fd=" +
                           std::to_string(sock) + ": the proxy closed the connection\n"))
      << log.text();
  EXPECT_EQ(tavo_io_conn_table[47].flags.load(), 0u);
  EXPECT_EQ(linux_tav_tavo_io_write(47, frame, sizeof frame), -1);
  EXPECT_TRUE(log.wait_for("E/Diag_Lib: linux_tav_tavo_io: connection not active conn_id = 47!\n"))
      << log.text();
  linux_tav_tavo_io_port_view view{};
  linux_tav_tavo_io_get_port(47, &view);
  EXPECT_FALSE(view.open);
  EXPECT_EQ(view.fd, -1);
}

TEST(TavoIoProxyPort, FramesThatDoNotFitWaitWholeAndAFullQueueClosesTheConnection) {
  ensure_power_up();
  size_t closed_before;
  {
    std::lock_guard<std::mutex> lock(rx_mutex);
    closed_before = 0;
    for (const auto &e : rx_events) closed_before += e.second == TAVO_IO_EVENT_PROXY_CLOSED;
  }
  tav_test_proxy_peer p;
  tav_test_open_proxy_port(&p, *process_root, port_rx_bufs[47] + kRxHeadroom,
                           kRxBufSize - kRxHeadroom);
  if (::testing::Test::HasFatalFailure()) return;
  long long due = 0;
  EXPECT_EQ(linux_tav_tavo_io_proxy_watch(&due), -1) << "nothing waits yet";
  EXPECT_EQ(due, -1);

  // Frames of 4000 bytes, each tagged with its number, until some wait in the queue: the
  // peer reads nothing, and no write blocks.
  std::vector<std::vector<uint8_t>> frames;
  tav_stderr_capture log;
  long long before = 0;
  long long after = 0;
  while (linux_tav_tavo_io_proxy_watch(&due) < 0) {
    frames.push_back(tav_test_tagged_frame(4000, static_cast<uint8_t>(frames.size())));
    before = tav_util_now_ms();
    ASSERT_EQ(linux_tav_tavo_io_write(47, frames.back().data(), 4000), 0) << log.text();
    after = tav_util_now_ms();
    ASSERT_LT(frames.size(), 1000u);
  }
  EXPECT_EQ(linux_tav_tavo_io_proxy_watch(&due), p.sock);
  // The first frame that waits may wait as long as a device's frames wait for their driver.
  EXPECT_EQ(linux_tav_tavo_io_write_timeout_ms(), TAVO_IO_WRITE_TIMEOUT_MS);
  EXPECT_GE(due, before + TAVO_IO_WRITE_TIMEOUT_MS);
  EXPECT_LE(due, after + TAVO_IO_WRITE_TIMEOUT_MS);
  for (int i = 0; i < 3; ++i) {
    frames.push_back(tav_test_tagged_frame(4000, static_cast<uint8_t>(frames.size())));
    ASSERT_EQ(linux_tav_tavo_io_write(47, frames.back().data(), 4000), 0);
  }

  // The peer reads while the main loop's flush sends what waits: the stream holds every
  // frame whole and in order.
  tav_test_expect_proxy_stream(p.peer, frames, 8192);
  if (::testing::Test::HasFatalFailure()) return;
  EXPECT_EQ(linux_tav_tavo_io_proxy_watch(&due), -1) << "the queue ran empty";

  // Now nothing is read: frames fill the socket, then the queue, until one would pass its
  // bound. That one closes the connection and is refused; nothing waits any more.
  int refused_at = -1;
  for (int i = 0; i < 1000 && refused_at < 0; ++i) {
    const std::vector<uint8_t> f = tav_test_tagged_frame(4000, 0xEE);
    if (linux_tav_tavo_io_write(47, f.data(), 4000) != 0) refused_at = i;
  }
  ASSERT_GT(refused_at, 0);
  EXPECT_TRUE(log.wait_for("E/Diag_Lib: linux_tav_tavo_io: closing the proxy connection on fd=" +
                           std::to_string(p.sock) + ": output queue full\n"))
      << log.text();
  EXPECT_EQ(linux_tav_tavo_io_proxy_watch(&due), -1);
  ASSERT_TRUE(wait_for_event(47, TAVO_IO_EVENT_PROXY_CLOSED, closed_before + 1));
  EXPECT_EQ(tavo_io_conn_table[47].flags.load(), 0u);
  // The close is logged once, by the path that closed it.
  EXPECT_EQ(count_name(log.text(), "closing the proxy connection"), 1) << log.text();
}

TEST(TavoIoPort, RefusalsAreLoggedAndLeaveThePortClosed) {
  ensure_power_up();
  uint8_t *buf = port_rx_bufs[5];
  const uint8_t frame[] = {0x01, 0x05, 0x00, 0x00, 0x00, 0x00};
  struct refusal {
    const char *what;
    int rc;
    const char *line;
  };
  tav_stderr_capture log;
  const refusal cases[] = {
      {"write to port 48", linux_tav_tavo_io_write(48, frame, sizeof frame),
       "E/Diag_Lib: linux_tav_tavo_io: bad conn_id = 48!\n"},
      {"write to a port never opened", linux_tav_tavo_io_write(5, frame, sizeof frame),
       "E/Diag_Lib: linux_tav_tavo_io: connection not active conn_id = 5!\n"},
      {"open port 48", linux_tav_tavo_io_open_conn(48, buf, kRxBufSize, -1),
       "E/Diag_Lib: linux_tav_tavo_io: bad conn_id = 48!\n"},
      {"open without a buffer", linux_tav_tavo_io_open_conn(5, nullptr, kRxBufSize, -1),
       "E/Diag_Lib: linux_tav_tavo_io: NULL rxbuf pointer\n"},
      {"open a missing device", linux_tav_tavo_io_open_conn(5, buf, kRxBufSize, -1),
       "E/Diag_Lib: linux_tav_tavo_io: Unable to open port id /dev/obccntl5, error [2:No such file "
       "or directory]\n"},
  };
  const std::string &text = log.text();
  for (const refusal &c : cases) {
    EXPECT_EQ(c.rc, -1) << c.what;
    EXPECT_NE(text.find(c.line), std::string::npos) << c.what << "\n" << text;
  }
  EXPECT_EQ(tavo_io_conn_table[5].fd, -1);
  EXPECT_EQ(tavo_io_conn_table[5].flags.load(), 0u);
}

}  // namespace
