// Start-up against the emulated modem: which ports the port plan of a baseband opens and at
// which paths, the kernel's exclusion list, the port-open time-out files and when they are
// written, and the device control request of the on-chip ports.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/tavod_modem_fixture.h"

namespace {

using namespace std::chrono_literals;

// This is an upper bound for each awaited port, not for the whole list, and a port that opens
// early ends its wait early.
constexpr auto kOpenWait = std::chrono::milliseconds(TAVOD_WAIT_MS);

// After start() the power-up opening is over: a port not opened by then was passed over.
::testing::AssertionResult opened_as_expected(tavo_emu::modem &m, const std::vector<int> &opened,
                                              const std::vector<int> &passed_over) {
  // The ports that must open are waited for one at a time, and the first one missing ends the
  // check, so ports later in the list go unreported.
  for (int port : opened) {
    if (!m.wait_open(port, kOpenWait)) {
      return ::testing::AssertionFailure() << "port " << port << " was not opened";
    }
  }
  // Absence cannot be waited for, so the open count is read just once. That is valid only after
  // start() has returned and before a client names one of these ports, since a client's request
  // opens a port too.
  for (int port : passed_over) {
    if (m.log(port).count(tavo_emu::port_event::open) != 0) {
      return ::testing::AssertionFailure() << "port " << port << " was opened";
    }
  }
  return ::testing::AssertionSuccess();
}

// One row is one daemon start. The rows fill the fields by position, so a new field belongs at the
// end with a default, as vendor_iwlan has; one put in the middle would shift the values of each
// row.
struct plan_case {
  const char *name;
  const char *baseband;  // empty: "ro.baseband" unset
  const char *iwlan;     // empty: "persist.data.iwlan.enable" unset
  std::vector<int> present;
  std::vector<int> opened;
  std::vector<int> passed_over;  // present, yet not opened at start-up
  // Texts searched for in the log, not whole lines. A closing \n pins the port number: without it
  // "Disable port 4" would also match port 47.
  std::vector<std::string> lines;
  // Texts that must not occur. One cut off before the port number, such as "tavod:  Disable port
  // ", rules out the line for any port, yet does not match "tavod:  Disable reverse port".
  std::vector<std::string> absent_lines;
  const char *vendor_iwlan = "";  // empty: "persist.vendor.data.iwlan.enable" unset
};

// The table below copies this string while it is being initialised, so the definition has to stay
// above the table.
const std::string kBypassProxy =
    "tavod:  bypassing opening pipe to tav proxy daemon as tav proxy not supported 47";

// In each row opened and passed_over together make up present, so no emulated port goes unchecked.
// A port is opened at start-up only if it is both enabled and marked for power-up: in the first
// row port 8 fails on open_at_powerup=0 and port 9 on enabled=0. The same port can get another
// transport by baseband: port 18 has 0x8 under exo and 0x4 under svlte2a.
const plan_case kPlanCases[] = {
    {"no_baseband",
     "",
     "",
     {0, 1, 8, 9},
     {0, 1},
     {8, 9},
     {"tavod:  tav proxy daemon expected 0",
      "tavod: processing device[DATA5_CNTL] connid[0] transport[0x3] wait[1]",
      "tavod: processing device[DATA6_CNTL] connid[1] transport[0x3] wait[0]",
      "tavod:  skipping opening conn_id=8, enabled=1, open_at_powerup=0",
      "tavod:  skipping opening conn_id=9, enabled=0, open_at_powerup=1", kBypassProxy},
     {"tavod: Android baseband property[", "tavod:  Disable port ", "tavod: iwlan setting"}},
    {"zep_iwlan_in_capitals",
     "zep",
     "TRUE",
     {0, 9, 17, 18},
     {0, 9, 17},
     {18},
     {"tavod: Android baseband property[zep]\n", "tavod: Android iwlan enabled property[TRUE]\n",
      "tavod:  Enable reverse port 9\n", "tavod:  Enable reverse port 17\n",
      "tavod: processing device[DATA23_CNTL] connid[9] transport[0x3] wait[0]",
      "tavod:  Disable port 18\n", "tav_tavo_disable_port:  Sucessfully disabled port_id=18\n",
      kBypassProxy, "tavod: iwlan setting taken from persist.data.iwlan.enable\n"},
     {"tavod:  Disable reverse port"}},
    // The vendor name is read first and, once it has a value, the original name is not.
    {"zep_vendor_iwlan_decides",
     "zep",
     "true",
     {0, 9},
     {0},
     {9},
     {"tavod: Android iwlan enabled property[false]\n",
      "tavod: iwlan setting taken from persist.vendor.data.iwlan.enable\n",
      "tavod:  Disable reverse port 9\n"},
     {"tavod:  Enable reverse port", "tavod: Android iwlan enabled property[true]"},
     "false"},
    {"zep_iwlan_false",
     "zep",
     "false",
     {0, 9},
     {0},
     {9},
     {"tavod: Android iwlan enabled property[false]\n", "tavod:  Disable reverse port 9\n",
      "tav_tavo_disable_port:  Sucessfully disabled port_id=9\n",
      "tavod:  skipping opening conn_id=9, enabled=0, open_at_powerup=1"},
     {"tavod:  Enable reverse port"}},
    {"exo",
     "exo",
     "",
     {18, 25, 26},
     {18, 25},
     {26},
     {"tavod:  Disable port 0\n",
      "tavod:  skipping opening conn_id=0, enabled=0, open_at_powerup=1",
      "linux_tav_tavo_io_open_conn: open OBC port /dev/hsicctl0 for RDWR\n",
      "linux_tav_tavo_io_open_conn: open OBC port /dev/hsicctl7 for RDWR\n",
      "tavod: processing device[EXO_DATA1_CNTL] connid[18] transport[0x8] wait[1]",
      "tavod: processing device[EXO_DATA8_CNTL] connid[25] transport[0x8] wait[0]",
      "tavod:  Disable reverse port 26\n", "tavod: Enabled USB transport on EXO ports\n",
      kBypassProxy},
     {"tavod:  Disable port 47", "tavod:  Disable port 26\n"}},
    {"exo_iwlan",
     "exo",
     "true",
     {18, 26},
     {18, 26},
     {},
     {"tavod:  Enable reverse port 26\n",
      "linux_tav_tavo_io_open_conn: open OBC port /dev/hsicctl8 for RDWR\n",
      "tavod: processing device[EXO_DATA9_CNTL] connid[26] transport[0x8] wait[0]"},
     {}},
    {"svlte2a_with_proxy",
     "svlte2a",
     "",
     {0, 18, 47},
     {0, 18, 47},
     {},
     {"tavod:  tav proxy daemon expected 1",
      "tavod: processing device[EXO_DATA1_CNTL] connid[18] transport[0x4] wait[1]",
      "tavod: processing device[TAV_PROXY] connid[47] transport[0x1f] wait[0]",
      "linux_tav_tavo_io_open_conn_proxy: opening socket=/dev/socket/tavo_radio/"
      "proxy_tavo_connect_socket\n",
      ": connected to server, rc = 0\n"},
     {"tavod:  Disable port ", kBypassProxy}},
    {"sglte",
     "sglte",
     "",
     {0, 37, 47},
     {0, 37, 47},
     {},
     {"tavod: processing device[ZLNK0] connid[37] transport[0x10] wait[1]",
      "tavod:  Opening connection for WANIF38 failed\n", "tavod:  Disable port 18\n",
      "tavod:  Disable port 46\n", "tavod: Enabled ZLNK transport on TUV port\n"},
     {"tavod:  Disable port 0\n", "tavod:  Disable port 37\n"}},
    {"dsda2",
     "dsda2",
     "",
     {18, 22, 39},
     {18, 39},
     {22},
     {"linux_tav_tavo_io_open_conn: open OBC port /dev/hsusbctl0 for RDWR\n",
      "tavod: processing device[EXO2_DATA1_CNTL] connid[39] transport[0x8] wait[1]",
      "tavod:  Disable port 0\n", "tavod:  Disable port 22\n",
      "tavod: Enabled HSIC/USB transport on EXO/EXO2 ports\n"},
     {"tavod:  Disable port 18\n", "tavod:  Disable port 39\n"}},
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of plan_case.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const plan_case &pc, std::ostream *os) { *os << pc.name; }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one of the modem fixture.
class tavod_port_plan : public tavod_modem_fixture,
                        public ::testing::WithParamInterface<plan_case> {};

TEST_P(tavod_port_plan, opens_the_ports_of_the_baseband) {
  const plan_case &pc = GetParam();
  // The ports and properties have to be in place before start(), which builds the daemon's root
  // from them.
  modem_ports = pc.present;
  // An empty string leaves the property out altogether, so the daemon meets an unset property and
  // not one set to an empty value.
  if (pc.baseband[0] != '\0') root_config.properties.emplace_back("ro.baseband", pc.baseband);
  if (pc.iwlan[0] != '\0') {
    root_config.properties.emplace_back("persist.data.iwlan.enable", pc.iwlan);
  }
  // Both iwlan names may be set in one row. With "true" under the original name and "false" here,
  // the daemon reports false and port 9 stays closed.
  if (pc.vendor_iwlan[0] != '\0') {
    root_config.properties.emplace_back("persist.vendor.data.iwlan.enable", pc.vendor_iwlan);
  }
  ASSERT_TRUE(start());
  EXPECT_TRUE(opened_as_expected(modem(), pc.opened, pc.passed_over));
  // Exactly one match is asked for, so a step that runs twice fails just as a missing one does.
  for (const std::string &line : pc.lines) EXPECT_EQ(count_log(line), 1) << line;
  for (const std::string &line : pc.absent_lines) EXPECT_EQ(count_log(line), 0) << line;
}

INSTANTIATE_TEST_SUITE_P(baseband, tavod_port_plan, ::testing::ValuesIn(kPlanCases),
                         [](const ::testing::TestParamInfo<plan_case> &row) {
                           // gtest builds the test name from this, so row names must be unique and
                           // hold only letters, digits and underscores.
                           return std::string(row.param.name);
                         });

// tokens is what the parser cuts out of the file, and excluded is the ports those names resolve
// to. They are kept apart because a token can name no port.
struct exclusion_case {
  const char *name;
  const char *file;
  std::vector<std::string> tokens;
  std::vector<int> excluded;
  std::vector<int> opened;
};

// DATA5_CNTL is port 0, so DATA6_CNTL is 1 and DATA7_CNTL is 2. In the third row EXO2_DATA1_CNTL
// fills 15 characters, the X is the sixteenth and is dropped, and DATA6_CNTL is read as the next
// token, which excludes 39 and 1. In the second row the space after the comma ends the list, so
// port 2 is still opened.
const exclusion_case kExclusionCases[] = {
    {"one_separator", "DATA6_CNTL,DATA7_CNTL\n", {"DATA6_CNTL", "DATA7_CNTL"}, {1, 2}, {0, 39}},
    {"two_separators_end_the_list", "DATA6_CNTL, DATA7_CNTL\n", {"DATA6_CNTL"}, {1}, {0, 2, 39}},
    {"sixteenth_character_lost",
     "EXO2_DATA1_CNTLXDATA6_CNTL\n",
     {"EXO2_DATA1_CNTL", "DATA6_CNTL"},
     {39, 1},
     {0, 2}},
    {"token_naming_no_port", "NO_SUCH_PORT\n", {"NO_SUCH_PORT"}, {}, {0, 1, 2, 39}},
    {"token_ended_by_the_end_of_the_file", "DATA7_CNTL", {"DATA7_CNTL"}, {2}, {0, 1, 39}},
};

void PrintTo(const exclusion_case &ec, std::ostream *os) { *os << ec.name; }

class tavod_exclusion : public tavod_modem_fixture,
                        public ::testing::WithParamInterface<exclusion_case> {};

TEST_P(tavod_exclusion, keeps_start_up_off_the_listed_ports) {
  const exclusion_case &ec = GetParam();
  // With no baseband set, start-up opens all four of these unless the list forbids it, as the row
  // whose token names no port shows. A port passed over here is therefore the list's doing.
  modem_ports = {0, 1, 2, 39};
  root_config.exclusion_list = ec.file;
  ASSERT_TRUE(start());
  EXPECT_TRUE(opened_as_expected(modem(), ec.opened, ec.excluded));

  // The text stops before the name, so this counts all tokens; a surplus one fails here even
  // though the loop below looks only for the expected names.
  EXPECT_EQ(count_log("linux_tav_read_sysfs_config: data control port "),
            static_cast<int>(ec.tokens.size()));
  for (const std::string &token : ec.tokens) {
    EXPECT_EQ(count_log("tavod: linux_tav_read_sysfs_config: data control port " + token +
                        " found in cfg file"),
              1);
  }
  // An unknown name is logged as a token but excludes nothing: that row expects one token above
  // and zero here.
  EXPECT_EQ(count_log(" will not be used "), static_cast<int>(ec.excluded.size()));
  for (int port : ec.excluded) {
    EXPECT_EQ(count_log("tavod: linux_tav_read_sysfs_config: tav conn id " + std::to_string(port) +
                        " will not be used "),
              1);
    // Exclusion clears the enabled flag and leaves the power-up mark, hence 0 and 1.
    EXPECT_EQ(count_log("tavod:  skipping opening conn_id=" + std::to_string(port) +
                        ", enabled=0, open_at_powerup=1"),
              1);
  }
  // The list ends once and the configuration succeeds in each row, also after an unknown name or a
  // last token without a newline.
  EXPECT_EQ(
      count_log("tavod: linux_tav_read_sysfs_config: no more data control ports found in cfg file"),
      1);
  EXPECT_EQ(count_log("tavod: linux_tav_read_sysfs_config: successfully configured tav "
                      "connection ids"),
            1);
}

INSTANTIATE_TEST_SUITE_P(list, tavod_exclusion, ::testing::ValuesIn(kExclusionCases),
                         [](const ::testing::TestParamInfo<exclusion_case> &row) {
                           return std::string(row.param.name);
                         });

class tavod_start_up : public tavod_modem_fixture {
 protected:
  // The content is compared with its NUL bytes, so expected values need an explicit length.
  std::string obc_timeout() { return tavo_emu::read_file(root_path(tavo_emu::OBC_TIMEOUT_PATH)); }
  std::string hsic_timeout() { return tavo_emu::read_file(root_path(tavo_emu::HSIC_TIMEOUT_PATH)); }
};

// Compared as the beginning of a log line as well as counted, so it has to start where the logged
// text starts.
const std::string kMode0 =
    "linux_tav_tavo_if_configure_port_timeout: mode=0, obc_timeout=20, hsic_timeout=60";
const std::string kMode1 =
    "linux_tav_tavo_if_configure_port_timeout: mode=1, obc_timeout=0, hsic_timeout=0";

TEST_F(tavod_start_up, waits_for_a_late_port_writing_the_start_up_time_outs_before_each_attempt) {
  modem_ports = {};
  // Port 0 shows up once two attempts have failed. Until start-up ends the files hold the
  // start-up values, each text with its NUL.
  const std::string log_path = android_log_path();
  const std::string link = root_path("/dev/obccntl0");
  const std::string device = root() + "/emu-mnt/" + tavo_emu::fuse_ports::file_name(0);
  const std::string obc_path = root_path(tavo_emu::OBC_TIMEOUT_PATH);
  const std::string hsic_path = root_path(tavo_emu::HSIC_TIMEOUT_PATH);
  std::string obc_during, hsic_during;
  bool appeared = false;
  // start() does not return while port 0 is awaited, so the port has to be supplied from a second
  // thread that is already running. The variables it fills are read only after join().
  std::thread port_arrives([&] {
    // Attempts are numbered from 0, so attempt 1 is the second failure. The comma keeps attempts
    // 10 and up from matching.
    if (!tavod_wait_file_count(log_path,
                               "tavod:  opening connection for WANIF0 failed on attempt 1,", 1)) {
      return;
    }
    // Both files are read before the link is made. Once the port can be opened, start-up may
    // finish and write the mode 1 values over them.
    obc_during = tavo_emu::read_file(obc_path);
    hsic_during = tavo_emu::read_file(hsic_path);
    appeared = ::symlink(device.c_str(), link.c_str()) == 0;
  });
  // The result is kept and asserted later: a failed ASSERT here would leave the test with the
  // thread still joinable, which terminates the process.
  const ::testing::AssertionResult started = start();
  port_arrives.join();
  ASSERT_TRUE(appeared);
  ASSERT_TRUE(started);
  EXPECT_EQ(obc_during, std::string("20\0", 3));
  EXPECT_EQ(hsic_during, std::string("60\0", 3));
  EXPECT_TRUE(expect_frame(0, "01 0B 00 00 00 00 00 01 27 00 00 00"));

  // The files are written from their start, as a kernel setting is: mode 1's two bytes go
  // over the first two of mode 0's three.
  EXPECT_EQ(obc_timeout(), std::string("0\0\0", 3));
  EXPECT_EQ(hsic_timeout(), std::string("0\0\0", 3));

  // Each attempt is preceded by its mode 0 write; mode 1 follows the whole opening.
  const int failures = count_log("tavod:  opening connection for WANIF0 failed on attempt ");
  // Only a minimum is fixed, because further attempts may fail before the link is in place.
  EXPECT_GE(failures, 2);
  std::string order;
  // The log is reduced to one letter per event: T for a mode 0 write, N for a mode 1 write, O for
  // an open of port 0. Opens of other ports are left out.
  for (const tavod_log_line &line : log_lines(tavod_sink::android)) {
    if (line.text.find(kMode0) == 0) order += 'T';
    if (line.text.find(kMode1) == 0) order += 'N';
    if (line.text == "linux_tav_tavo_io_open_conn: open OBC port /dev/obccntl0 for RDWR") {
      order += 'O';
    }
  }
  std::string expected;
  // The bound is inclusive because the successful attempt follows the failed ones. Two failures
  // give "TOTOTO", and with the closing N the order is "TOTOTON".
  for (int i = 0; i <= failures; ++i) expected += "TO";
  EXPECT_EQ(order, expected + "N");
  EXPECT_EQ(count_log("tavod:  successfully opened tav conn id 0"), 1);
}

TEST_F(tavod_start_up, writes_only_the_normal_time_outs_when_no_port_is_waited_for) {
  modem_ports = {1};
  // This takes out port 0, the one start-up would wait for; port 1 is opened without waiting.
  root_config.exclusion_list = "DATA5_CNTL\n";
  ASSERT_TRUE(start());
  EXPECT_TRUE(modem().wait_open(1, kOpenWait));
  // Two bytes here, against three in the test above, because no longer mode 0 text was written
  // first.
  EXPECT_EQ(obc_timeout(), std::string("0\0", 2));
  EXPECT_EQ(hsic_timeout(), std::string("0\0", 2));
  EXPECT_EQ(count_log(kMode0), 0);
  EXPECT_EQ(count_log(kMode1), 1);
}

TEST_F(tavod_start_up, issues_the_device_control_request_on_ports_0_to_8_only) {
  // 8 and 9 lie on either side of the limit; 0 and 18 are ports that start-up opens by itself.
  modem_ports = {0, 8, 9, 18};
  ASSERT_TRUE(start());
  tavo_client c;
  ASSERT_TRUE(connect_client(&c));
  // Ports 8 and 9 are not opened at start-up; a client's request opens them.
  ASSERT_TRUE(send_request(&c, TAVO_MSG_GET_VERSION_INFO, 8, 1, tavo_cmd_empty()));
  ASSERT_TRUE(send_request(&c, TAVO_MSG_GET_VERSION_INFO, 9, 2, tavo_cmd_empty()));
  // The request is issued right after the open, before the port's SYNC request.
  for (int port : {0, 8, 9, 18}) {
    SCOPED_TRACE("port " + std::to_string(port));
    // Waiting for this frame comes first on purpose: the control request precedes it, so once it
    // has arrived an empty list for ports 9 and 18 means none was issued, not that it was read too
    // early.
    EXPECT_TRUE(expect_frame(port, "01 0B 00 00 00 00 00 01 27 00 00 00"));
    const std::vector<uint32_t> expected =
        port <= 8 ? std::vector<uint32_t>{0x8004C200u} : std::vector<uint32_t>{};
    // The whole list is compared, so a repeated request on ports 0 or 8 fails as well.
    EXPECT_EQ(modem().ioctls(port), expected);
  }
}

}  // namespace
