// The connection to the proxy daemon behind port 47, and the exported wait on a condition
// with a time limit.
#include "platform/tav_platform_tavo_io_proxy.h"

#include <dirent.h>
#include <limits.h>
#include <signal.h>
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

#include <array>
#include <atomic>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/tav_diag.h"
#include "platform/tav_platform.h"
#include "platform/tav_platform_tavo_io.h"
#include "util/tav_util_byte_queue.h"
#include "util/tav_util_clock.h"
#include "util/tav_util_lock.h"
#include "util/tav_util_unique_fd.h"

namespace {

constexpr char TAVO_PROXY_CLIENT_SOCKET_PREFIX[] =
    "/dev/socket/tavo_radio/proxy_tavo_client_socket";
constexpr size_t TAVO_UNIX_PATH_MAX = sizeof(sockaddr_un::sun_path) - 1;
static_assert(TAVO_UNIX_PATH_MAX == 107, "UNIX-domain address path");

constexpr long TAV_NSEC_PER_SEC = 1000000000L;

// A queued frame that waited as long as a device's frames may wait for their driver
// (linux_tav_tavo_io_write_timeout_ms) for the proxy to read closes the connection.
long long tav_proxy_frame_wait_ms() { return linux_tav_tavo_io_write_timeout_ms(); }

// The reason logged for such a frame, with that time in it; made once.
const char *tav_proxy_overdue_reason() {
  static const std::string reason = "a queued frame waited " +
                                    std::to_string(tav_proxy_frame_wait_ms()) +
                                    " ms for the proxy to read";
  return reason.c_str();
}
// Bytes that may wait in the output queue, and frames at once besides that bound.
constexpr size_t TAVO_PROXY_QUEUED_BYTES_MAX = 512 * 1024;
constexpr size_t TAVO_PROXY_QUEUED_FRAMES_MAX = 4096;
// Names the proxy's uid when it runs under neither root's nor the daemon's own.
constexpr char TAVO_PROXY_UID_PROPERTY[] = "persist.vendor.tavod.proxy_uid";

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
  TAV_LOG_INFO("linux_tav_tavo_io_open_conn_proxy: returning sock_fd=%d\n", TAV_NO_FD);
  return TAV_NO_FD;
}

// Whether the peer on fd may stand in for the proxy daemon: root, the daemon's own uid, or
// the uid that the vendor property names. Anyone else who got a socket file to the proxy's
// path first is refused, with a log line.
bool tav_proxy_peer_allowed(int fd) {
  ucred cred{};
  socklen_t cred_len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) != 0) {
    const int err = errno;
    TAV_LOG_ERR(
        "linux_tav_tavo_io_open_conn_proxy: no credentials of the peer, errno=%d, connection "
        "refused\n",
        err);
    return false;
  }
  if (cred.uid == 0 || cred.uid == geteuid()) return true;
  char value[PROPERTY_VALUE_MAX];
  property_get(TAVO_PROXY_UID_PROPERTY, value, "");
  if (value[0] >= '0' && value[0] <= '9') {
    char *end = nullptr;
    errno = 0;
    const unsigned long named = strtoul(value, &end, 10);
    if (errno == 0 && *end == '\0' && named == cred.uid) return true;
  }
  TAV_LOG_ERR(
      "linux_tav_tavo_io_open_conn_proxy: peer uid=%u pid=%d is not the proxy daemon, "
      "connection refused\n",
      static_cast<unsigned>(cred.uid), static_cast<int>(cred.pid));
  return false;
}

