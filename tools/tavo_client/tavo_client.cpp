// The frame codec and test client: the connection handshake, frame building and parsing, and
// the command and reply blocks of the client protocol.
#include "tools/tavo_client/tavo_client.h"

#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <linux/sockios.h>

#include <algorithm>
#include <cstring>

#include "util/tav_util_clock.h"

namespace {

int tavo_client_remaining_ms(long long deadline_ms) {
  long long left = deadline_ms - tav_util_now_ms();
  if (left < 0) return 0;
  return left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
}

// Waits until fd reports one of events or the deadline passes. Returns the revents, 0 on
// time-out, -1 on a poll failure.
int tavo_client_wait(int fd, short events, long long deadline_ms) {
  for (;;) {
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, tavo_client_remaining_ms(deadline_ms));
    if (rc > 0) return p.revents;
    if (rc == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

tavo_cmd_data tavo_cmd_block() { return tavo_cmd_data(TAVO_CMD_DATA_SIZE, 0); }

}  // namespace

tavo_msg_hdr tavo_client_make_hdr(uint32_t msg_id, uint32_t tavo_client_id, uint32_t clnt_txn,
                                  uint32_t conn_id, uint32_t service_id, uint8_t client_id) {
  tavo_msg_hdr h{};
  h.msg_id = msg_id;
  h.tavo_client_id = tavo_client_id;
  h.clnt_txn = clnt_txn;
  h.conn_id = conn_id;
  h.service_id = service_id;
  h.client_id = client_id;
  return h;
}

std::vector<uint8_t> tavo_client_build_frame(int32_t sock_client_id, const tavo_msg_hdr &hdr,
                                             const uint8_t *body, size_t body_len) {
  std::vector<uint8_t> frame(TAVO_CLIENT_HEADROOM + body_len);
  tavo_sock_hdr_write(frame.data(),
                      tavo_sock_hdr{static_cast<int32_t>(frame.size()), sock_client_id});
  tavo_msg_hdr_write(frame.data() + TAVO_SOCK_HDR_SIZE, hdr);
  if (body_len > 0) std::memcpy(frame.data() + TAVO_CLIENT_HEADROOM, body, body_len);
  return frame;
}

int tavo_client_parse_frame(const uint8_t *bytes, size_t len, tavo_client_frame *out) {
  if (bytes == nullptr || out == nullptr || len < static_cast<size_t>(TAVO_CLIENT_HEADROOM)) {
    return TAVO_CLIENT_FAILED;
  }
  tavo_sock_hdr sock;
  tavo_sock_hdr_read(bytes, &sock);
  const int32_t msg_len = sock.msg_len;
  if (msg_len < TAVO_CLIENT_HEADROOM || static_cast<size_t>(msg_len) > len) {
    return TAVO_CLIENT_FAILED;
  }
  out->msg_len = msg_len;
  out->sock_client_id = sock.tavo_client_id;
  tavo_msg_hdr_read(bytes + TAVO_SOCK_HDR_SIZE, &out->hdr);
  out->body.assign(bytes + TAVO_CLIENT_HEADROOM, bytes + msg_len);
  return TAVO_CLIENT_OK;
}

namespace {

template <typename Cmd>
tavo_cmd_data tavo_cmd_block_of(const Cmd &cmd) {
  tavo_cmd_data block = tavo_cmd_block();
  tavo_block_write(block.data(), cmd);
  return block;
}

bool tavo_reply_block_whole(const std::vector<uint8_t> &block) {
  return block.size() >= static_cast<size_t>(TAVO_CMD_DATA_SIZE);
}

}  // namespace

tavo_cmd_data tavo_cmd_register(int32_t tavo_client_id, uint32_t raw_ind_enabled) {
  return tavo_cmd_block_of(
      tavo_register_cmd{static_cast<uint32_t>(tavo_client_id), raw_ind_enabled});
}

tavo_cmd_data tavo_cmd_unregister(int32_t tavo_client_id) {
  return tavo_cmd_block_of(tavo_unregister_cmd{static_cast<uint32_t>(tavo_client_id)});
}

tavo_cmd_data tavo_cmd_get_client_id(uint32_t service_id) {
  return tavo_cmd_block_of(tavo_get_client_id_cmd{service_id});
}

tavo_cmd_data tavo_cmd_release_client_id(uint32_t service_id, uint8_t client_id) {
  return tavo_cmd_block_of(tavo_release_client_id_cmd{service_id, client_id});
}

tavo_cmd_data tavo_cmd_set_data_format(uint32_t qos_header_state, uint16_t link_protocol) {
  return tavo_cmd_block_of(tavo_set_data_format_cmd{qos_header_state, link_protocol});
}

tavo_cmd_data tavo_cmd_reg_pwr_save_mode(uint32_t value) {
  return tavo_cmd_block_of(tavo_pwr_save_mode_cmd{value});
}

tavo_cmd_data tavo_cmd_config_pwr_save(uint32_t value, uint8_t byte4, uint32_t count,
                                       const std::vector<uint16_t> &values) {
  tavo_config_pwr_save_cmd cmd{value, byte4, count, {}};
  for (size_t i = 0; i < values.size() && i < cmd.values.size(); ++i) cmd.values[i] = values[i];
  return tavo_cmd_block_of(cmd);
}

tavo_cmd_data tavo_cmd_set_pwr_save_mode(uint32_t value) {
  return tavo_cmd_block_of(tavo_pwr_save_mode_cmd{value});
}

tavo_cmd_data tavo_cmd_empty() { return tavo_cmd_block(); }

int tavo_reply_version_list(const std::vector<uint8_t> &block,
                            std::vector<tavo_version_entry> *out) {
  if (out == nullptr || !tavo_reply_block_whole(block)) return TAVO_CLIENT_FAILED;
  tavo_version_list_reply list;
  if (tavo_block_read(block.data(), &list) != 0) return TAVO_CLIENT_FAILED;
  out->assign(list.entries.begin(), list.entries.begin() + list.count);
  return TAVO_CLIENT_OK;
}

int tavo_reply_client_id(const std::vector<uint8_t> &block, tavo_client_id_reply *out) {
  if (out == nullptr || !tavo_reply_block_whole(block)) return TAVO_CLIENT_FAILED;
  tavo_block_read(block.data(), out);
  return TAVO_CLIENT_OK;
}

int tavo_reply_link_protocol(const std::vector<uint8_t> &block, uint16_t *out) {
  if (out == nullptr || !tavo_reply_block_whole(block)) return TAVO_CLIENT_FAILED;
  tavo_link_protocol_reply r;
  tavo_block_read(block.data(), &r);
  *out = r.link_protocol;
  return TAVO_CLIENT_OK;
}

int tavo_reply_pwr_save_mode(const std::vector<uint8_t> &block, uint32_t *out) {
  if (out == nullptr || !tavo_reply_block_whole(block)) return TAVO_CLIENT_FAILED;
  tavo_pwr_save_mode_reply r;
  tavo_block_read(block.data(), &r);
  *out = r.mode;
  return TAVO_CLIENT_OK;
}

int tavo_reply_ind_words(const std::vector<uint8_t> &block, uint32_t *word0, uint32_t *word1) {
  if (word0 == nullptr || word1 == nullptr || !tavo_reply_block_whole(block)) {
    return TAVO_CLIENT_FAILED;
  }
  tavo_pwr_save_ind ind;
  tavo_block_read(block.data(), &ind);
  *word0 = ind.word0;
  *word1 = ind.word1;
  return TAVO_CLIENT_OK;
}

int tavo_reply_ctl_hdr(const std::vector<uint8_t> &payload, tavo_ctl_hdr_view *out) {
  if (out == nullptr || payload.size() < static_cast<size_t>(TAV_CTL_MSG_HDR_SIZE)) {
    return TAVO_CLIENT_FAILED;
  }
  tav_ctl_msg_hdr ctl;
  tav_ctl_msg_hdr_read(payload.data(), &ctl);
  out->ctl_flags = ctl.ctl_flags;
  out->txn_id = ctl.txn_id;
  out->msg_id = ctl.msg_id;
  out->srvc_msg_len = ctl.srvc_msg_len;
  return TAVO_CLIENT_OK;
}

tavo_client::~tavo_client() { close(); }

tavo_client::tavo_client(tavo_client &&other) noexcept
    : fd_(other.fd_), id_(other.id_), bound_path_(std::move(other.bound_path_)) {
  other.fd_ = -1;
  other.bound_path_.clear();
}

tavo_client &tavo_client::operator=(tavo_client &&other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    id_ = other.id_;
    bound_path_ = std::move(other.bound_path_);
    other.fd_ = -1;
    other.bound_path_.clear();
  }
  return *this;
}

int tavo_client::open(const std::string &bind_path) {
  close();
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return TAVO_CLIENT_FAILED;
  if (bind_path.empty()) return TAVO_CLIENT_OK;

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socklen_t addr_len;
  if (bind_path[0] == '@') {
    // Abstract name: a leading NUL, then the name, not terminated.
    const size_t n = std::min(bind_path.size() - 1, sizeof addr.sun_path - 1);
    std::memcpy(addr.sun_path + 1, bind_path.data() + 1, n);
    addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  } else {
    // Up to the whole sun_path: a name of 108 characters is bound without a terminator.
    if (bind_path.size() > sizeof addr.sun_path) {
      close();
      return TAVO_CLIENT_FAILED;
    }
    std::memcpy(addr.sun_path, bind_path.data(), bind_path.size());
    addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + bind_path.size());
  }
  if (::bind(fd_, reinterpret_cast<const sockaddr *>(&addr), addr_len) != 0) {
    close();
    return TAVO_CLIENT_FAILED;
  }
  if (bind_path[0] != '@') bound_path_ = bind_path;
  return TAVO_CLIENT_OK;
}

