// What a client's bad traffic costs in log: the lines logged while its messages are handled,
// and the main loop's lines of the passes that serve it, are written in full for 20 messages
// a second that log errors, then once per call site until the second is over; what was held
// back is reported in one line. Its messages are handled as before, and a
// client that logs no errors is not held back.
#include <cstdint>
#include <string>
#include <vector>

#include "proto/tav_proto_msg.h"
#include "tests/e2e/tavod_fixture.h"
#include "util/tav_util_clock.h"

namespace {

constexpr int kErrorsPerSecond = 20;
constexpr int kFrames = 4000;
constexpr const char *kBadSize = "tav_tavo_tx_msg: Bad input message size = 0";

class tavod_log_limits : public tavod_fixture {};

// Frames of a socket header alone, which carry no message.
std::vector<uint8_t> header_only_frames(int32_t id, int count) {
  std::vector<uint8_t> bytes(static_cast<size_t>(count) * TAVO_SOCK_HDR_SIZE);
  for (int i = 0; i < count; ++i) {
    tavo_sock_hdr_write(bytes.data() + static_cast<size_t>(i) * TAVO_SOCK_HDR_SIZE,
                        tavo_sock_hdr{TAVO_SOCK_HDR_SIZE, id});
  }
  return bytes;
}

TEST_F(tavod_log_limits, a_stream_of_header_only_frames_costs_bounded_log) {
  ASSERT_TRUE(start());
  tavo_client flooder;
  tavo_client bystander;
  ASSERT_TRUE(connect_client(&flooder));
  ASSERT_TRUE(connect_client(&bystander));
  // Each frame is refused as before: one error line each, no reply, the connection stays.
  const std::vector<uint8_t> one = header_only_frames(flooder.id(), 1);
  ASSERT_EQ(flooder.send_raw(one.data(), one.size()), 0);
  ASSERT_TRUE(wait_for_log(kBadSize));

  const long long began_ms = tav_util_now_ms();
  const int lines_before = static_cast<int>(log_lines(tavod_sink::android).size());
  const std::vector<uint8_t> frames = header_only_frames(flooder.id(), kFrames);
  ASSERT_EQ(flooder.send_raw(frames.data(), frames.size()), 0);
  // Frames are handled in order: the answer to a request sent after them comes after all.
  ASSERT_EQ(flooder.send_register(1), 0);
  ASSERT_TRUE(tavod_expect_reply(&flooder, TAVO_MSG_REGISTER_CLIENT, 1, 0));
  const long long seconds = (tav_util_now_ms() - began_ms) / 1000 + 1;
  const int lines = static_cast<int>(log_lines(tavod_sink::android).size()) - lines_before;
  const int bad = count_log(kBadSize);

  std::printf("%d header-only frames in %lld s: %d log lines, %d of them for a frame\n", kFrames,
              seconds, lines, bad);
  // At most 20 frames a second are logged in full, then one line of each call site, and a
  // report per window; without the limit every frame logged six lines.
  EXPECT_LE(bad, 1 + (kErrorsPerSecond + 1) * (seconds + 1));
  EXPECT_LE(lines, 8 * (kErrorsPerSecond + 1) * (seconds + 1));
  EXPECT_GT(bad, 1);

  // The bystander's lines are its own: nothing of it is held back.
  const int before = count_log("tavod: RX 848 bytes on fd=");
  ASSERT_EQ(bystander.send_register(2), 0);
  ASSERT_TRUE(tavod_expect_reply(&bystander, TAVO_MSG_REGISTER_CLIENT, 2, 0));
  EXPECT_TRUE(wait_for_log("tavod: RX 848 bytes on fd=", TAVOD_WAIT_MS, before + 1));

  // The flooder's end reports the lines held back since the last report.
  const std::string report = "log lines for clientID=" + tavod_hex(flooder.id()) + " suppressed";
  flooder.close();
  ASSERT_TRUE(wait_for_log("tavod: after closing fd="));
  ASSERT_TRUE(wait_for_log(report));
  // Every frame is accounted for: written, or among the lines the reports counted.
  long long suppressed = 0;
  for (const tavod_log_line &l : log_lines(tavod_sink::android)) {
    unsigned n = 0;
    if (l.text.find(report) != std::string::npos &&
        std::sscanf(l.text.c_str(), "tavod: %u log lines", &n) == 1)
      suppressed += n;
  }
  EXPECT_GE(suppressed + bad, kFrames + 1);
}

}  // namespace
