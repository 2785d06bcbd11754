// Connecting a client socket from a short-lived child process, for tests and benchmarks that
// need more client connections than the daemon lets one process have.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

constexpr uid_t kKeepUid = static_cast<uid_t>(-1);

// Connects fd, a stream socket of this process, to the listener at path from a child that
// only connects and ends: the connection, and the pid the kernel recorded for its peer (the
// child's), stay with the socket. Returns 0, or -1 when the child could not connect.
// With a uid, the child connects under that uid (its groups stay): it enters the listener's
// directory first and connects by the listener's name in it, so that it needs to search only
// that directory; the caller gives the socket file that fd is bound to the same owner.
inline int tav_test_connect_from_child(int fd, const std::string &path, uid_t uid = kKeepUid) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string name = uid == kKeepUid ? path : path.substr(slash + 1);
  std::memcpy(addr.sun_path, name.c_str(), name.size() + 1);
  // Built before the fork: the child makes no call that is not async-signal-safe.
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (uid != kKeepUid && (::chdir(dir.c_str()) != 0 || ::setresuid(uid, uid, uid) != 0)) {
      ::_exit(2);
    }
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    ::_exit(rc == 0 ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}