int tavo_client::connect_to(const std::string &listener_path) {
  if (fd_ < 0) return TAVO_CLIENT_FAILED;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (listener_path.size() >= sizeof addr.sun_path) return TAVO_CLIENT_FAILED;
  std::memcpy(addr.sun_path, listener_path.c_str(), listener_path.size() + 1);
  int rc;
  do {
    rc = ::connect(fd_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? TAVO_CLIENT_OK : TAVO_CLIENT_FAILED;
}

int tavo_client::connect(const std::string &listener_path, const std::string &bind_path,
                         int timeout_ms) {
  if (open(bind_path) != 0) return TAVO_CLIENT_FAILED;
  if (connect_to(listener_path) != 0) return TAVO_CLIENT_FAILED;
  return read_id(timeout_ms);
}

int tavo_client::recv_exact(uint8_t *buf, size_t len, long long deadline_ms) {
  size_t got = 0;
  while (got < len) {
    int ev = tavo_client_wait(fd_, POLLIN, deadline_ms);
    if (ev == 0) return TAVO_CLIENT_TIMEOUT;
    if (ev < 0) return TAVO_CLIENT_FAILED;
    ssize_t n = ::recv(fd_, buf + got, len - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0) {
      return TAVO_CLIENT_FAILED;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return TAVO_CLIENT_FAILED;
    }
  }
  return TAVO_CLIENT_OK;
}

int tavo_client::read_id(int timeout_ms) {
  if (fd_ < 0) return TAVO_CLIENT_FAILED;
  uint8_t word[TAVO_ID_WORD_SIZE];
  int rc = recv_exact(word, sizeof word, tav_util_now_ms() + timeout_ms);
  if (rc != 0) return rc;
  id_ = tavo_id_word_read(word);
  return TAVO_CLIENT_OK;
}

int tavo_client::send_raw(const void *bytes, size_t len) {
  if (fd_ < 0) return TAVO_CLIENT_FAILED;
  const uint8_t *p = static_cast<const uint8_t *>(bytes);
  size_t sent = 0;
  while (sent < len) {
    ssize_t n = ::send(fd_, p + sent, len - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return TAVO_CLIENT_FAILED;
    sent += static_cast<size_t>(n);
  }
  return TAVO_CLIENT_OK;
}

int tavo_client::send_msg_as(int32_t sock_client_id, const tavo_msg_hdr &hdr, const uint8_t *body,
                             size_t body_len) {
  std::vector<uint8_t> frame = tavo_client_build_frame(sock_client_id, hdr, body, body_len);
  return send_raw(frame.data(), frame.size());
}

int tavo_client::send_msg(const tavo_msg_hdr &hdr, const uint8_t *body, size_t body_len) {
  return send_msg_as(id_, hdr, body, body_len);
}

int tavo_client::send_msg(const tavo_msg_hdr &hdr, const std::vector<uint8_t> &body) {
  return send_msg_as(id_, hdr, body.data(), body.size());
}

int tavo_client::send_register(uint32_t clnt_txn, uint32_t raw_ind_enabled) {
  tavo_msg_hdr h =
      tavo_client_make_hdr(TAVO_MSG_REGISTER_CLIENT, static_cast<uint32_t>(id_), clnt_txn, 0);
  return send_msg(h, tavo_cmd_register(id_, raw_ind_enabled));
}

int tavo_client::send_unregister(uint32_t clnt_txn) {
  tavo_msg_hdr h =
      tavo_client_make_hdr(TAVO_MSG_UNREGISTER_CLIENT, static_cast<uint32_t>(id_), clnt_txn, 0);
  return send_msg(h, tavo_cmd_unregister(id_));
}

int tavo_client::recv_frame(tavo_client_frame *out, int timeout_ms) {
  if (fd_ < 0 || out == nullptr) return TAVO_CLIENT_FAILED;
  const long long deadline = tav_util_now_ms() + timeout_ms;
  uint8_t sock_hdr[TAVO_SOCK_HDR_SIZE];
  int rc = recv_exact(sock_hdr, sizeof sock_hdr, deadline);
  if (rc != 0) return rc;
  tavo_sock_hdr sock;
  tavo_sock_hdr_read(sock_hdr, &sock);
  const int32_t msg_len = sock.msg_len;
  // The daemon never sends more than a port's receive buffer plus the headroom.
  if (msg_len < TAVO_CLIENT_HEADROOM || msg_len > 64 * 1024) return TAVO_CLIENT_FAILED;
  std::vector<uint8_t> frame(static_cast<size_t>(msg_len));
  std::memcpy(frame.data(), sock_hdr, sizeof sock_hdr);
  rc = recv_exact(frame.data() + TAVO_SOCK_HDR_SIZE, frame.size() - TAVO_SOCK_HDR_SIZE, deadline);
  if (rc != 0) return rc;
  return tavo_client_parse_frame(frame.data(), frame.size(), out);
}

int tavo_client::wait_closed(int timeout_ms) {
  if (fd_ < 0) return TAVO_CLIENT_OK;
  const long long deadline = tav_util_now_ms() + timeout_ms;
  uint8_t sink[4096];
  for (;;) {
    int ev = tavo_client_wait(fd_, POLLIN, deadline);
    if (ev == 0) return TAVO_CLIENT_TIMEOUT;
    if (ev < 0) return TAVO_CLIENT_FAILED;
    ssize_t n = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
    if (n == 0) return TAVO_CLIENT_OK;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return TAVO_CLIENT_OK;  // ECONNRESET and the like: the daemon's end is gone
    }
  }
}

int tavo_client::wait_consumed(int timeout_ms) {
  if (fd_ < 0) return TAVO_CLIENT_FAILED;
  // On a UNIX stream socket the sender's queued count drops to 0 once the reader has taken
  // every byte. The kernel offers no event for that, so this helper looks at it every
  // millisecond until the deadline.
  const long long deadline = tav_util_now_ms() + timeout_ms;
  for (;;) {
    int queued = 0;
    if (::ioctl(fd_, SIOCOUTQ, &queued) != 0) return TAVO_CLIENT_FAILED;
    if (queued == 0) return TAVO_CLIENT_OK;
    if (tav_util_now_ms() >= deadline) return TAVO_CLIENT_TIMEOUT;
    timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
}

void tavo_client::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!bound_path_.empty()) {
    // Our own socket file, if the daemon did not take it away.
    struct stat st {};
    if (::lstat(bound_path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      ::unlink(bound_path_.c_str());
    }
    bound_path_.clear();
  }
}