// A client socket bound to client_path (any file of that name is replaced), above the
// client descriptors. Invalid, with the failure logged, when it could not be had.
tav_unique_fd tav_proxy_client_socket(int pid, const char *client_path) {
  tav_unique_fd sock(socket(AF_UNIX, SOCK_STREAM, 0));
  if (!sock.valid()) {
    TAV_LOG_ERR("tav_proxy_client %x: unable to open client socket, rc = %d\n",
                static_cast<unsigned>(pid), sock.get());
    return sock;
  }
  sock.reset(linux_tav_tavo_io_lift_fd(sock.release()));
  unlink(client_path);
  sockaddr_un client_addr;
  const socklen_t client_len = tav_proxy_unix_addr(&client_addr, client_path);
  const int rc = bind(sock.get(), reinterpret_cast<const sockaddr *>(&client_addr), client_len);
  if (rc < 0) {
    TAV_LOG_ERR("tav_proxy_client %x: unable to bind to client socket, rc = %d\n",
                static_cast<unsigned>(pid), rc);
    sock.reset();
  }
  return sock;
}

// One frame waiting in the output queue: its bytes not yet sent and when it was queued.
struct tav_proxy_frame {
  size_t left;
  long long queued_ms;
};

// The proxy connection in use and its output queue. Frames that the socket does not take at
// once wait here, whole and in order, until the main loop finds the socket writable. A
// connection that cannot keep up is closed, never waited for.
struct tav_proxy_conn {
  int fd = -1;           // -1: no connection; the port's receive thread owns the descriptor
  bool closing = false;  // shut down for a reason; the receive thread ends it
  tav_util_byte_queue out{TAVO_PROXY_QUEUED_BYTES_MAX};
  std::array<tav_proxy_frame, TAVO_PROXY_QUEUED_FRAMES_MAX> frames{};
  size_t first = 0;  // the oldest frame waiting
  size_t count = 0;  // frames waiting
};

// Guards tav_proxy. Taken under a port's tx_mutex by the write path and alone by the main
// loop and the proxy port's receive thread; nothing is called out to while it is held but
// send(2) without waiting and shutdown(2).
tav_mutex tav_proxy_mutex{TAV_LOCK_RANK_PORT_IO, "tav_proxy_mutex"};
tav_proxy_conn tav_proxy TAV_GUARDED_BY(tav_proxy_mutex);
// Tells the main loop that frames began to wait; set once at start-up.
std::atomic<void (*)()> tav_proxy_wake{nullptr};

bool tav_proxy_usable() TAV_REQUIRES(tav_proxy_mutex) {
  return tav_proxy.fd >= 0 && !tav_proxy.closing;
}

bool tav_proxy_overdue(long long now_ms) TAV_REQUIRES(tav_proxy_mutex) {
  return tav_proxy.count > 0 &&
         now_ms >= tav_proxy.frames[tav_proxy.first].queued_ms + tav_proxy_frame_wait_ms();
}

// Appends the rest of a frame to the queue; false when it would pass either bound.
bool tav_proxy_queue(const uint8_t *bytes, size_t len, long long now_ms)
    TAV_REQUIRES(tav_proxy_mutex) {
  if (tav_proxy.count == tav_proxy.frames.size() || !tav_proxy.out.append(bytes, len)) return false;
  tav_proxy.frames[(tav_proxy.first + tav_proxy.count) % tav_proxy.frames.size()] = {len, now_ms};
  ++tav_proxy.count;
  return true;
}

void tav_proxy_forget_queue() TAV_REQUIRES(tav_proxy_mutex) {
  tav_proxy.out.clear();
  tav_proxy.first = 0;
  tav_proxy.count = 0;
}

// Sends what waits, as far as the socket takes it without waiting. Returns 0, or the error
// number of a send that failed.
int tav_proxy_flush() TAV_REQUIRES(tav_proxy_mutex) {
  while (!tav_proxy.out.empty()) {
    const ssize_t n = send(tav_proxy.fd, tav_proxy.out.front(), tav_proxy.out.size(),
                           MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return errno;
    }
    size_t sent = static_cast<size_t>(n);
    tav_proxy.out.pop(sent);
    while (sent > 0 && tav_proxy.count > 0) {
      tav_proxy_frame &frame = tav_proxy.frames[tav_proxy.first];
      const size_t take = sent < frame.left ? sent : frame.left;
      frame.left -= take;
      sent -= take;
      if (frame.left == 0) {
        tav_proxy.first = (tav_proxy.first + 1) % tav_proxy.frames.size();
        --tav_proxy.count;
      }
    }
  }
  return 0;
}

