// The client front end's main thread: listener sockets, the connection handshake, the main
// loop with its receive and close paths. The client table, under its own mutex, is in
// linux_tav_tavo_if_clients.cpp.
#include "frontend/linux_tav_tavo_if_server.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

#include "frontend/linux_tav_tavo_if_clients.h"
#include "platform/tav_diag.h"
#include "platform/tav_diag_recorder.h"
#include "platform/tav_platform.h"
#include "platform/tav_platform_tavo_io.h"
#include "src/tav_tavo.h"
#include "src/tav_tavo_client.h"
#include "util/tav_util_clock.h"
#include "util/tav_util_share.h"
#include "util/tav_util_unique_fd.h"

namespace {

struct listener_entry {
  int group;
  const char *sock_path;
  int listener_fd;
};

std::array<listener_entry, TAVO_LISTENER_COUNT> listener_table = {{
    {0, "/dev/socket/tavo_radio/tavo_connect_socket", -1},
    {1, "/dev/socket/tavo_audio/tavo_connect_socket", -1},
    {2, "/dev/socket/tavo_bluetooth/tavo_connect_socket", -1},
    {3, "/dev/socket/tavo_gps/tavo_connect_socket", -1},
}};

int max_listener_fd = -1;

// Where a connection stands in the frame it is sending.
enum class rx_stage {
  idle,     // between frames
  header,   // part of the socket header is in
  payload,  // the header is in, the payload is being collected
  drain,    // the header is in, the payload is being read and thrown away
};

// The frame that one connection is sending, kept across passes of the main loop. The
// payload buffer is taken only while a payload is partial; a frame that arrives whole is
// received into client_rx_buf and handed on from there.
struct client_rx_state {
  rx_stage stage = rx_stage::idle;
  uint8_t hdr[TAVO_SOCK_HDR_SIZE] = {};
  int hdr_got = 0;
  int payload_len = 0;  // bytes of the frame after its socket header
  int payload_got = 0;
  int32_t sender_id = -1;     // the connection's id, for the dispatcher
  long long first_ms = 0;     // when the frame's first byte came in
  long long deadline_ms = 0;  // all bytes of the frame must be in by then
  uint8_t *buf = nullptr;     // the partial payload, payload_len bytes

