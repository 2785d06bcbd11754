// The client front end: listener sockets, the connection handshake, the client table, the
// main loop with its receive and close paths, and the send path that every thread uses.
#include "platform/linux_tav_tavo_if_server.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/tav_diag.h"
#include "platform/tav_platform.h"
#include "src/tav_tavo.h"
#include "src/tav_tavo_lock.h"

namespace {

struct listener_entry {
  int group;
  const char *sock_path;
  int listener_fd;
};

// One entry per descriptor number. tavo_client_id is TAVO_CLIENT_FREE, TAVO_CLIENT_UNMAPPED
// or the id bound by the connection's first frame; issued_id is the id the handshake gave
// the connection, the only id its frames may carry.
struct client_entry {
  int32_t tavo_client_id;
  int32_t group;
  int32_t issued_id;
  bool connected;    // a client connection is open on this descriptor
  bool send_failed;  // a send failed: no more sends; the main thread closes it
};

std::array<listener_entry, TAVO_LISTENER_COUNT> listener_table = {{
    {0, "/dev/socket/tavo_radio/tavo_connect_socket", -1},
    {1, "/dev/socket/tavo_audio/tavo_connect_socket", -1},
    {2, "/dev/socket/tavo_bluetooth/tavo_connect_socket", -1},
    {3, "/dev/socket/tavo_gps/tavo_connect_socket", -1},
}};

// Guards client_table, master_fd_set and max_fd, which the main thread changes while
// threads that send read them. Innermost: taken under tavo_client_send_mutex by the send
// path; nothing is called out to while it is held, except the one send(2) of a frame.
pthread_mutex_t tavo_client_table_mutex = PTHREAD_MUTEX_INITIALIZER;
client_entry client_table[TAVO_CLIENT_TABLE_SIZE];
fd_set master_fd_set;
int max_fd = 2;
int max_listener_fd = -1;

// Main thread only.
fd_set read_fd_set;
int32_t next_tavo_client_id = 0;
uint8_t client_rx_buf[TAVO_MAX_CLIENT_FRAME];

// Written by a sending thread after a failed send, read by the main loop, which then
// closes the connections whose sends failed.
int tavo_wake_pipe[2] = {-1, -1};

constexpr int TAVO_LISTEN_BACKLOG = 5;
constexpr mode_t TAVO_LISTENER_MODE = 0660;
constexpr int TAVO_MAX_SUN_PATH = 107;
constexpr socklen_t TAVO_SUN_FAMILY_SIZE = offsetof(sockaddr_un, sun_path);
// How long the receive of one frame waits for each further piece of it.
constexpr int TAVO_FRAME_PIECE_WAIT_MS = 2000;

constexpr client_entry kFreeEntry = {TAVO_CLIENT_FREE, -1, -1, false, false};

void tavo_set_main_state(const char *state) { tavo_set_thread_state(TAVO_MAIN_THREAD_SLOT, state); }

// Outcome of collecting a fixed number of bytes of a frame.
enum class recv_status { complete, closed, failed, timed_out };

struct recv_result {
  recv_status status;
  int count;     // bytes collected
  int last_rc;   // the last receive's result
  int last_err;  // its errno
};

// Collects exactly len bytes from a blocking client socket. Each wait for more bytes is
// bounded, so one stalled client cannot hold the main loop.
recv_result tavo_recv_all(int fd, uint8_t *buf, int len) {
  recv_result r = {recv_status::complete, 0, 0, 0};
  while (r.count < len) {
    pollfd pfd = {fd, POLLIN, 0};
    int prc = ::poll(&pfd, 1, TAVO_FRAME_PIECE_WAIT_MS);
    if (prc < 0 && errno == EINTR) continue;
    if (prc == 0) {
      r.status = recv_status::timed_out;
      return r;
    }
    ssize_t rc = ::recv(fd, buf + r.count, static_cast<size_t>(len - r.count), MSG_DONTWAIT);
    r.last_rc = static_cast<int>(rc);
    r.last_err = rc < 0 ? errno : 0;
    if (rc > 0) {
      r.count += static_cast<int>(rc);
    } else if (rc == 0) {
      r.status = recv_status::closed;
      return r;
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      r.status = recv_status::failed;
      return r;
    }
  }
  return r;
}

void tavo_wake_main_loop() {
  const uint8_t byte = 1;
  ssize_t ignored = ::write(tavo_wake_pipe[1], &byte, 1);
  (void)ignored;
}

bool tavo_is_client_fd(int fd) {
  return fd >= 0 && fd < TAVO_CLIENT_TABLE_SIZE && client_table[fd].connected;
}

// Reads and throws away the payload of a frame that is not handed on. Returns 1 when the
// connection stays usable, 0 when it must be closed.
int tavo_drain_frame(int fd, int remaining) {
  while (remaining > 0) {
    int chunk = remaining < TAVO_MAX_CLIENT_FRAME ? remaining : TAVO_MAX_CLIENT_FRAME;
    recv_result r = tavo_recv_all(fd, client_rx_buf, chunk);
    if (r.status != recv_status::complete) {
      if (r.status == recv_status::timed_out) {
        TAV_LOG_ERR("tavod: RX on fd=%d didn't return enough msg data, size rx=%d, expected=%d\n", fd,
                    r.count, chunk);
      } else {
        TAV_LOG_ERR("tavod: RX on fd=%d returned error=%d errno=[%d:%s]\n", fd, r.last_rc, r.last_err,
                    strerror(r.last_err));
      }
      return 0;
    }
    remaining -= chunk;
  }
  return 1;
}

// Binds the connection on fd to id, dropping any other connection's binding to the same
// id. Runs on the main thread; the deletions run after the table lock is released.
void tavo_bind_connection(int fd, int32_t id) {
  int32_t dropped[TAVO_CLIENT_TABLE_SIZE];
  int dropped_fds[TAVO_CLIENT_TABLE_SIZE];
  int n_dropped = 0;
  {
    tav_lock_guard lock(&tavo_client_table_mutex);
    for (int i = 0; i <= max_fd && i < TAVO_CLIENT_TABLE_SIZE; ++i) {
      if (i != fd && client_table[i].connected && client_table[i].tavo_client_id == id) {
        dropped[n_dropped] = id;
        dropped_fds[n_dropped] = i;
        ++n_dropped;
        client_table[i].tavo_client_id = TAVO_CLIENT_FREE;
        client_table[i].group = -1;
      }
    }
    client_table[fd].tavo_client_id = id;
  }
  for (int k = 0; k < n_dropped; ++k) {
    TAV_LOG_INFO("tavod: Deleting duplicate mapping for tavo clientID %x, on fd=%d\n", dropped[k],
                 dropped_fds[k]);
    tav_tavo_delete_client(dropped[k]);
  }
  TAV_LOG_INFO("tavod: Mapping clientID = %x to fd =%d\n", id, fd);
}

// Refuses a connection during the handshake.
void tavo_refuse(int fd) { ::close(fd); }

// Takes the client's own socket path from the accepted address into path (with room for
// its terminator). Returns false for an unnamed or abstract address, and for a name that
// fills the whole address without a terminator.
bool tavo_client_path(const sockaddr_un &addr, socklen_t addr_len, char (&path)[sizeof(sockaddr_un::sun_path) + 1]) {
  path[0] = '\0';
  if (addr_len <= TAVO_SUN_FAMILY_SIZE || addr_len > sizeof(sockaddr_un)) return false;
  size_t len = addr_len - TAVO_SUN_FAMILY_SIZE;
  if (addr.sun_path[0] == '\0') return false;
  size_t used = strnlen(addr.sun_path, len);
  if (used == sizeof(addr.sun_path)) return false;
  std::memcpy(path, addr.sun_path, used);
  path[used] = '\0';
  return true;
}

// An owned descriptor: closed when the owner goes, unless release() hands it on.
class tavo_owned_fd {
 public:
  explicit tavo_owned_fd(int fd) : fd_(fd) {}
  ~tavo_owned_fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  tavo_owned_fd(const tavo_owned_fd &) = delete;
  tavo_owned_fd &operator=(const tavo_owned_fd &) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Checks that path names a socket file of the peer on the connection fd and removes it.
// The directory is opened once and the entry is checked and removed through that one
// descriptor, never looked up again by path: a client that swaps a directory of its path
// for a link between the two steps can only make the daemon remove a socket file that
// the client itself owns. Logs the refusal and returns false when the file is not the
// peer's own socket.
bool tavo_remove_client_file(int fd, const char *path) {
  const char *slash = std::strrchr(path, '/');
  const char *name = slash == nullptr ? path : slash + 1;
  char dir[sizeof(sockaddr_un::sun_path) + 1];
  if (slash == nullptr) {
    std::strcpy(dir, ".");
  } else if (slash == path) {
    std::strcpy(dir, "/");
  } else {
    const size_t dir_len = static_cast<size_t>(slash - path);
    std::memcpy(dir, path, dir_len);
    dir[dir_len] = '\0';
  }
  // O_PATH: the directory needs no read permission, only search and write, as a removal
  // by path would.
  tavo_owned_fd dir_fd(*name == '\0' ? -1 : ::open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  const int rc = dir_fd.get() < 0 ? -1 : ::fstatat(dir_fd.get(), name, &st, AT_SYMLINK_NOFOLLOW);
  if (rc != 0) {
    TAV_LOG_ERR("tavod: unable to stat client socket file \"%s\", rc = %d\n", path, rc);
    return false;
  }
  if (!S_ISSOCK(st.st_mode)) {
    TAV_LOG_ERR("tavod: client socket file not a socket file, rc = %d\n", rc);
    return false;
  }
  // The daemon removes the client's socket file, so it must be the peer's own.
  ucred cred;
  socklen_t cred_len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) != 0 || cred.uid != st.st_uid) {
    TAV_LOG_ERR("tavod: client socket file \"%s\" not owned by the connecting peer, refused\n", path);
    return false;
  }
  ::unlinkat(dir_fd.get(), name, 0);
  return true;
}

}  // namespace

