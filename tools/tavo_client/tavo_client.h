// The frame codec and test client of the tests and tools: connects to a tavod listener,
// builds and sends framed client messages, receives and parses the daemon's frames, with the
// command and reply blocks as types. Not the C API of <tavo/client.h>.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "proto/tav_proto_block.h"
#include "proto/tav_proto_msg.h"

// Return codes of this library, in the daemon's own terms.
constexpr int TAVO_CLIENT_OK = TAVO_RESULT_OK;
// A system call failed, or the daemon closed the socket.
constexpr int TAVO_CLIENT_FAILED = TAVO_RESULT_FAILED;
constexpr int TAVO_CLIENT_TIMEOUT = TAVO_RESULT_TIMEOUT;  // nothing arrived before the deadline

// The listener paths of the four client families, as the daemon creates them under its root.
constexpr const char *TAVO_RADIO_SOCKET_PATH = "/dev/socket/tavo_radio/tavo_connect_socket";
constexpr const char *TAVO_AUDIO_SOCKET_PATH = "/dev/socket/tavo_audio/tavo_connect_socket";
constexpr const char *TAVO_BLUETOOTH_SOCKET_PATH = "/dev/socket/tavo_bluetooth/tavo_connect_socket";
constexpr const char *TAVO_GPS_SOCKET_PATH = "/dev/socket/tavo_gps/tavo_connect_socket";

// One frame received from the daemon: its socket header, its client message header and the
// body that follows the header.
struct tavo_client_frame {
  int32_t msg_len = 0;
  int32_t sock_client_id = 0;
  tavo_msg_hdr hdr{};
  std::vector<uint8_t> body;
};

// A header with every field zero except the ones given.
tavo_msg_hdr tavo_client_make_hdr(uint32_t msg_id, uint32_t tavo_client_id, uint32_t clnt_txn,
                                  uint32_t conn_id, uint32_t service_id = 0, uint8_t client_id = 0);

// Builds one client-to-daemon frame: socket header {8 + 32 + body_len, sock_client_id}, the
// header and the body.
std::vector<uint8_t> tavo_client_build_frame(int32_t sock_client_id, const tavo_msg_hdr &hdr,
                                             const uint8_t *body, size_t body_len);

// Parses one whole frame (socket header included). Returns 0, or -1 when the bytes are
// shorter than the socket and message headers or than the frame's own msg_len.
int tavo_client_parse_frame(const uint8_t *bytes, size_t len, tavo_client_frame *out);

// The command blocks (cmd_data, 808 bytes, host byte order) of the requests, written by the
// protocol library's block codecs.
using tavo_cmd_data = std::vector<uint8_t>;
tavo_cmd_data tavo_cmd_register(int32_t tavo_client_id, uint32_t raw_ind_enabled);
tavo_cmd_data tavo_cmd_unregister(int32_t tavo_client_id);
tavo_cmd_data tavo_cmd_get_client_id(uint32_t service_id);
tavo_cmd_data tavo_cmd_release_client_id(uint32_t service_id, uint8_t client_id);
tavo_cmd_data tavo_cmd_set_data_format(uint32_t qos_header_state, uint16_t link_protocol);
tavo_cmd_data tavo_cmd_reg_pwr_save_mode(uint32_t value);
// Config power save: count is written as given (the daemon sends the values only for
// 1..10); values beyond the block's room are not written.
tavo_cmd_data tavo_cmd_config_pwr_save(uint32_t value, uint8_t byte4, uint32_t count,
                                       const std::vector<uint16_t> &values);
tavo_cmd_data tavo_cmd_set_pwr_save_mode(uint32_t value);
tavo_cmd_data tavo_cmd_empty();

// The reply blocks of the control requests, read from an 808-byte body by the protocol
// library's block codecs. Each returns 0, or -1 when the block is shorter than 808 bytes
// (or, for the version list, its count exceeds 45).
int tavo_reply_version_list(const std::vector<uint8_t> &block,
                            std::vector<tavo_version_entry> *out);