  void reset() {
    delete[] buf;
    *this = client_rx_state();
  }
};

// Main thread only.
fd_set read_fd_set;
fd_set write_fd_set;
// Main thread. The descriptors that held client connections when this pass began (bit fd),
// less those the pass has closed since: the client pass walks these without taking the
// table's mutex. Only the main thread adds and closes connections, so no other can appear.
uint64_t pass_clients = 0;
int32_t next_tavo_client_id = 0;
uint8_t client_rx_buf[TAVO_MAX_CLIENT_FRAME];
client_rx_state client_rx[TAVO_CLIENT_TABLE_SIZE];
// Main thread. What each connection's traffic may still cost in log lines: the lines logged
// while its messages are handled are on its behalf, and so are the main loop's own lines of
// a pass in which a client that is held back was served.
tav_diag_client_limit client_log_limits[TAVO_CLIENT_TABLE_SIZE];
// Out of descriptors: accept failed with EMFILE or ENFILE. The listeners are left out of
// select until a client connection closes or the retry time comes; the shortage is logged
// once, when it begins, and once when a connection is accepted again.
bool tavo_fd_shortage = false;
// Held for the one more descriptor that a handshake needs when the limit is reached.
int tavo_spare_fd = -1;
bool tavo_listeners_paused = false;
long long tavo_accept_retry_ms = 0;

constexpr int TAVO_LISTEN_BACKLOG = 5;
constexpr mode_t TAVO_LISTENER_MODE = 0660;
constexpr int TAVO_MAX_SUN_PATH = 107;
constexpr socklen_t TAVO_SUN_FAMILY_SIZE = offsetof(sockaddr_un, sun_path);
// All bytes of a frame must be in within TAVO_FRAME_WAIT_MS of its first byte, plus
// TAVO_FRAME_WAIT_PER_STEP_MS for each TAVO_FRAME_STEP_BYTES that have come in, but never
// more than TAVO_FRAME_WAIT_MAX_MS: a large frame that keeps moving gets the time it needs,
// a trickle of a few bytes a second is closed as soon as a small one would be.
constexpr long long TAVO_FRAME_WAIT_MS = 2000;
constexpr long long TAVO_FRAME_WAIT_PER_STEP_MS = 1000;
constexpr long long TAVO_FRAME_STEP_BYTES = 64 * 1024;
constexpr long long TAVO_FRAME_WAIT_MAX_MS = 10000;

// The time a frame has, from its first byte, once received bytes of it are in (socket
// header included). The extension grows in proportion to the bytes.
constexpr long long tavo_frame_wait_ms(long long received) {
  const long long grown =
      TAVO_FRAME_WAIT_MS + received * TAVO_FRAME_WAIT_PER_STEP_MS / TAVO_FRAME_STEP_BYTES;
  return grown < TAVO_FRAME_WAIT_MAX_MS ? grown : TAVO_FRAME_WAIT_MAX_MS;
}
static_assert(tavo_frame_wait_ms(8) == 2000, "a header alone gets the first bound");
static_assert(tavo_frame_wait_ms(TAVO_MAX_CLIENT_FRAME) == 2078, "a whole small frame");
static_assert(tavo_frame_wait_ms(200000) == 5051, "about 3 s more for 200 000 bytes");
static_assert(tavo_frame_wait_ms(1LL << 30) == TAVO_FRAME_WAIT_MAX_MS, "never beyond the max");
// Receives of a dropped frame's bytes per connection and pass, so that one long frame
// does not hold the pass.
constexpr int TAVO_DRAIN_RECVS_PER_PASS = 4;
// How long the listeners rest when no descriptor is left for a new connection.
constexpr long long TAVO_ACCEPT_RETRY_MS = 1000;

void tavo_set_main_state(const char *state) { tavo_set_thread_state(TAVO_MAIN_THREAD_SLOT, state); }

// Moves the frame's deadline on after bytes of it came in.
void tavo_client_recv_extend_deadline(client_rx_state &rx) {
  const long long received = static_cast<long long>(rx.hdr_got) + rx.payload_got;
  rx.deadline_ms = rx.first_ms + tavo_frame_wait_ms(received);
}

// One receive of at most len bytes that does not wait; an interrupted one is repeated.
ssize_t tavo_recv_now(int fd, uint8_t *buf, int len) {
  for (;;) {
    ssize_t rc = ::recv(fd, buf, static_cast<size_t>(len), MSG_DONTWAIT);
    if (rc >= 0 || errno != EINTR) return rc;
  }
}

// Takes the client's own socket path from the accepted address into path (with room for
// its terminator). Returns false for an unnamed or abstract address, and for a name that
// fills the whole address without a terminator.
bool tavo_client_path(const sockaddr_un &addr, socklen_t addr_len,
                      char (&path)[sizeof(sockaddr_un::sun_path) + 1]) {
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

// Opens the spare descriptor again; one that cannot be had is logged, and the next time the
// daemon is out of descriptors it has none to give.
void tavo_open_spare_fd() {
  tavo_spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (tavo_spare_fd < 0) {
    const int err = errno;
    TAV_LOG_ERR("tavod: unable to open the spare descriptor, errno=[%d:%s]\n", err, strerror(err));
  }
}

// The directory of a client's socket file, open for the checks and the removal. O_PATH: the
// directory needs no read permission, only search and write, as a removal by path would.
// Out of descriptors, the spare descriptor gives its number for the time of the check. A
// directory that cannot be opened is logged; the check then refuses the file.
class tavo_client_dir {
 public:
  explicit tavo_client_dir(const char *dir) {
    if (dir == nullptr) return;
    fd_ = ::open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0 && (errno == EMFILE || errno == ENFILE) && tavo_spare_fd >= 0) {
      ::close(tavo_spare_fd);
      tavo_spare_fd = -1;
      used_spare_ = true;
      fd_ = ::open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd_ < 0) {
      const int err = errno;
      TAV_LOG_ERR(
          "tavod: unable to open the directory %s of a client socket file, "
          "errno=[%d:%s]\n",
          dir, err, strerror(err));
    }
  }
  ~tavo_client_dir() {
    if (fd_ >= 0) ::close(fd_);
    if (used_spare_) tavo_open_spare_fd();
  }
  tavo_client_dir(const tavo_client_dir &) = delete;
  tavo_client_dir &operator=(const tavo_client_dir &) = delete;
  int get() const { return fd_; }

 private:
  int fd_ = -1;
  bool used_spare_ = false;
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
  tavo_client_dir dir_fd(*name == '\0' ? nullptr : dir);
  struct stat st;
  const int rc = dir_fd.get() < 0 ? -1 : ::fstatat(dir_fd.get(), name, &st, AT_SYMLINK_NOFOLLOW);
  if (rc != 0) {
    TAV_LOG_ERR("tavod: unable to stat client socket file \"%s\", rc = %d\n", path, rc);
    tavo_if_count(tavo_if_counts.refused_no_file);
    return false;
  }
  if (!S_ISSOCK(st.st_mode)) {
    TAV_LOG_ERR("tavod: client socket file not a socket file, rc = %d\n", rc);
    tavo_if_count(tavo_if_counts.refused_not_socket);
    return false;
  }
  // The daemon removes the client's socket file, so it must be the peer's own.
  ucred cred;
  socklen_t cred_len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) != 0 || cred.uid != st.st_uid) {
    TAV_LOG_ERR("tavod: client socket file \"%s\" not owned by the connecting peer, refused\n",
                path);
    tavo_if_count(tavo_if_counts.refused_not_owner);
    return false;
  }
  ::unlinkat(dir_fd.get(), name, 0);
  return true;
}

}  // namespace

