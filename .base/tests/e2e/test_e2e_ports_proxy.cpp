// Port 47 end to end: start-up connects to the proxy stand-in, also when it starts listening
// between two attempts; frames travel both ways on the stream; a client's message for an
// absent proxy costs one attempt; a proxy that goes away, never reads or sends a header no
// frame has is closed and connected again by the next message, never waited for; a socket
// at the proxy's path that another uid made is refused; ports opened on demand take no
// client descriptor.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tavo_emu_fd.h"
#include "tests/e2e/tavod_modem_fixture.h"
#include "util/tav_util_clock.h"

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

  // The daemon on a baseband with ports 0, 18 and the proxy's port 47, connected to the
  // proxy stand-in.
  ::testing::AssertionResult start_with_the_proxy() {
    modem_ports = {0, 18, 47};
    root_config.properties.emplace_back("ro.baseband", "svlte2a");
    if (!start()) return ::testing::AssertionFailure() << "the daemon did not start";
    if (!modem().wait_open(47, std::chrono::milliseconds(TAVOD_WAIT_MS)))
      return ::testing::AssertionFailure() << "the daemon did not connect to the proxy";
    return ::testing::AssertionSuccess();
  }

  void expect_version_reply(tavo_client *c, uint32_t clnt_txn) {
    tavo_client_frame reply;
    ASSERT_TRUE(tavod_expect_reply(c, TAVO_MSG_GET_VERSION_INFO, clnt_txn, 0, &reply));
    EXPECT_EQ(reply.hdr.conn_id, static_cast<uint32_t>(tavo_emu::PROXY_PORT));
    std::vector<tavo_version_entry> versions;
    ASSERT_EQ(tavo_reply_version_list(reply.body, &versions), 0);
    EXPECT_EQ(versions.size(), tavo_emu::CTL_VERSIONS.size());
  }
  // The proxy stand-in listens again: the next request on port 47 connects and is answered.
  void proxy_back_answers(tavo_client *c, uint32_t clnt_txn) {
    std::string err;
    ASSERT_TRUE(modem().proxy()->start(root_path(tavo_emu::PROXY_SOCKET_PATH), &err)) << err;
    ASSERT_TRUE(send_request(c, TAVO_MSG_GET_VERSION_INFO, 47, clnt_txn, tavo_cmd_empty()));
    expect_version_reply(c, clnt_txn);
  }
};