int linux_tav_tavo_if_get_listener_socket(const char *sock_path) {
  if (sock_path == nullptr) {
    TAV_LOG_ERR("tavod: bad param to linux_tav_tavo_if_get_listener_socket");
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int err = errno;
    TAV_LOG_ERR("tavod: unable to open listener socket, rc=%d, errno=[%d:%s]\n", fd, err, strerror(err));
    return -1;
  }
  tav_platform_mapped_path path(sock_path);
  ::unlink(path.c_str());

  sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const size_t path_len = strnlen(path.c_str(), TAVO_MAX_SUN_PATH);
  std::memcpy(addr.sun_path, path.c_str(), path_len);
  addr.sun_path[path_len] = '\0';
  socklen_t addr_len = static_cast<socklen_t>(std::strlen(addr.sun_path) + TAVO_SUN_FAMILY_SIZE);
  TAV_LOG_INFO("tavod: addr path=%s, len=%d\n", addr.sun_path, static_cast<int>(addr_len));

  // The socket file takes the mode of the socket's inode, less the umask, when bind creates
  // it: setting it first means the file is never wider than 0660, not even before chmod.
  ::fchmod(fd, TAVO_LISTENER_MODE);
  int rc = ::bind(fd, reinterpret_cast<const sockaddr *>(&addr), addr_len);
  if (rc < 0) {
    int err = errno;
    TAV_LOG_ERR("tavod: unable to bind to listener socket, rc=%d, errno=[%d:%s]\n", rc, err, strerror(err));
    ::close(fd);
    return -1;
  }
  if (::chmod(addr.sun_path, TAVO_LISTENER_MODE) < 0) {
    int err = errno;
    TAV_LOG_ERR("tavod: unable to chmod listen_sock_path=%s, errno=[%d:%s]\n", addr.sun_path, err,
                strerror(err));
  }
  rc = ::listen(fd, TAVO_LISTEN_BACKLOG);
  if (rc < 0) {
    int err = errno;
    TAV_LOG_ERR("tavod: unable to listen with listener socket, rc=%d, errno=[%d:%s]\n", rc, err,
                strerror(err));
    ::close(fd);
    return -1;
  }
  return fd;
}

