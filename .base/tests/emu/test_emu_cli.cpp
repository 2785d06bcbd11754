// Tests of the tavo-emu-modem tool: it builds the root, serves it, takes commands on its
// control socket, and leaves no mount behind when it is stopped.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tavo_emu_fd.h"
#include "tavo_emu_frame.h"
#include "tavo_emu_root.h"

extern char **environ;

namespace tavo_emu {
namespace {

constexpr int WAIT_MS = 5000;

// Reads one line from fd, waiting at most WAIT_MS for each piece.
std::string read_line(int fd) {
  std::string line;
  char c;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, WAIT_MS) != 1 || read(fd, &c, 1) != 1 || c == '\n') return line;
    line.push_back(c);
  }
}

class emu_cli_test : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavo-emu-cli-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }

  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(root_);
  }

  // Starts the tool on the root with args and waits for its "ready" line.
  void start(std::vector<std::string> args) {
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    args.insert(args.begin(), {TAVO_EMU_CLI, "root", root_});
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid_, TAVO_EMU_CLI, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    stdout_.reset(out[0]);
    ASSERT_EQ(read_line(stdout_.get()), "ready " + root_);
    ctl_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/emu-ctl.sock", root_.c_str());
    ASSERT_EQ(connect(ctl_.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  }

  std::string command(const std::string &line) {
    std::string l = line + "\n";
    EXPECT_EQ(send(ctl_.get(), l.data(), l.size(), MSG_NOSIGNAL), static_cast<ssize_t>(l.size()));
    return read_line(ctl_.get());
  }

  // Stops the tool with SIGTERM and waits for it to exit.
  int stop() {
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    kill(pid_, SIGTERM);
    pollfd p{pidfd, POLLIN, 0};
    int ready = poll(&p, 1, WAIT_MS);
    close(pidfd);
    if (ready != 1) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string root_;
  pid_t pid_ = -1;
  unique_fd stdout_;
  unique_fd ctl_;
};

TEST_F(emu_cli_test, ServesTheRootAndTakesCommandsUntilStopped) {
  start({"--ports", "0,1,47", "--prop", "ro.baseband=csfb", "--exclude", "DATA5_CNTL", "--exclude",
         "DATA6_CNTL"});
  EXPECT_EQ(read_file(root_path(root_, PROP_PATH)), "ro.baseband=csfb\n");
  EXPECT_EQ(read_file(root_path(root_, EXCLUSION_PATH)), "DATA5_CNTL,DATA6_CNTL\n");

  unique_fd port(open(root_path(root_, "/dev/obccntl1").c_str(), O_RDWR));
  ASSERT_TRUE(port.valid());
  EXPECT_EQ(command("frame 1 3 2 ABCD"), "ok");
  uint8_t buf[64];
  ASSERT_EQ(read(port.get(), buf, sizeof buf), 8);
  EXPECT_EQ(bytes(buf, buf + 8), make_frame(3, 2, {0xAB, 0xCD}));

  const bytes sync = make_ctl_frame(CTL_FLAGS_REQUEST, 1, CTL_SYNC, {});
  EXPECT_EQ(command("auto 1 off"), "ok");
  ASSERT_EQ(write(port.get(), sync.data(), sync.size()), static_cast<ssize_t>(sync.size()));
  EXPECT_EQ(command("next 1 5000"), "frame " + to_hex(sync));
  EXPECT_EQ(command("next 1 0"), "timeout");
  pollfd p{port.get(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);  // no answer with the port's answers off

  EXPECT_EQ(command("reset 1"), "ok");
  EXPECT_EQ(read(port.get(), buf, sizeof buf), -1);
  EXPECT_EQ(errno, ENETRESET);
  EXPECT_EQ(command("clear 1"), "ok");
  EXPECT_EQ(command("opens 1"), "ok 1");
  EXPECT_EQ(command("ids 1 3"), "ok");
  EXPECT_EQ(command("reset 47"), "error refused");
  EXPECT_EQ(command("push 60 00").rfind("error usage", 0), 0u);
  EXPECT_EQ(command("bogus 1").rfind("error usage", 0), 0u);
  EXPECT_EQ(command("push 1 0G").rfind("error", 0), 0u);
  port.reset();

  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(read_file("/proc/self/mountinfo").find(root_ + "/emu-mnt"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/emu-ctl.sock"));
}

}  // namespace
}  // namespace tavo_emu
