// The listener directories as init makes them on a handset: owned by the daemon, set-group-ID
// and sticky for the client stack's group. A client of that group running under its own uid
// still connects through its own socket file, but cannot move or remove the daemon's
// listener; and start-up names each directory that would let it.
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/e2e/tavod_fixture.h"

namespace {

constexpr uid_t kClientUid = 10123;  // a client stack's own uid, not the daemon's
constexpr gid_t kClientGid = 1041;   // the group of the audio listener's directory
constexpr gid_t kOtherGid = 1042;
constexpr int kAudio = 1;

const char *const kSocketDirs[] = {"/dev/socket/tavo_radio", "/dev/socket/tavo_audio",
                                   "/dev/socket/tavo_bluetooth", "/dev/socket/tavo_gps"};

struct dir_setup {
  uid_t owner;
  gid_t group;
  mode_t mode;
};

// Every listener directory as tavod.rc makes it, with the audio one as given. The root of the
// test is opened for search, so that a process of another uid reaches the directories.
tavod_root_builder dirs_builder(dir_setup audio) {
  return [audio](const std::string &root, const tavod_root_config &config) {
    if (!tavod_build_plain_root(root, config) || ::chmod(root.c_str(), 0711) != 0) return false;
    for (int i = 0; i < 4; ++i) {
      const dir_setup d = i == kAudio ? audio : dir_setup{0, kOtherGid, 03770};
      const std::string dir = root + kSocketDirs[i];
      if (::chown(dir.c_str(), d.owner, d.group) != 0 || ::chmod(dir.c_str(), d.mode) != 0) {
        return false;
      }
    }
    return true;
  };
}

// What the client of another uid managed, each an errno value (0: it worked).
struct attempts {
  int handshake = -1;  // its own socket file in the directory, then the handshake
  int rename_listener = -1;
  int unlink_listener = -1;
};

// Runs the attempts as kClientUid in kClientGid in a child process and reads back their
// results. A rename that worked is undone before the removal is tried, so that both act on
// the daemon's own listener.
bool attempt_as_client(const std::string &dir, const std::string &listener, attempts *out) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::close(fds[0]);
    attempts a;
    if (::setgroups(0, nullptr) != 0 || ::setgid(kClientGid) != 0 || ::setuid(kClientUid) != 0) {
      _exit(2);
    }
    {
      tavo_client client;
      a.handshake = client.connect(listener, dir + "/client_own", TAVOD_WAIT_MS) == 0 ? 0 : EIO;
    }
    const std::string moved = dir + "/moved";
    a.rename_listener = ::rename(listener.c_str(), moved.c_str()) == 0 ? 0 : errno;
    if (a.rename_listener == 0) (void)::rename(moved.c_str(), listener.c_str());
    a.unlink_listener = ::unlink(listener.c_str()) == 0 ? 0 : errno;
    const bool sent = ::write(fds[1], &a, sizeof a) == static_cast<ssize_t>(sizeof a);
    _exit(sent ? 0 : 3);
  }
  ::close(fds[1]);
  pollfd p{fds[0], POLLIN, 0};
  bool ok = ::poll(&p, 1, TAVOD_WAIT_MS) == 1 && ::read(fds[0], out, sizeof *out) == sizeof *out;
  ::close(fds[0]);
  if (!ok) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class tavod_listener_dirs : public tavod_fixture {};

TEST_F(tavod_listener_dirs, a_client_of_another_uid_cannot_move_the_listener_of_a_sticky_dir) {
  root_builder = dirs_builder({0, kClientGid, 03770});
  ASSERT_TRUE(start());
  attempts a;
  ASSERT_TRUE(attempt_as_client(root_path(kSocketDirs[kAudio]), listener_path(kAudio), &a));
  EXPECT_EQ(a.handshake, 0);
  EXPECT_EQ(a.rename_listener, EPERM) << std::strerror(a.rename_listener);
  EXPECT_EQ(a.unlink_listener, EPERM) << std::strerror(a.unlink_listener);
  EXPECT_EQ(count_log("lets other users rename its socket files"), 0);

  // The listener still serves the next client.
  tavo_client next;
  EXPECT_TRUE(connect_client(&next, kAudio));
}

// Without the sticky bit the same client takes the listener: the fault the sticky bit
// mends, and the reason the daemon warns about such a directory.
TEST_F(tavod_listener_dirs, without_the_sticky_bit_a_client_moves_the_listener) {
  root_builder = dirs_builder({0, kClientGid, 02770});
  ASSERT_TRUE(start());
  attempts a;
  ASSERT_TRUE(attempt_as_client(root_path(kSocketDirs[kAudio]), listener_path(kAudio), &a));
  EXPECT_EQ(a.handshake, 0);
  EXPECT_EQ(a.rename_listener, 0);
  EXPECT_EQ(a.unlink_listener, 0);
}

struct warning_case {
  const char *name;
  dir_setup audio;
  bool warned;
  const char *details;  // the end of the warning line
};

void PrintTo(const warning_case &wc, std::ostream *os) { *os << wc.name; }

const warning_case kWarningCases[] = {
    {"as_tavod_rc_makes_it", {0, kClientGid, 03770}, false, ""},
    {"group_writable_without_sticky_bit", {0, kClientGid, 02770}, true, "owner=0 mode=2770"},
    {"world_writable_without_sticky_bit", {0, kClientGid, 0777}, true, "owner=0 mode=0777"},
    {"sticky_but_owned_by_a_client",
     {kClientUid, kClientGid, 03770},
     true,
     "owner=10123 mode=3770"},
    {"owner_only_without_sticky_bit", {0, kClientGid, 0700}, false, ""},
};

class tavod_listener_dir_warning : public tavod_fixture,
                                   public ::testing::WithParamInterface<warning_case> {};

TEST_P(tavod_listener_dir_warning, names_each_directory_that_lets_others_rename) {
  const warning_case &wc = GetParam();
  root_builder = dirs_builder(wc.audio);
  ASSERT_TRUE(start());
  const std::string audio_line = "tavod: listener directory " + root_path(kSocketDirs[kAudio]) +
                                 " lets other users rename its socket files: " + wc.details;
  // The check runs before the listeners are made, so its line is in by now.
  if (wc.warned) {
    EXPECT_EQ(count_log(audio_line + "\n"), 1) << audio_line;
  }
  EXPECT_EQ(count_log("lets other users rename its socket files"), wc.warned ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(mode, tavod_listener_dir_warning, ::testing::ValuesIn(kWarningCases),
                         [](const ::testing::TestParamInfo<warning_case> &row) {
                           return std::string(row.param.name);
                         });

}  // namespace
