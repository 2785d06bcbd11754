// Tests of start-up's configuration steps: the kernel's exclusion list, the port plan of
// each baseband and the port-open time-out files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "frontend/linux_tav_tavo_if_server.h"
#include "platform/tav_platform_tavo_io.h"
#include "src/tav_tavo.h"
#include "src/tav_tavo_conn.h"
#include "tests/support/tav_test_support.h"

namespace {

// Restores the port plan (what start-up changes of it: each port's transport, device path
// and enabled mark) and the ports' disabled marks after each test, through the port layer's
// own routines.
class StartupConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    for (uint32_t i = 0; i < TAVO_PORT_COUNT; ++i) {
      saved_ports_[i] = linux_tav_tavo_io_port_info(i);
      saved_paths_[i] = linux_tav_tavo_io_port_path(i);
    }
  }
  // The table tests also call this between rows, before SetUp: the other order would save the
  // previous row's changes as the state to return to. The disabled mark has no saved copy; each
  // port goes back to not disabled.
  void TearDown() override {
    for (uint32_t i = 0; i < TAVO_PORT_COUNT; ++i) {
      linux_tav_tavo_io_set_port(i, saved_ports_[i].transport, saved_paths_[i].c_str());
      linux_tav_tavo_io_set_port_enabled(i, saved_ports_[i].enabled == 1);
      EXPECT_EQ(tav_tavo_disable_port(i, 0), TAVO_RESULT_OK) << i;
    }
  }
  static bool enabled(uint32_t conn_id) {
    return linux_tav_tavo_io_port_info(conn_id).enabled == 1;
  }

  // One character per port: 'D' disabled in the multiplexer, 'E' enabled for start-up,
  // '-' neither.
  static std::string port_states() {
    std::string s;
    for (int i = 0; i < TAVO_PORT_COUNT; ++i) {
      // The disabled mark is looked at first, so a port that is both disabled and enabled shows as
      // D. Character i stands for port i.
      if (tav_tavo_get_status_flags(i) & TAVO_CONN_DISABLED) {
        s += 'D';
      } else {
        s += enabled(static_cast<uint32_t>(i)) ? 'E' : '-';
      }
    }
    return s;
  }

  tavo_port_info saved_ports_[TAVO_PORT_COUNT];
  std::string saved_paths_[TAVO_PORT_COUNT];
};

std::string lines_of(const std::string &text, const std::string &needle) {
  std::stringstream in(text);
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.find(needle) != std::string::npos) out += line + "\n";
  }
  return out;
}

TEST_F(StartupConfig, ExclusionListTokens) {
  struct row {
    const char *content;
    std::string excluded;  // port numbers in ascending order, comma separated
    std::string found;     // tokens logged as found, comma separated
  };
  // DATA5_CNTL to DATA8_CNTL are ports 0 to 3, and one name can stand for two ports, as
  // EXO_DATA15_CNTL does for 32 and 35. An X right after a name separates as well as a comma does,
  // but a blank after the comma, or a comma after the X, ends the list there and the second name
  // is lost. An unknown name is logged as found yet excludes nothing.
  const row rows[] = {
      {"DATA5_CNTL,DATA6_CNTL\n", "0,1", "DATA5_CNTL,DATA6_CNTL"},
      {"DATA5_CNTL, DATA6_CNTL\n", "0", "DATA5_CNTL"},
      {"EXO2_DATA1_CNTLXDATA7_CNTL\n", "2,39", "EXO2_DATA1_CNTL,DATA7_CNTL"},
      {"EXO2_DATA1_CNTLX,DATA7_CNTL\n", "39", "EXO2_DATA1_CNTL"},
      {"NO_SUCH_PORT\n", "", "NO_SUCH_PORT"},
      {"EXO_DATA15_CNTL\n", "32,35", "EXO_DATA15_CNTL"},
      {"DATA8_CNTL", "3", "DATA8_CNTL"},
  };
  for (const row &r : rows) {
    TearDown();
    SetUp();
    // Exclusion shows as a cleared enabled mark, and ports such as 32 and 35 start without one, so
    // each port is enabled first; otherwise those would look excluded in each row.
    for (uint32_t i = 0; i < TAVO_PORT_COUNT; ++i) linux_tav_tavo_io_set_port_enabled(i, true);
    tav_test_root root;
    root.write("sys/module/f_wanif/parameters/wanif_ctl_ch", r.content);
    stderr_capture capture;
    linux_tav_read_sysfs_config();
    capture.restore();

    std::string excluded;
    for (int i : {0, 1, 2, 3, 32, 35, 39}) {
      if (!enabled(static_cast<uint32_t>(i)))
        excluded += (excluded.empty() ? "" : ",") + std::to_string(i);
    }
    // Counted over the whole table, so a port switched off outside the seven looked at above still
    // fails the row.
    int zero_count = 0;
    for (uint32_t i = 0; i < TAVO_PORT_COUNT; ++i) zero_count += enabled(i) ? 0 : 1;
    std::string found;
    // The blank at the end of the search text leaves out the closing line about no more data
    // control ports, which would otherwise be taken for a name.
    std::stringstream tokens(lines_of(capture.text(), "data control port "));
    std::string line;
    while (std::getline(tokens, line)) {
      size_t at = line.find("data control port ") + std::strlen("data control port ");
      found += (found.empty() ? "" : ",") + line.substr(at, line.find(' ', at) - at);
    }
    // Commas plus one gives the number of ports, 2 for "2,39"; the empty list needs its own case
    // because it would count as 1.
    const int expected_count =
        r.excluded.empty()
            ? 0
            : static_cast<int>(std::count(r.excluded.begin(), r.excluded.end(), ',')) + 1;
    EXPECT_EQ(excluded, r.excluded) << r.content;
    EXPECT_EQ(zero_count, expected_count) << r.content;
    EXPECT_EQ(found, r.found) << r.content;
    EXPECT_NE(capture.text().find("no more data control ports found in cfg file"),
              std::string::npos);
  }
}

