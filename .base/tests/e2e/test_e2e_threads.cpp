// The daemon's threads carry names that show which is which: the main thread, the signal
// thread and one receive thread per open port with the port's number.
#include <dirent.h>
#include <poll.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>

#include "tests/e2e/tavod_modem_fixture.h"

namespace {

// The names of the threads of process pid, from /proc/<pid>/task/<tid>/comm.
std::set<std::string> thread_names(pid_t pid) {
  std::set<std::string> names;
  const std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
  DIR *dir = ::opendir(task_dir.c_str());
  if (dir == nullptr) return names;
  while (dirent *entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(task_dir + "/" + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) names.insert(name);
  }
  ::closedir(dir);
  return names;
}

class tavod_threads : public tavod_modem_fixture {};

TEST_F(tavod_threads, are_named_main_signal_and_one_per_port_with_its_number) {
  modem_ports = {0, 1, 7};
  ASSERT_TRUE(start());
  for (int port : {0, 1, 7}) {
    ASSERT_TRUE(modem().wait_open(port, std::chrono::milliseconds(TAVOD_WAIT_MS)));
  }

  const std::set<std::string> expected = {"tavod", "tavod-signal", "tavod-port0", "tavod-port1",
                                          "tavod-port7"};
  // A receive thread is named right after it starts, which may be just after its port opened.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TAVOD_WAIT_MS);
  std::set<std::string> names;
  for (;;) {
    names = thread_names(daemon_pid());
    bool all = true;
    for (const std::string &name : expected) all = all && names.count(name) != 0;
    if (all || std::chrono::steady_clock::now() > deadline) break;
    ::poll(nullptr, 0, 10);
  }
  std::string seen;
  for (const std::string &name : names) seen += " " + name;
  for (const std::string &name : expected) {
    EXPECT_EQ(names.count(name), 1u) << name << " missing; threads:" << seen;
  }
  // No port other than the three open ones has a thread.
  for (const std::string &name : names) {
    if (name.compare(0, 10, "tavod-port") != 0) continue;
    EXPECT_EQ(expected.count(name), 1u) << name << "; threads:" << seen;
  }
}

}  // namespace
