// The example client, built from the installed header and library through pkg-config, run
// against the daemon and the emulated modem, through a daemon restart.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/e2e/tavod_rx_fixture.h"
#include "util/tav_util_clock.h"

namespace {

// The example as a child process whose output is read while it runs.
class example_process {
 public:
  example_process() = default;
  example_process(const example_process &) = delete;
  example_process &operator=(const example_process &) = delete;
  ~example_process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }

  bool start(const std::string &binary, const std::string &root) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(pipe_fds[1], STDOUT_FILENO);
      ::dup2(pipe_fds[1], STDERR_FILENO);
      ::setenv("TAVOD_ROOT", root.c_str(), 1);
      ::execl(binary.c_str(), binary.c_str(), "0", "3", static_cast<char *>(nullptr));
      _exit(127);
    }
    ::close(pipe_fds[1]);
    fd_ = pipe_fds[0];
    return pid_ > 0;
  }

  // Waits until text has been printed at least count times.
  bool wait_for(const std::string &text, int count = 1) {
    const long long deadline = tav_util_now_ms() + TAVOD_WAIT_MS + TAVOC_BACKOFF_ALLOWANCE_MS;
    while (tavod_count_in(out_, text) < count) {
      const long long left = deadline - tav_util_now_ms();
      if (left <= 0 || fd_ < 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) {
        ::close(fd_);
        fd_ = -1;
      } else {
        out_.append(buf, static_cast<size_t>(n));
      }
    }
    return true;
  }

  // Sends SIGTERM and returns the exit status, or -1 when it did not exit normally.
  int stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    const pid_t rc = ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return rc > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string &output() const { return out_; }

  // A restart may meet the library in its longest back-off step.
  static constexpr int TAVOC_BACKOFF_ALLOWANCE_MS = 5000;

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string out_;
};

class tavod_example_client : public tavod_rx_fixture {};

TEST_F(tavod_example_client, builds_from_the_install_and_survives_a_daemon_restart) {
  const std::string out_dir = root() + "/example";
  const std::string build = std::string(TAVO_EXAMPLE_BUILD_SCRIPT) + " '" TAVO_BUILD_DIR "' '" +
                            out_dir + "' '" TAVO_EXAMPLE_CC "' '" TAVO_EXAMPLE_CFLAGS "' '" +
                            TAVO_EXAMPLE_LIBS + "'";
  ASSERT_EQ(std::system(build.c_str()), 0) << build;

  ASSERT_TRUE(start_ports());
  modem().set_echo(3, true);  // the example's message comes back to it
  example_process ex;
  ASSERT_TRUE(ex.start(out_dir + "/tavo_example_client", root()));
  ASSERT_TRUE(ex.wait_for("service message port=0 service=3")) << ex.output();

  const int status = end_with_signal(SIGKILL);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ASSERT_TRUE(ex.wait_for("daemon gone, reconnecting")) << ex.output();
  ASSERT_TRUE(restart());
  ASSERT_TRUE(ex.wait_for("daemon back id=")) << ex.output();
  // It asked for a new id itself and talks on it.
  ASSERT_TRUE(ex.wait_for("client id ", 2)) << ex.output();
  ASSERT_TRUE(ex.wait_for("service message port=0 service=3", 2)) << ex.output();
  EXPECT_EQ(ex.stop(), 0) << ex.output();
}

}  // namespace