// The second path is tried once the first cannot be opened, and the exact comparison also shows
// that nothing else is logged when both are missing.
TEST_F(StartupConfig, ExclusionListMissingFiles) {
  tav_test_root root;
  stderr_capture capture;
  linux_tav_read_sysfs_config();
  capture.restore();
  EXPECT_EQ(capture.text(),
            "E/Diag_Lib: tavod: linux_tav_read_sysfs_config: couldn't open file "
            "/sys/module/f_wanif/parameters/wanif_ctl_ch\n"
            "E/Diag_Lib: tavod: linux_tav_read_sysfs_config: couldn't open "
            "/sys/module/wanif/parameters/wanif_ctl_ch\n");
}

TEST_F(StartupConfig, PortPlanByBaseband) {
  // Ports: 0-8 | 9-17 | 18-25 | 26-34 | 35-36 | 37-38 | 39-46 | 47
  const std::string unchanged = "EEEEEEEEE---------EEEEEEEE-----------EEEEEEEEEEE";
  struct row {
    const char *baseband;
    bool iwlan;
    std::string states;
  };
  // Port 47 stays enabled in each row. The iwlan flag decides ports 9-17 for zep and 26-34 for
  // exo. A dash is a port that was not enabled before and that the plan leaves alone, as 26-34 for
  // dsda. Names are compared with their case, so ZEP changes nothing, and neither does svlte2a.
  const row rows[] = {
      {"zep", true, "EEEEEEEEEEEEEEEEEEDDDDDDDDDDDDDDDDD--DDDDDDDDDDE"},
      {"zep", false, "EEEEEEEEEDDDDDDDDDDDDDDDDDDDDDDDDDD--DDDDDDDDDDE"},
      {"csfb", false, "DDDDDDDDDDDDDDDDDDEEEEEEEEDDDDDDDDDDDDDEEEEEEEEE"},
      {"exo", false, "DDDDDDDDDDDDDDDDDDEEEEEEEEDDDDDDDDDDDDDDDDDDDDDE"},
      {"exo", true, "DDDDDDDDDDDDDDDDDDEEEEEEEEEEEEEEEEEDDDDDDDDDDDDE"},
      {"dsda", false, "DDDDDDDDDDDDDDDDDDEEEEDDDD---------DDEEDDDDDDDDE"},
      {"sglte2", false, "DDDDDDDDDDDDDDDDDDEEEEDDDD---------DDEEDDDDDDDDE"},
      {"dsda2", false, "DDDDDDDDDDDDDDDDDDEEEEDDDD---------DDDDEEEEDDDDE"},
      {"sglte", false, "EEEEEEEEE---------DDDDDDDDDDDDDDDDD--EEDDDDDDDDE"},
      {"svlte2a", true, unchanged},
      {"ZEP", true, unchanged},
  };
  for (const row &r : rows) {
    TearDown();
    SetUp();
    stderr_capture capture;
    linux_tav_tavo_if_configure_ports(r.baseband, r.iwlan);
    capture.restore();
    EXPECT_EQ(port_states(), r.states) << r.baseband << " iwlan " << r.iwlan;
    // The plan changes how a port is reached and whether it is used; its conn_id must stay equal
    // to its index.
    for (int i = 0; i < TAVO_PORT_COUNT; ++i)
      EXPECT_EQ(linux_tav_tavo_io_port_info(static_cast<uint32_t>(i)).conn_id,
                static_cast<uint32_t>(i));
  }
}

