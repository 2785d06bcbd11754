// A daemon killed with SIGKILL and started again on the same root, as init does: the ids its
// clients held at the modem are given back with no requester, whatever state the record of
// granted ids was left in, and the proxy client socket files of earlier lives are removed.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/tavod_rx_fixture.h"
#include "tests/support/tav_test_support.h"

namespace {

constexpr const char *kSyncRequestTxn1 = "01 0B 00 00 00 00 00 01 27 00 00 00";
constexpr const char *kRecordPath = "/dev/tavod/granted_ids";

std::string hex2(unsigned v) {
  char text[3];
  std::snprintf(text, sizeof text, "%02X", v & 0xFFu);
  return text;
}

// The release the daemon sends for an id left by its last life: requester -1, no reply.
std::string release_frame(uint8_t txn, uint8_t service, uint8_t client_id) {
  return "01 10 00 00 00 00 00 " + hex2(txn) + " 23 00 05 00 01 02 00 " + hex2(service) + " " +
         hex2(client_id);
}

class tavod_restart : public tavod_rx_fixture {
 protected:
  void SetUp() override {
    tavod_rx_fixture::SetUp();
    modem_ports = {0, 3};
  }

  // Every frame the daemon has written on port so far and the test has not read.
  void drain(int port) {
    while (modem().next_frame(port, std::chrono::milliseconds(0))) {
    }
  }

