// The benchmarks' baseline: the least a daemon between clients and one modem port can do.
// One listener and a select loop that reads each client's whole frame (socket header and
// payload) and writes the payload to the port; one thread that polls the port, reads, and
// sends what it read to every client behind a socket header. No logging, no control service,
// and no routing unless asked for: with "route", what the port gave goes only to the client
// whose relay id (the one sent to it on accept) is the client id of the read's first frame,
// and to every client for client id 0xFF. That is the least routing a daemon can do, for
// comparisons with many clients on a port.
//
// Usage: bench_relay <listener socket path> <port device path> [route]
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "proto/tav_proto_msg.h"
#include "util/tav_util_wire.h"

namespace {

constexpr int kMaxClients = 64;
constexpr size_t kSocketHeaderSize = 8;
constexpr size_t kBufferSize = 5120;

// Guards the client table: the select loop adds and removes clients, the port thread sends.
pthread_mutex_t relay_clients_mutex = PTHREAD_MUTEX_INITIALIZER;
int relay_clients[kMaxClients];
int32_t relay_client_ids[kMaxClients];  // the relay id of each slot's client
int relay_port_fd = -1;
bool relay_route = false;

bool read_all(int fd, uint8_t *buf, size_t len) {
  while (len > 0) {
    const ssize_t n = ::read(fd, buf, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

void *relay_port_thread(void *) {
  (void)pthread_setname_np(pthread_self(), "relay-port");
  uint8_t buf[kSocketHeaderSize + kBufferSize];
  for (;;) {
    pollfd p{relay_port_fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) continue;
    const ssize_t n = ::read(relay_port_fd, buf + kSocketHeaderSize, kBufferSize);
    if (n <= 0) continue;
    put_host32(buf, static_cast<uint32_t>(n));
    put_host32(buf + 4, 0);
    int32_t to = TAVO_BROADCAST_CLIENT_ID;
    if (relay_route && n >= TAVO_FRAME_HDR_SIZE) {
      tavo_frame_hdr hdr{};
      tavo_frame_hdr_read(buf + kSocketHeaderSize, &hdr);
      to = hdr.client_id;
    }
    pthread_mutex_lock(&relay_clients_mutex);
    for (int i = 0; i < kMaxClients; ++i) {
      const int fd = relay_clients[i];
      if (fd < 0 || (to != TAVO_BROADCAST_CLIENT_ID && relay_client_ids[i] != to)) continue;
      ::send(fd, buf, kSocketHeaderSize + static_cast<size_t>(n), MSG_NOSIGNAL);
    }
    pthread_mutex_unlock(&relay_clients_mutex);
  }
  return nullptr;
}

int relay_listen(const char *path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
  ::unlink(path);
  if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3 || argc > 4 || (argc == 4 && std::strcmp(argv[3], "route") != 0)) {
    std::fprintf(stderr, "usage: %s <listener socket path> <port device path> [route]\n", argv[0]);
    return 2;
  }
  relay_route = argc == 4;
  signal(SIGPIPE, SIG_IGN);
  for (int &fd : relay_clients) fd = -1;
  relay_port_fd = ::open(argv[2], O_RDWR | O_CLOEXEC);
  const int listener = relay_listen(argv[1]);
  if (relay_port_fd < 0 || listener < 0) {
    std::fprintf(stderr, "bench_relay: cannot open the port or the listener: %s\n",
                 std::strerror(errno));
    return 1;
  }
  pthread_t port_thread;
  if (pthread_create(&port_thread, nullptr, relay_port_thread, nullptr) != 0) return 1;

  uint8_t buf[kSocketHeaderSize + kBufferSize];
  int32_t next_id = 0;
  for (;;) {
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(listener, &ready);
    int max_fd = listener;
    for (int fd : relay_clients) {
      if (fd < 0) continue;
      FD_SET(fd, &ready);
      if (fd > max_fd) max_fd = fd;
    }
    if (::select(max_fd + 1, &ready, nullptr, nullptr, nullptr) < 0) continue;
    for (int &fd : relay_clients) {
      if (fd < 0 || !FD_ISSET(fd, &ready)) continue;
      // The whole frame, then one write of its payload to the port.
      uint32_t len = 0;
      bool ok = read_all(fd, buf, kSocketHeaderSize);
      if (ok) {
        len = get_host32(buf);
        ok = len <= kBufferSize && read_all(fd, buf + kSocketHeaderSize, len);
      }
      if (ok) {
        const ssize_t ignored = ::write(relay_port_fd, buf + kSocketHeaderSize, len);
        (void)ignored;
        continue;
      }
      pthread_mutex_lock(&relay_clients_mutex);
      ::close(fd);
      fd = -1;
      pthread_mutex_unlock(&relay_clients_mutex);
    }
    if (FD_ISSET(listener, &ready)) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const int32_t client_id = next_id++;
      uint8_t id[4];
      put_host32(id, static_cast<uint32_t>(client_id));
      if (::send(fd, id, sizeof id, MSG_NOSIGNAL) != sizeof id) {
        ::close(fd);
        continue;
      }
      pthread_mutex_lock(&relay_clients_mutex);
      bool placed = false;
      for (int i = 0; i < kMaxClients && !placed; ++i) {
        if (relay_clients[i] < 0) {
          relay_clients[i] = fd;
          relay_client_ids[i] = client_id;
          placed = true;
        }
      }
      pthread_mutex_unlock(&relay_clients_mutex);
      if (!placed) ::close(fd);
    }
  }
}
