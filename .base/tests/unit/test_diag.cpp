// Tests of the log routine's formatting and sinks, thread states and the SIGUSR1 dump.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/tav_diag.h"
#include "platform/tav_platform.h"
#include "tests/support/tav_test_support.h"

namespace {

// Checks the two formatters against fixed text and against each other, then follows log lines to
// the sink that tav_platform_trax_init selects, and last the thread state table and its dump. The
// sink tests read back what was written, from captured stderr or from the file named in
// TAVOD_DIAG_LOG. That flag and the environment belong to the whole process, so the tests that set
// them put them back.
TEST(DiagFormat, CutsAtBufferSizeAndIgnoresBadBuffers) {
  std::string long_text(600, 'x');
  char buf[TAV_DIAG_LOG_BUF_SIZE];
  tav_format_diag_log_msg(buf, sizeof buf, "%s", long_text.c_str());
  // Of the 600 characters 511 remain, as the last byte of the buffer holds the terminator.
  EXPECT_EQ(std::string(buf), long_text.substr(0, 511));

  char untouched[4] = {'a', 'b', 'c', '\0'};
  // With a size of zero or less not even a terminator may be written, so "abc" must survive.
  tav_format_diag_log_msg(untouched, 0, "%s", "zz");
  tav_format_diag_log_msg(untouched, -1, "%s", "zz");
  EXPECT_STREQ(untouched, "abc");
  tav_format_diag_log_msg(nullptr, 10, "%s", "zz");  // must not crash
}

// The log routine's own formatter gives what the exported one gives, byte for byte, for the
// conversions it does itself and for the ones it leaves to the C library.
TEST(DiagFormat, LogRoutineFormatterMatchesTheExportedOne) {
  struct row {
    const char *what;
    // Each row keeps its arguments inside a captureless lambda, which converts to this plain
    // function pointer, so both formatters get identical variadic calls.
    std::string (*run)(void (*fmt)(char *, int, const char *, ...), int size);
  };
  const row rows[] = {
      {"numbers",
       [](void (*fmt)(char *, int, const char *, ...), int size) {
         char buf[TAV_DIAG_LOG_BUF_SIZE];
         // These are the edges of the integer conversions: INT_MIN has no positive int
         // counterpart, 4000000000 does not fit in an int, and -1 under %x prints all 32 bits,
         // ffffffff.
         fmt(buf, size, "d=%d i=%i min=%d u=%u x=%x X=%X big=%u neg=%x", 0, -42, INT_MIN,
             4000000000u, 0xbeef, 0xBEEF, UINT_MAX, -1);
         return std::string(buf);
       }},
      {"text",
       [](void (*fmt)(char *, int, const char *, ...), int size) {
         char buf[TAV_DIAG_LOG_BUF_SIZE];
         // The null string's text is not spelled out here; the two formatters only have to agree
         // on it. The %% takes no argument.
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
         // The first two arguments are consumed before the width appears, so a formatter that
         // hands over midway must not lose its place: the full text is "id=-3 then 000000ab and
         // rest".
         fmt(buf, size, "%s=%d then %08x and %s", "id", -3, 0xAB, "rest");
         return std::string(buf);
       }},
      {"cut at the buffer",
       [](void (*fmt)(char *, int, const char *, ...), int size) {
         char buf[TAV_DIAG_LOG_BUF_SIZE];
         // The temporary string lives until the whole call ends, so its c_str() stays valid. At
         // size 8 the result is "12345 y".
         fmt(buf, size, "%d %s", 12345, std::string(700, 'y').c_str());
         return std::string(buf);
       }},
  };
  for (const row &r : rows) {
    // Size 3 leaves two characters, which cuts 12345 to "12", and size 1 leaves room for the
    // terminator alone.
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
  // The value 2 shows that being nonzero is not enough to choose the service.
  for (uint8_t flag : {0, 2}) {
    tav_platform_trax_init = flag;
    stderr_capture capture;
    TAV_LOG_INFO("info line %d\n", 1);
    TAV_LOG_ERR("error line");
    // Stderr goes back before the check, so a failure message is not sent into the capture file.
    capture.restore();
    // One message ended in a newline and the other did not, yet each must come out with exactly
    // one.
    EXPECT_EQ(capture.text(), "E/Diag_Lib: info line 1\nE/Diag_Lib: error line\n")
        << "flag " << int(flag);
  }
  tav_platform_trax_init = 0;
}

TEST(DiagSink, DiagnosticServiceGetsLevelFileLineAndSubsystem) {
  char name[] = "/tmp/tavod-diag-XXXXXX";
  int fd = mkstemp(name);
  // Only the unique name is needed here, since the service gets the file through the variable.
  close(fd);
  setenv("TAVOD_DIAG_LOG", name, 1);
  ASSERT_EQ(diag_service_init(0), 1);
  tav_platform_trax_init = 1;
  // The error call must stay directly below this line and the info call directly below that,
  // because the expected text uses line and line + 1.
  const int line = __LINE__ + 1;
  TAV_LOG_ERR("from the service %s\n", "path");
  TAV_LOG_INFO("second");
  tav_platform_trax_init = 0;
  unsetenv("TAVOD_DIAG_LOG");

  std::ifstream in(name);
  std::stringstream ss;
  ss << in.rdbuf();
  unlink(name);
  // Errors carry level 8 and info lines level 4; 65 is the subsystem in both.
  std::string expected = "8 " + std::string(__FILE__) + ":" + std::to_string(line) +
                         " 65 from the service path\n" + "4 " + std::string(__FILE__) + ":" +
                         std::to_string(line + 1) + " 65 second\n";
  EXPECT_EQ(ss.str(), expected);
}

TEST(DiagSink, ServiceUnavailableWithoutAWritableFile) {
  unsetenv("TAVOD_DIAG_LOG");
  EXPECT_EQ(diag_service_init(0), 0);
  // The variable is set this time, but the file cannot be created because its directory does not
  // exist.
  setenv("TAVOD_DIAG_LOG", "/nonexistent-dir/diag.log", 1);
  EXPECT_EQ(diag_service_init(0), 0);
  unsetenv("TAVOD_DIAG_LOG");
}

TEST(ThreadState, LogsThenRecordsAndDumpsAllSlotsInOrder) {
  stderr_capture capture;
  // Setting a state logs it at once, so these two lines precede the dump in the expected text.
  tavo_set_thread_state(TAVO_MAIN_THREAD_SLOT, "MAIN_THREAD_WAIT_SELECT");
  tavo_set_thread_state(3, "RX_THREAD_WAIT_POLL");
  tav_diag_dump_thread_states();
  capture.restore();

  std::string expected =
      "E/Diag_Lib: Thread state: conn_id=48, state=MAIN_THREAD_WAIT_SELECT\n"
      "E/Diag_Lib: Thread state: conn_id=3, state=RX_THREAD_WAIT_POLL\n"
      "E/Diag_Lib: SIGUSR1 Signal Handler\n";
  for (int slot = 0; slot < TAVO_THREAD_SLOT_COUNT; ++slot) {
    // Slots this test did not set must still read UNKNOWN, so a test that runs earlier in the same
    // process must not leave a state in them.
    const char *state = slot == 3    ? "RX_THREAD_WAIT_POLL"
                        : slot == 48 ? "MAIN_THREAD_WAIT_SELECT"
                                     : "UNKNOWN";
    expected +=
        "E/Diag_Lib: TAV RX thread on conn_id=" + std::to_string(slot) + " state=" + state + "\n";
  }
  EXPECT_EQ(capture.text(), expected);
}

}  // namespace
