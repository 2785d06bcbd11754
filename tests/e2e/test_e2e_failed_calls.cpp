// System calls that fail once, end to end: the daemon runs with the fault sweep's preloaded
// library failing exactly one call (the k-th of a kind in one thread), and what that call
// served must go on, with the failure in the log.
#include <signal.h>

#include <string>

#include "tests/e2e/tavod_fixture.h"
#include "tests/e2e/tavod_under_test.h"

namespace {

struct failed_call {
  const char *name;
  const char *inject;  // KIND,THREAD,K,ERRNO
  const char *logged;  // the line that names the failure
};

class tavod_failed_call : public tavod_fixture,
                          public ::testing::WithParamInterface<failed_call> {};

// The signal thread's first wait or read of the signal pipe fails, or the handler's first
// write to it: the failure is logged (a lost signal when the thread next wakes: the handler
// cannot log) and the signals that come afterwards are served, the dumps asked for and the
// fixture's own log-writer reports, which it asks for again until one comes.
TEST_P(tavod_failed_call, signals_are_served_after_a_failed_call_on_the_signal_pipe) {
#ifndef TAVOD_FAULT_INJECT_LIB
  GTEST_SKIP() << "no fault library in this build";
#else
  // The library is this build's: a daemon of another build (a cross build under an
  // emulator) cannot load it.
  if (tavod_test_binary() != TAVOD_BINARY) GTEST_SKIP() << "the daemon is another build's";
  daemon_env.push_back(std::string("LD_PRELOAD=") + TAVOD_FAULT_INJECT_LIB);
  daemon_env.push_back(std::string("TAVOD_FAULT_AT=") + GetParam().inject);
  daemon_env.push_back("TAVOD_FAULT_REPORT=" + root() + "/fault.report");
  ASSERT_TRUE(start());
  for (int seq = 1; seq <= 2; ++seq) {
    ASSERT_EQ(::kill(daemon_pid(), SIGUSR2), 0);
    ASSERT_TRUE(wait_for_log("tavod state dump begin seq=" + std::to_string(seq)))
        << "dump " << seq;
  }
  EXPECT_EQ(count_log(GetParam().logged), 1);
  EXPECT_TRUE(daemon_alive());
#endif
}

INSTANTIATE_TEST_SUITE_P(
    signal_pipe, tavod_failed_call,
    ::testing::Values(
        failed_call{"wait_enomem", "poll,tavod-signal,1,ENOMEM",
                    "tavod: signal thread wait failed, errno=[12:Cannot allocate memory]"},
        failed_call{"read_eio", "read,tavod-signal,1,EIO",
                    "tavod: signal thread read failed, errno=[5:Input/output error]"},
        failed_call{"write_eio", "write,tavod-signal,1,EIO",
                    "tavod: 1 signal(s) lost, the signal pipe took no byte, "
                    "errno=[5:Input/output error]"}),
    [](const ::testing::TestParamInfo<failed_call> &p) { return p.param.name; });

}  // namespace
