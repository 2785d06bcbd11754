// SIGUSR1 sent as fast as possible: the dump request never wedges the signal thread, the
// next request still dumps, and SIGTERM still ends the daemon.
#include <signal.h>

#include <cstdio>
#include <string>

#include "tests/e2e/tavod_fixture.h"
#include "util/tav_util_clock.h"

namespace {

constexpr long long kStormMs = 5000;
constexpr const char *kDumpStart = "SIGUSR1 Signal Handler";
constexpr const char *kDumpEnd = "TAV RX thread on conn_id=48 state=";

class tavod_signal_storm : public tavod_fixture {
 protected:
  // Waits until every dump that has begun has also ended. Returns the number of dumps.
  int wait_dumps_complete() {
    const long long deadline = tav_util_now_ms() + TAVOD_WAIT_MS;
    for (;;) {
      const int started = count_log(kDumpStart);
      const int ended = count_log(kDumpEnd);
      if (started == ended || tav_util_now_ms() >= deadline) return ended;
      wait_for_log(kDumpEnd, static_cast<int>(deadline - tav_util_now_ms()), ended + 1);
    }
  }
};

TEST_F(tavod_signal_storm, after_a_storm_of_dump_requests_the_next_one_dumps_and_sigterm_ends) {
  ASSERT_TRUE(start());
  long long sent = 0;
  const long long end = tav_util_now_ms() + kStormMs;
  while (tav_util_now_ms() < end) {
    for (int i = 0; i < 100; ++i) {
      ASSERT_EQ(::kill(daemon_pid(), SIGUSR1), 0);
      ++sent;
    }
  }
  const int settled = wait_dumps_complete();
  std::printf("SIGUSR1 storm: %lld sent in %lld ms, %d dumps once settled\n", sent, kStormMs,
              settled);
  ASSERT_EQ(count_log(kDumpStart), settled) << "a dump never ended";

  ASSERT_EQ(::kill(daemon_pid(), SIGUSR1), 0);
  EXPECT_TRUE(wait_for_log(kDumpEnd, TAVOD_WAIT_MS, settled + 1));
  // The fixture's tear-down sends SIGTERM and expects the daemon to die of it.
}

}  // namespace
