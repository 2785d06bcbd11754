// The client library's contracts while the daemon stalls: the daemon is stopped and let go
// on (SIGSTOP / SIGCONT) at random while many threads make synchronous and asynchronous
// requests with short time-outs. Every request must end exactly once, through its return
// value or its completion; no call may block past its caller's time-out; a synchronous
// call must not write into its caller's reply once it has returned.
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tavo/client.h"
#include "tests/e2e/tavod_rx_fixture.h"
#include "util/tav_util_clock.h"

namespace {

// Room a call has beyond its own time-out before it counts as blocked: the sanitizers and
// a loaded machine slow everything down, but a hidden wait of seconds stands out.
constexpr long long kSlackMs = 1000;
// How long the requests go on, and the one long stall among the short ones: longer than any
// time-out a caller gives and than any bound the library may keep for itself.
constexpr long long kRunMs = 8000;
constexpr long long kLongStallAtMs = 1000;
constexpr int kLongStallMs = 5500;

// One asynchronous request: what its submission returned, and how often its completion ran.
struct async_record {
  std::atomic<int> runs{0};
  std::atomic<int> status{1};
  std::atomic<uint32_t> reply_txn{0};
  uint32_t txn = 0;
  int submit_rc = 0;
  std::atomic<int> *outstanding = nullptr;
  std::mutex *mutex = nullptr;
  std::condition_variable *changed = nullptr;

