// Descriptors: the daemon's own descriptors stay out of the client range so that clients
// can use every number up to 50, and a daemon out of descriptors neither spins nor floods
// its log, and takes the waiting client once a descriptor frees.
#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/tavod_rx_fixture.h"

namespace {

constexpr int kClientFdMax = 50;

// The descriptor numbers that process pid holds.
std::vector<int> open_fds(pid_t pid) {
  std::vector<int> fds;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR *d = ::opendir(dir.c_str());
  if (d == nullptr) return fds;
  while (dirent *e = ::readdir(d)) {
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') fds.push_back(std::atoi(e->d_name));
  }
  ::closedir(d);
  return fds;
}

int count_in_client_range(const std::vector<int> &fds) {
  int n = 0;
  for (int fd : fds) n += (fd > STDERR_FILENO && fd <= kClientFdMax) ? 1 : 0;
  return n;
}

class tavod_fd_slots : public tavod_rx_fixture {};

TEST_F(tavod_fd_slots, with_two_ports_open_clients_get_every_descriptor_up_to_50) {
  modem_ports = {0, 1};
  ASSERT_TRUE(start_ports());
  const std::vector<int> own = open_fds(daemon_pid());
  EXPECT_EQ(count_in_client_range(own), 0) << "the daemon's own descriptors take client slots";

  // Clients connect, each from a process of its own, until the daemon refuses one for its
  // descriptor number.
  std::vector<tavo_client> clients;
  for (int i = 0; i < 60; ++i) {
    tavo_client c;
    if (!connect_client_from_child(&c, i % 4)) break;
    clients.push_back(std::move(c));
  }
  std::printf(
      "with two ports open: %zu clients connected at once, the daemon holds %zu descriptors\n",
      clients.size(), own.size());
  EXPECT_GE(clients.size(), 40u);
  EXPECT_TRUE(wait_for_log("tavod: client FD out of range = 51"));
  // Every one of them is served.
  for (size_t i = 0; i < clients.size(); ++i) {
    ASSERT_EQ(clients[i].send_register(static_cast<uint32_t>(i)), 0);
    EXPECT_TRUE(
        tavod_expect_reply(&clients[i], TAVO_MSG_REGISTER_CLIENT, static_cast<uint32_t>(i), 0))
        << "client " << i;
  }
}

class tavod_fd_limits : public tavod_fixture {};

TEST_F(tavod_fd_limits,
       a_limit_without_room_above_the_client_range_leaves_descriptors_where_they_come) {
  nofile_limit = 128;
  ASSERT_TRUE(start());
  EXPECT_GT(count_in_client_range(open_fds(daemon_pid())), 0);
  tavo_client c;
  ASSERT_TRUE(connect_client(&c));
  ASSERT_EQ(c.send_register(1), 0);
  EXPECT_TRUE(tavod_expect_reply(&c, TAVO_MSG_REGISTER_CLIENT, 1, 0));
}

TEST_F(tavod_fd_limits, out_of_descriptors_the_daemon_rests_and_takes_the_waiting_client_later) {
  constexpr int kLimit = 40;
  nofile_limit = kLimit;
  ASSERT_TRUE(start());
  int room = kLimit;
  for (int fd : open_fds(daemon_pid())) room -= fd < kLimit ? 1 : 0;
  ASSERT_GT(room, 0);
  std::vector<tavo_client> clients(static_cast<size_t>(room));
  for (tavo_client &c : clients) ASSERT_TRUE(connect_client_from_child(&c));

  // One more: its connection waits in the listen queue.
  tavo_client waiting;
  ASSERT_EQ(waiting.open(new_client_path()), 0);
  ASSERT_EQ(waiting.connect_to(listener_path(0)), 0);
  ASSERT_TRUE(wait_for_log("tavod: out of descriptors, new clients wait until one frees"));

  // Measured over a window: a daemon that spins on the pending connection uses a whole
  // processor and logs a line per attempt.
  const long long ticks_before = tavod_cpu_ticks(daemon_pid());
  const long long window_ms = 2000;
  ::poll(nullptr, 0, static_cast<int>(window_ms));
  const long long ticks = tavod_cpu_ticks(daemon_pid()) - ticks_before;
  const double cpu_percent = 100.0 * static_cast<double>(ticks) /
                             static_cast<double>(::sysconf(_SC_CLK_TCK)) /
                             (static_cast<double>(window_ms) / 1000.0);
  std::printf(
      "out of descriptors with %d clients and one waiting: %lld ticks in %lld ms, %.2f %% of a "
      "CPU\n",
      room, ticks, window_ms, cpu_percent);
  EXPECT_LT(cpu_percent, 10.0);
  EXPECT_EQ(count_log("tavod: unable to accept on listener socket"), 1);
  EXPECT_EQ(waiting.read_id(0), TAVO_CLIENT_TIMEOUT);

  // A descriptor frees: the waiting client gets its id and is served.
  clients[0].close();
  ASSERT_EQ(waiting.read_id(TAVOD_WAIT_MS), 0);
  EXPECT_EQ(waiting.id(), room);
  EXPECT_TRUE(wait_for_log("tavod: descriptors available again, accepting new clients"));
  ASSERT_EQ(waiting.send_register(1), 0);
  EXPECT_TRUE(tavod_expect_reply(&waiting, TAVO_MSG_REGISTER_CLIENT, 1, 0));
  EXPECT_EQ(count_log("tavod: unable to accept on listener socket"), 1);
}

}  // namespace