int tavo_reply_client_id(const std::vector<uint8_t> &block, tavo_client_id_reply *out);
int tavo_reply_link_protocol(const std::vector<uint8_t> &block, uint16_t *out);
int tavo_reply_pwr_save_mode(const std::vector<uint8_t> &block, uint32_t *out);
// Words 0 and 1 of a system indication's block (power-save indication 12).
int tavo_reply_ind_words(const std::vector<uint8_t> &block, uint32_t *word0, uint32_t *word1);

// The control header at the start of a raw control response or raw indication (the payload
// of a message 0 on service 0): ctl_flags, txn_id, msg_id and srvc_msg_len (both
// little-endian). Returns 0, or -1 when fewer than 6 bytes are there.
struct tavo_ctl_hdr_view {
  uint8_t ctl_flags;
  uint8_t txn_id;
  uint16_t msg_id;
  uint16_t srvc_msg_len;
};
int tavo_reply_ctl_hdr(const std::vector<uint8_t> &payload, tavo_ctl_hdr_view *out);

// One client connection. Owns its socket and the file it bound to; both go with the object.
class tavo_client {
 public:
  tavo_client() = default;
  ~tavo_client();
  tavo_client(const tavo_client &) = delete;
  tavo_client &operator=(const tavo_client &) = delete;
  tavo_client(tavo_client &&other) noexcept;
  tavo_client &operator=(tavo_client &&other) noexcept;

  // Creates the socket. bind_path empty: the socket stays unbound. Otherwise it is bound to
  // bind_path (a file that must not exist yet); a bind_path starting with '@' is an abstract
  // name (the rest of the text, after a NUL byte). Returns 0 or -1.
  int open(const std::string &bind_path);
  // Connects to the listener at listener_path. Returns 0 or -1.
  int connect_to(const std::string &listener_path);
  // open + connect_to + read_id: the handshake of a well-behaved client.
  int connect(const std::string &listener_path, const std::string &bind_path, int timeout_ms);

  // Reads the 4-byte client-id word. Returns 0, -3 on time-out, -1 when the daemon closed
  // the socket before the whole word arrived.
  int read_id(int timeout_ms);
  int32_t id() const { return id_; }
  int fd() const { return fd_; }
  const std::string &bound_path() const { return bound_path_; }

  // Sends bytes as they stand, in one call and without SIGPIPE. Returns 0 when all of them
  // went out, else -1.
  int send_raw(const void *bytes, size_t len);
  // Sends one frame whose socket header carries sock_client_id.
  int send_msg_as(int32_t sock_client_id, const tavo_msg_hdr &hdr, const uint8_t *body,
                  size_t body_len);
  // Sends one frame with this client's own id in the socket header.
  int send_msg(const tavo_msg_hdr &hdr, const uint8_t *body, size_t body_len);
  int send_msg(const tavo_msg_hdr &hdr, const std::vector<uint8_t> &body);
  // Register (4) and unregister (5) for this client's own id, on conn_id 0.
  int send_register(uint32_t clnt_txn, uint32_t raw_ind_enabled = 0);
  int send_unregister(uint32_t clnt_txn);

  // Receives one whole frame within timeout_ms. Returns 0, -3 on time-out, -1 when the
  // daemon closed the socket or sent a frame that cannot be parsed.
  int recv_frame(tavo_client_frame *out, int timeout_ms);
  // Waits until the daemon closes the connection, discarding whatever it still sends.
  // Returns 0 when it closed, -3 on time-out.
  int wait_closed(int timeout_ms);
  // Waits until the daemon has read every byte this client sent so far. Returns 0 or -3.
  int wait_consumed(int timeout_ms);

  // Closes the socket (and removes the bound file if it still exists).
  void close();

 private:
  int recv_exact(uint8_t *buf, size_t len, long long deadline_ms);

  int fd_ = -1;
  int32_t id_ = -1;
  std::string bound_path_;  // file-system path this socket was bound to, if any
};