int linux_tav_tavo_if_get_listener_socket(const char *sock_path) {
  if (sock_path == nullptr) {
    TAV_LOG_ERR("tavod: bad param to linux_tav_tavo_if_get_listener_socket");
    return TAV_NO_FD;
  }
  tav_unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    int err = errno;
    TAV_LOG_ERR("tavod: unable to open listener socket, rc=%d, errno=[%d:%s]\n", fd.get(), err,
                strerror(err));
    return TAV_NO_FD;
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
  ::fchmod(fd.get(), TAVO_LISTENER_MODE);
  int rc = ::bind(fd.get(), reinterpret_cast<const sockaddr *>(&addr), addr_len);
  if (rc < 0) {
    int err = errno;
    TAV_LOG_ERR("tavod: unable to bind to listener socket, rc=%d, errno=[%d:%s]\n", rc, err,
                strerror(err));
    return TAV_NO_FD;
  }
  if (::chmod(addr.sun_path, TAVO_LISTENER_MODE) < 0) {
    int err = errno;
    TAV_LOG_ERR("tavod: unable to chmod listen_sock_path=%s, errno=[%d:%s]\n", addr.sun_path, err,
                strerror(err));
  }
  rc = ::listen(fd.get(), TAVO_LISTEN_BACKLOG);
  if (rc < 0) {
    int err = errno;
    TAV_LOG_ERR("tavod: unable to listen with listener socket, rc=%d, errno=[%d:%s]\n", rc, err,
                strerror(err));
    return TAV_NO_FD;
  }
  return fd.release();
}

