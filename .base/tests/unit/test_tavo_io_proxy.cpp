// Tests of the proxy connection and of the exported wait on a condition with a time limit.
#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/tav_platform_tavo_io.h"
#include "platform/tav_platform_tavo_io_proxy.h"
#include "tests/support/tav_test_support.h"

namespace {

constexpr char kServerPath[] = "/dev/socket/tavo_radio/proxy_tavo_connect_socket";
constexpr char kSocketDir[] = "/dev/socket/tavo_radio";

TEST(TavLinuxSigDeadline, AddsTheLimitToTheWallClock) {
  struct deadline_case {
    long now_sec;
    long now_usec;
    int limit_ms;
    long sec;
    long nsec;
  };
  const deadline_case cases[] = {
      {100, 800000, 1500, 102, 300000000},  // 0.8 s past a whole second, 1.5 s limit
      {100, 0, 0, 100, 0},
      {100, 999999, 999, 101, 998999000},
      {100, 200000, 800, 101, 0},  // exactly one second of nanoseconds carries over
      {100, 0, 2500, 102, 500000000},
      {100, 500, -20, 100, 500000},  // a negative limit counts as 0
  };
  for (const deadline_case &c : cases) {
    timeval now = {c.now_sec, c.now_usec};
    timespec deadline = tav_linux_sig_deadline(now, c.limit_ms);
    EXPECT_EQ(deadline.tv_sec, c.sec) << c.now_usec << " us + " << c.limit_ms << " ms";
    EXPECT_EQ(deadline.tv_nsec, c.nsec) << c.now_usec << " us + " << c.limit_ms << " ms";
  }
}

class TavLinuxWaitForSig : public ::testing::Test {
 protected:
  void SetUp() override {
    info_.sig_received = 0;
    pthread_mutex_init(&info_.mutex, nullptr);
    pthread_cond_init(&info_.cond, nullptr);
  }
  void TearDown() override {
    pthread_cond_destroy(&info_.cond);
    pthread_mutex_destroy(&info_.mutex);
  }
  // The routine must leave the mutex released on both outcomes.
  void expect_unlocked() {
    ASSERT_EQ(pthread_mutex_trylock(&info_.mutex), 0);
    pthread_mutex_unlock(&info_.mutex);
  }
  tav_linux_sig_info info_;
};

TEST_F(TavLinuxWaitForSig, AlreadySignalledReturnsWithoutWaiting) {
  info_.sig_received = 1;
  pthread_mutex_lock(&info_.mutex);
  // A zero limit would time out on the first wait: 0 shows that no wait happened.
  EXPECT_EQ(tav_linux_wait_for_sig_with_timeout(&info_, 0), 0);
  expect_unlocked();
}

TEST_F(TavLinuxWaitForSig, ZeroLimitTimesOut) {
  pthread_mutex_lock(&info_.mutex);
  EXPECT_EQ(tav_linux_wait_for_sig_with_timeout(&info_, 0), -3);
  expect_unlocked();
  EXPECT_EQ(info_.sig_received, 0);
}

TEST_F(TavLinuxWaitForSig, SignalledFromAnotherThread) {
  pthread_mutex_lock(&info_.mutex);
  // The signalling thread can take the mutex only once the waiter is inside the wait.
  std::thread signaller([this] {
    pthread_mutex_lock(&info_.mutex);
    info_.sig_received = 1;
    pthread_cond_signal(&info_.cond);
    pthread_mutex_unlock(&info_.mutex);
  });
  EXPECT_EQ(tav_linux_wait_for_sig_with_timeout(&info_, 60000), 0);
  signaller.join();
  expect_unlocked();
}

int open_fd_count() {
  int n = 0;
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (readdir(dir) != nullptr) ++n;
  closedir(dir);
  return n;
}

std::string client_path() {
  char path[108];
  tav_linux_proxy_client_path(static_cast<int>(getpid()), path, sizeof path);
  return path;
}

bool is_socket_file(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A listening server at the mapped path.
int listen_at(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(TavProxyClientPath, PadsThePidAndFitsAUnixAddress) {
  {
    tav_test_root root;
    char path[108];
    tav_linux_proxy_client_path(42, path, sizeof path);
    EXPECT_EQ(std::string(path),
              root.path() + "/dev/socket/tavo_radio/proxy_tavo_client_socket     42");
    tav_linux_proxy_client_path(1234567, path, sizeof path);
    EXPECT_EQ(std::string(path),
              root.path() + "/dev/socket/tavo_radio/proxy_tavo_client_socket1234567");
  }
  // A root long enough to push the path past a UNIX-domain address is cut to 107 characters.
  std::string long_root = "/tmp/" + std::string(80, 'r');
  setenv("TAVOD_ROOT", long_root.c_str(), 1);
  char path[200];
  tav_linux_proxy_client_path(42, path, sizeof path);
  unsetenv("TAVOD_ROOT");
  std::string expected = long_root + "/dev/socket/tavo_radio/proxy_tavo_client_socket     42";
  EXPECT_EQ(std::string(path), expected.substr(0, 107));
}

TEST(TavProxyConnect, NullPathFailsAndRemovesNoFile) {
  tav_test_root root;
  ASSERT_TRUE(root.make_dirs(kSocketDir));
  const std::string client = client_path();
  FILE *f = fopen(client.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);

  tav_stderr_capture log;
  EXPECT_EQ(linux_tav_tavo_io_open_conn_proxy(nullptr, 60), -1);
  EXPECT_EQ(log.text(),
            "E/Diag_Lib: linux_tav_tavo_io_open_conn_proxy: bad param\n"
            "E/Diag_Lib: linux_tav_tavo_io_open_conn_proxy: returning sock_fd=-1\n");
  EXPECT_EQ(access(client.c_str(), F_OK), 0);
}

TEST(TavProxyConnect, BindFailureLeavesNoSocketOpen) {
  tav_test_root root;  // no socket directory: the client socket cannot be bound
  const int fds_before = open_fd_count();
  int rc;
  std::string text;
  {
    tav_stderr_capture log;
    rc = linux_tav_tavo_io_open_conn_proxy(kServerPath, 60);
    text = log.text();
  }
  EXPECT_EQ(rc, -1);
  char pid_hex[32];
  snprintf(pid_hex, sizeof pid_hex, "%x", static_cast<unsigned>(getpid()));
  EXPECT_NE(text.find(std::string("E/Diag_Lib: tav_proxy_client ") + pid_hex +
                      ": unable to bind to client socket, rc = -1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("linux_tav_tavo_io_open_conn_proxy: returning sock_fd=-1\n"),
            std::string::npos);
  EXPECT_EQ(text.find("connect to server"), std::string::npos) << text;
  EXPECT_EQ(open_fd_count(), fds_before);
}

TEST(TavProxyConnect, ServerListeningBetweenAttemptsIsConnected) {
  tav_test_root root;
  ASSERT_TRUE(root.make_dirs(kSocketDir));
  tav_stderr_capture log;

  int fd = -1;
  std::thread opener([&fd] { fd = linux_tav_tavo_io_open_conn_proxy(kServerPath, 60); });
  // The first attempt finds no server; the opener then pauses before the next one.
  bool failed_once = log.wait_for(": unable to connect to server, rc = -1\n");
  int server = listen_at(root.under(kServerPath));
  opener.join();
  ASSERT_TRUE(failed_once) << log.text();
  ASSERT_GE(server, 0);
  ASSERT_GE(fd, 0) << log.text();

  const std::string &text = log.text();
  EXPECT_NE(text.find("E/Diag_Lib: linux_tav_tavo_io_open_conn_proxy: opening socket=" +
                      std::string(kServerPath) + "\n"),
            std::string::npos);
  EXPECT_NE(text.find(": connected to server, rc = 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("linux_tav_tavo_io_open_conn_proxy: returning sock_fd=" + std::to_string(fd) +
                      "\n"),
            std::string::npos);
  EXPECT_EQ(text.find("giving up"), std::string::npos);

  // The server sees the daemon's own bound client socket, and its file stays in place.
  sockaddr_un peer;
  socklen_t peer_len = sizeof peer;
  int conn = accept(server, reinterpret_cast<sockaddr *>(&peer), &peer_len);
  ASSERT_GE(conn, 0);
  EXPECT_EQ(std::string(peer.sun_path), client_path());
  EXPECT_TRUE(is_socket_file(client_path()));

  const char ping[] = "ping";
  ASSERT_EQ(write(fd, ping, 4), 4);
  char got[8] = {};
  ASSERT_EQ(read(conn, got, sizeof got), 4);
  EXPECT_STREQ(got, "ping");
  close(conn);
  close(server);
  close(fd);
}

}  // namespace
