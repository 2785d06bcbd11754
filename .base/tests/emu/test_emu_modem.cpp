// Tests of the emulated modem: device files that behave like the modem's control devices, the
// proxy stand-in, the handset root, and the control API that reads and feeds them.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tavo_emu_modem.h"

namespace tavo_emu {
namespace {

using namespace std::chrono_literals;
constexpr auto WAIT = 5000ms;

bool is_mounted(const std::string &dir) {
  std::string mounts = read_file("/proc/self/mountinfo");
  return mounts.find(" " + dir + " ") != std::string::npos;
}

// Result of one read: the bytes, or the error number.
struct read_result {
  ssize_t n;
  int err;
  bytes data;
};

read_result read_once(int fd, size_t size = 5086) {
  bytes buf(size);
  ssize_t n = read(fd, buf.data(), buf.size());
  read_result r{n, n < 0 ? errno : 0, {}};
  if (n > 0) r.data.assign(buf.begin(), buf.begin() + n);
  return r;
}

bool readable_now(int fd) {
  pollfd p{fd, POLLIN | POLLPRI | POLLERR, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// Stops the modem when a test body ends, declared after the threads that may still block on
// its files: a parked read then fails instead of holding the test process for ever.
struct stop_guard {
  modem *m;
  ~stop_guard() { m->stop(); }
};

class emu_test : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavo-emu-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    layout.dir = tmpl;
  }

  void TearDown() override {
    for (int fd : fds_) close(fd);
    if (m) m->stop();
    m.reset();
    std::filesystem::remove_all(layout.dir);
  }

  void start() {
    std::string err;
    m = modem::start(layout, &err);
    ASSERT_NE(m, nullptr) << err;
  }

  int open_port(int port) {
    int fd = open(m->device_file(port).c_str(), O_RDWR);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }

  root_layout layout;
  std::unique_ptr<modem> m;

 private:
  std::vector<int> fds_;
};

TEST_F(emu_test, WritesAreRecordedFrameByFrameWithTheDeviceControlRequest) {
  start();
  int fd = open_port(0);
  ASSERT_TRUE(m->wait_open(0, WAIT));

  int one = 1;
  EXPECT_EQ(ioctl(fd, 0x8004C200UL, &one), 0);
  EXPECT_EQ(one, 1);  // nothing is copied back into the argument
  EXPECT_EQ(ioctl(fd, 0x8004C201UL, &one), -1);
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(m->ioctls(0), (std::vector<uint32_t>{0x8004C200u, 0x8004C201u}));

  const bytes sync = {0x01, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x27, 0x00, 0x00, 0x00};
  const bytes big = make_frame(3, 7, bytes(300, 0xA5));
  ASSERT_EQ(write(fd, sync.data(), sync.size()), static_cast<ssize_t>(sync.size()));
  ASSERT_EQ(write(fd, big.data(), big.size()), static_cast<ssize_t>(big.size()));
  EXPECT_EQ(m->next_frame(0, WAIT), sync);
  EXPECT_EQ(m->next_frame(0, WAIT), big);
  EXPECT_EQ(m->next_frame(0, 0ms), std::nullopt);
  EXPECT_EQ(m->next_frame(1, 0ms), std::nullopt);  // nothing leaks to another port
}

TEST_F(emu_test, EachPushIsReadWholeByOneReadAndPollSaysOnlyWhenOneIsQueued) {
  start();
  int fd = open_port(2);
  EXPECT_FALSE(readable_now(fd));

  const bytes a = make_frame(1, 5, {0x10, 0x20});
  const bytes b = make_frame(3, 6, bytes(4000, 0x33));
  ASSERT_TRUE(m->push(2, a));
  ASSERT_TRUE(m->push_frames(2, {a, b}));  // several frames in one read
  ASSERT_TRUE(m->push_truncated(2, b, 10));
  ASSERT_TRUE(m->push_garbage(2, {0xFF, 0x00}));

  bytes ab = a;
  ab.insert(ab.end(), b.begin(), b.end());
  for (const bytes &want : {a, ab, bytes(b.begin(), b.begin() + 10), bytes{0xFF, 0x00}}) {
    ASSERT_TRUE(readable_now(fd));
    read_result r = read_once(fd);
    ASSERT_EQ(r.n, static_cast<ssize_t>(want.size())) << std::strerror(r.err);
    EXPECT_EQ(r.data, want);
  }
  EXPECT_FALSE(readable_now(fd));
}

TEST_F(emu_test, APollWaitingForDataWakesWhenAMessageIsPushed) {
  start();
  int fd = open_port(3);
  auto waiter = std::async(std::launch::async, [fd] {
    pollfd p{fd, POLLIN | POLLPRI | POLLERR, 0};
    int rc = ::poll(&p, 1, -1);
    return rc == 1 ? p.revents : -1;
  });
  stop_guard guard{m.get()};
  ASSERT_TRUE(m->devices().wait_poll_armed(3, WAIT));
  ASSERT_TRUE(m->push(3, {0x01, 0x05, 0x00, 0x00, 0x01, 0x02}));
  ASSERT_EQ(waiter.wait_for(WAIT), std::future_status::ready);
  EXPECT_NE(waiter.get() & POLLIN, 0);
  EXPECT_EQ(read_once(fd).data, (bytes{0x01, 0x05, 0x00, 0x00, 0x01, 0x02}));
}

TEST_F(emu_test, ABlockedReadGetsTheNextMessageAndDoesNotHoldAWriteOnTheSameDescriptor) {
  start();
  int fd = open_port(4);
  auto reader = std::async(std::launch::async, [fd] { return read_once(fd); });
  stop_guard guard{m.get()};
  ASSERT_TRUE(m->devices().wait_parked_reads(4, 1, WAIT));

  // A real control device lets another thread write while one is blocked in read.
  const bytes frame = make_frame(1, 2, {0x00, 0x01, 0x27, 0x00, 0x00, 0x00});
  auto writer = std::async(std::launch::async,
                           [fd, &frame] { return write(fd, frame.data(), frame.size()); });
  stop_guard writer_guard{m.get()};
  ASSERT_EQ(writer.wait_for(WAIT), std::future_status::ready);
  EXPECT_EQ(writer.get(), static_cast<ssize_t>(frame.size()));
  EXPECT_EQ(m->next_frame(4, WAIT), frame);

  ASSERT_TRUE(m->push(4, {0x01, 0x05, 0x00, 0x00, 0x09, 0x09}));
  ASSERT_EQ(reader.wait_for(WAIT), std::future_status::ready);
  EXPECT_EQ(reader.get().data, (bytes{0x01, 0x05, 0x00, 0x00, 0x09, 0x09}));
}

TEST_F(emu_test, AResetFailsReadsAndWritesWithEnetresetUntilCleared) {
  start();
  int fd = open_port(5);
  m->set_auto_answers(5, false);    // no SYNC indication when the reset clears
  ASSERT_TRUE(m->push(5, {0xAA}));  // lost with the reset
  ASSERT_TRUE(m->start_reset(5));
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(readable_now(fd));
    read_result r = read_once(fd);
    EXPECT_EQ(r.n, -1);
    EXPECT_EQ(r.err, ENETRESET);
  }
  const bytes frame = make_frame(1, 1, {});
  EXPECT_EQ(write(fd, frame.data(), frame.size()), -1);
  EXPECT_EQ(errno, ENETRESET);
  EXPECT_EQ(m->log(5).count(port_event::refused_write), 1u);