TEST_F(tavod_proxy, start_up_connects_and_frames_travel_both_ways) {
  ASSERT_TRUE(start_with_the_proxy());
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

TEST_F(tavod_proxy, modem_reset_while_start_up_waits_for_the_proxy_is_handled_at_once) {
  modem_ports = {0, 18};
  root_config.properties.emplace_back("ro.baseband", "svlte2a");
  // The emulated modem exists once the root is built, before the daemon starts.
  std::atomic<tavo_emu::modem *> emu{nullptr};
  const tavod_root_builder base = root_builder;
  root_builder = [&emu, base, this](const std::string &dir, const tavod_root_config &config) {
    const bool built = base(dir, config);
    if (built) emu.store(&modem());
    return built;
  };
  tavo_emu::proxy_server late_proxy(tavo_emu::proxy_server::hooks{nullptr, nullptr, nullptr});
  const std::string log_path = android_log_path();
  const std::string server_path = root_path(tavo_emu::PROXY_SOCKET_PATH);
  bool reset_handled = false;
  bool listening = false;
  // While start-up retries the proxy, port 18 resets: the reset step runs to its end without
  // waiting for the proxy, which starts listening only afterwards.
  std::thread helper([&] {
    if (tavod_wait_file_count(log_path, ": unable to connect to server, rc = -1\n", 1) &&
        emu.load() != nullptr && emu.load()->start_reset(18)) {
      reset_handled = tavod_wait_file_count(log_path, "Calling tav_ctl_delete_all_txns", 1);
      emu.load()->clear_reset(18);
    }
    std::string err;
    listening = late_proxy.start(server_path, &err);
  });
  const ::testing::AssertionResult started = start();
  helper.join();
  EXPECT_TRUE(reset_handled);
  ASSERT_TRUE(listening);
  ASSERT_TRUE(started);
  EXPECT_EQ(count_log("tav_tavo:  Modem is RESET!\n"), 1);
  EXPECT_EQ(count_log(": connected to server, rc = 0\n"), 1);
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

TEST_F(tavod_proxy, proxy_that_went_away_is_closed_and_the_next_message_connects_again) {
  ASSERT_TRUE(start_with_the_proxy());
  tavo_client c;
  ASSERT_TRUE(connect_client(&c));

  // The end of the stream is no modem reset: the connection is closed, once, and port 47
  // becomes inactive.
  modem().proxy()->stop();
  ASSERT_TRUE(wait_for_log("Got invalid number of bytes from read = 0, errno=0\n"));
  ASSERT_TRUE(wait_for_log(": the proxy closed the connection\n"));
  ASSERT_TRUE(wait_for_log("tav_tavo: I/O Platform EVENT callback: event=3, conn_id=47\n"));
  EXPECT_EQ(count_log("MODEM RESET detected"), 0);

  // With no proxy listening, the next message makes one attempt and is answered -5.
  ASSERT_TRUE(send_request(&c, TAVO_MSG_GET_VERSION_INFO, 47, 1, tavo_cmd_empty()));
  EXPECT_TRUE(tavod_expect_reply(&c, TAVO_MSG_GET_VERSION_INFO, 1, -5));
  EXPECT_EQ(count_log(": unable to connect to server, rc = -1\n"), 1);
  EXPECT_TRUE(main_loop_serves(&c, 2));

  // The proxy is back: the next message connects again and is answered through it.
  proxy_back_answers(&c, 3);
  EXPECT_EQ(count_log(": connected to server, rc = 0\n"), 2);
  EXPECT_TRUE(daemon_alive());
}

// The proxy answers only on the connection it was asked on: requests waiting when it goes
// away end at once, each requester told as for a refused request, and the next connection
// starts with no request of the old one waiting.
TEST_F(tavod_proxy, requests_waiting_on_a_proxy_that_goes_away_are_failed_back) {
  ASSERT_TRUE(start_with_the_proxy());
  tavo_client c;
  ASSERT_TRUE(connect_client(&c));
  modem().set_auto_answers(47, false);
  for (uint32_t clnt_txn : {1u, 2u}) {
    ASSERT_TRUE(send_request(&c, TAVO_MSG_GET_VERSION_INFO, 47, clnt_txn, tavo_cmd_empty()));
    ASSERT_TRUE(modem().log(47).next_frame(std::chrono::milliseconds(TAVOD_WAIT_MS)));
  }

  modem().proxy()->stop();
  EXPECT_TRUE(tavod_expect_reply(&c, TAVO_MSG_GET_VERSION_INFO, 1, -1));
  EXPECT_TRUE(tavod_expect_reply(&c, TAVO_MSG_GET_VERSION_INFO, 2, -1));
  EXPECT_EQ(count_log(" on conn_id=47 ends unanswered: the connection closed\n"), 2);

  modem().set_auto_answers(47, true);
  proxy_back_answers(&c, 3);
  EXPECT_EQ(count_log("tav_ctl_expire_txns"), 0);
  EXPECT_TRUE(daemon_alive());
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

// Whether f is one whole frame of service 2, client 5, whose payload bytes are all equal.
::testing::AssertionResult whole_service_frame(const tavo_emu::bytes &f) {
  if (f.size() < 7 || f[0] != 0x01) return ::testing::AssertionFailure() << "no frame start";
  const size_t length = static_cast<size_t>(f[1]) | static_cast<size_t>(f[2]) << 8;
  if (length + 1 != f.size())
    return ::testing::AssertionFailure() << "length " << length << " in " << f.size() << " bytes";
  if (f[3] != 0 || f[4] != 2 || f[5] != 5) return ::testing::AssertionFailure() << "header";
  for (size_t i = 7; i < f.size(); ++i) {
    if (f[i] != f[6]) return ::testing::AssertionFailure() << "payload byte " << i;
  }
  return ::testing::AssertionSuccess();
}

TEST_F(tavod_proxy, proxy_that_never_reads_is_closed_and_reconnected_while_a_bystander_is_served) {
  constexpr long long kFloodMs = 10000;
  constexpr size_t kPayload = 4000;
  ASSERT_TRUE(start_with_the_proxy());
  modem().set_auto_answers(47, false);
  tavo_client sender, bystander;
  ASSERT_TRUE(connect_client(&sender));
  ASSERT_TRUE(connect_client(&bystander));
  ASSERT_TRUE(obtain_client_id(&sender, 47, 2, 5, 1, 1));

  // The proxy accepts and never reads; one client sends it a 4 KB frame every millisecond,
  // taking the refusals that come back, while the bystander's registrations are timed.
  modem().proxy()->set_reading(false);
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread flood([&] {
    const std::vector<uint8_t> body(kPayload, 0x5A);
    for (uint32_t txn = 100; !stop.load(); ++txn) {
      if (sender.send_msg(tavo_client_make_hdr(TAVO_MSG_SERVICE, sender.id(), txn, 47, 2, 5),
                          body) != 0)
        return;
      sent.fetch_add(1);
      tavo_client_frame f;
      while (sender.recv_frame(&f, 0) == 0) {
      }
      ::poll(nullptr, 0, 1);
    }
  });
  std::vector<double> ms;
  const long long end = tav_util_now_ms() + kFloodMs;
  for (uint32_t txn = 10; tav_util_now_ms() < end && !HasFailure(); ++txn) {
    timespec t0{}, t1{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    ASSERT_EQ(bystander.send_register(txn), 0);
    EXPECT_TRUE(tavod_expect_reply(&bystander, TAVO_MSG_REGISTER_CLIENT, txn, 0));
    clock_gettime(CLOCK_MONOTONIC, &t1);
    ms.push_back(static_cast<double>(t1.tv_sec - t0.tv_sec) * 1e3 +
                 static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e6);
    ::poll(nullptr, 0, 10);
  }
  stop.store(true);
  flood.join();
  ASSERT_FALSE(ms.empty());
  std::sort(ms.begin(), ms.end());
  const double p99 = ms[static_cast<size_t>(0.99 * static_cast<double>(ms.size() - 1))];
  std::printf(
      "bystander while %d frames went to a proxy that never reads: p50 %.2f ms, p99 %.2f ms, "
      "max %.2f ms (%zu requests), %d proxy closes, %zu connections\n",
      sent.load(), ms[ms.size() / 2], p99, ms.back(), ms.size(),
      count_log("linux_tav_tavo_io: closing the proxy connection on fd="),
      modem().log(47).count(tavo_emu::port_event::open));
  // A main loop that waits on the proxy takes a second per message; the figure the issue
  // names (50 ms) is printed above, the bound here leaves room for sanitizers and qemu.
  EXPECT_LT(ms.back(), 500.0);

  // The daemon closed the connection for its waiting frames, and connected again.
  EXPECT_GE(count_log(": output queue full\n") +
                count_log(": a queued frame waited 1 s for the proxy to read\n"),
            1);
  EXPECT_GE(modem().log(47).count(tavo_emu::port_event::open), 2u);

  // Reading again: a marker frame reaches the proxy (its first send may find the last
  // connection closing and be refused).
  modem().proxy()->set_reading(true);
  bool marker_seen = false;
  std::vector<tavo_emu::bytes> frames;
  for (uint32_t attempt = 1; attempt <= 5 && !marker_seen; ++attempt) {
    ASSERT_EQ(
        sender.send_msg(tavo_client_make_hdr(TAVO_MSG_SERVICE, sender.id(), attempt, 47, 2, 5),
                        {static_cast<uint8_t>(attempt)}),
        0);
    const long long until = tav_util_now_ms() + 2000;
    while (!marker_seen && tav_util_now_ms() < until) {
      std::optional<tavo_emu::bytes> f = modem().next_frame(47, std::chrono::milliseconds(100));
      if (!f) continue;
      marker_seen = f->size() == 7;
      frames.push_back(std::move(*f));
    }
  }
  EXPECT_TRUE(marker_seen);
  // Every frame the proxy read, on every connection, is whole.
  for (tavo_emu::bytes &f : modem().log(47).drain_frames()) frames.push_back(std::move(f));
  EXPECT_GT(frames.size(), 1u);
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_TRUE(whole_service_frame(frames[i])) << i;
  EXPECT_TRUE(daemon_alive());
}

TEST_F(tavod_proxy, bogus_length_header_from_the_proxy_closes_it_and_later_frames_arrive) {
  ASSERT_TRUE(start_with_the_proxy());
  modem().set_auto_answers(47, false);
  tavo_client c;
  ASSERT_TRUE(connect_client(&c));
  ASSERT_TRUE(obtain_client_id(&c, 47, 2, 5, 1, 1));

  // Headers no frame has: a length past any receive buffer, one shorter than the header,
  // and a wrong first byte. Each closes the connection; valid frames right behind it in
  // the same send are not taken as the start of a frame.
  const char *const bogus[] = {"01 FF FF 00 02 05 01 06 00 00 02 05 AA",
                               "01 02 00 00 02 05 01 06 00 00 02 05 AA",
                               "07 06 00 00 02 05 01 06 00 00 02 05 AA"};
  size_t connections = 1;
  for (const char *hex : bogus) {
    SCOPED_TRACE(hex);
    ASSERT_TRUE(modem().push_garbage(47, tavod_bytes(hex)));
    ASSERT_TRUE(wait_for_log(": bad frame header from the proxy\n", TAVOD_WAIT_MS,
                             static_cast<int>(connections)));
    ASSERT_TRUE(wait_for_log("tav_tavo: I/O Platform EVENT callback: event=3, conn_id=47\n",
                             TAVOD_WAIT_MS, static_cast<int>(connections)));

    // The next message connects again; every frame the proxy sends after it arrives.
    ASSERT_EQ(
        c.send_msg(tavo_client_make_hdr(TAVO_MSG_SERVICE, c.id(), 7, 47, 2, 5), tavod_bytes("AB")),
        0);
    ++connections;
    ASSERT_TRUE(modem().wait_open(47, std::chrono::milliseconds(TAVOD_WAIT_MS), connections));
    ASSERT_TRUE(expect_frame(47, "01 06 00 00 02 05 AB"));
    for (uint8_t i = 0; i < 20; ++i) ASSERT_TRUE(modem().push_frame(47, 2, 5, {i, 0xEE}));
    for (uint8_t i = 0; i < 20; ++i) {
      tavo_client_frame f;
      ASSERT_EQ(c.recv_frame(&f, TAVOD_WAIT_MS), 0) << "frame " << int(i);
      EXPECT_EQ(f.hdr.msg_id, static_cast<uint32_t>(TAVO_MSG_SERVICE));
      EXPECT_EQ(f.body, (std::vector<uint8_t>{i, 0xEE}));
    }
  }
  EXPECT_EQ(count_log("linux_tav_tavo_io: closing the proxy connection on fd="), 3);
}

TEST_F(tavod_proxy, ports_opened_on_demand_leave_every_client_descriptor) {
  // The 22 ports that start-up does not open without a baseband; one client names them all.
  for (int p = 8; p <= 17; ++p) modem_ports.push_back(p);
  for (int p = 26; p <= 36; ++p) modem_ports.push_back(p);
  modem_ports.push_back(47);
  ASSERT_TRUE(start());
  std::vector<tavo_client> clients(1);
  ASSERT_TRUE(connect_client(&clients[0]));
  uint32_t txn = 1;
  for (int p : modem_ports) {
    if (p == 0) continue;
    SCOPED_TRACE("port " + std::to_string(p));
    ASSERT_TRUE(send_request(&clients[0], TAVO_MSG_GET_VERSION_INFO, static_cast<uint32_t>(p), txn,
                             tavo_cmd_empty()));
    tavo_client_frame reply;
    ASSERT_TRUE(tavod_expect_reply(&clients[0], TAVO_MSG_GET_VERSION_INFO, txn, 0, &reply));
    EXPECT_EQ(reply.hdr.conn_id, static_cast<uint32_t>(p));
    ++txn;
  }
  EXPECT_EQ(count_log("tav_tavo_tx_msg: successfully opened inactive connd_id="), 22);

  // 48 clients in all still fit, and each is served; they connect from children, since one
  // process may hold only 16 connections.
  while (clients.size() < 48) {
    clients.emplace_back();
    ASSERT_TRUE(connect_client_from_child(&clients.back())) << "client " << clients.size();
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    EXPECT_TRUE(main_loop_serves(&clients[i], 1000 + static_cast<uint32_t>(i))) << "client " << i;
  }
  EXPECT_EQ(count_log("tavod: client FD out of range"), 0);
}

// A client of another uid that put its own listening socket at the proxy's path: the
// daemon's connection to it is refused by the peer check, unless the vendor property names
// that uid. The child process reports how many bytes it read from all its connections.
class tavod_fake_proxy : public tavod_proxy {
 protected:
  static constexpr uid_t kClientUid = 4321;

  // Forks the fake proxy; false when it could not start listening.
  bool start_fake_proxy() {
    int ready[2], report[2], done[2];
    if (::pipe(ready) != 0 || ::pipe(report) != 0 || ::pipe(done) != 0) return false;
    const std::string path = root_path(tavo_emu::PROXY_SOCKET_PATH);
    child_ = ::fork();
    if (child_ == 0) {
      ::close(ready[0]);
      ::close(report[0]);
      ::close(done[1]);
      // Bound as root, since the test root's folders are root's alone; the socket file is
      // then the client's, and the kernel takes the listener's credentials at listen().
      const int srv = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
      if (::bind(srv, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
          ::chown(path.c_str(), kClientUid, kClientUid) != 0)
        ::_exit(2);
      if (::setgid(kClientUid) != 0 || ::setuid(kClientUid) != 0) ::_exit(3);
      if (::listen(srv, 4) != 0) ::_exit(4);
      const char one = 1;
      if (::write(ready[1], &one, 1) != 1) ::_exit(5);
      long total = 0;
      std::vector<int> conns;
      for (;;) {
        std::vector<pollfd> fds = {{done[0], POLLIN, 0}, {srv, POLLIN, 0}};
        for (int cfd : conns) fds.push_back({cfd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents != 0) break;
        if (fds[1].revents & POLLIN) {
          const int cfd = ::accept(srv, nullptr, nullptr);
          if (cfd >= 0) conns.push_back(cfd);
        }
        for (size_t i = 2; i < fds.size(); ++i) {
          if (fds[i].revents == 0) continue;
          char buf[4096];
          const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
          if (n > 0) total += n;
        }
      }
      if (::write(report[1], &total, sizeof total) != sizeof total) ::_exit(6);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(report[1]);
    ::close(done[0]);
    report_fd_ = report[0];
    done_fd_ = done[1];
    char byte;
    const bool listening = child_ > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    return listening;
  }
  // Ends the fake proxy; the bytes it read, or -1.
  long stop_fake_proxy() {
    ::close(done_fd_);
    long total = -1;
    if (::read(report_fd_, &total, sizeof total) != sizeof total) total = -1;
    ::close(report_fd_);
    int status = 0;
    ::waitpid(child_, &status, 0);
    child_ = -1;
    return total;
  }
  pid_t child_ = -1;
  int report_fd_ = -1;
  int done_fd_ = -1;
};

TEST_F(tavod_fake_proxy, fake_proxy_socket_of_a_client_is_refused_and_reads_nothing) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(start_fake_proxy());
  tavo_client c;
  ASSERT_TRUE(connect_client(&c));
  for (uint32_t txn = 1; txn <= 2; ++txn) {
    ASSERT_TRUE(send_request(&c, TAVO_MSG_GET_VERSION_INFO, 47, txn, tavo_cmd_empty()));
    EXPECT_TRUE(tavod_expect_reply(&c, TAVO_MSG_GET_VERSION_INFO, txn, -5));
  }
  EXPECT_EQ(count_log("linux_tav_tavo_io_open_conn_proxy: peer uid=" + std::to_string(kClientUid) +
                      " pid="),
            2);
  EXPECT_EQ(count_log(" is not the proxy daemon, connection refused\n"), 2);
  EXPECT_EQ(count_log(": connected to server, rc = 0\n"), 0);
  EXPECT_EQ(stop_fake_proxy(), 0) << "the fake proxy read the client's frames";
}

TEST_F(tavod_fake_proxy, proxy_of_the_uid_the_vendor_property_names_is_used) {
  root_config.properties.emplace_back("persist.vendor.tavod.proxy_uid", std::to_string(kClientUid));
  ASSERT_TRUE(start());
  ASSERT_TRUE(start_fake_proxy());
  tavo_client c;
  ASSERT_TRUE(connect_client(&c));
  // The frame goes to the proxy, which never answers.
  ASSERT_TRUE(send_request(&c, TAVO_MSG_GET_VERSION_INFO, 47, 1, tavo_cmd_empty()));
  ASSERT_TRUE(wait_for_log(": connected to server, rc = 0\n"));
  EXPECT_TRUE(main_loop_serves(&c, 2));
  EXPECT_EQ(count_log(" is not the proxy daemon, connection refused\n"), 0);
  EXPECT_EQ(stop_fake_proxy(), static_cast<long>(tavod_bytes(kVersionRequestTxn1).size()));
}

}  // namespace