// Closes the connection as when the proxy goes away: what waits is dropped (the stream
// stays aligned, as the peer never reads the rest of a cut frame), and the socket is shut
// down, which wakes the port's receive thread to end it. Returns the descriptor, for the
// log line.
int tav_proxy_begin_close() TAV_REQUIRES(tav_proxy_mutex) {
  tav_proxy.closing = true;
  tav_proxy_forget_queue();
  shutdown(tav_proxy.fd, SHUT_RDWR);
  return tav_proxy.fd;
}

void tav_proxy_log_close(int fd, const char *reason) {
  TAV_LOG_ERR("linux_tav_tavo_io: closing the proxy connection on fd=%d: %s\n", fd, reason);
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
  // A directory that cannot be read is logged: what earlier daemons left there stays.
  tav_unique_fd dir_fd(open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  tav_unique_fd list_fd(dir_fd.valid() ? dup(dir_fd.get()) : -1);
  DIR *dir = list_fd.valid() ? fdopendir(list_fd.get()) : nullptr;
  if (dir == nullptr) {
    const int err = errno;
    TAV_LOG_ERR("tavod: unable to read %s for stale proxy client socket files, errno=[%d:%s]\n",
                dir_path.c_str(), err, strerror(err));
    return 0;
  }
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
    // A file whose process still runs is that process's connection (another daemon of this
    // user, or a pid that came back): only a file whose maker is gone is stale.
    const long pid = strtol(std::string(pid_field).c_str(), nullptr, 10);
    if (pid <= 0 || pid > INT_MAX || kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) {
      TAV_LOG_INFO("tavod: kept proxy client socket file \"%s\": its pid %ld may still run\n",
                   entry->d_name, pid);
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
  char client_path[TAVO_UNIX_PATH_MAX + 1];
  tav_linux_proxy_client_path(pid, client_path, sizeof client_path);
  tav_unique_fd sock = tav_proxy_client_socket(pid, client_path);
  if (!sock.valid()) return tav_proxy_give_up(client_path);

  sockaddr_un server_addr;
  tav_platform_mapped_path mapped_server(server_path);
  const socklen_t server_len = tav_proxy_unix_addr(&server_addr, mapped_server.c_str());
  for (int attempt = 0; attempt < tries; ++attempt) {
    // A peer refused by the credentials check left the last socket connected to it: the
    // next attempt starts from a fresh one.
    if (!sock.valid()) {
      sock = tav_proxy_client_socket(pid, client_path);
      if (!sock.valid()) return tav_proxy_give_up(client_path);
    }
    // Attempts do not block: a proxy whose listen queue is full fails the attempt at once
    // (EAGAIN) instead of holding the caller, the main thread for a client's message, until
    // it accepts. Once connected the socket blocks again for its receive thread; the write
    // path never waits on it.
    const bool nonblocking = tav_proxy_set_nonblocking(sock.get(), true);
    int rc = connect(sock.get(), reinterpret_cast<const sockaddr *>(&server_addr), server_len);
    if (rc == 0 && !tav_proxy_peer_allowed(sock.get())) {
      sock.reset();
      rc = -1;
    }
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

tavo_result linux_tav_tavo_io_send_proxy(const uint8_t *data, int len) {
  const long long now = tav_util_now_ms();
  const size_t total = static_cast<size_t>(len);
  const char *reason = nullptr;
  int closed_fd = -1;
  int err = 0;
  bool wake = false;
  {
    tav_lock_guard lock(&tav_proxy_mutex);
    if (!tav_proxy_usable()) {
      err = ENOTCONN;
    } else if (tav_proxy_overdue(now)) {
      reason = tav_proxy_overdue_reason();
      err = ETIMEDOUT;
    } else {
      // Frames go out in order: while some wait, a new one waits behind them.
      size_t done = 0;
      bool queue = !tav_proxy.out.empty();
      if (!queue) {
        ssize_t n;
        do {
          n = send(tav_proxy.fd, data, total, MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        if (n >= 0 && static_cast<size_t>(n) < total) {
          done = static_cast<size_t>(n);
          queue = true;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          queue = true;
        } else if (n < 0) {
          err = errno;
          reason = "send failed";
        }
        wake = queue;
      }
      if (queue && !tav_proxy_queue(data + done, total - done, now)) {
        reason = "output queue full";
        err = ENOBUFS;
      }
    }
    if (reason != nullptr) closed_fd = tav_proxy_begin_close();
  }
  if (reason != nullptr) tav_proxy_log_close(closed_fd, reason);
  if (err != 0) {
    errno = err;
    return TAVO_RESULT_FAILED;
  }
  void (*notify)() = tav_proxy_wake.load();
  if (wake && notify != nullptr) notify();
  return TAVO_RESULT_OK;
}

void linux_tav_tavo_io_close_proxy(const char *reason) {
  int fd = -1;
  {
    tav_lock_guard lock(&tav_proxy_mutex);
    if (!tav_proxy_usable()) return;
    fd = tav_proxy_begin_close();
  }
  tav_proxy_log_close(fd, reason);
}

void linux_tav_tavo_io_set_proxy_wake(void (*wake)()) { tav_proxy_wake.store(wake); }

int linux_tav_tavo_io_proxy_watch(long long *due_ms) {
  tav_lock_guard lock(&tav_proxy_mutex);
  if (!tav_proxy_usable() || tav_proxy.count == 0) {
    *due_ms = -1;
    return TAV_NO_FD;
  }
  *due_ms = tav_proxy.frames[tav_proxy.first].queued_ms + tav_proxy_frame_wait_ms();
  return tav_proxy.fd;
}

void linux_tav_tavo_io_proxy_service(bool writable) {
  const char *reason = nullptr;
  int fd = -1;
  int err = 0;
  {
    tav_lock_guard lock(&tav_proxy_mutex);
    if (!tav_proxy_usable() || tav_proxy.count == 0) return;
    if (writable) err = tav_proxy_flush();
    if (err != 0) {
      reason = "send failed";
    } else if (tav_proxy_overdue(tav_util_now_ms())) {
      reason = tav_proxy_overdue_reason();
    }
    if (reason != nullptr) fd = tav_proxy_begin_close();
  }
  if (reason == nullptr) return;
  if (err != 0) TAV_LOG_ERR("tav_tavo: Write failed, rc = %d, errno = %d!\n", -1, err);
  tav_proxy_log_close(fd, reason);
}

void tav_linux_proxy_install(int fd) {
  tav_lock_guard lock(&tav_proxy_mutex);
  tav_proxy_forget_queue();
  tav_proxy.fd = fd;
  tav_proxy.closing = false;
}

bool tav_linux_proxy_closing() {
  tav_lock_guard lock(&tav_proxy_mutex);
  return tav_proxy.closing;
}

int tav_linux_proxy_fd() {
  tav_lock_guard lock(&tav_proxy_mutex);
  return tav_proxy.fd;
}

void tav_linux_proxy_finish(const char *reason) {
  int fd;
  bool log;
  {
    tav_lock_guard lock(&tav_proxy_mutex);
    fd = tav_proxy.fd;
    log = !tav_proxy.closing && fd >= 0;
    tav_proxy_forget_queue();
    tav_proxy.fd = -1;
    tav_proxy.closing = false;
  }
  if (log) tav_proxy_log_close(fd, reason);
  if (fd >= 0) close(fd);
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
