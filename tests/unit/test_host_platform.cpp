// Tests of the host stand-ins: path mapping, the property file and the Android log lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/tav_platform.h"
#include "tests/support/tav_test_support.h"

namespace {

// An unset TAVOD_ROOT and an empty one both leave the path as it is. A set one goes straight in
// front of the absolute path with nothing added between them, so /tmp/r and /dev/obccntl0 make
// /tmp/r/dev/obccntl0.
TEST(HostPath, MapsAbsolutePathsUnderTheRoot) {
  char buf[256];
  unsetenv("TAVOD_ROOT");
  EXPECT_STREQ(tav_platform_path("/dev/obccntl0", buf, sizeof buf), "/dev/obccntl0");
  setenv("TAVOD_ROOT", "", 1);
  EXPECT_STREQ(tav_platform_path("/dev/obccntl0", buf, sizeof buf), "/dev/obccntl0");
  setenv("TAVOD_ROOT", "/tmp/r", 1);
  EXPECT_STREQ(tav_platform_path("/dev/socket/tavo_radio/tavo_connect_socket", buf, sizeof buf),
               "/tmp/r/dev/socket/tavo_radio/tavo_connect_socket");
  // Seven characters and the terminator fill the eight bytes, so the joined path is cut to /tmp/r/
  // and still ends in a null.
  char small[8];
  EXPECT_STREQ(tav_platform_path("/dev/obccntl0", small, sizeof small), "/tmp/r/");
  // The environment belongs to the whole process, so a root left set here would carry over into
  // later tests.
  unsetenv("TAVOD_ROOT");
}

TEST(HostTestSettings, TimeOutsAreShortenedOnlyByAWholeNumberWithinTheDefault) {
  struct timeout_case {
    const char *value;  // null: not set
    int expected;
  };
  // With a default of 30000 the accepted values run from 1 to 30000. Zero, a negative number,
  // 30001, trailing text as in 12x and a number too large for 64 bits give the default, while a
  // leading blank is allowed, so " 7" reads as 7.
  const timeout_case cases[] = {
      {nullptr, 30000}, {"", 30000},      {"1500", 1500}, {"1", 1},
      {"30000", 30000}, {"30001", 30000}, {"0", 30000},   {"-5", 30000},
      {"12x", 30000},   {" 7", 7},        {"abc", 30000}, {"99999999999999999999", 30000},
  };
  struct setting {
    const char *name;
    int (*read)(int default_ms);
  };
  const setting settings[] = {{"TAVOD_CTL_TXN_TIMEOUT_MS", tav_platform_ctl_txn_timeout_ms},
                              {"TAVOD_PORT_WRITE_TIMEOUT_MS", tav_platform_port_write_timeout_ms}};
  for (const setting &s : settings) {
    for (const setting &other : settings) unsetenv(other.name);
    for (const timeout_case &c : cases) {
      if (c.value == nullptr) {
        unsetenv(s.name);
      } else {
        setenv(s.name, c.value, 1);
      }
      EXPECT_EQ(s.read(30000), c.expected)
          << s.name << "=" << (c.value != nullptr ? c.value : "(unset)");
      // Each time-out reads its own variable only.
      for (const setting &other : settings) {
        if (other.read != s.read) {
          EXPECT_EQ(other.read(30000), 30000) << other.name;
        }
      }
    }
    unsetenv(s.name);
  }
}

TEST(HostProperty, ReadsTheLastLineForAKeyAndFallsBack) {
  tav_test_root root;
  std::string long_value(120, 'v');
  root.write("default.prop",
             "# ro.baseband=commented\n"
             "ro.baseband=zep\n"
             "ro.basebandx=other\n"
             "ro.baseband=csfb\n"
             "persist.long=" +
                 long_value +
                 "\n"
                 "persist.empty=\n"
                 "persist.last=no newline");
  struct row {
    const char *key;
    std::string expected;
  };
  // The last matching line wins, so csfb replaces zep. The key must match whole, which keeps
  // ro.basebandx apart from ro.baseband, and an empty value counts as set and does not fall back
  // to the default.
  const row rows[] = {
      {"ro.baseband", "csfb"},
      {"ro.basebandx", "other"},
      {"persist.long", long_value.substr(0, 91)},
      {"persist.empty", ""},
      {"persist.last", "no newline"},
      {"missing.key", "dflt"},
  };
  for (const row &r : rows) {
    char value[PROPERTY_VALUE_MAX];
    int len = property_get(r.key, value, "dflt");
    EXPECT_EQ(std::string(value), r.expected) << r.key;
    // The length is that of the text stored after a cut: 91 for the 120-character value, and 4
    // when dflt is used.
    EXPECT_EQ(len, static_cast<int>(r.expected.size())) << r.key;
  }
}

// A property file that cannot be opened reads as unset, and the log names the failure; one
// that is there logs nothing.
TEST(HostProperty, AFileThatCannotBeOpenedGivesTheDefaultAndIsLogged) {
  tav_test_root root;
  char value[PROPERTY_VALUE_MAX];
  stderr_capture missing;
  EXPECT_EQ(property_get("ro.baseband", value, "dflt"), 4);
  missing.restore();
  EXPECT_STREQ(value, "dflt");
  EXPECT_EQ(missing.text(), "E/properties: unable to open the property file \"" +
                                root.under("/default.prop") +
                                "\", errno=[2:No such file or directory]; \"ro.baseband\" "
                                "reads as unset\n");

  root.write("default.prop", "ro.baseband=csfb\n");
  stderr_capture present;
  // csfb and dflt are both four characters long, so the length alone cannot show that the file was
  // read; the text comparison does.
  EXPECT_EQ(property_get("ro.baseband", value, "dflt"), 4);
  present.restore();
  EXPECT_STREQ(value, "csfb");
  EXPECT_EQ(present.text(), "");
}

TEST(HostAndroidLog, OneLinePerMessageWithPriorityLetterAndTag) {
  stderr_capture capture;
  // A message without a newline gets one and a message that ends in one gets no second; priority 6
  // prints as E and 4 as I.
  __android_log_print(6, "Diag_Lib", "%s", "no newline");
  __android_log_print(6, "Diag_Lib", "%s", "has newline\n");
  __android_log_print(4, "T", "%d", 7);
  capture.restore();
  EXPECT_EQ(capture.text(), "E/Diag_Lib: no newline\nE/Diag_Lib: has newline\nI/T: 7\n");
}

}  // namespace
