// The connection to the proxy daemon behind port 47, and the exported wait on a condition
// with a time limit.
#include "platform/tav_platform_tavo_io_proxy.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "platform/tav_diag.h"
#include "platform/tav_platform.h"
#include "platform/tav_platform_tavo_io.h"
#include "util/tav_util_unique_fd.h"

namespace {

constexpr char TAVO_PROXY_CLIENT_SOCKET_PREFIX[] =
    "/dev/socket/tavo_radio/proxy_tavo_client_socket";
constexpr size_t TAVO_UNIX_PATH_MAX = sizeof(sockaddr_un::sun_path) - 1;
static_assert(TAVO_UNIX_PATH_MAX == 107, "UNIX-domain address path");

constexpr long TAV_NSEC_PER_SEC = 1000000000L;

// How long a write to the proxy may wait for its socket to take the frame.
constexpr int TAVO_PROXY_SEND_WAIT_MS = 1000;

long long tav_proxy_now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Sets or clears O_NONBLOCK; false when the flags could not be changed.
bool tav_proxy_set_nonblocking(int fd, bool on) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

// Fills addr with family AF_UNIX and path cut to 107 characters; returns the address
// length: the family field plus the path, without its NUL.
socklen_t tav_proxy_unix_addr(sockaddr_un *addr, const char *path) {
  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  size_t len = strnlen(path, TAVO_UNIX_PATH_MAX);
  memcpy(addr->sun_path, path, len);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
}

// A failed connect: the client socket's file, once bound, goes with it.
int tav_proxy_give_up(const char *client_path) {
  if (client_path != nullptr) unlink(client_path);
  TAV_LOG_INFO("linux_tav_tavo_io_open_conn_proxy: returning sock_fd=%d\n", -1);
  return -1;
}

}  // namespace

void tav_linux_proxy_client_path(int pid, char *buf, size_t size) {
  if (size == 0) return;
  char platform_path[TAV_PLATFORM_PATH_MAX];
  snprintf(platform_path, sizeof platform_path, "%s%7d", TAVO_PROXY_CLIENT_SOCKET_PREFIX, pid);
  tav_platform_mapped_path mapped(platform_path);
  size_t limit = size - 1 < TAVO_UNIX_PATH_MAX ? size - 1 : TAVO_UNIX_PATH_MAX;
  size_t len = strnlen(mapped.c_str(), limit);
  memcpy(buf, mapped.c_str(), len);
  buf[len] = '\0';
}

