// Bytes that a port's receive thread reads while the core does not count the port as open
// (the port layer has it open, the core's record is not active) are dropped with their line:
// nothing is counted, framed or sent to a client.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>

#include "platform/tav_platform_tavo_io.h"
#include "src/tav_tavo.h"
#include "src/tav_tavo_conn.h"
#include "src/tav_tavo_rx.h"
#include "tests/support/tav_test_support.h"

namespace {

std::atomic<int> client_sends{0};

int count_send(int32_t, uint8_t *, int) {
  client_sends.fetch_add(1);
  return 0;
}
bool no_owner(int32_t, tav_tavo_client_owner *) { return false; }
bool no_refusal_log(const tav_tavo_client_owner &, bool) { return false; }
const tav_tavo_frontend_ops counting_frontend = {count_send, no_owner, no_refusal_log};

constexpr uint32_t kPort = 4;
constexpr int kRxBufSize = 5120;
constexpr int kRxHeadroom = 34;
uint8_t rx_buf[kRxBufSize];  // the receive thread reads into it until the process ends
// Kept for the receive thread, which outlives the test.
tav_test_root *root = nullptr;

TEST(TavoRxInactivePort, bytes_read_are_dropped_with_their_line) {
  root = new tav_test_root();
  ASSERT_TRUE(root->make_dirs("/sys/power"));
  ASSERT_TRUE(root->make_dirs("/dev"));
  std::ofstream(root->under("/sys/power/wake_lock")).flush();
  std::ofstream(root->under("/sys/power/wake_unlock")).flush();
  const std::string fifo = root->under("/dev/obccntl4");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(tav_tavo_pwr_up_init(&counting_frontend), TAVO_RESULT_OK);

  // The port layer opens the port with the core's callbacks; the core's record stays closed.
  ASSERT_EQ(linux_tav_tavo_io_open_conn(kPort, rx_buf + kRxHeadroom, kRxBufSize - kRxHeadroom, -1),
            0);
  ASSERT_EQ(tav_tavo_get_status_flags(kPort) & TAVO_CONN_ACTIVE, 0u);
  const int feed = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(feed, 0);

  // A control indication, broadcast (client id 0xFF) and a service frame: none goes anywhere.
  tav_stderr_capture log;
  const uint8_t frames[] = {0x01, 0x0B, 0x00, 0x80, 0x00, 0x00, 0x04, 0x00, 0x27, 0x00,
                            0x00, 0x00, 0x01, 0x07, 0x00, 0x80, 0x01, 0xFF, 0xAA, 0xBB};
  ASSERT_EQ(write(feed, frames, sizeof frames), static_cast<ssize_t>(sizeof frames));
  EXPECT_TRUE(
      log.wait_for("E/Diag_Lib: tav_tavo: Got 20 bytes of RX data for conn_id=4, while "
                   "connection not active... ignoring\n"))
      << log.text();
  tav_tavo_port_counts counts{};
  tav_tavo_rx_get_counts(kPort, &counts);
  EXPECT_EQ(counts.rx_bytes, 0u);
  EXPECT_EQ(counts.rx_frames, 0u);
  EXPECT_EQ(client_sends.load(), 0);
  EXPECT_EQ(log.text().find("tav_tavo: TX/RX - RX"), std::string::npos) << log.text();
  close(feed);
}

}  // namespace
