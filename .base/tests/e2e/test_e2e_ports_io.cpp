// A port's life against the emulated modem: the wake lock taken and released for each read,
// and none at all when either wake-lock file is missing,
// traffic hex dumps only when asked for, a modem reset that refuses writes until the port's
// SYNC indication, and ports opened on demand: retried after a failed open, refused when
// disabled, opened although the kernel's list named them.
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/tavod_modem_fixture.h"

namespace {

using namespace std::chrono_literals;

constexpr const char *kFirstSync = "01 0B 00 00 00 00 00 01 27 00 00 00";

// A frame for service 3, client 9, with five payload bytes: no client owns it.
const tavo_emu::bytes kStrayFrame = {0x01, 0x0A, 0x00, 0x00, 0x03, 0x09,
                                     0x11, 0x22, 0x33, 0x44, 0x55};
const std::string kStrayDropped =
    "tavod: Unable to find tavo_client_id info for conn_id=0, service_id=3, client_id=9";

class tavod_port_io : public tavod_modem_fixture {};

TEST_F(tavod_port_io, each_read_takes_and_releases_its_ports_wake_lock) {
  modem_ports = {0, 1};
  modem_answers = false;
  ASSERT_TRUE(start());
  ASSERT_TRUE(modem().wait_open(1, std::chrono::milliseconds(TAVOD_WAIT_MS)));

  ASSERT_TRUE(modem().push(1, kStrayFrame));
  ASSERT_TRUE(modem().push(1, kStrayFrame));
  ASSERT_TRUE(modem().push(0, kStrayFrame));
  ASSERT_TRUE(wait_rx(1, 11, 2));
  ASSERT_TRUE(wait_rx(0, 11, 1));
  const std::string unlock_path = root_path(tavo_emu::WAKE_UNLOCK_PATH);
  ASSERT_TRUE(tavod_wait_file_count(unlock_path, "tavod_port_wl_1", 2));
  ASSERT_TRUE(tavod_wait_file_count(unlock_path, "tavod_port_wl_0", 1));

  // Names only, appended without separator or terminator, one lock and one unlock a read.
  for (const std::string &text : {modem().wake_lock_text(), modem().wake_unlock_text()}) {
    EXPECT_EQ(tavod_count_in(text, "tavod_port_wl_1"), 2) << text;
    EXPECT_EQ(tavod_count_in(text, "tavod_port_wl_0"), 1) << text;
    EXPECT_EQ(text.size(), 3 * std::string("tavod_port_wl_0").size()) << text;
  }
}

struct missing_wake_file_case {
  const char *name;
  const char *missing;
  const char *open_failure;
};

void PrintTo(const missing_wake_file_case &c, std::ostream *os) { *os << c.name; }

class tavod_missing_wake_file : public tavod_modem_fixture,
                                public ::testing::WithParamInterface<missing_wake_file_case> {};

TEST_P(tavod_missing_wake_file, no_wake_lock_is_taken) {
  const missing_wake_file_case &c = GetParam();
  modem_answers = false;
  const tavod_root_builder build = root_builder;
  const std::string missing = c.missing;
  root_builder = [build, missing](const std::string &root, const tavod_root_config &config) {
    return build(root, config) && ::unlink((root + missing).c_str()) == 0;
  };
  ASSERT_TRUE(start());
  ASSERT_TRUE(expect_frame(0, kFirstSync));
  ASSERT_TRUE(modem().push(0, kStrayFrame));
  ASSERT_TRUE(modem().push(0, kStrayFrame));
  ASSERT_TRUE(wait_for_log(kStrayDropped, TAVOD_WAIT_MS, 2));

  EXPECT_EQ(count_log(c.open_failure), 1);
  EXPECT_EQ(count_log("linux_tav_tavo_io_pwr_up_init: wake-lock files not both open, no wake "
                      "locks taken\n"),
            1);
  const std::string other =
      missing == tavo_emu::WAKE_LOCK_PATH ? tavo_emu::WAKE_UNLOCK_PATH : tavo_emu::WAKE_LOCK_PATH;
  EXPECT_EQ(tavo_emu::read_file(root_path(other)), "") << "nothing written to " << other;
}

const missing_wake_file_case kMissingWakeFileCases[] = {
    {"wake_unlock", tavo_emu::WAKE_UNLOCK_PATH,
     "linux_tav_tavo_io_pwr_up_init: Unable to open wakeunlock file = /sys/power/wake_unlock"},
    {"wake_lock", tavo_emu::WAKE_LOCK_PATH,
     "linux_tav_tavo_io_pwr_up_init: Unable to open wakelock file = /sys/power/wake_lock"},
};
INSTANTIATE_TEST_SUITE_P(file, tavod_missing_wake_file, ::testing::ValuesIn(kMissingWakeFileCases),
                         [](const ::testing::TestParamInfo<missing_wake_file_case> &row) {
                           return std::string(row.param.name);
                         });

struct hexdump_case {
  const char *name;
  const char *value;  // null: property unset
  bool dumps;
};

void PrintTo(const hexdump_case &hc, std::ostream *os) { *os << hc.name; }

class tavod_hexdump : public tavod_modem_fixture,
                      public ::testing::WithParamInterface<hexdump_case> {};

TEST_P(tavod_hexdump, traffic_is_dumped_only_when_the_property_asks) {
  const hexdump_case &hc = GetParam();
  modem_answers = false;
  if (hc.value != nullptr)
    root_config.properties.emplace_back("persist.vendor.tavod.hexdump", hc.value);
  ASSERT_TRUE(start());
  ASSERT_TRUE(expect_frame(0, kFirstSync));
  ASSERT_TRUE(modem().push(0, kStrayFrame));
  // The dump of a read comes before its routing.
  ASSERT_TRUE(wait_for_log(kStrayDropped));

  EXPECT_EQ(count_log("tav_tavo: TX/RX - TX 12 bytes on conn_id=0\n"), 1);
  EXPECT_EQ(count_log("tav_tavo: TX/RX - RX 11 bytes on conn_id=0\n"), 1);
  const int expected = hc.dumps ? 1 : 0;
  EXPECT_EQ(count_log("01 0B 00 00 00 00 00 01 27 00 00 00 \n"), expected);
  EXPECT_EQ(count_log("01 0A 00 00 03 09 11 22 33 44 55 \n"), expected);
}

const hexdump_case kHexdumpCases[] = {
    {"unset", nullptr, false},
    {"one", "1", true},
    {"true_in_capitals", "TRUE", true},
    {"zero", "0", false},
};

INSTANTIATE_TEST_SUITE_P(property, tavod_hexdump, ::testing::ValuesIn(kHexdumpCases),
                         [](const ::testing::TestParamInfo<hexdump_case> &row) {
                           return std::string(row.param.name);
                         });

// A system indication: msg_id ind, no port, an all-zero block.
::testing::AssertionResult expect_sys_ind(tavo_client *c, uint32_t ind) {
  tavo_client_frame frame;
  if (c->recv_frame(&frame, TAVOD_WAIT_MS) != 0) {
    return ::testing::AssertionFailure() << "no system indication " << ind;
  }
  if (frame.hdr.msg_id != ind || frame.hdr.conn_id != 0xFFFFFFFFu ||
      frame.hdr.tavo_client_id != static_cast<uint32_t>(c->id()) ||
      frame.body != std::vector<uint8_t>(TAVO_CMD_DATA_SIZE, 0)) {
    return ::testing::AssertionFailure() << "got msg_id " << frame.hdr.msg_id << " conn_id "
                                         << frame.hdr.conn_id << ", expected indication " << ind;
  }
  return ::testing::AssertionSuccess();
}

TEST_F(tavod_port_io, reset_port_refuses_writes_until_its_sync_indication) {
  modem_answers = false;
  ASSERT_TRUE(start());
  ASSERT_TRUE(expect_frame(0, kFirstSync));
  tavo_client c;
  ASSERT_TRUE(connect_client(&c));
  ASSERT_EQ(c.send_register(1), 0);
  ASSERT_TRUE(tavod_expect_reply(&c, TAVO_MSG_REGISTER_CLIENT, 1, 0));

  ASSERT_TRUE(modem().start_reset(0));
  EXPECT_TRUE(wait_for_log("TAV platform I/O... MODEM RESET detected on conn_id=0\n"));
  EXPECT_TRUE(expect_sys_ind(&c, TAVO_SYS_IND_MODEM_RESET));
  EXPECT_EQ(count_log("tav_tavo:  Modem is RESET!\n"), 1);

  ASSERT_TRUE(send_request(&c, TAVO_MSG_GET_VERSION_INFO, 0, 2, tavo_cmd_empty()));
  EXPECT_TRUE(tavod_expect_reply(&c, TAVO_MSG_GET_VERSION_INFO, 2, -5));
  EXPECT_TRUE(wait_for_log(
      "tav_tavo: TX failed, connection inactive or in reset, conn_id=0, status_flags=3\n"));

  // A good read clears the port layer's reset; the multiplexer's lasts until the SYNC
  // indication.
  ASSERT_TRUE(modem().clear_reset(0));
  ASSERT_TRUE(modem().push(0, kStrayFrame));
  EXPECT_TRUE(
      wait_for_log("TAV platform I/O... read error cleared after MODEM RESET on conn_id=0\n"));
  EXPECT_TRUE(wait_for_log("tav_tavo: I/O Platform EVENT callback: event=2, conn_id=0\n"));
  ASSERT_TRUE(send_request(&c, TAVO_MSG_GET_VERSION_INFO, 0, 3, tavo_cmd_empty()));
  EXPECT_TRUE(tavod_expect_reply(&c, TAVO_MSG_GET_VERSION_INFO, 3, -5));

  // The SYNC indication is answered with a SYNC request; the two refused requests used up
  // ids 2 and 3.
  ASSERT_TRUE(modem().push(
      0, tavo_emu::make_ctl_frame(tavo_emu::CTL_FLAGS_INDICATION, 0, tavo_emu::CTL_SYNC, {})));
  EXPECT_TRUE(expect_frame(0, "01 0B 00 00 00 00 00 04 27 00 00 00"));
  EXPECT_TRUE(expect_sys_ind(&c, TAVO_SYS_IND_MODEM_OUT_OF_RESET));
  EXPECT_EQ(count_log("tav_tavo:  Onboard modem is OUT of RESET!\n"), 1);

  ASSERT_TRUE(send_request(&c, TAVO_MSG_GET_VERSION_INFO, 0, 4, tavo_cmd_empty()));
  EXPECT_TRUE(expect_frame(0, "01 0B 00 00 00 00 00 05 21 00 00 00"));
}

TEST_F(tavod_port_io, failed_open_is_retried_by_the_next_client_message) {
  ASSERT_TRUE(start());
  EXPECT_EQ(count_log("tavod:  Opening connection for WANIF1 failed\n"), 1);
  tavo_client c;
  ASSERT_TRUE(connect_client(&c));

  ASSERT_TRUE(send_request(&c, TAVO_MSG_GET_VERSION_INFO, 1, 1, tavo_cmd_empty()));
  EXPECT_TRUE(tavod_expect_reply(&c, TAVO_MSG_GET_VERSION_INFO, 1, -5));
  EXPECT_EQ(count_log("tav_tavo_tx_msg: failed to open inactive connd_id=1\n"), 1);
  EXPECT_EQ(count_log("linux_tav_tavo_io: Unable to open port id /dev/obccntl1, error [2:"), 2);

  // The device is there now: the next message opens the port. The refused request used up
  // id 1, so the SYNC request of the open has 2.
  ASSERT_TRUE(add_device(1));
  ASSERT_TRUE(send_request(&c, TAVO_MSG_GET_VERSION_INFO, 1, 2, tavo_cmd_empty()));
  EXPECT_TRUE(expect_frame(1, "01 0B 00 00 00 00 00 02 27 00 00 00"));
  EXPECT_TRUE(expect_frame(1, "01 0B 00 00 00 00 00 03 21 00 00 00"));
  EXPECT_EQ(count_log("tav_tavo_tx_msg: successfully opened inactive connd_id=1\n"), 1);
  // The modem answers with its version list.
  tavo_client_frame reply;
  ASSERT_TRUE(tavod_expect_reply(&c, TAVO_MSG_GET_VERSION_INFO, 2, 0, &reply));
  std::vector<tavo_version_entry> versions;
  ASSERT_EQ(tavo_reply_version_list(reply.body, &versions), 0);
  EXPECT_EQ(versions.size(), tavo_emu::CTL_VERSIONS.size());
}

TEST_F(tavod_port_io, disabled_port_is_never_opened) {
  modem_ports = {0, 9};
  root_config.properties.emplace_back("ro.baseband", "zep");
  ASSERT_TRUE(start());
  tavo_client c;
  ASSERT_TRUE(connect_client(&c));

  ASSERT_TRUE(send_request(&c, TAVO_MSG_GET_VERSION_INFO, 9, 1, tavo_cmd_empty()));
  EXPECT_TRUE(tavod_expect_reply(&c, TAVO_MSG_GET_VERSION_INFO, 1, -5));
  const tavo_msg_hdr service = tavo_client_make_hdr(TAVO_MSG_SERVICE, c.id(), 2, 9, 3, 1);
  ASSERT_EQ(c.send_msg(service, tavod_bytes("AA BB")), 0);
  EXPECT_TRUE(tavod_expect_reply(&c, TAVO_MSG_SERVICE, 2, -5));
  EXPECT_EQ(count_log("tav_tavo_open_connection: connection is disabled for conn_id=9\n"), 2);
  EXPECT_EQ(modem().log(9).count(tavo_emu::port_event::open), 0u);
}

TEST_F(tavod_port_io, excluded_port_is_opened_by_a_client_message) {
  modem_ports = {0, 1};
  root_config.exclusion_list = "DATA6_CNTL\n";
  ASSERT_TRUE(start());
  EXPECT_EQ(modem().log(1).count(tavo_emu::port_event::open), 0u);
  tavo_client c;
  ASSERT_TRUE(connect_client(&c));

  ASSERT_TRUE(send_request(&c, TAVO_MSG_GET_VERSION_INFO, 1, 1, tavo_cmd_empty()));
  EXPECT_TRUE(expect_frame(1, kFirstSync));
  EXPECT_TRUE(expect_frame(1, "01 0B 00 00 00 00 00 02 21 00 00 00"));
  EXPECT_TRUE(tavod_expect_reply(&c, TAVO_MSG_GET_VERSION_INFO, 1, 0));
}

}  // namespace