int linux_tav_tavo_io_remove_stale_proxy_sockets() {
  char own_path[TAVO_UNIX_PATH_MAX + 1];
  tav_linux_proxy_client_path(static_cast<int>(getpid()), own_path, sizeof own_path);
  const char *slash = strrchr(own_path, '/');
  if (slash == nullptr || slash == own_path) return 0;
  const char *own_name = slash + 1;
  const std::string_view prefix(strrchr(TAVO_PROXY_CLIENT_SOCKET_PREFIX, '/') + 1);
  const std::string dir_path(own_path, static_cast<size_t>(slash - own_path));

  // The entries are looked at and removed through the one directory descriptor, and a link
  // is never followed: only a socket file of this user in this directory can go.
  tav_unique_fd dir_fd(open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir_fd.valid()) return 0;
  tav_unique_fd list_fd(dup(dir_fd.get()));
  DIR *dir = list_fd.valid() ? fdopendir(list_fd.get()) : nullptr;
  if (dir == nullptr) return 0;
  (void)list_fd.release();  // the stream owns it now
  const uid_t uid = geteuid();
  int removed = 0;
  while (const dirent *entry = readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (strcmp(entry->d_name, own_name) == 0) continue;
    // The pid, right-aligned in blanks.
    const std::string_view pid_field = name.substr(prefix.size());
    if (pid_field.find_first_not_of(" 0123456789") != std::string_view::npos ||
        pid_field.find_first_of("0123456789") == std::string_view::npos) {
      continue;
    }
    struct stat st;
    if (fstatat(dir_fd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISSOCK(st.st_mode) || st.st_uid != uid) {
      continue;
    }
    if (unlinkat(dir_fd.get(), entry->d_name, 0) != 0) {
      const int err = errno;
      TAV_LOG_ERR("tavod: unable to remove stale proxy client socket file \"%s\", errno=[%d:%s]\n",
                  entry->d_name, err, strerror(err));
      continue;
    }
    TAV_LOG_INFO("tavod: removed stale proxy client socket file \"%s\"\n", entry->d_name);
    ++removed;
  }
  closedir(dir);
  return removed;
}

// server_path is a platform path; it is mapped to this machine here.
int linux_tav_tavo_io_open_conn_proxy(const char *server_path, int tries) {
  if (server_path == nullptr) {
    TAV_LOG_ERR("linux_tav_tavo_io_open_conn_proxy: bad param\n");
    return tav_proxy_give_up(nullptr);
  }
  TAV_LOG_INFO("linux_tav_tavo_io_open_conn_proxy: opening socket=%s\n", server_path);

  const int pid = static_cast<int>(getpid());
  tav_unique_fd sock(socket(AF_UNIX, SOCK_STREAM, 0));
  if (!sock.valid()) {
    TAV_LOG_ERR("tav_proxy_client %x: unable to open client socket, rc = %d\n",
                static_cast<unsigned>(pid), sock.get());
    return tav_proxy_give_up(nullptr);
  }
  char client_path[TAVO_UNIX_PATH_MAX + 1];
  tav_linux_proxy_client_path(pid, client_path, sizeof client_path);
  unlink(client_path);
  sockaddr_un client_addr;
  const socklen_t client_len = tav_proxy_unix_addr(&client_addr, client_path);
  int rc = bind(sock.get(), reinterpret_cast<const sockaddr *>(&client_addr), client_len);
  if (rc < 0) {
    TAV_LOG_ERR("tav_proxy_client %x: unable to bind to client socket, rc = %d\n",
                static_cast<unsigned>(pid), rc);
    return tav_proxy_give_up(client_path);
  }

  sockaddr_un server_addr;
  tav_platform_mapped_path mapped_server(server_path);
  const socklen_t server_len = tav_proxy_unix_addr(&server_addr, mapped_server.c_str());
  // Attempts do not block: a proxy whose listen queue is full fails the attempt at once
  // (EAGAIN) instead of holding the caller, the main thread for a client's message, until
  // it accepts. Once connected the socket blocks again for its receive thread; writes
  // bound their own wait.
  const bool nonblocking = tav_proxy_set_nonblocking(sock.get(), true);
  for (int attempt = 0; attempt < tries; ++attempt) {
    rc = connect(sock.get(), reinterpret_cast<const sockaddr *>(&server_addr), server_len);
    if (rc == 0) {
      if (nonblocking) tav_proxy_set_nonblocking(sock.get(), false);
      TAV_LOG_ERR("tav_tavo_proxy_client %x: connected to server, rc = %d\n",
                  static_cast<unsigned>(pid), rc);
      TAV_LOG_INFO("linux_tav_tavo_io_open_conn_proxy: returning sock_fd=%d\n", sock.get());
      return sock.release();
    }
    TAV_LOG_ERR("tav_tavo_proxy_client %x: unable to connect to server, rc = %d\n",
                static_cast<unsigned>(pid), rc);
    // At start-up the pause follows every failed attempt, the last one included. A
    // single attempt, made for a client's message on the main thread, does not pause.
    if (tries > 1) sleep(1);
  }
  TAV_LOG_ERR("tav_tavo_proxy_client:  unable to connect to server after %d tries... giving up\n",
              tries);
  return tav_proxy_give_up(client_path);
}

ssize_t linux_tav_tavo_io_send_proxy(int fd, const uint8_t *data, int len) {
  const long long deadline = tav_proxy_now_ms() + TAVO_PROXY_SEND_WAIT_MS;
  int sent = 0;
  while (sent < len) {
    // A peer that closed its end must fail the write, not raise SIGPIPE.
    const ssize_t n =
        send(fd, data + sent, static_cast<size_t>(len - sent), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return sent > 0 ? sent : -1;
    const long long left = deadline - tav_proxy_now_ms();
    if (left <= 0) break;
    pollfd pfd = {fd, POLLOUT, 0};
    if (poll(&pfd, 1, static_cast<int>(left)) < 0 && errno != EINTR) break;
  }
  return sent;
}

timespec tav_linux_sig_deadline(const timeval &now, int timeout_ms) {
  // A negative limit counts as 0: it would give a deadline the wait rejects, and the
  // loop below would then never end.
  if (timeout_ms < 0) timeout_ms = 0;
  timespec deadline;
  deadline.tv_sec = now.tv_sec + timeout_ms / 1000;
  long nsec =
      static_cast<long>(timeout_ms % 1000) * 1000000L + static_cast<long>(now.tv_usec) * 1000L;
  if (nsec >= TAV_NSEC_PER_SEC) {
    deadline.tv_sec += nsec / TAV_NSEC_PER_SEC;
    nsec %= TAV_NSEC_PER_SEC;
  }
  deadline.tv_nsec = nsec;
  return deadline;
}

extern "C" int tav_linux_wait_for_sig_with_timeout(tav_linux_sig_info *info, int timeout_ms) {
  timeval now;
  gettimeofday(&now, nullptr);
  // Computed once, so spurious wake-ups do not extend the wait.
  const timespec deadline = tav_linux_sig_deadline(now, timeout_ms);
  while (info->sig_received == 0) {
    if (pthread_cond_timedwait(&info->cond, &info->mutex, &deadline) == ETIMEDOUT) {
      pthread_mutex_unlock(&info->mutex);
      return TAV_LINUX_WAIT_TIMED_OUT;
    }
  }
  pthread_mutex_unlock(&info->mutex);
  return 0;
}