  static void done(tavoc_conn *, const tavoc_reply *reply, void *user) {
    auto *self = static_cast<async_record *>(user);
    self->status = reply->status;
    self->reply_txn = reply->clnt_txn;
    self->runs.fetch_add(1);
    std::lock_guard<std::mutex> lock(*self->mutex);
    self->outstanding->fetch_sub(1);
    self->changed->notify_all();
  }
};

// The reply buffer of one synchronous call, filled with a pattern once the call returned:
// a write after the return shows as a changed pattern.
struct sync_record {
  tavoc_reply reply;
  int rc = 0;
};

constexpr uint8_t kCanary = 0xA5;

bool canary_intact(const tavoc_reply &r) {
  const auto *b = reinterpret_cast<const uint8_t *>(&r);
  for (size_t i = 0; i < sizeof r; ++i) {
    if (b[i] != kCanary) return false;
  }
  return true;
}

enum class reader_mode { library_thread, caller_loop };

class tavod_client_lib_stall : public tavod_rx_fixture,
                               public ::testing::WithParamInterface<reader_mode> {};

TEST_P(tavod_client_lib_stall, every_request_ends_exactly_once_and_in_time) {
  ASSERT_TRUE(start_ports());
  modem().set_auto_answers(0, true);
  tavoc_options o;
  tavoc_options_init(&o);
  o.root = root().c_str();
  const std::string bind = new_client_path();
  o.bind_path = bind.c_str();
  tavoc_conn *c = nullptr;
  ASSERT_EQ(tavoc_open(TAVOC_LISTENER_RADIO, &o, &c), TAVOC_OK);
  std::atomic<bool> stop{false};
  std::thread loop;
  if (GetParam() == reader_mode::library_thread) {
    ASSERT_EQ(tavoc_start_thread(c), TAVOC_OK);
  } else {
    loop = std::thread([&] {
      while (!stop.load()) {
        pollfd p{tavoc_fd(c), POLLIN, 0};
        ::poll(&p, 1, 10);  // wakes to look at stop
        tavoc_dispatch(c);
      }
    });
  }

  const pid_t daemon = daemon_pid();
  const long long start_at = tav_util_now_ms();
  const long long end_at = start_at + kRunMs;
  // The staller: stopped for 20..400 ms, running for 5..150 ms, at random, and stopped once
  // for kLongStallMs.
  std::thread staller([&] {
    std::mt19937 rng(12345);
    bool long_done = false;
    while (!stop.load()) {
      ::kill(daemon, SIGSTOP);
      int stall_ms = 20 + static_cast<int>(rng() % 380);
      if (!long_done && tav_util_now_ms() - start_at >= kLongStallAtMs) {
        stall_ms = kLongStallMs;
        long_done = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms));
      ::kill(daemon, SIGCONT);
      std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 145));
    }
    ::kill(daemon, SIGCONT);
  });

  constexpr int kSyncThreads = 6;
  constexpr int kAsyncThreads = 6;
  // An asynchronous submitter keeps at most this many of its requests open, so that a
  // stopped daemon's socket fills.
  constexpr int kAsyncWindow = 48;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<std::unique_ptr<sync_record>>> sync_records(kSyncThreads);
  std::vector<std::vector<std::unique_ptr<async_record>>> async_records(kAsyncThreads);
  std::vector<std::string> faults(kSyncThreads + kAsyncThreads);
  std::atomic<int> outstanding[kAsyncThreads] = {};

  std::vector<std::thread> threads;
  for (int t = 0; t < kSyncThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t + 1));
      while (tav_util_now_ms() < end_at && faults[t].empty()) {
        const int timeout = 1 + static_cast<int>(rng() % 300);
        auto rec = std::make_unique<sync_record>();
        const tavoc_request req =
            rng() % 2 == 0 ? tavoc_req_get_version_info(0) : tavoc_req_get_pwr_save_mode(0);
        tavoc_reply_init(&rec->reply);
        const long long t0 = tav_util_now_ms();
        rec->rc = tavoc_call(c, &req, timeout, &rec->reply);
        const long long took = tav_util_now_ms() - t0;
        if (took > timeout + kSlackMs) {
          faults[t] = "tavoc_call with time-out " + std::to_string(timeout) + " ms took " +
                      std::to_string(took) + " ms";
        }
        if (rec->rc != rec->reply.status) {
          faults[t] = "return " + std::to_string(rec->rc) + " but reply status " +
                      std::to_string(rec->reply.status);
        }
        std::memset(&rec->reply, kCanary, sizeof rec->reply);
        const bool refused = rec->rc != TAVOC_OK && rec->rc != TAVOC_E_TIMEOUT &&
                             rec->rc != TAVOC_E_REFUSED && rec->rc != TAVOC_E_DAEMON_GONE;
        sync_records[t].push_back(std::move(rec));
        if (refused) {
          // The queue is full (or the daemon gone): give the daemon a moment to catch up.
          std::unique_lock<std::mutex> lock(mutex);
          changed.wait_for(lock, std::chrono::milliseconds(5));
        }
      }
    });
  }
  for (int t = 0; t < kAsyncThreads; ++t) {
    threads.emplace_back([&, t] {
      const int slot = kSyncThreads + t;
      std::mt19937 rng(static_cast<unsigned>(100 + t));
      while (tav_util_now_ms() < end_at && faults[slot].empty()) {
        {
          std::unique_lock<std::mutex> lock(mutex);
          changed.wait_for(lock, std::chrono::milliseconds(50),
                           [&] { return outstanding[t].load() < kAsyncWindow; });
          if (outstanding[t].load() >= kAsyncWindow) continue;
          outstanding[t].fetch_add(1);
        }
        auto rec = std::make_unique<async_record>();
        rec->outstanding = &outstanding[t];
        rec->mutex = &mutex;
        rec->changed = &changed;
        const int timeout = 1 + static_cast<int>(rng() % 300);
        const tavoc_request req = tavoc_req_get_version_info(0);
        const long long t0 = tav_util_now_ms();
        rec->submit_rc =
            tavoc_call_async(c, &req, timeout, async_record::done, rec.get(), &rec->txn);
        const long long took = tav_util_now_ms() - t0;
        if (took > kSlackMs) {
          faults[slot] = "tavoc_call_async blocked " + std::to_string(took) + " ms";
        }
        if (rec->submit_rc != TAVOC_OK) {
          // Its completion never runs: the window gets its place back here, and the next
          // request waits for one of the open ones to end.
          std::unique_lock<std::mutex> lock(mutex);
          outstanding[t].fetch_sub(1);
          const int open_now = outstanding[t].load();
          changed.wait_for(lock, std::chrono::milliseconds(20),
                           [&] { return outstanding[t].load() < open_now; });
        }
        async_records[t].push_back(std::move(rec));
      }
    });
  }
  for (std::thread &th : threads) th.join();
  stop = true;
  staller.join();
  if (loop.joinable()) loop.join();
  // Closing ends what is still open, exactly once as well.
  tavoc_close(c);

  for (size_t i = 0; i < faults.size(); ++i) EXPECT_EQ(faults[i], "") << "thread " << i;
  size_t sync_count = 0;
  for (const auto &list : sync_records) {
    for (const auto &rec : list) {
      ++sync_count;
      EXPECT_TRUE(canary_intact(rec->reply))
          << "a reply written after its call returned " << rec->rc;
    }
  }
  size_t async_ok = 0, async_refused = 0;
  for (const auto &list : async_records) {
    for (const auto &rec : list) {
      if (rec->submit_rc == TAVOC_OK) {
        ++async_ok;
        EXPECT_EQ(rec->runs.load(), 1) << "txn " << rec->txn;
        EXPECT_EQ(rec->reply_txn.load(), rec->txn);
      } else {
        ++async_refused;
        EXPECT_EQ(rec->runs.load(), 0) << "a refused request completed: " << rec->submit_rc;
      }
    }
  }
  // The run did make requests of both kinds.
  EXPECT_GT(sync_count, 0u);
  EXPECT_GT(async_ok, 0u);
  std::printf("sync %zu, async accepted %zu, async refused %zu\n", sync_count, async_ok,
              async_refused);
}

INSTANTIATE_TEST_SUITE_P(modes, tavod_client_lib_stall,
                         ::testing::Values(reader_mode::library_thread, reader_mode::caller_loop));

}  // namespace