void linux_tav_tavo_if_init_client_table() {
  tav_lock_guard lock(&tavo_client_table_mutex);
  for (client_entry &entry : client_table) entry = kFreeEntry;
}

void linux_tav_tavo_if_init_listeners() {
  if (tavo_wake_pipe[0] < 0 && ::pipe2(tavo_wake_pipe, O_CLOEXEC | O_NONBLOCK) < 0) {
    int err = errno;
    TAV_LOG_ERR("tavod: unable to create the wake-up pipe, errno=[%d:%s]\n", err, strerror(err));
  }
  {
    tav_lock_guard lock(&tavo_client_table_mutex);
    FD_ZERO(&master_fd_set);
    max_fd = 2;
  }
  FD_ZERO(&read_fd_set);
  for (listener_entry &listener : listener_table) {
    int fd = linux_tav_tavo_if_get_listener_socket(listener.sock_path);
    if (fd < 0) {
      TAV_LOG_ERR("tavod: invalid listener_fd recvd for sock_path=%s\n", listener.sock_path);
      listener.listener_fd = -1;
      continue;
    }
    if (fd >= FD_SETSIZE) {
      ::close(fd);
      TAV_LOG_ERR("tavod: invalid listener_fd recvd for sock_path=%s\n", listener.sock_path);
      continue;
    }
    int logged_max_fd;
    {
      tav_lock_guard lock(&tavo_client_table_mutex);
      if (fd > max_fd) max_fd = fd;
      FD_SET(fd, &master_fd_set);
      logged_max_fd = max_fd;
    }
    if (fd > max_listener_fd) max_listener_fd = fd;
    listener.listener_fd = fd;
    TAV_LOG_INFO("tavod: Added listener=[%d:%s], max_listener_fd=%d, maxfd=%d\n", fd, listener.sock_path,
                 max_listener_fd, logged_max_fd);
  }
}

