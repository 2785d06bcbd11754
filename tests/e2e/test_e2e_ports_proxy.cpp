// Port 47 end to end: start-up connects to the proxy stand-in, also when it starts listening
// between two attempts; frames travel both ways on the stream; a client's message for an
// absent proxy costs one attempt; a proxy that went away fails writes without ending tavod.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "tests/e2e/tavod_modem_fixture.h"

namespace {

constexpr const char *kVersionRequestTxn1 = "01 0B 00 00 00 00 00 01 21 00 00 00";

class tavod_proxy : public tavod_modem_fixture {
 protected:
  // The bound path of the daemon's end of the proxy connection.
  std::string proxy_client_path() {
    char pid[16];
    std::snprintf(pid, sizeof pid, "%7d", static_cast<int>(daemon_pid()));
    return root_path(std::string("/dev/socket/tavo_radio/proxy_tavo_client_socket") + pid);
  }
  bool exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }
  void expect_version_reply(tavo_client *c, uint32_t clnt_txn) {
    tavo_client_frame reply;
    ASSERT_TRUE(tavod_expect_reply(c, TAVO_MSG_GET_VERSION_INFO, clnt_txn, 0, &reply));
    EXPECT_EQ(reply.hdr.conn_id, static_cast<uint32_t>(tavo_emu::PROXY_PORT));
    std::vector<tavo_version_entry> versions;
    ASSERT_EQ(tavo_reply_version_list(reply.body, &versions), 0);
    EXPECT_EQ(versions.size(), tavo_emu::CTL_VERSIONS.size());
  }
};

TEST_F(tavod_proxy, start_up_connects_and_frames_travel_both_ways) {
  modem_ports = {0, 18, 47};
  root_config.properties.emplace_back("ro.baseband", "svlte2a");
  ASSERT_TRUE(start());
  ASSERT_TRUE(modem().wait_open(47, std::chrono::milliseconds(TAVOD_WAIT_MS)));
  EXPECT_EQ(count_log(": connected to server, rc = 0\n"), 1);
  EXPECT_EQ(count_log("unable to connect to server"), 0);
  EXPECT_TRUE(exists(proxy_client_path()));

  // Port 47 got no SYNC request: a client's request is its first control message.
  tavo_client c;
  ASSERT_TRUE(connect_client(&c));
  ASSERT_TRUE(send_request(&c, TAVO_MSG_GET_VERSION_INFO, 47, 1, tavo_cmd_empty()));
  EXPECT_TRUE(expect_frame(47, kVersionRequestTxn1));
  expect_version_reply(&c, 1);
  // Both directions log the frame header on this port.
  EXPECT_EQ(count_log("TAVO header I/F(1), length(11) control flag(0)"), 1);
  EXPECT_GE(count_log("service type(0) client id(0)\n"), 2);
}

TEST_F(tavod_proxy, start_up_connects_when_the_proxy_appears_between_attempts) {
  modem_ports = {0, 18};
  root_config.properties.emplace_back("ro.baseband", "svlte2a");
  tavo_emu::port_log proxy_log;
  tavo_emu::proxy_server late_proxy(tavo_emu::proxy_server::hooks{
      [&proxy_log](tavo_emu::bytes frame) { proxy_log.record_frame(std::move(frame)); },
      nullptr,
      [&proxy_log](tavo_emu::port_event ev) { proxy_log.record(ev); },
  });
  const std::string log_path = android_log_path();
  const std::string server_path = root_path(tavo_emu::PROXY_SOCKET_PATH);
  bool listening = false;
  std::thread proxy_starts([&] {
    if (!tavod_wait_file_count(log_path, ": unable to connect to server, rc = -1\n", 1)) return;
    std::string err;
    listening = late_proxy.start(server_path, &err);
  });
  const ::testing::AssertionResult started = start();
  proxy_starts.join();
  ASSERT_TRUE(listening);
  ASSERT_TRUE(started);
  EXPECT_TRUE(proxy_log.wait_count(tavo_emu::port_event::open, 1,
                                   std::chrono::milliseconds(TAVOD_WAIT_MS)));
  EXPECT_EQ(count_log(": connected to server, rc = 0\n"), 1);
  EXPECT_GE(count_log(": unable to connect to server, rc = -1\n"), 1);
  EXPECT_EQ(count_log("giving up"), 0);
  EXPECT_TRUE(exists(proxy_client_path()));

  tavo_client c;
  ASSERT_TRUE(connect_client(&c));
  ASSERT_TRUE(send_request(&c, TAVO_MSG_GET_VERSION_INFO, 47, 1, tavo_cmd_empty()));
  const std::optional<tavo_emu::bytes> frame =
      proxy_log.next_frame(std::chrono::milliseconds(TAVOD_WAIT_MS));
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(tavo_emu::to_hex(*frame), tavo_emu::to_hex(tavod_bytes(kVersionRequestTxn1)));
}

TEST_F(tavod_proxy, client_message_for_an_absent_proxy_makes_one_attempt) {
  ASSERT_TRUE(start());
  EXPECT_EQ(count_log("tavod:  bypassing opening pipe to tav proxy daemon as tav proxy not "
                      "supported 47"),
            1);
  tavo_client asking, other;
  ASSERT_TRUE(connect_client(&asking));
  ASSERT_TRUE(connect_client(&other));

  // The other client's request, sent right behind, is served as usual.
  for (uint32_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE("message " + std::to_string(round));
    ASSERT_TRUE(send_request(&asking, TAVO_MSG_GET_VERSION_INFO, 47, round, tavo_cmd_empty()));
    ASSERT_EQ(other.send_register(round), 0);
    EXPECT_TRUE(tavod_expect_reply(&asking, TAVO_MSG_GET_VERSION_INFO, round, -5));
    EXPECT_TRUE(tavod_expect_reply(&other, TAVO_MSG_REGISTER_CLIENT, round, 0));
    EXPECT_EQ(count_log(": unable to connect to server, rc = -1\n"), static_cast<int>(round));
    EXPECT_EQ(count_log("tav_tavo_proxy_client:  unable to connect to server after 1 tries... "
                        "giving up\n"),
              static_cast<int>(round));
    EXPECT_EQ(count_log("tav_tavo_tx_msg: failed to open inactive connd_id=47\n"),
              static_cast<int>(round));
  }
  EXPECT_FALSE(exists(proxy_client_path()));
}

TEST_F(tavod_proxy, write_after_the_proxy_went_away_fails_without_ending_the_daemon) {
  modem_ports = {0, 18, 47};
  root_config.properties.emplace_back("ro.baseband", "svlte2a");
  ASSERT_TRUE(start());
  ASSERT_TRUE(modem().wait_open(47, std::chrono::milliseconds(TAVOD_WAIT_MS)));
  tavo_client c;
  ASSERT_TRUE(connect_client(&c));

  modem().proxy()->stop();
  ASSERT_TRUE(wait_for_log("Got invalid number of bytes from read = 0, errno=0\n"));
  ASSERT_TRUE(send_request(&c, TAVO_MSG_GET_VERSION_INFO, 47, 1, tavo_cmd_empty()));
  EXPECT_TRUE(tavod_expect_reply(&c, TAVO_MSG_GET_VERSION_INFO, 1, -1));
  EXPECT_EQ(count_log("tav_tavo: Write failed, rc = -1, errno = 32!\n"), 1);
  EXPECT_TRUE(daemon_alive());

  // The main loop goes on serving.
  ASSERT_EQ(c.send_register(2), 0);
  EXPECT_TRUE(tavod_expect_reply(&c, TAVO_MSG_REGISTER_CLIENT, 2, 0));
}

}  // namespace
