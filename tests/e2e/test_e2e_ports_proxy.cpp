// Port 47 end to end: start-up connects to the proxy stand-in, also when it starts listening
// between two attempts; frames travel both ways on the stream; a client's message for an
// absent proxy costs one attempt; a proxy that went away fails writes without ending tavod;
// a proxy that does not accept, or accepts and does not read, never holds the main loop.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <cstdio>
#include <string>
#include <thread>

#include "tavo_emu_fd.h"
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
  // A proxy of the test's own at the proxy's server path that listens with the given
  // backlog and never accepts by itself.
  tavo_emu::unique_fd listen_as_proxy(int backlog) {
    tavo_emu::unique_fd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    server_addr_ = sockaddr_un{};
    server_addr_.sun_family = AF_UNIX;
    const std::string path = root_path(tavo_emu::PROXY_SOCKET_PATH);
    std::strncpy(server_addr_.sun_path, path.c_str(), sizeof server_addr_.sun_path - 1);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&server_addr_), sizeof server_addr_) !=
            0 ||
        ::listen(fd.get(), backlog) != 0) {
      fd.reset();
    }
    return fd;
  }
  // A connection of the test's own to that proxy, taking a place in its listen queue.
  tavo_emu::unique_fd queue_connection() {
    tavo_emu::unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&server_addr_),
                  sizeof server_addr_) != 0)
      fd.reset();
    return fd;
  }
  // The main loop has handled everything c sent before: a registration sent now is answered.
  ::testing::AssertionResult main_loop_serves(tavo_client *c, uint32_t clnt_txn) {
    if (c->send_register(clnt_txn) != 0) return ::testing::AssertionFailure() << "send failed";
    return tavod_expect_reply(c, TAVO_MSG_REGISTER_CLIENT, clnt_txn, 0);
  }
  sockaddr_un server_addr_{};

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

TEST_F(tavod_proxy, proxy_with_a_full_listen_queue_fails_the_attempt_at_once) {
  ASSERT_TRUE(start());
  tavo_emu::unique_fd proxy = listen_as_proxy(0);
  ASSERT_TRUE(proxy.valid());
  tavo_emu::unique_fd queued = queue_connection();
  ASSERT_TRUE(queued.valid()) << "the one place of the queue";
  tavo_client asking, other;
  ASSERT_TRUE(connect_client(&asking));
  ASSERT_TRUE(connect_client(&other));

  ASSERT_TRUE(send_request(&asking, TAVO_MSG_GET_VERSION_INFO, 47, 1, tavo_cmd_empty()));
  EXPECT_TRUE(tavod_expect_reply(&asking, TAVO_MSG_GET_VERSION_INFO, 1, -5));
  EXPECT_TRUE(main_loop_serves(&other, 2));
  EXPECT_EQ(count_log(": unable to connect to server, rc = -1\n"), 1);
  EXPECT_EQ(count_log("tav_tavo_tx_msg: failed to open inactive connd_id=47\n"), 1);
  EXPECT_FALSE(exists(proxy_client_path()));

  // Once the proxy has taken the queued connection, the next message connects.
  tavo_emu::unique_fd taken(::accept(proxy.get(), nullptr, nullptr));
  ASSERT_TRUE(taken.valid());
  ASSERT_TRUE(send_request(&asking, TAVO_MSG_GET_VERSION_INFO, 47, 3, tavo_cmd_empty()));
  EXPECT_TRUE(main_loop_serves(&asking, 4));
  EXPECT_TRUE(wait_for_log(": connected to server, rc = 0\n"));
}

TEST_F(tavod_proxy, proxy_that_does_not_read_fails_writes_after_a_bounded_wait) {
  ASSERT_TRUE(start());
  tavo_emu::unique_fd proxy = listen_as_proxy(4);
  ASSERT_TRUE(proxy.valid());
  tavo_client c, other;
  ASSERT_TRUE(connect_client(&c));
  ASSERT_TRUE(connect_client(&other));

  // Raw control requests of about 4 KB each, to a proxy that never reads, until one finds
  // the socket full: it is refused, and the main loop serves the next message.
  std::vector<uint8_t> raw = {0, 0, 0x21, 0x00, 0, 0};
  const uint16_t items = 4000;
  raw[4] = static_cast<uint8_t>(items & 0xFF);
  raw[5] = static_cast<uint8_t>(items >> 8);
  raw.resize(raw.size() + items, 0xA5);
  int refused_at = -1;
  for (uint32_t i = 1; i <= 200 && refused_at < 0; ++i) {
    ASSERT_TRUE(send_request(&c, TAVO_MSG_RAW_CTL_REQ, 47, 2 * i, raw));
    ASSERT_EQ(c.send_register(2 * i + 1), 0);
    tavo_client_frame f;
    ASSERT_EQ(c.recv_frame(&f, TAVOD_WAIT_MS), 0) << "request " << i;
    if (f.hdr.msg_id == TAVO_MSG_RAW_CTL_REQ) {
      EXPECT_EQ(f.hdr.clnt_txn, 2 * i);
      EXPECT_EQ(f.hdr.result_code, -1);
      refused_at = static_cast<int>(i);
      ASSERT_TRUE(tavod_expect_reply(&c, TAVO_MSG_REGISTER_CLIENT, 2 * i + 1, 0));
    } else {
      ASSERT_EQ(f.hdr.msg_id, static_cast<uint32_t>(TAVO_MSG_REGISTER_CLIENT)) << "request " << i;
    }
  }
  ASSERT_GT(refused_at, 1) << "the first requests fit the socket";
  EXPECT_TRUE(wait_for_log("linux_tav_tavo_io: short write on conn_id=47, 0 of 4012 bytes\n"));
  EXPECT_EQ(count_log("linux_tav_tavo_io: short write on conn_id=47"), 1);
  EXPECT_TRUE(main_loop_serves(&other, 1));
  EXPECT_TRUE(daemon_alive());
}

}  // namespace
