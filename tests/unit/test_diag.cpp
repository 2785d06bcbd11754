// Tests of the log routine's formatting and sinks, thread states and the SIGUSR1 dump.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/tav_diag.h"
#include "platform/tav_platform.h"
#include "tests/support/tav_test_support.h"

namespace {

// Checks log formatting, where the text goes, and the per-thread state table. Two formatters are
// compared call by call, since the log routine has one of its own that must give the same bytes as
// the exported one. tav_platform_trax_init chooses the sink: 1 sends lines to the diagnostic
// service, while 0 and 2 send them to the Android log, read here from stderr. That flag, the
// TAVOD_DIAG_LOG variable and the thread states outlive a test, so the sink tests put the first
// two back.
TEST(DiagFormat, CutsAtBufferSizeAndIgnoresBadBuffers) {
  std::string long_text(600, 'x');
  char buf[TAV_DIAG_LOG_BUF_SIZE];
  tav_format_diag_log_msg(buf, sizeof buf, "%s", long_text.c_str());
  // Room for 512 bytes leaves 511 characters and the terminating null.
  EXPECT_EQ(std::string(buf), long_text.substr(0, 511));

  char untouched[4] = {'a', 'b', 'c', '\0'};
  tav_format_diag_log_msg(untouched, 0, "%s", "zz");
  // A negative size must not turn into a huge unsigned one.
  tav_format_diag_log_msg(untouched, -1, "%s", "zz");
  EXPECT_STREQ(untouched, "abc");
  tav_format_diag_log_msg(nullptr, 10, "%s", "zz");  // must not crash
}

// The log routine's own formatter gives what the exported one gives, byte for byte, for the
// conversions it does itself and for the ones it leaves to the C library.
TEST(DiagFormat, LogRoutineFormatterMatchesTheExportedOne) {
  struct row {
    const char *what;
    std::string (*run)(void (*fmt)(char *, int, const char *, ...), int size);
  };
  const row rows[] = {
      {"numbers",
       [](void (*fmt)(char *, int, const char *, ...), int size) {
         char buf[TAV_DIAG_LOG_BUF_SIZE];
         fmt(buf, size, "d=%d i=%i min=%d u=%u x=%x X=%X big=%u neg=%x", 0, -42, INT_MIN,
             4000000000u, 0xbeef, 0xBEEF, UINT_MAX, -1);
         return std::string(buf);
       }},
      {"text",
       [](void (*fmt)(char *, int, const char *, ...), int size) {
         char buf[TAV_DIAG_LOG_BUF_SIZE];
         fmt(buf, size, "%s|%c|%%|%s|100%%\n", "abc", 'Z', static_cast<const char *>(nullptr));
         return std::string(buf);
       }},
      {"widths go to the C library",
       [](void (*fmt)(char *, int, const char *, ...), int size) {
         char buf[TAV_DIAG_LOG_BUF_SIZE];
         fmt(buf, size, "%02x:%2x:%5d:%s", 7, 0xA, 3, "tail");
         return std::string(buf);
       }},
      {"a width after conversions done here",
       [](void (*fmt)(char *, int, const char *, ...), int size) {
         char buf[TAV_DIAG_LOG_BUF_SIZE];
         fmt(buf, size, "%s=%d then %08x and %s", "id", -3, 0xAB, "rest");
         return std::string(buf);
       }},
      {"cut at the buffer",
       [](void (*fmt)(char *, int, const char *, ...), int size) {
         char buf[TAV_DIAG_LOG_BUF_SIZE];
         fmt(buf, size, "%d %s", 12345, std::string(700, 'y').c_str());
         return std::string(buf);
       }},
  };
  for (const row &r : rows) {
    for (int size : {TAV_DIAG_LOG_BUF_SIZE, 8, 3, 1}) {
      SCOPED_TRACE(std::string(r.what) + ", size " + std::to_string(size));
      EXPECT_EQ(r.run(tav_diag_format_msg, size), r.run(tav_format_diag_log_msg, size));
    }
  }
  char untouched[4] = {'a', 'b', 'c', '\0'};
  tav_diag_format_msg(untouched, 0, "%s", "zz");
  tav_diag_format_msg(untouched, -1, "%d", 1);
  EXPECT_STREQ(untouched, "abc");
  tav_diag_format_msg(nullptr, 10, "%s", "zz");  // must not crash
}

TEST(DiagSink, AndroidLogUnlessServiceFlagIsExactlyOne) {
  for (uint8_t flag : {0, 2}) {
    tav_platform_trax_init = flag;
    stderr_capture capture;
    TAV_LOG_INFO("info line %d\n", 1);
    TAV_LOG_ERR("error line");
    capture.restore();
    // One newline ends each line whether or not the message brought its own, and both levels
    // appear as E/.
    EXPECT_EQ(capture.text(), "E/Diag_Lib: info line 1\nE/Diag_Lib: error line\n")
        << "flag " << int(flag);
  }
  tav_platform_trax_init = 0;
}

TEST(DiagSink, DiagnosticServiceGetsLevelFileLineAndSubsystem) {
  char name[] = "/tmp/tavod-diag-XXXXXX";
  int fd = mkstemp(name);
  // Only the name is needed from here on; it reaches the service through the variable set next.
  close(fd);
  setenv("TAVOD_DIAG_LOG", name, 1);
  ASSERT_EQ(diag_service_init(0), 1);
  tav_platform_trax_init = 1;
  // File and line are part of the expected text, so both log calls must stay on the two lines
  // right after this one.
  const int line = __LINE__ + 1;
  TAV_LOG_ERR("from the service %s\n", "path");
  TAV_LOG_INFO("second");
  tav_platform_trax_init = 0;
  unsetenv("TAVOD_DIAG_LOG");

  std::ifstream in(name);
  std::stringstream ss;
  ss << in.rdbuf();
  unlink(name);
  // 8 and 4 are the levels of error and info, 65 is the subsystem.
  std::string expected = "8 " + std::string(__FILE__) + ":" + std::to_string(line) +
                         " 65 from the service path\n" + "4 " + std::string(__FILE__) + ":" +
                         std::to_string(line + 1) + " 65 second\n";
  EXPECT_EQ(ss.str(), expected);
}

// A missing variable and a path that cannot be opened both give 0.
TEST(DiagSink, ServiceUnavailableWithoutAWritableFile) {
  unsetenv("TAVOD_DIAG_LOG");
  EXPECT_EQ(diag_service_init(0), 0);
  setenv("TAVOD_DIAG_LOG", "/nonexistent-dir/diag.log", 1);
  EXPECT_EQ(diag_service_init(0), 0);
  unsetenv("TAVOD_DIAG_LOG");
}

TEST(ThreadState, LogsThenRecordsAndDumpsAllSlotsInOrder) {
  stderr_capture capture;
  tavo_set_thread_state(TAVO_MAIN_THREAD_SLOT, "MAIN_THREAD_WAIT_SELECT");
  tavo_set_thread_state(3, "RX_THREAD_WAIT_POLL");
  tav_diag_dump_thread_states();
  capture.restore();

  std::string expected =
      "E/Diag_Lib: Thread state: conn_id=48, state=MAIN_THREAD_WAIT_SELECT\n"
      "E/Diag_Lib: Thread state: conn_id=3, state=RX_THREAD_WAIT_POLL\n"
      "E/Diag_Lib: SIGUSR1 Signal Handler\n";
  // Slots with no recorded state print UNKNOWN, so no earlier test in this process may set one
  // besides 3 and 48, the main thread's slot.
  for (int slot = 0; slot < TAVO_THREAD_SLOT_COUNT; ++slot) {
    const char *state = slot == 3    ? "RX_THREAD_WAIT_POLL"
                        : slot == 48 ? "MAIN_THREAD_WAIT_SELECT"
                                     : "UNKNOWN";
    expected +=
        "E/Diag_Lib: TAV RX thread on conn_id=" + std::to_string(slot) + " state=" + state + "\n";
  }
  EXPECT_EQ(capture.text(), expected);
}

// A client's lines along the clock: which are written, and the report that comes first in a
// new window. Each row is one line of a call site logged at at_ms, in a new message or in the
// one before.
TEST(DiagClientLimit, PastItsErrorsAClientWritesEachCallSiteOnceUntilTheWindowEnds) {
  static const tav_diag_msg_desc kE1 = {1, TAV_DIAG_SUBSYSTEM_ID, TAV_DIAG_LEVEL_ERROR, "%s", "a"};
  static const tav_diag_msg_desc kE2 = {2, TAV_DIAG_SUBSYSTEM_ID, TAV_DIAG_LEVEL_ERROR, "%s", "a"};
  static const tav_diag_msg_desc kI = {3, TAV_DIAG_SUBSYSTEM_ID, TAV_DIAG_LEVEL_INFO, "%s", "a"};
  struct row {
    bool new_message;
    const tav_diag_msg_desc *site;
    long long at_ms;
    bool written;
    const char *report;  // written before the line, or ""
  };
  std::vector<row> rows;
  // Information lines alone are never held back, whatever their number.
  for (int i = 0; i < 50; ++i) rows.push_back({true, &kI, 5, true, ""});
  // Twenty messages that log errors, two error lines each and an information line: all of
  // them are written, and the window begins with the first error.
  for (int i = 0; i < TAV_DIAG_CLIENT_ERRORS; ++i) {
    rows.push_back({true, &kE1, 10 + i, true, ""});
    rows.push_back({false, &kE2, 10 + i, true, ""});
    rows.push_back({false, &kI, 10 + i, true, ""});
  }
  // The 21st: from now until the window ends each call site writes its first line only.
  rows.push_back({true, &kE1, 100, true, ""});
  rows.push_back({false, &kE1, 100, false, ""});
  rows.push_back({false, &kI, 100, true, ""});
  rows.push_back({true, &kI, 200, false, ""});
  rows.push_back({false, &kE2, 200, true, ""});
  rows.push_back({true, &kE1, 1009, false, ""});
  // At 1010 a new window begins: the report comes first, then the line.
  rows.push_back(
      {true, &kI, 1010, true, "E/Diag_Lib: tavod: 3 log lines for clientID=2a suppressed\n"});
  rows.push_back({true, &kE1, 1011, true, ""});
  rows.push_back({false, &kE1, 1011, true, ""});

  tav_diag_client_limit limit;
  limit.reset(0x2a);
  for (size_t k = 0; k < rows.size(); ++k) {
    if (rows[k].new_message) {
      tav_diag_set_client_limit(&limit);
      tav_diag_set_client_limit(nullptr);
    }
    stderr_capture capture;
    const bool written = tav_diag_client_limit_admit(&limit, rows[k].site, rows[k].at_ms);
    capture.restore();
    EXPECT_EQ(written, rows[k].written) << "row " << k;
    EXPECT_EQ(capture.text(), rows[k].report) << "row " << k;
  }
}

// Through the log routine: the lines of a thread that serves a client go through its limit,
// the others' do not, and the end of the client reports what was held back, once.
TEST(DiagClientLimit, TheLogRoutineChargesTheClientThisThreadServes) {
  tav_diag_client_limit limit;
  limit.reset(7);
  stderr_capture capture;
  for (int i = 0; i < TAV_DIAG_CLIENT_ERRORS + 5; ++i) {
    tav_diag_set_client_limit(&limit);
    TAV_LOG_ERR("bad frame %d\n", i);
  }
  TAV_LOG_ERR("bad frame again\n");
  tav_diag_set_client_limit(nullptr);
  TAV_LOG_INFO("nobody's line\n");
  tav_diag_client_limit_end(&limit);
  tav_diag_client_limit_end(&limit);
  capture.restore();

  std::string expected;
  // The 21st message's line is the first of its call site since the client was held back.
  for (int i = 0; i <= TAV_DIAG_CLIENT_ERRORS; ++i)
    expected += "E/Diag_Lib: bad frame " + std::to_string(i) + "\n";
  expected += "E/Diag_Lib: bad frame again\n";
  expected += "E/Diag_Lib: nobody's line\n";
  expected += "E/Diag_Lib: tavod: 4 log lines for clientID=7 suppressed\n";
  EXPECT_EQ(capture.text(), expected);
  EXPECT_EQ(tav_diag_client_limit_now(), nullptr);
}

}  // namespace
