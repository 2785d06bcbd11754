// The client socket file's removal under attack: a client swaps a directory of its bound
// path for a link to another directory while the daemon checks and removes the file, and
// the daemon must never remove anything there.
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "tests/e2e/tavod_fixture.h"

namespace {

constexpr int kAttempts = 3000;
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// What the attacking child reports back through a pipe.
struct attack_report {
  int attempts = 0;     // connections that reached the daemon
  int ids = 0;          // of them, handshakes that gave an id
  int refused = 0;      // closed without an id
  int first_loss = 0;   // attempt at which the victim file went, 0 if never
  int setup_error = 0;  // errno of a failed set-up step, 0 if none
};

struct swap_paths {
  std::string link;    // the directory of the bound path, swapped for a link
  std::string parked;  // where the real directory waits while the link is in place
  std::string target;  // the directory the link points to
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
};

// Swaps the real directory for a link and back, as fast as it can.
void *swap_loop(void *arg) {
  swap_paths *p = static_cast<swap_paths *>(arg);
  while (!p->stop.load()) {
    if (::rename(p->link.c_str(), p->parked.c_str()) != 0) continue;
    if (::symlink(p->target.c_str(), p->link.c_str()) == 0) {
      ::unlink(p->link.c_str());
    }
    ::rename(p->parked.c_str(), p->link.c_str());
    p->swaps.fetch_add(1);
  }
  return nullptr;
}

bool exists(const std::string &path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The attacker: binds in its own directory, connects, and swaps that directory for a link
// to the victim's directory the whole time. Runs in a child process, after it took the
// other user's identity.
attack_report run_attack(const std::string &listener, const std::string &attack_dir,
                         const std::string &victim_dir, const std::string &victim_file) {
  attack_report r;
  swap_paths paths;
  paths.link = attack_dir + "/d";
  paths.parked = attack_dir + "/d_real";
  paths.target = victim_dir;
  if (::mkdir(paths.link.c_str(), 0755) != 0) {
    r.setup_error = errno;
    return r;
  }
  // The real directory by descriptor: it follows the directory through every rename, so
  // the socket file that the daemon left behind is always found.
  const int real_dir = ::open(paths.link.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (real_dir < 0) {
    r.setup_error = errno;
    return r;
  }
  pthread_t swapper;
  if (pthread_create(&swapper, nullptr, swap_loop, &paths) != 0) {
    r.setup_error = EAGAIN;
    return r;
  }
  const std::string bound = paths.link + "/sock";
  while (r.attempts < kAttempts) {
    tavo_client c;
    // The bind succeeds only while the real directory is in place.
    if (c.open(bound) != 0) continue;
    if (c.connect_to(listener) != 0) {
      r.setup_error = errno;
      break;
    }
    ++r.attempts;
    if (c.read_id(TAVOD_WAIT_MS) == 0) {
      ++r.ids;
    } else {
      ++r.refused;
    }
    c.close();
    ::unlinkat(real_dir, "sock", 0);
    if (r.first_loss == 0 && !exists(victim_file)) r.first_loss = r.attempts;
  }
  paths.stop.store(true);
  pthread_join(swapper, nullptr);
  ::close(real_dir);
  return r;
}

class tavod_handshake_race : public tavod_fixture {};

TEST_F(tavod_handshake_race, swapping_a_directory_for_a_link_never_removes_a_file_there) {
  ASSERT_TRUE(start());
  const bool as_other_user = ::geteuid() == 0;
  const uid_t attacker = as_other_user ? kNobody : ::geteuid();
  const gid_t attacker_group = as_other_user ? kNogroup : ::getegid();

  // The victim: a file readable by its owner only, in a directory the attacker cannot
  // write to, with the name the attacker binds to.
  const std::string victim_dir = root() + "/victim";
  const std::string victim_file = victim_dir + "/sock";
  ASSERT_EQ(::mkdir(victim_dir.c_str(), 0755), 0);
  { std::ofstream(victim_file) << "keep me"; }
  ASSERT_EQ(::chmod(victim_file.c_str(), 0600), 0);
  const std::string attack_dir = root() + "/attack";
  ASSERT_EQ(::mkdir(attack_dir.c_str(), 0755), 0);
  if (as_other_user) {
    // The attacker may enter the root, own its directory and reach the radio listener.
    ASSERT_EQ(::chmod(root().c_str(), 0711), 0);
    ASSERT_EQ(::chown(attack_dir.c_str(), attacker, attacker_group), 0);
    ASSERT_EQ(::chown(listener_path(0).c_str(), 0, attacker_group), 0);
  }

  int report_pipe[2];
  ASSERT_EQ(::pipe(report_pipe), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report_pipe[0]);
    attack_report r;
    if (as_other_user && (::setgroups(0, nullptr) != 0 || ::setgid(attacker_group) != 0 ||
                          ::setuid(attacker) != 0)) {
      r.setup_error = errno;
    } else {
      r = run_attack(listener_path(0), attack_dir, victim_dir, victim_file);
    }
    ssize_t ignored = ::write(report_pipe[1], &r, sizeof r);
    (void)ignored;
    _exit(0);
  }
  ::close(report_pipe[1]);
  attack_report r;
  const ssize_t got = ::read(report_pipe[0], &r, sizeof r);
  ::close(report_pipe[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof r));
  ASSERT_EQ(r.setup_error, 0) << std::strerror(r.setup_error);

  std::printf("swap attack as uid %u: %d attempts, %d ids, %d refused, victim lost at %d\n",
              static_cast<unsigned>(attacker), r.attempts, r.ids, r.refused, r.first_loss);
  EXPECT_EQ(r.attempts, kAttempts);
  EXPECT_EQ(r.first_loss, 0) << "the daemon removed the victim file at attempt " << r.first_loss;
  EXPECT_TRUE(exists(victim_file));
  // Both outcomes happened: the race was run, not avoided.
  EXPECT_GT(r.ids, 0);
  EXPECT_GT(r.refused, 0);
  EXPECT_TRUE(daemon_alive());
}

}  // namespace