void linux_tav_tavo_if_check_listener_dirs() {
  const uid_t self = ::geteuid();
  for (const listener_entry &listener : listener_table) {
    // The directory is the listener's path up to its last slash.
    tav_platform_mapped_path path(listener.sock_path);
    char dir[sizeof path.buf];
    std::snprintf(dir, sizeof dir, "%s", path.c_str());
    char *slash = std::strrchr(dir, '/');
    if (slash == nullptr || slash == dir) continue;
    *slash = '\0';
    struct stat st;
    // A directory that is missing or no directory makes the bind fail, which logs its own line.
    if (::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // Another owner may rename anything in it; without the sticky bit, so may everyone who
    // can write to it. Root owning it is as safe as the daemon owning it.
    const bool foreign_owner = st.st_uid != self && st.st_uid != 0;
    const bool shared_unsticky =
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
    if (foreign_owner || shared_unsticky) {
      TAV_LOG_ERR(
          "tavod: listener directory %s lets other users rename its socket files: owner=%u "
          "mode=%04o\n",
          dir, static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
    }
  }
}

void linux_tav_tavo_if_init_listeners() {
  tavo_clients_open_wake_pipe();
  if (tavo_spare_fd < 0) tavo_open_spare_fd();
  tavo_clients_reset_fds();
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
    const int logged_max_fd = tavo_clients_watch_fd(fd);
    if (fd > max_listener_fd) max_listener_fd = fd;
    listener.listener_fd = fd;
    TAV_LOG_INFO("tavod: Added listener=[%d:%s], max_listener_fd=%d, maxfd=%d\n", fd,
                 listener.sock_path, max_listener_fd, logged_max_fd);
  }
}

void linux_tav_tavo_if_close_client(int fd) {
  TAV_LOG_INFO("tavod: closing fd=%d\n", fd);
  if (fd < 0 || fd > TAVO_MAX_CLIENT_FD) {
    TAV_LOG_ERR("fd is out of range.. fd = %d, MAX is %d\n", fd, TAVO_CLIENT_TABLE_SIZE);
    return;
  }
  int32_t id;
  int new_max_fd;
  const bool connected = tavo_clients_remove(fd, &id, &new_max_fd);
  // The close path runs on the main thread only, the owner of the receive state.
  client_rx[fd].reset();
  pass_clients &= ~(uint64_t{1} << fd);
  // A descriptor is free again: a listener that rests for lack of one may accept.
  if (connected) tavo_listeners_paused = false;
  if (connected && id != TAVO_CLIENT_FREE) {
    TAV_LOG_INFO("tavod:  deleting TAVO client=%x\n", id);
    tav_diag_rec_client_deleted(fd, id);
    tav_tavo_delete_client(id);
  }
  TAV_LOG_INFO("tavod: after closing fd=%d, max_fd is now = %d\n", fd, new_max_fd);
  tav_diag_client_limit_end(&client_log_limits[fd]);
}

namespace {

// The receive steps of one connection. Each tries its receive at once, without waiting:
// the main loop calls them when select reported the socket readable. Each returns 1 when
// the connection stays, 0 when the caller must close it.

// Hands a complete payload to the dispatcher and makes the connection ready for its next
// frame.
int tavo_client_recv_deliver(int fd, client_rx_state &rx, uint8_t *payload) {
  tavo_set_main_state("MAIN_THREAD_MODEM_TX");
  tav_diag_rec_client_frame(fd, TAV_DIAG_REC_IN, rx.hdr, payload, rx.payload_len);
  // A message that fails has had its failure reply sent and logged by the dispatcher; the
  // connection goes on with its next frame either way.
  (void)tav_tavo_tx_msg(payload, rx.payload_len, rx.sender_id);
  rx.reset();
  return 1;
}

int tavo_client_recv_payload(int fd, client_rx_state &rx) {
  uint8_t *payload = rx.buf != nullptr ? rx.buf : client_rx_buf;
  if (rx.payload_got < rx.payload_len) {
    ssize_t rc = tavo_recv_now(fd, payload + rx.payload_got, rx.payload_len - rx.payload_got);
    if (rc < 0 && tavo_would_block(errno)) return 1;
    if (rc <= 0) {
      TAV_LOG_ERR("tavod: RX returned an error=%d on fd=%d\n", static_cast<int>(rc), fd);
      return 0;
    }
    rx.payload_got += static_cast<int>(rc);
    tavo_client_recv_extend_deadline(rx);
  }
  if (rx.payload_got == rx.payload_len) return tavo_client_recv_deliver(fd, rx, payload);
  if (rx.buf == nullptr) {
    // The frame goes on in a later pass: what is in moves out of the shared buffer.
    rx.buf = new (std::nothrow) uint8_t[static_cast<size_t>(rx.payload_len)];
    if (rx.buf == nullptr) {
      TAV_LOG_ERR("tavod: RX on fd=%d, no memory for a partial msg of %d bytes, closing\n", fd,
                  rx.payload_len);
      return 0;
    }
    std::memcpy(rx.buf, client_rx_buf, static_cast<size_t>(rx.payload_got));
  }
  return 1;
}

int tavo_client_recv_drain(int fd, client_rx_state &rx) {
  for (int i = 0; i < TAVO_DRAIN_RECVS_PER_PASS && rx.payload_got < rx.payload_len; ++i) {
    const int left = rx.payload_len - rx.payload_got;
    ssize_t rc = tavo_recv_now(fd, client_rx_buf,
                               left < TAVO_MAX_CLIENT_FRAME ? left : TAVO_MAX_CLIENT_FRAME);
    if (rc < 0 && tavo_would_block(errno)) return 1;
    if (rc <= 0) {
      const int err = rc < 0 ? errno : 0;
      TAV_LOG_ERR("tavod: RX on fd=%d returned error=%d errno=[%d:%s]\n", fd, static_cast<int>(rc),
                  err, strerror(err));
      return 0;
    }
    rx.payload_got += static_cast<int>(rc);
    tavo_client_recv_extend_deadline(rx);
  }
  if (rx.payload_got == rx.payload_len) rx.reset();
  return 1;
}

// The socket header is in: checks it, binds the connection, and goes on with the payload
// or its drain.
int tavo_client_recv_header_done(int fd, client_rx_state &rx) {
  tavo_sock_hdr sock;
  tavo_sock_hdr_read(rx.hdr, &sock);
  const int32_t msg_len = sock.msg_len;
  const int32_t hdr_id = sock.tavo_client_id;
  TAV_LOG_INFO("tavod: RX %d bytes on fd=%d from tavo_client_id=%x\n", msg_len, fd, hdr_id);

  if (msg_len < TAVO_SOCK_HDR_SIZE) {
    TAV_LOG_ERR("tavod: RX on fd=%d, bad msg size=%d from tavo client %x, closing\n", fd, msg_len,
                hdr_id);
    return 0;
  }
  rx.payload_len = msg_len - TAVO_SOCK_HDR_SIZE;
  rx.payload_got = 0;

  int32_t bound_id;
  tavo_clients_ids(fd, &rx.sender_id, &bound_id);
  if (hdr_id != rx.sender_id) {
    TAV_LOG_ERR(
        "tavod: RX on fd=%d carries tavo_client_id=%x, not the connection's id %x, dropping\n", fd,
        hdr_id, rx.sender_id);
    tav_diag_rec_client_dropped(fd, TAV_DIAG_DROP_WRONG_ID, rx.hdr);
    rx.stage = rx_stage::drain;
    return tavo_client_recv_drain(fd, rx);
  }
  if (bound_id < 0) tavo_bind_connection(fd, hdr_id);

  if (msg_len > TAVO_MAX_CLIENT_FRAME) {
    TAV_LOG_ERR("tavod: RX on fd=%d, msg size=%d from tavo client %x too big, discarding...\n", fd,
                rx.payload_len, hdr_id);
    tav_diag_rec_client_dropped(fd, TAV_DIAG_DROP_TOO_BIG, rx.hdr);
    rx.stage = rx_stage::drain;
    return tavo_client_recv_drain(fd, rx);
  }
  rx.stage = rx_stage::payload;
  return tavo_client_recv_payload(fd, rx);
}

int tavo_client_recv_header(int fd, client_rx_state &rx) {
  ssize_t rc = tavo_recv_now(fd, rx.hdr + rx.hdr_got, TAVO_SOCK_HDR_SIZE - rx.hdr_got);
  if (rc < 0 && tavo_would_block(errno)) return 1;
  if (rc <= 0) {
    const int err = rc < 0 ? errno : 0;
    TAV_LOG_ERR("tavod: RX on fd=%d returned error=%d errno[%d:%s]\n", fd, static_cast<int>(rc),
                err, strerror(err));
    // A receive error before any byte of the frame leaves the stream intact; anything
    // after part of a frame leaves it unframeable.
    return (rc < 0 && rx.hdr_got == 0) ? 1 : 0;
  }
  if (rx.stage == rx_stage::idle) {
    rx.stage = rx_stage::header;
    rx.first_ms = tavo_now_ms();
  }
  rx.hdr_got += static_cast<int>(rc);
  tavo_client_recv_extend_deadline(rx);
  if (rx.hdr_got < TAVO_SOCK_HDR_SIZE) return 1;
  return tavo_client_recv_header_done(fd, rx);
}

// Closes the connection on fd when the frame it is sending is not all in by its deadline.
void tavo_client_recv_check_deadline(int fd, long long now_ms) {
  const client_rx_state &rx = client_rx[fd];
  if (rx.stage == rx_stage::idle || now_ms < rx.deadline_ms) return;
  if (rx.stage == rx_stage::header) {
    TAV_LOG_ERR("tavod: RX on fd=%d didn't return enough header data, size received=%d\n", fd,
                rx.hdr_got);
  } else {
    TAV_LOG_ERR("tavod: RX on fd=%d didn't return enough msg data, size rx=%d, expected=%d\n", fd,
                rx.payload_got, rx.payload_len);
  }
  tavo_if_count(tavo_if_counts.closed_slow_frame);
  linux_tav_tavo_if_close_client(fd);
}

// The earliest deadline of a partial frame, or of the listeners' rest; -1 when there is
// none and select may wait for ever.
long long tavo_next_deadline_ms() {
  long long next = tavo_listeners_paused ? tavo_accept_retry_ms : -1;
  for (const client_rx_state &rx : client_rx) {
    if (rx.stage != rx_stage::idle && (next < 0 || rx.deadline_ms < next)) next = rx.deadline_ms;
  }
  return next;
}

// accept failed for lack of descriptors: the listeners rest until a descriptor frees or the
// retry time comes, so that the pending connection does not make every pass fail again.
void tavo_accept_out_of_fds(int rc, int err) {
  if (!tavo_fd_shortage) {
    TAV_LOG_ERR("tavod: unable to accept on listener socket, rc=%d, errno=[%d:%s]\n", rc, err,
                strerror(err));
    TAV_LOG_INFO("tavod: out of descriptors, new clients wait until one frees\n");
    tavo_fd_shortage = true;
  }
  tavo_if_count(tavo_if_counts.refused_no_fd);
  tavo_listeners_paused = true;
  tavo_accept_retry_ms = tavo_now_ms() + TAVO_ACCEPT_RETRY_MS;
}

// The client slots free for a connection that is being accepted: the descriptor numbers of
// the client table that nothing holds and the descriptor limit lets the daemon open, and
// the accepted connection's own.
int tavo_free_client_slots() {
  int last = TAVO_MAX_CLIENT_FD;
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur <= static_cast<rlim_t>(last))
    last = static_cast<int>(nofile.rlim_cur) - 1;
  int free_slots = 1;
  for (int fd = 0; fd <= last; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) ++free_slots;
  }
  return free_slots;
}

}  // namespace

