// Connecting a client socket from a short-lived child process, for tests and benchmarks that
// need more client connections than the daemon lets one process have.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

// Connects fd, a stream socket of this process, to the listener at path from a child that
// only connects and ends: the connection, and the pid the kernel recorded for its peer (the
// child's), stay with the socket. Returns 0, or -1 when the child could not connect.
inline int tav_test_connect_from_child(int fd, const std::string &path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Built before the fork: the child makes no call that is not async-signal-safe.
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    ::_exit(rc == 0 ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}