  // Kills the daemon as a crash would and checks that it died of it.
  void kill_daemon() {
    const int status = end_with_signal(SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }

  // Starts the daemon again and reads the SYNC request of each port.
  ::testing::AssertionResult restart_ports() {
    ::testing::AssertionResult started = restart();
    if (!started) return started;
    for (int port : modem_ports) {
      ::testing::AssertionResult sync = expect_frame(port, kSyncRequestTxn1);
      if (!sync) return sync;
    }
    return ::testing::AssertionSuccess();
  }

  // Fresh clients obtain ids of service on port, eight each (the most one client holds) or
  // as many as their uid's share lets them, until a fresh one obtains none; returns how many
  // they obtained.
  int obtain_all(uint32_t port, uint8_t service, std::vector<tavo_client> *clients) {
    int obtained = 0;
    for (bool more = true; more;) {
      clients->emplace_back();
      tavo_client &c = clients->back();
      // From a child and uid each: one process may hold only 32 ids of a service on a port,
      // one uid only its share of the free ones.
      if (!connect_client_as_new_uid(&c)) break;
      for (uint32_t slot = 0; slot < 8; ++slot) {
        if (get_id(&c, port, service, slot + 1) < 0) {
          more = slot > 0;
          break;
        }
        ++obtained;
      }
    }
    return obtained;
  }
};

// Both kinds of modem: one that keeps what it granted across the daemon's SYNC request (the
// releases free the ids) and one that forgets (the releases are refused, and logged).
class tavod_restart_modems : public tavod_restart, public ::testing::WithParamInterface<bool> {};

TEST_P(tavod_restart_modems, ids_held_at_a_kill_are_released_after_the_restart) {
  const bool forgets = GetParam();
  ASSERT_TRUE(start_ports());
  tavo_client a;
  tavo_client b;
  ASSERT_TRUE(connect_client(&a));
  ASSERT_TRUE(connect_client(&b));
  for (uint32_t txn = 1; txn <= 3; ++txn) ASSERT_EQ(get_id(&a, 0, 3, txn), static_cast<int>(txn));
  ASSERT_EQ(get_id(&b, 0, 3, 1), 4);
  ASSERT_EQ(get_id(&a, 3, 227, 4), 1);
  ASSERT_EQ(get_id(&b, 3, 227, 2), 2);
  // One id given back before the kill is not given back again.
  ASSERT_TRUE(send_request(&a, TAVO_MSG_RELEASE_CLIENT_ID, 0, 5, tavo_cmd_release_client_id(3, 2)));
  ASSERT_TRUE(tavod_expect_reply(&a, TAVO_MSG_RELEASE_CLIENT_ID, 5, 0));
  ASSERT_EQ(modem().granted(0, 3), (std::vector<uint8_t>{1, 3, 4}));
  drain(0);
  drain(3);

  kill_daemon();
  a.close();
  b.close();
  modem().set_forget_on_sync(0, forgets);
  modem().set_forget_on_sync(3, forgets);
  ASSERT_TRUE(restart_ports());
  EXPECT_TRUE(expect_frame(0, release_frame(2, 3, 1)));
  EXPECT_TRUE(expect_frame(0, release_frame(3, 3, 3)));
  EXPECT_TRUE(expect_frame(0, release_frame(4, 3, 4)));
  EXPECT_TRUE(expect_frame(3, release_frame(2, 227, 1)));
  EXPECT_TRUE(expect_frame(3, release_frame(3, 227, 2)));
  EXPECT_TRUE(wait_for_log(
      "tav_tavo_grants: gave back 3 client ids granted before the restart, conn_id=0\n"));
  EXPECT_TRUE(wait_for_log(
      "tav_tavo_grants: gave back 2 client ids granted before the restart, conn_id=3\n"));
  EXPECT_EQ(count_log("tav_tavo_grants: record of 5 granted client ids read\n"), 1);

  // Every id of the service can be had again, by fresh clients.
  std::vector<tavo_client> clients;
  EXPECT_EQ(obtain_all(0, 3, &clients), 254);
  tavo_client c;
  ASSERT_TRUE(connect_client(&c));
  EXPECT_GE(get_id(&c, 3, 227, 1), 1);
  EXPECT_EQ(modem().granted(3, 227).size(), 1u);
  const int refused = count_log("tav_ctl_rx_msg: release without requester refused, conn_id=");
  EXPECT_EQ(refused, forgets ? 5 : 0);
  if (forgets) {
    EXPECT_EQ(count_log("tav_ctl_rx_msg: release without requester refused, conn_id=0, txn_id=2, "
                        "error=34\n"),
              1);
  }
}

INSTANTIATE_TEST_SUITE_P(modem_kinds, tavod_restart_modems, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &param) {
                           return param.param ? "modem_forgets_on_sync" : "modem_keeps_ids";
                         });

// A record that cannot be read is logged and ignored: the daemon gives nothing back and
// serves its clients.
TEST_F(tavod_restart, a_missing_short_or_corrupt_record_is_logged_and_ignored) {
  struct row {
    const char *what;
    std::function<bool(const std::string &path)> damage;
    const char *log;
  } rows[] = {
      {"missing", [](const std::string &p) { return ::unlink(p.c_str()) == 0; },
       "tav_tavo_grants: no record of granted client ids\n"},
      {"cut short", [](const std::string &p) { return ::truncate(p.c_str(), 10) == 0; },
       "tav_tavo_grants: record of granted client ids short (10 bytes), ignored\n"},
      {"one byte changed",
       [](const std::string &p) {
         std::string image = tavo_emu::read_file(p);
         if (image.size() < 13) return false;
         image[12] = static_cast<char>(image[12] ^ 0x01);
         return tav_test_write_file(p, image);
       },
       "tav_tavo_grants: record of granted client ids corrupt, ignored\n"},
      {"not a record", [](const std::string &p) { return tav_test_write_file(p, "hello\n"); },
       "tav_tavo_grants: record of granted client ids short (6 bytes), ignored\n"},
  };
  ASSERT_TRUE(start_ports());
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // The holder stays connected until the kill: a client that leaves gives its ids back.
    tavo_client holder;
    ASSERT_TRUE(connect_client(&holder));
    ASSERT_GE(get_id(&holder, 0, 3, 1), 1);
    ASSERT_GE(get_id(&holder, 0, 3, 2), 1);
    drain(0);
    kill_daemon();
    holder.close();
    ASSERT_TRUE(r.damage(root_path(kRecordPath)));
    // What the modem holds now stays held: nobody knows it any more.
    const size_t held = modem().granted(0, 3).size();
    ASSERT_TRUE(restart_ports());
    EXPECT_TRUE(wait_for_log(r.log));
    EXPECT_EQ(count_log("gave back"), 0);
    // The first frame after the SYNC request is the fresh client's own request.
    tavo_client c;
    ASSERT_TRUE(connect_client(&c));
    EXPECT_GE(get_id(&c, 0, 3, 1), 1);
    EXPECT_TRUE(expect_frame(0, "01 0F 00 00 00 00 00 02 22 00 04 00 01 01 00 03"));
    EXPECT_EQ(modem().granted(0, 3).size(), held + 1);
    EXPECT_TRUE(daemon_alive());
  }
}