int linux_tav_tavo_if_recv_from_client(int fd) {
  if (fd < 0 || fd > TAVO_MAX_CLIENT_FD) {
    TAV_LOG_ERR("fd is out of range.. fd = %d, MAX is %d\n", fd, TAVO_CLIENT_TABLE_SIZE);
    return 1;
  }
  tavo_set_main_state("MAIN_THREAD_CLIENT_RECV");
  client_rx_state &rx = client_rx[fd];
  switch (rx.stage) {
    case rx_stage::idle:
    case rx_stage::header:
      return tavo_client_recv_header(fd, rx);
    case rx_stage::payload:
      return tavo_client_recv_payload(fd, rx);
    case rx_stage::drain:
      return tavo_client_recv_drain(fd, rx);
  }
  return 1;
}

void linux_tav_tavo_if_accept_client(int listener_index) {
  listener_entry &listener = listener_table[static_cast<size_t>(listener_index)];
  // While descriptors are short, the retries log nothing until one succeeds.
  if (!tavo_fd_shortage) {
    TAV_LOG_INFO("tavod: servicing new client request on listener_fd=[%d:%s]\n",
                 listener.listener_fd, listener.sock_path);
  }

  sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  socklen_t addr_len = sizeof addr;
  // Owned until its table entry is set: a connection refused in the handshake is closed.
  tav_unique_fd conn(::accept4(listener.listener_fd, reinterpret_cast<sockaddr *>(&addr), &addr_len,
                               SOCK_CLOEXEC | SOCK_NONBLOCK));
  const int fd = conn.get();
  if (fd < 0) {
    int err = errno;
    if (err == EMFILE || err == ENFILE) {
      tavo_accept_out_of_fds(fd, err);
      return;
    }
    TAV_LOG_ERR("tavod: unable to accept on listener socket, rc=%d, errno=[%d:%s]\n", fd, err,
                strerror(err));
    return;
  }
  if (tavo_fd_shortage) {
    tavo_fd_shortage = false;
    TAV_LOG_INFO("tavod: descriptors available again, accepting new clients\n");
    TAV_LOG_INFO("tavod: servicing new client request on listener_fd=[%d:%s]\n",
                 listener.listener_fd, listener.sock_path);
  }

  char path[sizeof(sockaddr_un::sun_path) + 1];
  if (!tavo_client_path(addr, addr_len, path)) {
    TAV_LOG_ERR("tavod: unable to stat client socket file \"%s\", rc = %d\n", path, -1);
    tavo_if_count(tavo_if_counts.refused_no_path);
    return;
  }
  if (!tavo_remove_client_file(fd, path)) {
    return;
  }

  if (fd > TAVO_MAX_CLIENT_FD) {
    TAV_LOG_ERR("tavod: client FD out of range = %d\n", fd);
    tavo_if_count(tavo_if_counts.refused_fd_range);
    return;
  }

  // The peer's credentials as the kernel recorded them at connect, for the per-process
  // limit, the uid's share and the state dump. They stay with the connection wherever its
  // socket is passed on.
  ucred cred{};
  socklen_t cred_len = sizeof cred;
  const bool cred_known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) == 0;
  if (!cred_known) cred = ucred{};
  const tav_tavo_client_owner owner{cred.pid, cred.uid, tavo_clients_process_of(cred.pid)};
  const tavo_clients_use use = tavo_clients_count(owner.process, owner.uid);
  if (cred.pid > 0 && use.process >= TAVO_MAX_CONNS_PER_PROCESS) {
    // Refused before it is given an id: the client sees its connection closed.
    if (linux_tav_tavo_if_note_refusal(owner, TAVO_LIMIT_CONNECTIONS)) {
      TAV_LOG_ERR(
          "tavod: process %d already has %d client connections, the most one process may "
          "have; refusing its new ones\n",
          static_cast<int>(cred.pid), TAVO_MAX_CONNS_PER_PROCESS);
    }
    return;
  }
  if (cred_known) {
    const int free_slots = tavo_free_client_slots();
    if (!tav_util_share_allows(use.uid, free_slots)) {
      if (linux_tav_tavo_if_note_refusal(owner, TAVO_LIMIT_UID_CONNECTIONS)) {
        TAV_LOG_ERR(
            "tavod: uid %u already has %d client connections with %d client slots free, its "
            "most; refusing its new ones\n",
            static_cast<unsigned>(cred.uid), use.uid, free_slots);
      }
      return;
    }
  }

  const int32_t id = next_tavo_client_id;
  next_tavo_client_id = (next_tavo_client_id == INT32_MAX) ? 0 : next_tavo_client_id + 1;

  TAV_LOG_INFO("tavod: sending tavo_client_id=%x to client_fd=%d\n", id, fd);
  uint8_t id_word[TAVO_ID_WORD_SIZE];
  tavo_id_word_write(id_word, id);
  ssize_t sent = ::send(fd, id_word, sizeof id_word, MSG_NOSIGNAL);
  if (sent <= 0) {
    TAV_LOG_ERR("tavod: failed to send client_id=%x to client_fd=%d\n", id, fd);
    tavo_if_count(tavo_if_counts.refused_id_send);
    return;
  }
  tavo_if_count(tavo_if_counts.accepted);

  (void)conn.release();  // the table's now; the close path closes it
  const int logged_max_fd = tavo_clients_add(fd, listener.group, id, owner);
  client_log_limits[fd].reset(id);
  tav_diag_rec_client_accepted(fd, listener.group, cred.pid, cred.uid, id);
  TAV_LOG_INFO("tavod: added new client, fd=%d, max_fd=%d\n", fd, logged_max_fd);
}

