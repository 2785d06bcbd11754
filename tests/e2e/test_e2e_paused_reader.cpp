// A client that pauses reading while frames arrive for it: its frames wait in order in its
// output queue and reach it when it reads again; only a queue that would go beyond its
// bound closes the connection, and nobody else is affected.
#include <string>
#include <vector>

#include "tests/e2e/tavod_rx_fixture.h"
#include "util/tav_util_wire.h"

namespace {

using tavo_emu::bytes;
using tavo_emu::make_frame;

constexpr int kFramesPerRead = 50;  // 50 frames of 70 bytes fit one read of the port

class tavod_paused_reader : public tavod_rx_fixture {
 protected:
  void SetUp() override {
    tavod_rx_fixture::SetUp();
    modem_answers = false;
  }

  // Frames of service 1 for client_id, numbered from first in their first four payload
  // bytes, pushed by the modem in reads of kFramesPerRead.
  ::testing::AssertionResult push_numbered(uint8_t client_id, int first, int count,
                                           size_t payload_len) {
    std::vector<bytes> batch;
    for (int n = first; n < first + count; ++n) {
      bytes payload(payload_len, static_cast<uint8_t>(n));
      put_host32(payload.data(), static_cast<uint32_t>(n));
      batch.push_back(make_frame(1, client_id, payload));
      if (static_cast<int>(batch.size()) == kFramesPerRead || n == first + count - 1) {
        if (!modem().push_frames(0, batch)) return ::testing::AssertionFailure() << "push failed";
        batch.clear();
      }
    }
    return ::testing::AssertionSuccess();
  }
};

TEST_F(tavod_paused_reader, gets_every_frame_in_order_when_it_reads_again) {
  constexpr int kFrames = 2000;
  constexpr size_t kPayload = 64;
  ASSERT_TRUE(start_ports());
  tavo_client c;
  ASSERT_TRUE(connect_client(&c));
  ASSERT_TRUE(obtain_client_id(&c, 0, 1, 4, 2, 1));
  const int sent_before = count_log("tavod: TX message on fd=");

  // c reads nothing until the daemon has handed over every frame.
  ASSERT_TRUE(push_numbered(4, 0, kFrames, kPayload));
  ASSERT_TRUE(wait_for_log("tavod: TX message on fd=", TAVOD_WAIT_MS, sent_before + kFrames));

  for (int n = 0; n < kFrames; ++n) {
    bytes payload(kPayload, static_cast<uint8_t>(n));
    put_host32(payload.data(), static_cast<uint32_t>(n));
    ASSERT_TRUE(expect_routed(&c, 0, 1, 4, 0, payload)) << "frame " << n;
  }
  EXPECT_TRUE(expect_quiet(&c));
  EXPECT_EQ(count_log("tavod: TX failed"), 0);
  EXPECT_EQ(count_log("tavod: closing fd="), 0);
}

TEST_F(tavod_paused_reader, beyond_its_queue_bound_only_that_client_is_closed) {
  constexpr size_t kPayload = 1000;  // 1040 bytes a frame to the client: 4 frames a read
  ASSERT_TRUE(start_ports());
  tavo_client paused, reader;
  ASSERT_TRUE(connect_client(&paused));
  ASSERT_TRUE(connect_client(&reader));
  ASSERT_TRUE(obtain_client_id(&paused, 0, 1, 4, 2, 1));
  ASSERT_TRUE(obtain_client_id(&reader, 0, 1, 5, 3, 2));

  // More than the socket and 512 KiB of queue hold.
  std::vector<bytes> batch;
  for (int n = 0; n < 1000; ++n) {
    batch.push_back(make_frame(1, 4, bytes(kPayload, 0x44)));
    if (batch.size() == 4) {
      ASSERT_TRUE(modem().push_frames(0, batch));
      batch.clear();
    }
  }
  EXPECT_TRUE(wait_for_log("output queue full"));
  EXPECT_EQ(paused.wait_closed(TAVOD_WAIT_MS), 0);
  EXPECT_TRUE(wait_for_log("TAVO finish client ID " +
                           tavod_hex(static_cast<uint32_t>(paused.id())) + " being deleted"));

  // The other owner of the service still gets its frames.
  const bytes mine = {0x55, 0x56};
  ASSERT_TRUE(modem().push_frame(0, 1, 5, mine));
  EXPECT_TRUE(expect_routed(&reader, 0, 1, 5, 0, mine));
}

}  // namespace
