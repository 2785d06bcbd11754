// The example client, built from the installed header and library through pkg-config, run
// against the daemon and the emulated modem, through a daemon restart.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tavo/client.h"
#include "tests/e2e/tavod_rx_fixture.h"
#include "util/tav_util_clock.h"

namespace {

// Exit status of a child that could not set up its file-system view.
constexpr int kNoNamespace = 77;

// In a child about to exec: a mount namespace of its own where /tmp is an empty read-only
// file system, except for root (which lies under /tmp), bound back in place. Returns false
// when the namespace cannot be made here.
bool hide_tmp_except(const std::string &root) {
  if (::unshare(CLONE_NEWNS) != 0) {
    // Not privileged: a user namespace of its own grants what the mounts need.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    char map[64];
    const int deny = ::open("/proc/self/setgroups", O_WRONLY);
    if (deny >= 0) {
      (void)!::write(deny, "deny", 4);
      ::close(deny);
    }
    const int um = ::open("/proc/self/uid_map", O_WRONLY);
    const int ulen = std::snprintf(map, sizeof map, "%u %u 1", uid, uid);
    if (um < 0 || ::write(um, map, static_cast<size_t>(ulen)) != ulen) return false;
    ::close(um);
    const int gm = ::open("/proc/self/gid_map", O_WRONLY);
    const int glen = std::snprintf(map, sizeof map, "%u %u 1", gid, gid);
    if (gm < 0 || ::write(gm, map, static_cast<size_t>(glen)) != glen) return false;
    ::close(gm);
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  // Opened inside the namespace: a bind mount takes its source from this namespace only.
  const int keep = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (keep < 0) return false;
  if (::mount("none", "/tmp", "tmpfs", 0, "size=64k") != 0) return false;
  if (root.compare(0, 5, "/tmp/") == 0) {
    // The root's own directory, and every one above it under /tmp.
    for (size_t at = root.find('/', 5); at != std::string::npos; at = root.find('/', at + 1)) {
      ::mkdir(root.substr(0, at).c_str(), 0755);
    }
    ::mkdir(root.c_str(), 0755);
    const std::string from = "/proc/self/fd/" + std::to_string(keep);
    if (::mount(from.c_str(), root.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      return false;
    }
  }
  if (::mount("none", "/tmp", "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) != 0) return false;
  ::close(keep);
  return true;
}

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

  // no_tmp: the child sees no usable /tmp and no TMPDIR. lib_dir: where it finds the client
  // library first.
  bool start(const std::string &binary, const std::string &root, bool no_tmp = false,
             const std::string &lib_dir = "") {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(pipe_fds[1], STDOUT_FILENO);
      ::dup2(pipe_fds[1], STDERR_FILENO);
      ::setenv("TAVOD_ROOT", root.c_str(), 1);
      if (!lib_dir.empty()) ::setenv("LD_LIBRARY_PATH", lib_dir.c_str(), 1);
      if (no_tmp) {
        ::unsetenv("TMPDIR");
        if (!hide_tmp_except(root)) _exit(kNoNamespace);
      }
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

  // The exit status once the child ended by itself, or -1 (still running, or killed).
  int exited() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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

class tavod_example_client : public tavod_rx_fixture {
 protected:
  // Builds the example from the install; returns its binary.
  std::string build_example() {
    const std::string out_dir = root() + "/example";
    const std::string build = std::string(TAVO_EXAMPLE_BUILD_SCRIPT) + " '" TAVO_BUILD_DIR "' '" +
                              out_dir + "' '" TAVO_EXAMPLE_CC "' '" TAVO_EXAMPLE_CFLAGS "' '" +
                              TAVO_EXAMPLE_LIBS + "'";
    EXPECT_EQ(std::system(build.c_str()), 0) << build;
    return out_dir + "/tavo_example_client";
  }
};

TEST_F(tavod_example_client, builds_from_the_install_and_survives_a_daemon_restart) {
  const std::string binary = build_example();
  ASSERT_FALSE(HasFailure());

  ASSERT_TRUE(start_ports());
  modem().set_echo(3, true);  // the example's message comes back to it
  example_process ex;
  ASSERT_TRUE(ex.start(binary, root()));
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

// The example opens its connection with the default options: its root from TAVOD_ROOT, its
// own socket made in the listener's directory. Where there is no /tmp to make it in, as on
// a handset, it works all the same.
TEST_F(tavod_example_client, works_with_default_options_where_there_is_no_tmp) {
  const std::string binary = build_example();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(start_ports());
  modem().set_echo(3, true);
  example_process ex;
  ASSERT_TRUE(ex.start(binary, root(), true));
  const bool served = ex.wait_for("service message port=0 service=3");
  if (!served && ex.exited() == kNoNamespace) {
    GTEST_SKIP() << "no mount namespace can be made here";
  }
  ASSERT_TRUE(served) << ex.output();
  EXPECT_EQ(ex.stop(), 0) << ex.output();
}

// A program built against this header, run against the library of a later version whose
// structures all grew by a field: it opens, makes its requests and reads its events as
// before.
TEST_F(tavod_example_client, runs_against_a_library_whose_structures_grew) {
  const std::string binary = build_example();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(start_ports());
  modem().set_echo(3, true);
  example_process ex;
  ASSERT_TRUE(ex.start(binary, root(), false, TAVOC_NEXT_LIB_DIR));
  ASSERT_TRUE(ex.wait_for("library " + std::to_string(TAVOC_VERSION_MAJOR) + ".999, header " +
                          std::to_string(TAVOC_VERSION_MAJOR) + "." +
                          std::to_string(TAVOC_VERSION_MINOR)))
      << ex.output();
  ASSERT_TRUE(ex.wait_for("client id ")) << ex.output();
  ASSERT_TRUE(ex.wait_for("service message port=0 service=3")) << ex.output();
  EXPECT_EQ(ex.stop(), 0) << ex.output();
}

}  // namespace