namespace {

// What one pass waits for in select, besides what the client table adds: the wake pipe and
// the proxy's socket while frames wait for it, and until when.
struct tavo_pass_wait {
  int nfds = 0;
  int wake_fd = TAV_NO_FD;
  int proxy_fd = TAV_NO_FD;
  long long now_ms = 0;        // when the pass began
  long long deadline_ms = -1;  // monotonic; -1: select waits for ever
};

// Fills the descriptor sets of one pass and says until when it may wait. Listeners rest
// while accept lacks descriptors.
tavo_pass_wait tavo_pass_prepare() {
  tavo_pass_wait w;
  FD_ZERO(&write_fd_set);
  w.nfds = tavo_clients_select_sets(&read_fd_set, &write_fd_set, &pass_clients);
  w.now_ms = tavo_now_ms();
  if (tavo_listeners_paused && w.now_ms >= tavo_accept_retry_ms) tavo_listeners_paused = false;
  if (tavo_listeners_paused) {
    for (const listener_entry &listener : listener_table) {
      if (listener.listener_fd != -1) FD_CLR(listener.listener_fd, &read_fd_set);
    }
  }
  w.wake_fd = tavo_clients_wake_fd();
  if (w.wake_fd >= 0) {
    FD_SET(w.wake_fd, &read_fd_set);
    if (w.wake_fd > w.nfds) w.nfds = w.wake_fd;
  }
  // Frames waiting for the proxy: its socket is watched for room until its oldest is due.
  long long proxy_due_ms = -1;
  w.proxy_fd = linux_tav_tavo_io_proxy_watch(&proxy_due_ms);
  if (w.proxy_fd >= 0 && w.proxy_fd < FD_SETSIZE) {
    FD_SET(w.proxy_fd, &write_fd_set);
    if (w.proxy_fd > w.nfds) w.nfds = w.proxy_fd;
  }
  // No time-out unless a frame is partial or the listeners rest: idle, the loop sleeps.
  w.deadline_ms = tavo_next_deadline_ms();
  if (proxy_due_ms >= 0 && (w.deadline_ms < 0 || proxy_due_ms < w.deadline_ms))
    w.deadline_ms = proxy_due_ms;
  return w;
}

// The failed connections that the wake pipe announces, the client queues that have room
// again, and the proxy's waiting frames.
void tavo_pass_service_writes(const tavo_pass_wait &w) {
  if (w.wake_fd >= 0 && FD_ISSET(w.wake_fd, &read_fd_set)) {
    FD_CLR(w.wake_fd, &read_fd_set);
    linux_tav_tavo_if_close_failed_clients();
  }
  for (int fd = 0; fd < TAVO_CLIENT_TABLE_SIZE; ++fd) {
    if (FD_ISSET(fd, &write_fd_set)) tavo_flush_client(fd);
  }
  if (w.proxy_fd >= 0)
    linux_tav_tavo_io_proxy_service(w.proxy_fd < FD_SETSIZE && FD_ISSET(w.proxy_fd, &write_fd_set));
}

// Client pass, in ascending descriptor order. Client connections on descriptors below the
// highest listener are served like any other. A connection whose frame is overdue is closed
// in its turn, whether or not it was readable. The lines logged while a client's messages are
// read and handled are on that client's behalf. Returns the limit of the first client served
// that is held back, if any, on whose behalf the pass's own lines are then logged (this
// pass's last state, the next one's wait), so that a flood of bad frames cannot make the loop
// log without bound either.
tav_diag_client_limit *tavo_pass_serve_clients(long long now) {
  tav_diag_client_limit *held_back = nullptr;
  for (int fd = 0; fd < TAVO_CLIENT_TABLE_SIZE; ++fd) {
    if (((pass_clients >> fd) & 1) == 0) continue;
    if (FD_ISSET(fd, &read_fd_set)) {
      FD_CLR(fd, &read_fd_set);
      tav_diag_client_limit *limit = &client_log_limits[fd];
      tav_diag_set_client_limit(limit);
      const int keep = linux_tav_tavo_if_recv_from_client(fd);
      tav_diag_set_client_limit(nullptr);
      // A connection's end is always logged, followed by the report of what was held back.
      if (keep == 0) {
        linux_tav_tavo_if_close_client(fd);
        continue;
      }
      if (held_back == nullptr && limit->muted) held_back = limit;
    }
    tavo_client_recv_check_deadline(fd, now);
  }
  return held_back;
}

// New clients, one per readable listener, accepted on nobody's behalf.
void tavo_pass_accept_clients() {
  for (size_t i = 0; i < listener_table.size(); ++i) {
    int lfd = listener_table[i].listener_fd;
    if (lfd != -1 && FD_ISSET(lfd, &read_fd_set)) {
      linux_tav_tavo_if_accept_client(static_cast<int>(i));
      FD_CLR(lfd, &read_fd_set);
    }
  }
}

}  // namespace

