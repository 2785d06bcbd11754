// System calls that fail once, end to end: the daemon runs with the fault sweep's preloaded
// library failing exactly one call (the k-th of a kind in one thread), and what that call
// served must go on, with the failure in the log.
#include <signal.h>

#include <string>
#include <vector>

#include "tests/e2e/tavod_fixture.h"
#include "tests/e2e/tavod_modem_fixture.h"
#include "tests/e2e/tavod_under_test.h"

namespace {

struct failed_call {
  const char *name;
  const char *inject;  // KIND,THREAD,K,ERRNO
  const char *logged;  // the line that names the failure
};

// Adds to env what makes the daemon fail the one call of injection; false where this build's
// library cannot go into the daemon under test.
bool fault_env(std::vector<std::string> *env, const std::string &root, const char *injection) {
#ifndef TAVOD_FAULT_INJECT_LIB
  (void)env;
  (void)root;
  (void)injection;
  return false;
#else
  // The library is this build's: a daemon of another build (a cross build under an
  // emulator) cannot load it.
  if (tavod_test_binary() != TAVOD_BINARY) return false;
  env->push_back(std::string("LD_PRELOAD=") + TAVOD_FAULT_INJECT_LIB);
  env->push_back(std::string("TAVOD_FAULT_AT=") + injection);
  env->push_back("TAVOD_FAULT_REPORT=" + root + "/fault.report");
  return true;
#endif
}

// Port 0 is there: start-up does not wait for it whether the exclusion list names it or not.
class tavod_failed_startup_call : public tavod_modem_fixture {};

class tavod_failed_call : public tavod_fixture,
                          public ::testing::WithParamInterface<failed_call> {};

// The first read of the kernel's exclusion list fails: the error is logged, and the list
// ends there (start-up goes on without it).
TEST_F(tavod_failed_startup_call, a_failed_read_of_the_exclusion_list_is_logged) {
  if (!fault_env(&daemon_env, root(), "read,tavod,1,EIO"))
    GTEST_SKIP() << "no fault library for this daemon";
  root_config.exclusion_list = "DATA6_CNTL\n";
  ASSERT_TRUE(start());
  EXPECT_EQ(count_log("tavod: linux_tav_read_sysfs_config: read error, "
                      "errno=[5:Input/output error]"),
            1);
  EXPECT_EQ(count_log("data control port DATA6_CNTL found in cfg file"), 0);
  EXPECT_TRUE(daemon_alive());
}

// The main thread's first read of the property file (the capture's switch) cannot open it:
// the failure is logged with the key that reads as unset, and the daemon serves.
TEST_F(tavod_failed_startup_call, a_property_file_that_cannot_be_opened_is_logged) {
  if (!fault_env(&daemon_env, root(), "open,tavod,7,EACCES"))
    GTEST_SKIP() << "no fault library for this daemon";
  ASSERT_TRUE(start());
  EXPECT_EQ(count_log("E/properties: unable to open the property file \"" + root() +
                      "/default.prop\", errno=[13:Permission denied]; "
                      "\"persist.vendor.tavod.capture\" reads as unset"),
            1);
  EXPECT_TRUE(daemon_alive());
}

// The signal thread's first wait or read of the signal pipe fails, or the handler's first
// write to it: the failure is logged (a lost signal when the thread next wakes: the handler
// cannot log) and the signals that come afterwards are served, the dumps asked for and the
// fixture's own log-writer reports, which it asks for again until one comes.
TEST_P(tavod_failed_call, signals_are_served_after_a_failed_call_on_the_signal_pipe) {
  if (!fault_env(&daemon_env, root(), GetParam().inject))
    GTEST_SKIP() << "no fault library for this daemon";
  ASSERT_TRUE(start());
  for (int seq = 1; seq <= 2; ++seq) {
    ASSERT_EQ(::kill(daemon_pid(), SIGUSR2), 0);
    ASSERT_TRUE(wait_for_log("tavod state dump begin seq=" + std::to_string(seq)))
        << "dump " << seq;
  }
  EXPECT_EQ(count_log(GetParam().logged), 1);
  EXPECT_TRUE(daemon_alive());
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