// Killed at random points while a client obtains and releases ids, the daemon always finds
// a whole record, the one before the change that was being written or the one after it.
TEST_F(tavod_restart, a_kill_during_a_rewrite_leaves_the_old_or_the_new_record) {
  constexpr int kCycles = 12;
  constexpr int kHeld = 7;
  std::mt19937 rng(20261218);
  // Grants the modem made that no daemon lived to record: the window between the modem's
  // answer and its reading is one that no record can close.
  std::set<uint8_t> lost;
  ASSERT_TRUE(start_ports());
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    tavo_client c;
    ASSERT_TRUE(connect_client(&c));
    std::vector<int> held;
    for (int i = 0; i < kHeld; ++i) {
      held.push_back(get_id(&c, 0, 3, static_cast<uint32_t>(i + 1)));
      ASSERT_GE(held.back(), 1);
    }
    // Now one more id is obtained and released over and over until the kill: every grant
    // and every release rewrites the record, between kHeld and kHeld + 1 ids.
    const pid_t pid = daemon_pid();
    const int delay_us = std::uniform_int_distribution<int>(0, 30000)(rng);
    std::thread killer([pid, delay_us] {
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
      ::kill(pid, SIGKILL);
    });
    for (uint32_t txn = 100;; txn += 2) {
      const int id = get_id(&c, 0, 3, txn);
      if (id < 0) break;
      if (!send_request(&c, TAVO_MSG_RELEASE_CLIENT_ID, 0, txn + 1,
                        tavo_cmd_release_client_id(3, static_cast<uint8_t>(id))) ||
          !tavod_expect_reply(&c, TAVO_MSG_RELEASE_CLIENT_ID, txn + 1, 0)) {
        break;
      }
    }
    killer.join();
    kill_daemon();
    c.close();
    drain(0);
    ASSERT_TRUE(restart_ports());
    EXPECT_EQ(count_log("record of granted client ids short"), 0);
    EXPECT_EQ(count_log("record of granted client ids corrupt"), 0);
    ASSERT_TRUE(wait_for_log("tav_tavo_grants: gave back "));
    const int old_one = count_log("tav_tavo_grants: gave back 7 client ids granted before");
    const int new_one = count_log("tav_tavo_grants: gave back 8 client ids granted before");
    EXPECT_EQ(old_one + new_one, 1) << "the ids given back do not match a whole record";
    // A new client gets an id once the releases are through; besides it, at most the grant
    // that was on its way when the daemon died is still held at the modem.
    tavo_client next;
    ASSERT_TRUE(connect_client(&next));
    const int fresh = get_id(&next, 0, 3, 1);
    ASSERT_GE(fresh, 1);
    int new_lost = 0;
    for (uint8_t id : modem().granted(0, 3)) {
      if (id == fresh || lost.count(id) != 0) continue;
      lost.insert(id);
      ++new_lost;
    }
    EXPECT_LE(new_lost, 1);
    ASSERT_TRUE(send_request(&next, TAVO_MSG_RELEASE_CLIENT_ID, 0, 3,
                             tavo_cmd_release_client_id(3, static_cast<uint8_t>(fresh))));
    ASSERT_TRUE(tavod_expect_reply(&next, TAVO_MSG_RELEASE_CLIENT_ID, 3, 0));
    drain(0);
  }
}

// An answer of the modem that no request of this daemon claims (one to the last daemon,
// read after the restart) gives its grant back; other unclaimed answers change nothing.
class tavod_restart_scripted : public tavod_restart {
 protected:
  void SetUp() override {
    tavod_restart::SetUp();
    modem_answers = false;
    modem_ports = {0};
  }
};

TEST_F(tavod_restart_scripted, a_grant_no_request_claims_is_given_back) {
  ASSERT_TRUE(start_ports());
  const tavo_emu::bytes ok = tavo_emu::make_result_tlv(0, 0);
  const tavo_emu::bytes refused = tavo_emu::make_result_tlv(1, 5);
  ASSERT_TRUE(modem().push(
      0, tavo_emu::make_ctl_frame(tavo_emu::CTL_FLAGS_RESPONSE, 9, tavo_emu::CTL_GET_CLIENT_ID,
                                  tavod_cat({refused, tavo_emu::make_tlv(1, {3, 6})}))));
  ASSERT_TRUE(modem().push(0, tavo_emu::make_ctl_frame(tavo_emu::CTL_FLAGS_RESPONSE, 10,
                                                       tavo_emu::CTL_GET_VERSION_INFO, ok)));
  ASSERT_TRUE(modem().push(
      0, tavo_emu::make_ctl_frame(tavo_emu::CTL_FLAGS_RESPONSE, 11, tavo_emu::CTL_GET_CLIENT_ID,
                                  tavod_cat({ok, tavo_emu::make_tlv(1, {227, 7})}))));
  EXPECT_TRUE(expect_frame(0, release_frame(2, 227, 7)));
  EXPECT_TRUE(
      wait_for_log("tav_tavo_grants: giving back client 7 of service 227, granted to no "
                   "request, conn_id=0\n"));
  EXPECT_EQ(count_log("tav_tavo_grants: giving back client"), 1);
  EXPECT_EQ(count_log("tav_ctl_rx_msg Can't find txn info for txn_id = "), 3);
  // Until its release is answered the id is on record: a daemon killed now gives it back.
  kill_daemon();
  drain(0);
  ASSERT_TRUE(restart_ports());
  EXPECT_TRUE(expect_frame(0, release_frame(2, 227, 7)));
}

