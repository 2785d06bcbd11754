// A port whose driver holds every write for 1.9 s, just under the waiting budget of one
// write: its client keeps sending, while a bystander on another port times its round trips.
// A frame for a port whose last writes were quick is written by its caller, the main thread;
// the first write the driver holds holds the main thread with it, once, and the port's
// frames go through its queue from then on, so that only the slow port's own thread waits
// for its driver and the bystander is served as fast as without it. The slow port spends its
// budget in two writes and then fails its requests at once. Asserts loosely (no reply but
// the one of that first write held for anything near a write) and prints the figures.
// Frames that wait for a stalled driver go out whole and in order once it takes them; a full
// queue refuses at once.
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "platform/tav_platform_tavo_io_txq.h"
#include "tests/e2e/tavod_modem_fixture.h"
#include "util/tav_util_clock.h"

namespace {

constexpr auto kSlowWrite = std::chrono::milliseconds(1900);
constexpr long long kMeasureMs = 6000;
constexpr int kPaceMs = 5;        // between two round trips of the bystander
constexpr int kSlowPaceMs = 100;  // between two requests of the slow port's client

class tavod_slow_port : public tavod_modem_fixture {};

TEST_F(tavod_slow_port, port_whose_writes_take_just_under_the_bound_holds_others_for_one_write) {
  modem_ports = {0, 1};
  ASSERT_TRUE(start());
  tavo_client slow;
  tavo_client bystander;
  ASSERT_TRUE(connect_client(&slow));
  ASSERT_TRUE(connect_client(&bystander));
  // Both ports open and answering before the driver of port 0 turns slow.
  uint32_t txn = 1;
  for (uint32_t port : {0u, 1u}) {
    ASSERT_TRUE(send_request(&bystander, TAVO_MSG_GET_VERSION_INFO, port, txn, tavo_cmd_empty()));
    ASSERT_TRUE(tavod_expect_reply(&bystander, TAVO_MSG_GET_VERSION_INFO, txn, 0));
    ++txn;
  }
  modem().set_write_delay(0, kSlowWrite);

  // The slow port's client sends a request every kSlowPaceMs and takes whatever comes back.
  std::atomic<bool> stop{false};
  std::atomic<int> slow_sent{0};
  std::atomic<int> slow_refused{0};
  std::thread slow_client([&] {
    for (uint32_t slow_txn = 1000; !stop.load(); ++slow_txn) {
      const tavo_msg_hdr hdr = tavo_client_make_hdr(TAVO_MSG_GET_VERSION_INFO,
                                                    static_cast<uint32_t>(slow.id()), slow_txn, 0);
      if (slow.send_msg(hdr, tavo_cmd_empty()) != 0) return;
      slow_sent.fetch_add(1);
      tavo_client_frame f;
      while (slow.recv_frame(&f, 0) == 0) {
        if (f.hdr.msg_id == TAVO_MSG_GET_VERSION_INFO && f.hdr.result_code == -1)
          slow_refused.fetch_add(1);
      }
      ::poll(nullptr, 0, kSlowPaceMs);
    }
  });

  std::vector<double> ms;
  const long long end = tav_util_now_ms() + kMeasureMs;
  for (; tav_util_now_ms() < end && !HasFailure(); ++txn) {
    timespec t0{}, t1{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    ASSERT_TRUE(send_request(&bystander, TAVO_MSG_GET_VERSION_INFO, 1, txn, tavo_cmd_empty()));
    EXPECT_TRUE(tavod_expect_reply(&bystander, TAVO_MSG_GET_VERSION_INFO, txn, 0));
    clock_gettime(CLOCK_MONOTONIC, &t1);
    ms.push_back(static_cast<double>(t1.tv_sec - t0.tv_sec) * 1e3 +
                 static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e6);
    ::poll(nullptr, 0, kPaceMs);
  }
  stop.store(true);
  slow_client.join();
  modem().set_write_delay(0, std::chrono::milliseconds(0));

  ASSERT_GE(ms.size(), 2u);
  std::sort(ms.begin(), ms.end());
  const double p99 = ms[static_cast<size_t>(0.99 * static_cast<double>(ms.size() - 1))];
  std::printf(
      "bystander on port 1 while port 0 takes %lld ms per write: p50 %.2f ms, p99 %.2f ms, "
      "max %.2f ms (%zu round trips); slow port: %d requests, %d failed back\n",
      static_cast<long long>(kSlowWrite.count()), ms[ms.size() / 2], p99, ms.back(), ms.size(),
      slow_sent.load(), slow_refused.load());
  // A main thread that kept writing to the slow port would hold every round trip for up to
  // a write; here one round trip at most waits for the first slow write. The target (p99
  // under 5 ms) is printed above, the bound here leaves room for sanitizers and a loaded
  // machine.
  EXPECT_LT(ms[ms.size() - 2], 500.0);
  EXPECT_LT(ms.back(), static_cast<double>(kSlowWrite.count()) + 500.0);
  // The two slow writes spent the port's budget: its requests are then failed back at once.
  EXPECT_GE(count_log("linux_tav_tavo_io: conn_id=0 still takes no frame, write of 12 bytes given "
                      "up at once\n"),
            1);
  EXPECT_GE(slow_refused.load(), 1);
  EXPECT_TRUE(daemon_alive());
}

// Requests that come while the driver takes nothing wait in the port's queue and go out
// once it takes frames again: each frame whole, in the order of their transaction ids, and
// every one answered.
TEST_F(tavod_slow_port, frames_that_wait_for_the_driver_go_out_whole_and_in_order) {
  constexpr uint32_t kRequests = 12;
  ASSERT_TRUE(start());
  tavo_client first;
  tavo_client second;
  ASSERT_TRUE(connect_client(&first));
  ASSERT_TRUE(connect_client(&second));
  const int handed_before = count_log("tav_tavo: TX/RX - TX 12 bytes on conn_id=0\n");
  ASSERT_TRUE(expect_frame(0, "01 0B 00 00 00 00 00 01 27 00 00 00"));  // the open's SYNC
  modem().set_write_stall(0, true);
  // Two clients in turn: the ids follow the order in which the main loop took them.
  for (uint32_t i = 0; i < kRequests; ++i) {
    tavo_client *c = i % 2 == 0 ? &first : &second;
    ASSERT_TRUE(send_request(c, TAVO_MSG_GET_VERSION_INFO, 0, 100 + i, tavo_cmd_empty()));
  }
  ASSERT_TRUE(wait_for_log("tav_tavo: TX/RX - TX 12 bytes on conn_id=0\n", TAVOD_WAIT_MS,
                           handed_before + static_cast<int>(kRequests)));
  EXPECT_EQ(modem().log(0).drain_frames().size(), 0u) << "the driver took a frame while stalled";
  modem().set_write_stall(0, false);

  for (uint32_t i = 0; i < kRequests; ++i) {
    EXPECT_TRUE(expect_frame(
        0, tavod_with_txn("01 0B 00 00 00 00 00 TT 21 00 00 00", static_cast<uint8_t>(2 + i))))
        << i;
  }
  for (uint32_t i = 0; i < kRequests; ++i) {
    tavo_client *c = i % 2 == 0 ? &first : &second;
    EXPECT_TRUE(tavod_expect_reply(c, TAVO_MSG_GET_VERSION_INFO, 100 + i, 0)) << i;
  }
  EXPECT_EQ(count_log("still takes no frame"), 0);
  EXPECT_EQ(count_log("took no frame"), 0);
}

// A driver that turns slow for a while and then quick again: the port's frames go out by
// their caller's own write, then through the queue, then by their caller's write again once
// the port's thread has written enough of them quickly. Across each change every frame goes
// out whole, in the order of the transaction ids, and every request is answered.
TEST_F(tavod_slow_port, frames_keep_their_order_as_the_driver_turns_slow_and_quick_again) {
  constexpr uint32_t kBatch = 30;
  ASSERT_TRUE(start());
  tavo_client first;
  tavo_client second;
  ASSERT_TRUE(connect_client(&first));
  ASSERT_TRUE(connect_client(&second));
  ASSERT_TRUE(expect_frame(0, "01 0B 00 00 00 00 00 01 27 00 00 00"));  // the open's SYNC
  auto client_of = [&](uint32_t i) { return i % 2 == 0 ? &first : &second; };
  // The first batch turns the driver slow after a few requests and quick again a few later;
  // the second comes once all of the first is answered, the queue empty again.
  for (uint32_t batch = 0; batch < 2; ++batch) {
    for (uint32_t i = batch * kBatch; i < (batch + 1) * kBatch; ++i) {
      if (i == 4) modem().set_write_delay(0, std::chrono::milliseconds(20));
      if (i == 12) modem().set_write_delay(0, std::chrono::milliseconds(0));
      ASSERT_TRUE(
          send_request(client_of(i), TAVO_MSG_GET_VERSION_INFO, 0, 100 + i, tavo_cmd_empty()));
    }
    for (uint32_t i = batch * kBatch; i < (batch + 1) * kBatch; ++i) {
      EXPECT_TRUE(expect_frame(
          0, tavod_with_txn("01 0B 00 00 00 00 00 TT 21 00 00 00", static_cast<uint8_t>(2 + i))))
          << i;
    }
    for (uint32_t i = batch * kBatch; i < (batch + 1) * kBatch; ++i)
      EXPECT_TRUE(tavod_expect_reply(client_of(i), TAVO_MSG_GET_VERSION_INFO, 100 + i, 0)) << i;
  }
  EXPECT_EQ(count_log("given up"), 0);
}

// A port whose queue is full fails the next frames at once, each with the fail-fast line,
// and takes frames again in order once the driver has taken some: nothing after a refusal
// overtakes it, nothing queued is lost.
TEST_F(tavod_slow_port, full_queue_fails_the_next_frames_at_once_and_keeps_what_it_holds) {
  // Fewer refusals than a client may log errors for in a second, so that no line this test
  // counts is held back by the client's log limit.
  constexpr int kSent = static_cast<int>(TAVO_IO_TXQ_FRAMES) + 15;
  modem_answers = false;
  ASSERT_TRUE(start());
  tavo_client c;
  ASSERT_TRUE(connect_client(&c));
  ASSERT_TRUE(expect_frame(0, "01 0B 00 00 00 00 00 01 27 00 00 00"));  // the open's SYNC
  ASSERT_TRUE(obtain_client_id(&c, 0, 3, 5, 2, 1));
  const int handed_before = count_log("tav_tavo: TX/RX - TX 8 bytes on conn_id=0\n");
  modem().set_write_stall(0, true);
  for (int i = 0; i < kSent; ++i) {
    const tavo_msg_hdr hdr = tavo_client_make_hdr(TAVO_MSG_SERVICE, static_cast<uint32_t>(c.id()),
                                                  static_cast<uint32_t>(1000 + i), 0, 3, 5);
    ASSERT_EQ(c.send_msg(hdr, {static_cast<uint8_t>(i & 0xFF), static_cast<uint8_t>(i >> 8)}), 0);
  }
  ASSERT_TRUE(wait_for_log("tav_tavo: TX/RX - TX 8 bytes on conn_id=0\n", TAVOD_WAIT_MS,
                           handed_before + kSent));
  const int refused = count_log(
      "linux_tav_tavo_io: conn_id=0 still takes no frame, write of 8 bytes given up at once\n");
  // The queue's frames, and the one the receive thread has taken off it to write, if it had
  // by the time the queue filled.
  EXPECT_GE(kSent - refused, static_cast<int>(TAVO_IO_TXQ_FRAMES));
  EXPECT_LE(kSent - refused, static_cast<int>(TAVO_IO_TXQ_FRAMES) + 1);
  modem().set_write_stall(0, false);

  const int accepted = kSent - refused;
  for (int i = 0; i < accepted; ++i) {
    std::optional<tavo_emu::bytes> f =
        modem().next_frame(0, std::chrono::milliseconds(TAVOD_WAIT_MS));
    ASSERT_TRUE(f.has_value()) << i;
    ASSERT_EQ(*f, (tavo_emu::bytes{0x01, 0x07, 0x00, 0x00, 0x03, 0x05,
                                   static_cast<uint8_t>(i & 0xFF), static_cast<uint8_t>(i >> 8)}))
        << i;
  }
  EXPECT_FALSE(modem().next_frame(0, std::chrono::milliseconds(100)).has_value());
  EXPECT_EQ(count_log("took no frame in"), 0);
}

}  // namespace