void linux_tav_tavo_if_serve_once() {
  const tavo_pass_wait w = tavo_pass_prepare();
  timeval timeout;
  timeval *timeout_ptr = nullptr;
  if (w.deadline_ms >= 0) {
    const long long wait_ms = w.deadline_ms > w.now_ms ? w.deadline_ms - w.now_ms : 0;
    timeout.tv_sec = static_cast<time_t>(wait_ms / 1000);
    timeout.tv_usec = static_cast<suseconds_t>((wait_ms % 1000) * 1000);
    timeout_ptr = &timeout;
  }
  tavo_set_main_state("MAIN_THREAD_WAIT_SELECT");
  int rc = ::select(w.nfds + 1, &read_fd_set, &write_fd_set, nullptr, timeout_ptr);
  tav_diag_set_client_limit(nullptr);
  if (rc < 0) {
    TAV_LOG_ERR("tavod: select returns err %d, continuing\n", rc);
    return;
  }
  tavo_pass_service_writes(w);
  tav_diag_client_limit *held_back = tavo_pass_serve_clients(tavo_now_ms());

  tav_diag_set_client_limit(held_back);
  tavo_set_main_state("MAIN_THREAD_PROCESS_NEW_CLIENT");
  tav_diag_set_client_limit(nullptr);
  tavo_pass_accept_clients();
  // Kept until the next select has returned; a connection closed meanwhile leaves a limit
  // that holds nothing back.
  tav_diag_set_client_limit(held_back);
}