// The proxy client socket files that earlier lives left are removed at start-up; the file of
// the daemon now running, and whatever is not such a socket of this user, are kept.
class tavod_restart_proxy : public tavod_modem_fixture {
 protected:
  std::string socket_dir() { return root_path("/dev/socket/tavo_radio"); }
  std::string client_file(pid_t pid) {
    char text[16];
    std::snprintf(text, sizeof text, "%7d", static_cast<int>(pid));
    return socket_dir() + "/proxy_tavo_client_socket" + text;
  }
  static bool exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }
  static bool make_socket_file(const std::string &path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const bool ok =
        fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
  }
};

TEST_F(tavod_restart_proxy, stale_proxy_client_sockets_of_earlier_pids_are_removed) {
  modem_ports = {0, 18, 47};
  root_config.properties.emplace_back("ro.baseband", "svlte2a");
  ASSERT_TRUE(start());
  ASSERT_TRUE(modem().wait_open(47, std::chrono::milliseconds(TAVOD_WAIT_MS)));
  const pid_t first = daemon_pid();
  ASSERT_TRUE(exists(client_file(first)));
  const int status = end_with_signal(SIGKILL);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(exists(client_file(first)));  // what a crash leaves

  // Beside it: a socket left by another earlier pid, and names it must not touch.
  const std::string other = socket_dir() + "/proxy_tavo_client_socket  99999";
  const std::string not_socket = socket_dir() + "/proxy_tavo_client_socket  99998";
  const std::string elsewhere = root_path("/elsewhere.sock");
  const std::string link = socket_dir() + "/proxy_tavo_client_socket  99997";
  const std::string other_name = socket_dir() + "/proxy_tavo_client_socket_keep";
  // A file of a process that still runs (this test's own) is that process's, not stale.
  char live_field[16];
  std::snprintf(live_field, sizeof live_field, "%7d", static_cast<int>(::getpid()));
  const std::string live = socket_dir() + "/proxy_tavo_client_socket" + live_field;
  ASSERT_TRUE(make_socket_file(other));
  ASSERT_TRUE(make_socket_file(live));
  ASSERT_TRUE(tav_test_write_file(not_socket, "x"));
  ASSERT_TRUE(make_socket_file(elsewhere));
  ASSERT_EQ(::symlink(elsewhere.c_str(), link.c_str()), 0);
  ASSERT_TRUE(make_socket_file(other_name));

  ASSERT_TRUE(restart());
  ASSERT_TRUE(modem().wait_open(47, std::chrono::milliseconds(TAVOD_WAIT_MS), 2));
  EXPECT_FALSE(exists(client_file(first)));
  EXPECT_FALSE(exists(other));
  EXPECT_TRUE(exists(client_file(daemon_pid())));
  EXPECT_TRUE(exists(not_socket));
  EXPECT_TRUE(exists(link));
  EXPECT_TRUE(exists(elsewhere));
  EXPECT_TRUE(exists(other_name));
  EXPECT_TRUE(exists(live));
  char first_name[16];
  std::snprintf(first_name, sizeof first_name, "%7d", static_cast<int>(first));
  EXPECT_EQ(count_log(std::string("tavod: removed stale proxy client socket file "
                                  "\"proxy_tavo_client_socket") +
                      first_name + "\"\n"),
            1);
  EXPECT_EQ(count_log("tavod: removed stale proxy client socket file "
                      "\"proxy_tavo_client_socket  99999\"\n"),
            1);
  EXPECT_EQ(count_log("tavod: removed stale proxy client socket file"), 2);
}

}  // namespace
