// A client that pauses reading while frames arrive for it: its frames wait in order in its
// output queue and reach it when it reads again; only a queue that would go beyond its
// bound closes the connection, and nobody else is affected.
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/tavod_rx_fixture.h"
#include "util/tav_util_clock.h"
#include "util/tav_util_wire.h"

namespace {

using tavo_emu::bytes;
using tavo_emu::make_frame;

constexpr int kFramesPerRead = 50;  // 50 frames of 70 bytes fit one read of the port

class tavod_paused_reader : public tavod_rx_fixture {
 protected:
  std::atomic<int> healthy_due_{0};  // frames sent to the healthy reader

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

// 47 paused readers of a flooded service, each falling behind at its own rate (reader k gets
// k + 1 frames a round, spread over it), and one reader that keeps up. All queues together stay
// within 4 MiB: the paused readers are closed, the furthest behind first, and the healthy one gets
// every frame.
TEST_F(tavod_paused_reader, all_queues_stay_in_their_total_and_the_furthest_behind_go_first) {
  constexpr int kPaused = 47;
  constexpr size_t kPayload = 4000;
  constexpr int kWanted = 8;     // closures to see
  constexpr int kMaxRounds = 6;  // within them no reader reaches its own 512 KiB bound
  constexpr uint8_t kHealthyId = kPaused + 1;
  ASSERT_TRUE(start_ports());
  // From processes of their own: one process may hold only 16 connections.
  std::vector<tavo_client> paused(kPaused);
  tavo_client healthy;
  uint8_t txn = 2;
  for (int k = 0; k < kPaused; ++k) {
    ASSERT_TRUE(connect_client_from_child(&paused[static_cast<size_t>(k)]));
    ASSERT_TRUE(obtain_client_id(&paused[static_cast<size_t>(k)], 0, 1, static_cast<uint8_t>(k + 1),
                                 txn++, 1));
  }
  ASSERT_TRUE(connect_client_from_child(&healthy));
  ASSERT_TRUE(obtain_client_id(&healthy, 0, 1, kHealthyId, txn++, 1));

  std::atomic<int> healthy_got{0};
  std::atomic<bool> healthy_ok{true};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load() || healthy_got.load() < healthy_due_.load()) {
      tavo_client_frame f;
      const int rc = healthy.recv_frame(&f, 200);
      if (rc == TAVO_CLIENT_TIMEOUT) {
        if (stop.load()) break;
        continue;
      }
      if (rc != 0 || f.body.size() < 4 ||
          get_host32(f.body.data()) != static_cast<uint32_t>(healthy_got.load())) {
        healthy_ok.store(false);
        break;
      }
      healthy_got.fetch_add(1);
    }
  });

  const std::string behind = "furthest behind with ";
  int round = 0;
  for (; round < kMaxRounds && count_log(behind) < kWanted; ++round) {
    // Spread over the round: at step s every reader k with k + s >= kPaused - 1 gets a
    // frame, so that at any moment a reader of a higher rate has had at least as many.
    for (int step = 0; step < kPaused; ++step) {
      for (int k = kPaused - 1 - step; k < kPaused; ++k) {
        ASSERT_TRUE(modem().push_frames(
            0, {make_frame(1, static_cast<uint8_t>(k + 1), bytes(kPayload, 0x11))}));
      }
      bytes mine(kPayload, 0x22);
      put_host32(mine.data(), static_cast<uint32_t>(healthy_due_.load()));
      healthy_due_.fetch_add(1);
      ASSERT_TRUE(modem().push_frames(0, {make_frame(1, kHealthyId, mine)}));
    }
    // The total as the state dump shows it.
    const int dumps = count_log("tavod state dump end seq=");
    ASSERT_EQ(::kill(daemon_pid(), SIGUSR2), 0);
    ASSERT_TRUE(wait_for_log("tavod state dump end seq=", TAVOD_WAIT_MS, dumps + 1));
  }
  // Wait until the healthy reader has every frame sent to it.
  const long long deadline = tav_util_now_ms() + TAVOD_WAIT_MS;
  while (healthy_ok.load() && healthy_got.load() < healthy_due_.load() &&
         tav_util_now_ms() < deadline)
    ::poll(nullptr, 0, 10);
  stop.store(true);
  reader.join();
  std::printf("%d rounds, %d paused readers closed, the healthy one got %d of %d frames\n", round,
              count_log(behind), healthy_got.load(), healthy_due_.load());
  EXPECT_TRUE(healthy_ok.load());
  EXPECT_EQ(healthy_got.load(), healthy_due_.load());
  ASSERT_GE(count_log(behind), kWanted);

  // Every dump's total within the bound, and the closed ones in falling order of their rate.
  std::vector<int> closed_rank;
  for (const tavod_log_line &l : log_lines(tavod_sink::android)) {
    const size_t q = l.text.find("tavod state queues queued_bytes=");
    if (q != std::string::npos) {
      EXPECT_LE(std::stoull(l.text.substr(q + 32)), 4u * 1024 * 1024) << l.text;
    }
    if (l.text.find(behind) == std::string::npos) continue;
    for (int k = 0; k < kPaused; ++k) {
      if (l.text.find("closing clientID=" +
                      tavod_hex(static_cast<uint32_t>(paused[static_cast<size_t>(k)].id())) +
                      " on") != std::string::npos)
        closed_rank.push_back(k);
    }
  }
  ASSERT_GE(closed_rank.size(), static_cast<size_t>(kWanted));
  for (size_t i = 0; i < closed_rank.size(); ++i)
    EXPECT_EQ(closed_rank[i], kPaused - 1 - static_cast<int>(i)) << "closure " << i;
  EXPECT_EQ(count_log("output queue full"), 0);
  EXPECT_EQ(healthy.wait_closed(0), TAVO_CLIENT_TIMEOUT);
}

}  // namespace