[[noreturn]] void linux_tav_tavo_if_main_loop() {
  for (;;) linux_tav_tavo_if_serve_once();
}

void linux_tav_tavo_if_get_totals(linux_tav_tavo_if_totals *out) {
  if (out == nullptr) return;
  const tavo_if_counters &c = tavo_if_counts;
  out->accepted = c.accepted.load(std::memory_order_relaxed);
  out->refused_no_path = c.refused_no_path.load(std::memory_order_relaxed);
  out->refused_no_file = c.refused_no_file.load(std::memory_order_relaxed);
  out->refused_not_socket = c.refused_not_socket.load(std::memory_order_relaxed);
  out->refused_not_owner = c.refused_not_owner.load(std::memory_order_relaxed);
  out->refused_fd_range = c.refused_fd_range.load(std::memory_order_relaxed);
  out->refused_id_send = c.refused_id_send.load(std::memory_order_relaxed);
  out->refused_no_fd = c.refused_no_fd.load(std::memory_order_relaxed);
  out->failed_sends = c.failed_sends.load(std::memory_order_relaxed);
  out->closed_slow_frame = c.closed_slow_frame.load(std::memory_order_relaxed);
  out->closed_full_queue = c.closed_full_queue.load(std::memory_order_relaxed);
  out->closed_furthest_behind = c.closed_furthest_behind.load(std::memory_order_relaxed);
  out->refused_process_conns = c.refused_process_conns.load(std::memory_order_relaxed);
  out->refused_process_ids = c.refused_process_ids.load(std::memory_order_relaxed);
  out->refused_uid_conns = c.refused_uid_conns.load(std::memory_order_relaxed);
  out->refused_uid_ids = c.refused_uid_ids.load(std::memory_order_relaxed);
}