  ASSERT_TRUE(m->push(5, {0xCC}));  // said during the reset, read after it
  ASSERT_TRUE(m->clear_reset(5));
  EXPECT_TRUE(readable_now(fd));
  EXPECT_EQ(read_once(fd).data, bytes{0xCC});
  EXPECT_FALSE(readable_now(fd));
  EXPECT_EQ(write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  EXPECT_EQ(m->next_frame(5, WAIT), frame);

  // A read parked when the reset starts fails at once.
  auto reader = std::async(std::launch::async, [fd] { return read_once(fd); });
  stop_guard guard{m.get()};
  ASSERT_TRUE(m->devices().wait_parked_reads(5, 1, WAIT));
  ASSERT_TRUE(m->start_reset(5));
  ASSERT_EQ(reader.wait_for(WAIT), std::future_status::ready);
  EXPECT_EQ(reader.get().err, ENETRESET);
  EXPECT_FALSE(m->start_reset(PROXY_PORT));
}

void on_signal(int) {}

TEST_F(emu_test, ABlockedReadAnswersASignalToItsThread) {
  start();
  int fd = open_port(6);
  struct sigaction sa {};
  sa.sa_handler = on_signal;  // no SA_RESTART: the read must come back with EINTR
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  std::promise<pthread_t> self;
  auto reader = std::async(std::launch::async, [fd, &self] {
    self.set_value(pthread_self());
    return read_once(fd);
  });
  stop_guard guard{m.get()};
  pthread_t tid = self.get_future().get();
  ASSERT_TRUE(m->devices().wait_parked_reads(6, 1, WAIT));
  ASSERT_EQ(pthread_kill(tid, SIGUSR1), 0);
  ASSERT_EQ(reader.wait_for(WAIT), std::future_status::ready);
  read_result r = reader.get();
  EXPECT_EQ(r.n, -1);
  EXPECT_EQ(r.err, EINTR);
  sigaction(SIGUSR1, &old, nullptr);

  // The port still works afterwards.
  ASSERT_TRUE(m->push(6, {0x42}));
  EXPECT_EQ(read_once(fd).data, bytes{0x42});
}

TEST_F(emu_test, AProcessKilledWhileBlockedInReadExitsAndTheMountGoesCleanly) {
  start();
  const std::string file = m->device_file(7);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = open(file.c_str(), O_RDWR);
    char buf[64];
    (void)!read(fd, buf, sizeof buf);
    _exit(3);
  }
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  ASSERT_GE(pidfd, 0);
  ASSERT_TRUE(m->devices().wait_parked_reads(7, 1, WAIT));
  ASSERT_EQ(kill(child, SIGKILL), 0);
  pollfd p{pidfd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(WAIT.count())), 1) << "killed reader is stuck";
  close(pidfd);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(m->log(7).wait_count(port_event::release, 1, WAIT));