void linux_tav_tavo_if_close_client(int fd) {
  TAV_LOG_INFO("tavod: closing fd=%d\n", fd);
  if (fd < 0 || fd > TAVO_MAX_CLIENT_FD) {
    TAV_LOG_ERR("fd is out of range.. fd = %d, MAX is %d\n", fd, TAVO_CLIENT_TABLE_SIZE);
    return;
  }
  int32_t id;
  bool connected;
  int new_max_fd;
  {
    tav_lock_guard lock(&tavo_client_table_mutex);
    id = client_table[fd].tavo_client_id;
    connected = client_table[fd].connected;
    client_table[fd] = kFreeEntry;
    FD_CLR(fd, &master_fd_set);
    if (fd == max_fd) {
      for (int i = 0; i < fd; ++i) {
        if (FD_ISSET(i, &master_fd_set)) max_fd = i;
      }
    }
    new_max_fd = max_fd;
    // Closed under the lock: no sender can be using the descriptor, and its number is not
    // reused before its entry is free.
    if (connected) ::close(fd);
  }
  if (connected && id != TAVO_CLIENT_FREE) {
    TAV_LOG_INFO("tavod:  deleting TAVO client=%x\n", id);
    tav_tavo_delete_client(id);
  }
  TAV_LOG_INFO("tavod: after closing fd=%d, max_fd is now = %d\n", fd, new_max_fd);
}

int linux_tav_tavo_if_recv_from_client(int fd) {
  if (fd < 0 || fd > TAVO_MAX_CLIENT_FD) {
    TAV_LOG_ERR("fd is out of range.. fd = %d, MAX is %d\n", fd, TAVO_CLIENT_TABLE_SIZE);
    return 1;
  }
  tavo_set_main_state("MAIN_THREAD_CLIENT_RECV");

  uint8_t hdr[TAVO_SOCK_HDR_SIZE];
  recv_result r = tavo_recv_all(fd, hdr, TAVO_SOCK_HDR_SIZE);
  if (r.status != recv_status::complete) {
    if (r.status == recv_status::timed_out) {
      TAV_LOG_ERR("tavod: RX on fd=%d didn't return enough header data, size received=%d\n", fd, r.count);
      return 0;
    }
    TAV_LOG_ERR("tavod: RX on fd=%d returned error=%d errno[%d:%s]\n", fd, r.last_rc, r.last_err,
                strerror(r.last_err));
    // A receive error before any byte of the frame leaves the stream intact; anything
    // after part of a frame leaves it unframeable.
    return (r.status == recv_status::failed && r.count == 0) ? 1 : 0;
  }
  const int32_t msg_len = static_cast<int32_t>(get_host32(hdr));
  const int32_t hdr_id = static_cast<int32_t>(get_host32(hdr + 4));
  TAV_LOG_INFO("tavod: RX %d bytes on fd=%d from tavo_client_id=%x\n", msg_len, fd, hdr_id);

  if (msg_len < TAVO_SOCK_HDR_SIZE) {
    TAV_LOG_ERR("tavod: RX on fd=%d, bad msg size=%d from tavo client %x, closing\n", fd, msg_len, hdr_id);
    return 0;
  }
  const int payload_len = msg_len - TAVO_SOCK_HDR_SIZE;

  int32_t issued_id;
  int32_t bound_id;
  {
    tav_lock_guard lock(&tavo_client_table_mutex);
    issued_id = client_table[fd].issued_id;
    bound_id = client_table[fd].tavo_client_id;
  }
  if (hdr_id != issued_id) {
    TAV_LOG_ERR("tavod: RX on fd=%d carries tavo_client_id=%x, not the connection's id %x, dropping\n", fd,
                hdr_id, issued_id);
    return tavo_drain_frame(fd, payload_len);
  }
  if (bound_id < 0) tavo_bind_connection(fd, hdr_id);

  if (msg_len > TAVO_MAX_CLIENT_FRAME) {
    TAV_LOG_ERR("tavod: RX on fd=%d, msg size=%d from tavo client %x too big, discarding...\n", fd,
                payload_len, hdr_id);
    return tavo_drain_frame(fd, payload_len);
  }

  r = tavo_recv_all(fd, client_rx_buf, payload_len);
  if (r.status != recv_status::complete) {
    if (r.status == recv_status::timed_out) {
      TAV_LOG_ERR("tavod: RX on fd=%d didn't return enough msg data, size rx=%d, expected=%d\n", fd, r.count,
                  payload_len);
    } else {
      TAV_LOG_ERR("tavod: RX returned an error=%d on fd=%d\n", r.last_rc, fd);
    }
    return 0;
  }
  tavo_set_main_state("MAIN_THREAD_MODEM_TX");
  tav_tavo_tx_msg(client_rx_buf, payload_len, issued_id);
  return 1;
}

