// Thirty clients that trickle or stall their frames while a bystander sends requests: the
// main loop waits on none of them, so the bystander's requests are answered about as fast
// as without them. Asserts loosely (p99 within 50 ms of the run without them) and prints
// the figures.
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "tests/e2e/tavod_fixture.h"
#include "util/tav_util_clock.h"

namespace {

constexpr int kStalled = 15;
constexpr int kTricklers = 15;
constexpr int kPaceMs = 10;     // between two requests of the bystander
constexpr int kTrickleMs = 50;  // between two bytes of a trickler
constexpr long long kBaselineMs = 1000;
constexpr long long kLoadMs = 3000;  // past the 2 s after which the daemon closes them
constexpr double kSlackUs = 50000;

struct latency_figures {
  double p50_us = 0;
  double p99_us = 0;
  double max_us = 0;
  size_t samples = 0;
};

class tavod_bystander_stress : public tavod_fixture {
 protected:
  // Register requests from c, one every kPaceMs for duration_ms, each awaited.
  latency_figures measure(tavo_client *c, uint32_t *txn, long long duration_ms) {
    std::vector<double> us;
    const long long end = tav_util_now_ms() + duration_ms;
    while (tav_util_now_ms() < end) {
      timespec t0{}, t1{};
      clock_gettime(CLOCK_MONOTONIC, &t0);
      EXPECT_EQ(c->send_register(*txn), 0);
      EXPECT_TRUE(tavod_expect_reply(c, TAVO_MSG_REGISTER_CLIENT, *txn, 0));
      clock_gettime(CLOCK_MONOTONIC, &t1);
      ++*txn;
      us.push_back(static_cast<double>(t1.tv_sec - t0.tv_sec) * 1e6 +
                   static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e3);
      if (::testing::Test::HasFailure()) break;
      ::poll(nullptr, 0, kPaceMs);
    }
    latency_figures f;
    if (us.empty()) return f;
    std::sort(us.begin(), us.end());
    f.samples = us.size();
    f.p50_us = us[us.size() / 2];
    f.p99_us = us[static_cast<size_t>(0.99 * static_cast<double>(us.size() - 1))];
    f.max_us = us.back();
    return f;
  }
};

TEST_F(tavod_bystander_stress, trickling_and_stalled_clients_do_not_slow_a_bystander) {
  ASSERT_TRUE(start());
  tavo_client bystander;
  ASSERT_TRUE(connect_client(&bystander));
  uint32_t txn = 1;
  const latency_figures base = measure(&bystander, &txn, kBaselineMs);

  std::vector<tavo_client> stalled(kStalled), tricklers(kTricklers);
  // From processes of their own: one process may hold only 16 connections.
  for (tavo_client &c : stalled) ASSERT_TRUE(connect_client_from_child(&c));
  for (tavo_client &c : tricklers) ASSERT_TRUE(connect_client_from_child(&c));
  // Half a socket header and nothing more.
  for (tavo_client &c : stalled) {
    const uint8_t half[4] = {0x50, 0x03, 0, 0};
    ASSERT_EQ(c.send_raw(half, sizeof half), 0);
  }
  // A whole header announcing 848 bytes, then one byte every kTrickleMs.
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    std::vector<bool> open(tricklers.size(), true);
    for (tavo_client &c : tricklers) {
      uint8_t hdr[TAVO_SOCK_HDR_SIZE];
      put_host32(hdr, TAVO_REPLY_BUF_SIZE);
      put_host32(hdr + 4, static_cast<uint32_t>(c.id()));
      c.send_raw(hdr, sizeof hdr);
    }
    while (!stop.load()) {
      for (size_t i = 0; i < tricklers.size(); ++i) {
        const uint8_t byte = 0;
        if (open[i] && tricklers[i].send_raw(&byte, 1) != 0) open[i] = false;
      }
      ::poll(nullptr, 0, kTrickleMs);
    }
  });
  const latency_figures load = measure(&bystander, &txn, kLoadMs);
  stop.store(true);
  trickle.join();

  std::printf(
      "bystander without the others: p50 %.0f us, p99 %.0f us, max %.0f us (%zu requests)\n",
      base.p50_us, base.p99_us, base.max_us, base.samples);
  std::printf(
      "bystander with %d stalled and %d trickling: p50 %.0f us, p99 %.0f us, max %.0f us "
      "(%zu requests)\n",
      kStalled, kTricklers, load.p50_us, load.p99_us, load.max_us, load.samples);
  ASSERT_GT(base.samples, 0u);
  ASSERT_GT(load.samples, 0u);
  EXPECT_LE(load.p99_us, base.p99_us + kSlackUs);
  // The stalled and trickling clients were closed for their overdue frames.
  EXPECT_TRUE(wait_for_log("didn't return enough header data", TAVOD_WAIT_MS, kStalled));
  EXPECT_TRUE(wait_for_log("didn't return enough msg data", TAVOD_WAIT_MS, kTricklers));
}

}  // namespace
