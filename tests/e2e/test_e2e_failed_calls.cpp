// System calls that fail once, end to end: the daemon runs with the fault sweep's preloaded
// library failing exactly one call (the k-th of a kind, or of one call, in one thread), and
// what that call served must go on, with the failure in the log.
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/e2e/tavod_fixture.h"
#include "tests/e2e/tavod_modem_fixture.h"
#include "tests/e2e/tavod_under_test.h"
#include "tavo_emu_root.h"

namespace {

struct failed_call {
  const char *name;
  const char *inject;  // KIND[:CALL[@PATH END]],THREAD,K,ERRNO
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

void PrintTo(const failed_call &c, std::ostream *os) { *os << c.name; }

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

// A call of start-up fails whose loss the daemon can do without: the failure is logged and
// clients are served.
class tavod_failed_setup_call : public tavod_fixture,
                                public ::testing::WithParamInterface<failed_call> {};

TEST_P(tavod_failed_setup_call, start_up_goes_on_and_logs_it) {
  if (!fault_env(&daemon_env, root(), GetParam().inject))
    GTEST_SKIP() << "no fault library for this daemon";
  ASSERT_TRUE(start());
  tavo_client c;
  ASSERT_TRUE(connect_client(&c));
  ASSERT_EQ(c.send_register(1), 0);
  EXPECT_TRUE(tavod_expect_reply(&c, TAVO_MSG_REGISTER_CLIENT, 1, 0));
  std::string logged = GetParam().logged;
  const size_t at = logged.find("<root>");
  if (at != std::string::npos) logged.replace(at, 6, root());
  EXPECT_EQ(count_log(logged), 1);
}

INSTANTIATE_TEST_SUITE_P(
    start_up, tavod_failed_setup_call,
    ::testing::Values(
        failed_call{"low_fds", "open:open@/dev/null,tavod,1,EMFILE",
                    "tavod: unable to open /dev/null to hold the low descriptors, "
                    "errno=[24:Too many open files]"},
        failed_call{"spare_fd", "open:open@/dev/null,tavod,2,ENFILE",
                    "tavod: unable to open the spare descriptor, "
                    "errno=[23:Too many open files in system]"},
        failed_call{"stale_proxy_sockets", "open:open@/dev/socket/tavo_radio,tavod,1,EACCES",
                    "tavod: unable to read <root>/dev/socket/tavo_radio for stale proxy client "
                    "socket files, errno=[13:Permission denied]"},
        failed_call{"log_writer", "clone,tavod,1,EAGAIN",
                    "tavod: unable to start the log writer, "
                    "errno=[11:Resource temporarily unavailable]; lines are written as they are "
                    "logged"}),
    [](const ::testing::TestParamInfo<failed_call> &p) { return p.param.name; });

// The directory of a client's socket file cannot be opened: the failure is logged with its
// errno, that client is refused, and the next one is served.
TEST_F(tavod_failed_startup_call, a_client_directory_that_cannot_be_opened_is_logged) {
  if (!fault_env(&daemon_env, root(), "open:open@/clients,tavod,1,EACCES"))
    GTEST_SKIP() << "no fault library for this daemon";
  ASSERT_TRUE(start());
  tavo_client refused;
  EXPECT_FALSE(connect_client(&refused));
  EXPECT_EQ(count_log("tavod: unable to open the directory " + root() +
                      "/clients of a client socket file, errno=[13:Permission denied]"),
            1);
  tavo_client c;
  ASSERT_TRUE(connect_client(&c));
  ASSERT_EQ(c.send_register(1), 0);
  EXPECT_TRUE(tavod_expect_reply(&c, TAVO_MSG_REGISTER_CLIENT, 1, 0));
}

// A port's receive thread cannot open its own descriptor of a wake-lock file: the failure is
// logged, and the shared descriptor takes the thread's lock and unlock.
class tavod_failed_port_call : public tavod_modem_fixture,
                               public ::testing::WithParamInterface<failed_call> {};

TEST_P(tavod_failed_port_call, a_wake_lock_file_the_thread_cannot_open_is_logged_and_shared) {
  if (!fault_env(&daemon_env, root(), GetParam().inject))
    GTEST_SKIP() << "no fault library for this daemon";
  ASSERT_TRUE(start());
  ASSERT_TRUE(modem().push(0, {0x01, 0x0A, 0x00, 0x00, 0x03, 0x09, 0x11, 0x22, 0x33, 0x44, 0x55}));
  ASSERT_TRUE(wait_rx(0, 11));
  // The lock is written before each read, the unlock after it.
  ASSERT_TRUE(tavod_wait_file_count(root_path(tavo_emu::WAKE_UNLOCK_PATH), "tavod_port_wl_0", 1));
  EXPECT_GT(tavod_count_in(modem().wake_lock_text(), "tavod_port_wl_0"), 0);
  EXPECT_EQ(count_log(GetParam().logged), 1);
  EXPECT_TRUE(daemon_alive());
}

INSTANTIATE_TEST_SUITE_P(
    own_wake_fds, tavod_failed_port_call,
    ::testing::Values(
        failed_call{"lock_emfile", "open,tavod-port0,1,EMFILE",
                    "linux_tav_tavo_io: unable to open /sys/power/wake_lock for conn_id=0, error "
                    "[24:Too many open files]; the shared descriptor serves"},
        failed_call{"unlock_eacces", "open,tavod-port0,2,EACCES",
                    "linux_tav_tavo_io: unable to open /sys/power/wake_unlock for conn_id=0, "
                    "error [13:Permission denied]; the shared descriptor serves"}),
    [](const ::testing::TestParamInfo<failed_call> &p) { return p.param.name; });

// A second connection of one process makes the daemon look whether the process of the first
// has ended; a look that fails is logged, the process counts as running, and both are served.
TEST_F(tavod_failed_startup_call, a_failed_look_at_a_connecting_process_is_logged) {
  if (!fault_env(&daemon_env, root(), "poll:poll,tavod,1,ENOMEM"))
    GTEST_SKIP() << "no fault library for this daemon";
  ASSERT_TRUE(start());
  tavo_client first, second;
  ASSERT_TRUE(connect_client(&first));
  ASSERT_TRUE(connect_client(&second));
  ASSERT_EQ(second.send_register(1), 0);
  EXPECT_TRUE(tavod_expect_reply(&second, TAVO_MSG_REGISTER_CLIENT, 1, 0));
  EXPECT_EQ(count_log("tavod: unable to poll a connecting process's descriptor, "
                      "errno=[12:Cannot allocate memory]; it counts as running"),
            1);
}

// The log writer's wait for standard output fails: logged, and the line goes out all the same.
// Standard output is a pipe: a regular file is written without a wait.
TEST_F(tavod_failed_startup_call, a_failed_wait_of_the_log_writer_is_logged) {
  if (!fault_env(&daemon_env, root(), "poll:poll,tavod-log,1,ENOMEM"))
    GTEST_SKIP() << "no fault library for this daemon";
  pipe_stream = STDOUT_FILENO;
  ASSERT_TRUE(start());
  tavo_client c;
  ASSERT_TRUE(connect_client(&c));
  ASSERT_TRUE(send_request(&c, TAVO_MSG_GET_VERSION_INFO, 0, 1, tavo_cmd_empty()));
  ASSERT_TRUE(tavod_expect_reply(&c, TAVO_MSG_GET_VERSION_INFO, 1, 0));
  EXPECT_TRUE(
      wait_for_log("tavod: log writer poll of standard output failed, "
                   "errno=[12:Cannot allocate memory]"));
  EXPECT_EQ(count_log("tavod: log writer poll of standard output failed"), 1);
  EXPECT_TRUE(tavod_wait_file_count(root() + "/tavod.stdout",
                                    "  Parsing the version information ...\n", 1));
}

// The book finds no memory for a client's first id of a service: the grant is refused with a
// line that says why, the modem gets the id back, and the next request is served.
TEST_F(tavod_failed_startup_call, a_grant_the_book_has_no_memory_for_is_refused_and_given_back) {
  if (!fault_env(&daemon_env, root(), "memory:new(nothrow),tavod-port0,1,ENOMEM"))
    GTEST_SKIP() << "no fault library for this daemon";
  ASSERT_TRUE(start());
  tavo_client c;
  ASSERT_TRUE(connect_client(&c));
  EXPECT_EQ(get_id(&c, 0, 3, 1), -1);
  EXPECT_EQ(count_log("tav_tavo_add_tav_service_client: out of memory, refusing client 1 of "
                      "service 3 for tavo_client_id = "),
            1);
  // The refused id went back before the next request reached the modem, on the same port.
  const int id = get_id(&c, 0, 3, 2);
  ASSERT_GT(id, 0);
  EXPECT_EQ(modem().granted(0, 3), (std::vector<uint8_t>{static_cast<uint8_t>(id)}));
}

// The rewrite of the record of granted ids finds no memory for the file's image: logged, the
// daemon goes on (it does not end between the modem's grant and the record), and the next
// change writes the whole record.
TEST_F(tavod_failed_startup_call, a_record_without_memory_for_its_image_is_written_next_time) {
  if (!fault_env(&daemon_env, root(), "memory:new[](nothrow),tavod-port0,1,ENOMEM"))
    GTEST_SKIP() << "no fault library for this daemon";
  ASSERT_TRUE(start());
  tavo_client c;
  ASSERT_TRUE(connect_client(&c));
  ASSERT_EQ(get_id(&c, 0, 3, 1), 1);
  EXPECT_TRUE(
      wait_for_log("tav_tavo_grants: unable to write granted_ids.new, out of memory for 19 bytes"));
  ASSERT_EQ(get_id(&c, 0, 3, 2), 2);
  // On record before the reply: a header, two ids of three bytes and the checksum.
  EXPECT_EQ(tavo_emu::read_file(root_path("/dev/tavod/granted_ids")).size(), 12u + 2 * 3 + 4);
  EXPECT_TRUE(daemon_alive());
}

// A state dump cannot leave its recorder line in the file that names the last dump: the
// failure is logged, no half-written file is left, and the next dump writes it.
class tavod_failed_dump_call : public tavod_fixture,
                               public ::testing::WithParamInterface<failed_call> {};

TEST_P(tavod_failed_dump_call, a_last_dump_file_that_cannot_be_written_is_logged) {
  if (!fault_env(&daemon_env, root(), GetParam().inject))
    GTEST_SKIP() << "no fault library for this daemon";
  for (const char *d : {"/data", "/data/vendor", "/data/vendor/tavod"})
    ASSERT_EQ(::mkdir(root_path(d).c_str(), 0700), 0) << d;
  ASSERT_TRUE(start());
  const std::string last = root_path("/data/vendor/tavod/tavod-last");
  ASSERT_EQ(::kill(daemon_pid(), SIGUSR2), 0);
  ASSERT_TRUE(wait_for_log("tavod state dump end seq=1"));
  EXPECT_EQ(count_log(GetParam().logged), 1);
  struct stat st;
  EXPECT_NE(::stat(last.c_str(), &st), 0);
  EXPECT_NE(::stat((last + ".new").c_str(), &st), 0);
  ASSERT_EQ(::kill(daemon_pid(), SIGUSR2), 0);
  ASSERT_TRUE(wait_for_log("tavod state dump end seq=2"));
  EXPECT_EQ(tavo_emu::read_file(last).rfind(
                "tavod state recorder file=/data/vendor/tavod/tavod-2.pcapng ", 0),
            0u);
}

INSTANTIATE_TEST_SUITE_P(
    last_dump, tavod_failed_dump_call,
    ::testing::Values(failed_call{"open_eacces", "open,tavod-signal,2,EACCES",
                                  "tavod: unable to write /data/vendor/tavod/tavod-last, "
                                  "errno=[13:Permission denied]"},
                      failed_call{"rename_eio", "rename:rename,tavod-signal,2,EIO",
                                  "tavod: unable to write /data/vendor/tavod/tavod-last, "
                                  "errno=[5:Input/output error]"}),
    [](const ::testing::TestParamInfo<failed_call> &p) { return p.param.name; });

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