TEST_F(StartupConfig, PortPlanRewritesTransportsAndPaths) {
  struct row {
    const char *baseband;
    int port;
    uint8_t transport;
    const char *path;
    const char *closing;
  };
  // For exo and dsda2 the number ending the path is the port's place in its group: 25 - 18 = 7 and
  // 42 - 39 = 3. For dsda the group splits between ports 21 and 22, which changes transport and
  // device name while the count runs on from 3 to 4. Port 22 is rewritten even though that plan
  // disables it.
  const row rows[] = {
      {"exo", 18, 0x08, "/dev/hsicctl0", "tavod: Enabled USB transport on EXO ports\n"},
      {"exo", 25, 0x08, "/dev/hsicctl7", "tavod: Enabled USB transport on EXO ports\n"},
      {"dsda", 21, 0x08, "/dev/hsicctl3", "tavod: Enabled ZLNK/USB transport on TUV/EXO ports\n"},
      {"dsda", 22, 0x04, "/dev/sdioctl4", "tavod: Enabled ZLNK/USB transport on TUV/EXO ports\n"},
      {"dsda2", 42, 0x08, "/dev/hsusbctl3",
       "tavod: Enabled HSIC/USB transport on EXO/EXO2 ports\n"},
      {"sglte", 38, 0x10, "/dev/zlnkctl33", "tavod: Enabled ZLNK transport on TUV port\n"},
  };
  for (const row &r : rows) {
    TearDown();
    SetUp();
    stderr_capture capture;
    linux_tav_tavo_if_configure_ports(r.baseband, false);
    capture.restore();
    EXPECT_EQ(linux_tav_tavo_io_port_info(r.port).transport, r.transport)
        << r.baseband << " " << r.port;
    EXPECT_STREQ(linux_tav_tavo_io_port_path(r.port), r.path) << r.baseband << " " << r.port;
    EXPECT_NE(capture.text().find(std::string("E/Diag_Lib: ") + r.closing), std::string::npos)
        << r.baseband;
  }
}

TEST_F(StartupConfig, TimeoutFilesGetTheirTextWithItsTerminator) {
  tav_test_root root;
  root.write("sys/devices/virtual/obcpkt/obccntl0/open_timeout", "");
  root.write("sys/devices/virtual/hsicctl/hsicctl0/modem_wait", "");
  auto read = [&](const char *rel) {
    std::ifstream in(root.path() + "/" + rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  stderr_capture capture;
  linux_tav_tavo_if_configure_port_timeout(0);
  // The terminator is part of what is written, so the expected strings are built with a length: 20
  // and its null are 3 bytes, where a plain literal would stop at the null.
  EXPECT_EQ(read("sys/devices/virtual/obcpkt/obccntl0/open_timeout"), std::string("20\0", 3));
  EXPECT_EQ(read("sys/devices/virtual/hsicctl/hsicctl0/modem_wait"), std::string("60\0", 3));
  // Emptied again because 0 with its null is shorter than the earlier text; bytes left from the
  // first call could otherwise follow it.
  root.write("sys/devices/virtual/obcpkt/obccntl0/open_timeout", "");
  root.write("sys/devices/virtual/hsicctl/hsicctl0/modem_wait", "");
  linux_tav_tavo_if_configure_port_timeout(1);
  capture.restore();
  EXPECT_EQ(read("sys/devices/virtual/obcpkt/obccntl0/open_timeout"), std::string("0\0", 2));
  EXPECT_EQ(read("sys/devices/virtual/hsicctl/hsicctl0/modem_wait"), std::string("0\0", 2));
  EXPECT_NE(
      capture.text().find(
          "linux_tav_tavo_if_configure_port_timeout: mode=0, obc_timeout=20, hsic_timeout=60"),
      std::string::npos);
}

TEST_F(StartupConfig, MissingTimeoutFilesAreLoggedAndSkipped) {
  tav_test_root root;
  stderr_capture capture;
  linux_tav_tavo_if_configure_port_timeout(1);
  capture.restore();
  std::string text = capture.text();
  // Both messages are looked for, since failing on the first file must not keep the second from
  // being tried. The search text stops after the error number, so the wording of the error is left
  // open.
  EXPECT_NE(text.find("failed to open OBC timeout "
                      "config=/sys/devices/virtual/obcpkt/obccntl0/open_timeout errno [2:"),
            std::string::npos);
  EXPECT_NE(text.find("failed to open HSIC timeout "
                      "config=/sys/devices/virtual/hsicctl/hsicctl0/modem_wait errno [2:"),
            std::string::npos);
}

}  // namespace