int linux_tav_tavo_if_send_to_client(int32_t tavo_client_id, uint8_t *msg, int len) {
  const int total = len + TAVO_SOCK_HDR_SIZE;
  uint8_t *frame = msg - TAVO_SOCK_HDR_SIZE;
  put_host32(frame, static_cast<uint32_t>(total));
  put_host32(frame + 4, static_cast<uint32_t>(tavo_client_id));

  int fd = -1;
  ssize_t rc = 0;
  int err = 0;
  {
    tav_lock_guard lock(&tavo_client_table_mutex);
    if (tavo_client_id >= 0) {
      for (int i = 0; i <= max_fd && i < TAVO_CLIENT_TABLE_SIZE; ++i) {
        const client_entry &entry = client_table[i];
        if (entry.connected && !entry.send_failed && entry.tavo_client_id == tavo_client_id) {
          fd = i;
          break;
        }
      }
    }
    if (fd >= 0) {
      TAV_LOG_INFO("tavod: TX message on fd=%d, to clientID = %x, len=%d\n", fd, tavo_client_id, total);
      rc = ::send(fd, frame, static_cast<size_t>(total), MSG_DONTWAIT | MSG_NOSIGNAL);
      err = errno;
      if (rc != total) client_table[fd].send_failed = true;
    }
  }
  if (fd < 0) {
    TAV_LOG_ERR("tavod: TX error, unable to find fd for tavo_client_id = %x\n", tavo_client_id);
    return -1;
  }
  if (rc == total) return 0;
  if (rc <= 0) {
    TAV_LOG_ERR("tavod: TX failed to clientID=%x, error=%d errno[%d:%s]\n", tavo_client_id,
                static_cast<int>(rc), err, strerror(err));
  } else {
    TAV_LOG_ERR("tavod: TX failed (not all bytes sent) to clientID=%x, msg_len=%d, num sent=%d\n",
                tavo_client_id, total, static_cast<int>(rc));
  }
  // The connection is closed and its client deleted on the main thread, never here: this
  // thread may hold a port's locks or the registry's.
  tavo_wake_main_loop();
  return -1;
}