  EXPECT_TRUE(is_mounted(m->mount_dir()));
  m->stop();
  EXPECT_TRUE(m->unmounted_cleanly());
  EXPECT_FALSE(is_mounted(m->mount_dir()));
}

TEST_F(emu_test, TheRootHoldsTheHandsetFilesAndOnlyTheAskedPorts) {
  layout.ports = {{0, ""}, {18, ""}, {21, "/dev/custom_ctl"}};
  layout.props = {{"ro.baseband", "exo"}, {"persist.data.iwlan.enable", "true"}};
  layout.exclusion = "DATA5_CNTL,DATA6_CNTL\n";
  start();
  struct stat st;
  for (const char *d : {"/dev/socket/tavo_radio", "/dev/socket/tavo_audio",
                        "/dev/socket/tavo_bluetooth", "/dev/socket/tavo_gps"}) {
    ASSERT_EQ(stat(m->path(d).c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
  }
  for (const char *f : {WAKE_LOCK_PATH, WAKE_UNLOCK_PATH, OBC_TIMEOUT_PATH, HSIC_TIMEOUT_PATH}) {
    ASSERT_EQ(stat(m->path(f).c_str(), &st), 0) << f;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << f;
    EXPECT_EQ(st.st_size, 0) << f;
  }
  EXPECT_EQ(read_file(m->path(EXCLUSION_PATH)), "DATA5_CNTL,DATA6_CNTL\n");
  EXPECT_EQ(read_file(m->path(PROP_PATH)), "ro.baseband=exo\npersist.data.iwlan.enable=true\n");

  // The port plan of "exo" moves port 18 to /dev/hsicctl0; an explicit path wins.
  for (auto [path, port] : {std::pair<const char *, int>{"/dev/obccntl0", 0},
                            {"/dev/hsicctl0", 18},
                            {"/dev/custom_ctl", 21}}) {
    int fd = open(m->path(path).c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << path;
    ASSERT_TRUE(m->wait_open(port, WAIT)) << path;
    close(fd);
  }
  for (const char *absent : {"/dev/obccntl1", "/dev/sdioctl0", "/dev/sdioctl3",
                             "/dev/socket/tavo_radio/proxy_tavo_connect_socket"}) {
    EXPECT_NE(lstat(m->path(absent).c_str(), &st), 0) << absent;
  }

  // The wake-lock files record what is appended to them.
  for (const char *name : {"tavod_port_wl_0", "tavod_port_wl_18"}) {
    int fd = open(m->path(WAKE_LOCK_PATH).c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, name, std::strlen(name)), static_cast<ssize_t>(std::strlen(name)));
    close(fd);
  }
  EXPECT_EQ(m->wake_lock_text(), "tavod_port_wl_0tavod_port_wl_18");
  EXPECT_EQ(m->wake_unlock_text(), "");
}

TEST_F(emu_test, ARootWithoutTheOptionalFilesAndAStaleMountStartsAgain) {
  layout.wake_lock_files = false;
  layout.timeout_files = false;
  start();
  struct stat st;
  for (const char *f : {WAKE_LOCK_PATH, OBC_TIMEOUT_PATH, EXCLUSION_PATH}) {
    EXPECT_NE(stat(m->path(f).c_str(), &st), 0) << f;
  }
  // A second modem on the same root replaces a mount that was left behind.
  std::string err;
  auto second = modem::start(layout, &err);
  ASSERT_NE(second, nullptr) << err;
  int fd = open(second->device_file(1).c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(second->push(1, {0x07}));
  EXPECT_EQ(read_once(fd).data, bytes{0x07});
  close(fd);
  second->stop();
  EXPECT_FALSE(is_mounted(second->mount_dir()));
}

int connect_proxy(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bytes read_exactly(int fd, size_t n) {
  bytes out;
  uint8_t buf[256];
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(WAIT.count())) != 1) break;
    ssize_t got = read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

TEST_F(emu_test, TheProxyStandInCutsTheStreamIntoFramesAndSendsBack) {
  layout.ports = {{PROXY_PORT, ""}};
  start();
  const bytes early = make_frame(0, 0, {0x02, 0x00, 0x27, 0x00, 0x00, 0x00});
  ASSERT_TRUE(m->push(PROXY_PORT, early));  // kept until the daemon connects

  int fd = connect_proxy(m->path(PROXY_SOCKET_PATH));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(m->wait_open(PROXY_PORT, WAIT));
  EXPECT_EQ(read_exactly(fd, early.size()), early);

  const bytes a = make_frame(1, 2, {0x01, 0x02, 0x03});
  const bytes b = make_frame(227, 9, bytes(700, 0x5A));
  bytes two = a;
  two.insert(two.end(), b.begin(), b.end());
  ASSERT_EQ(send(fd, two.data(), two.size(), 0), static_cast<ssize_t>(two.size()));
  const bytes c = make_frame(3, 3, bytes(20, 0x11));
  ASSERT_EQ(send(fd, c.data(), 4, 0), 4);  // a frame cut across two writes
  EXPECT_EQ(m->next_frame(PROXY_PORT, WAIT), a);
  EXPECT_EQ(m->next_frame(PROXY_PORT, WAIT), b);
  EXPECT_EQ(m->next_frame(PROXY_PORT, 0ms), std::nullopt);
  ASSERT_EQ(send(fd, c.data() + 4, c.size() - 4, 0), static_cast<ssize_t>(c.size() - 4));
  EXPECT_EQ(m->next_frame(PROXY_PORT, WAIT), c);

  const bytes reply = make_frame(1, 2, {0x09});
  ASSERT_TRUE(m->push(PROXY_PORT, reply));
  EXPECT_EQ(read_exactly(fd, reply.size()), reply);
  close(fd);
  EXPECT_TRUE(m->log(PROXY_PORT).wait_count(port_event::release, 1, WAIT));
}

TEST_F(emu_test, TheModemAnswersOnItsDeviceAndProxyPortsAndSaysSyncAfterAReset) {
  layout.ports = {{0, ""}, {PROXY_PORT, ""}};
  start();
  const bytes get_id =
      make_ctl_frame(CTL_FLAGS_REQUEST, 4, CTL_GET_CLIENT_ID, {0x01, 0x01, 0x00, 0x03});
  const bytes granted =
      make_ctl_frame(CTL_FLAGS_RESPONSE, 4, CTL_GET_CLIENT_ID,
                     {0x02, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x03, 0x01});
  int fd = open_port(0);
  ASSERT_EQ(write(fd, get_id.data(), get_id.size()), static_cast<ssize_t>(get_id.size()));
  EXPECT_EQ(m->next_frame(0, WAIT), get_id);
  ASSERT_TRUE(readable_now(fd));  // answered before the write returned
  EXPECT_EQ(read_once(fd).data, granted);
  EXPECT_EQ(m->granted(0, 3), (std::vector<uint8_t>{1}));

  ASSERT_TRUE(m->start_reset(0));
  EXPECT_TRUE(m->granted(0, 3).empty());
  EXPECT_EQ(read_once(fd).err, ENETRESET);
  ASSERT_TRUE(m->clear_reset(0));
  EXPECT_EQ(read_once(fd).data, make_ctl_frame(CTL_FLAGS_INDICATION, 0, CTL_SYNC, {}));

  int sock = connect_proxy(m->path(PROXY_SOCKET_PATH));
  ASSERT_GE(sock, 0);
  ASSERT_EQ(send(sock, get_id.data(), get_id.size(), 0), static_cast<ssize_t>(get_id.size()));
  EXPECT_EQ(read_exactly(sock, granted.size()), granted);
  EXPECT_EQ(m->granted(PROXY_PORT, 3), (std::vector<uint8_t>{1}));
  close(sock);
}

}  // namespace
}  // namespace tavo_emu