void linux_tav_tavo_if_accept_client(int listener_index) {
  listener_entry &listener = listener_table[static_cast<size_t>(listener_index)];
  TAV_LOG_INFO("tavod: servicing new client request on listener_fd=[%d:%s]\n", listener.listener_fd,
               listener.sock_path);

  sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  socklen_t addr_len = sizeof addr;
  int fd = ::accept4(listener.listener_fd, reinterpret_cast<sockaddr *>(&addr), &addr_len, SOCK_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    TAV_LOG_ERR("tavod: unable to accept on listener socket, rc=%d, errno=[%d:%s]\n", fd, err, strerror(err));
    return;
  }

  char path[sizeof(sockaddr_un::sun_path) + 1];
  if (!tavo_client_path(addr, addr_len, path)) {
    TAV_LOG_ERR("tavod: unable to stat client socket file \"%s\", rc = %d\n", path, -1);
    tavo_refuse(fd);
    return;
  }
  if (!tavo_remove_client_file(fd, path)) {
    tavo_refuse(fd);
    return;
  }

  if (fd > TAVO_MAX_CLIENT_FD) {
    TAV_LOG_ERR("tavod: client FD out of range = %d\n", fd);
    tavo_refuse(fd);
    return;
  }

  const int32_t id = next_tavo_client_id;
  next_tavo_client_id = (next_tavo_client_id == INT32_MAX) ? 0 : next_tavo_client_id + 1;

  TAV_LOG_INFO("tavod: sending tavo_client_id=%x to client_fd=%d\n", id, fd);
  uint8_t id_word[4];
  put_host32(id_word, static_cast<uint32_t>(id));
  ssize_t sent = ::send(fd, id_word, sizeof id_word, MSG_NOSIGNAL);
  if (sent <= 0) {
    TAV_LOG_ERR("tavod: failed to send client_id=%x to client_fd=%d\n", id, fd);
    tavo_refuse(fd);
    return;
  }

  int logged_max_fd;
  {
    tav_lock_guard lock(&tavo_client_table_mutex);
    client_table[fd] = {TAVO_CLIENT_UNMAPPED, listener.group, id, true, false};
    FD_SET(fd, &master_fd_set);
    if (fd > max_fd) max_fd = fd;
    logged_max_fd = max_fd;
  }
  TAV_LOG_INFO("tavod: added new client, fd=%d, max_fd=%d\n", fd, logged_max_fd);
}

// Closes, on the main thread, every connection whose send failed on some thread.
void linux_tav_tavo_if_close_failed_clients() {
  uint8_t drain[64];
  while (::read(tavo_wake_pipe[0], drain, sizeof drain) > 0) {
  }
  for (int fd = 0; fd < TAVO_CLIENT_TABLE_SIZE; ++fd) {
    bool failed;
    {
      tav_lock_guard lock(&tavo_client_table_mutex);
      failed = client_table[fd].connected && client_table[fd].send_failed;
    }
    if (failed) linux_tav_tavo_if_close_client(fd);
  }
}

void linux_tav_tavo_if_serve_once() {
  int nfds;
  {
    tav_lock_guard lock(&tavo_client_table_mutex);
    read_fd_set = master_fd_set;
    nfds = max_fd;
  }
  if (tavo_wake_pipe[0] >= 0) {
    FD_SET(tavo_wake_pipe[0], &read_fd_set);
    if (tavo_wake_pipe[0] > nfds) nfds = tavo_wake_pipe[0];
  }
  tavo_set_main_state("MAIN_THREAD_WAIT_SELECT");
  int rc = ::select(nfds + 1, &read_fd_set, nullptr, nullptr, nullptr);
  if (rc < 0) {
    TAV_LOG_ERR("tavod: select returns err %d, continuing\n", rc);
    return;
  }
  if (tavo_wake_pipe[0] >= 0 && FD_ISSET(tavo_wake_pipe[0], &read_fd_set)) {
    FD_CLR(tavo_wake_pipe[0], &read_fd_set);
    linux_tav_tavo_if_close_failed_clients();
  }

  // Client pass, in ascending descriptor order. Client connections on descriptors below
  // the highest listener are served like any other.
  for (int fd = 0;; ++fd) {
    int current_max;
    bool is_client;
    {
      tav_lock_guard lock(&tavo_client_table_mutex);
      current_max = max_fd;
      is_client = tavo_is_client_fd(fd);
    }
    if (fd > current_max || fd >= TAVO_CLIENT_TABLE_SIZE) break;
    if (is_client && FD_ISSET(fd, &read_fd_set)) {
      if (linux_tav_tavo_if_recv_from_client(fd) == 0) linux_tav_tavo_if_close_client(fd);
      FD_CLR(fd, &read_fd_set);
    }
  }

  tavo_set_main_state("MAIN_THREAD_PROCESS_NEW_CLIENT");
  for (size_t i = 0; i < listener_table.size(); ++i) {
    int lfd = listener_table[i].listener_fd;
    if (lfd != -1 && FD_ISSET(lfd, &read_fd_set)) {
      linux_tav_tavo_if_accept_client(static_cast<int>(i));
      FD_CLR(lfd, &read_fd_set);
    }
  }
}

[[noreturn]] void linux_tav_tavo_if_main_loop() {
  for (;;) linux_tav_tavo_if_serve_once();
}
