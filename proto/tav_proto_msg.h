// The wire protocol's headers: socket header, the 32-byte client message header, the message
// ids and result codes, and the TAVO frame and control message headers, each with its read
// and write pair. The 808-byte command and reply blocks are in proto/tav_proto_block.h.
// Shared by the daemon, the client library and the tools; includes nothing of the daemon.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/tav_util_wire.h"

constexpr int TAVO_SOCK_HDR_SIZE = 8;    // {msg_len, tavo_client_id}, host order
constexpr int TAVO_MSG_HDR_SIZE = 32;    // tavo_msg_hdr
constexpr int TAVO_CMD_DATA_SIZE = 808;  // cmd_data
constexpr int TAVO_CLIENT_HEADROOM = TAVO_SOCK_HDR_SIZE + TAVO_MSG_HDR_SIZE;    // 40
constexpr int TAVO_REPLY_BUF_SIZE = TAVO_CLIENT_HEADROOM + TAVO_CMD_DATA_SIZE;  // 848
constexpr int TAVO_MAX_CLIENT_FRAME = 5120;  // largest msg_len accepted from a client
constexpr int32_t TAVO_NO_REPLY_CLIENT_ID = -1;

constexpr int TAVO_FRAME_HDR_SIZE = 6;  // if_type, u16 LE length, flags, service, client
constexpr uint8_t TAVO_FRAME_IF_TYPE = 0x01;
constexpr uint8_t TAVO_BROADCAST_CLIENT_ID = 0xFF;
// if_type and the length field: what must be there to know a frame's size.
constexpr int TAVO_FRAME_SIZE_KNOWN = 3;
// The smallest length field: the header's bytes after if_type, with no payload.
constexpr int TAVO_FRAME_MIN_LENGTH = TAVO_FRAME_HDR_SIZE - 1;
constexpr int TAV_CTL_MSG_HDR_SIZE = 6;  // ctl_flags, txn_id, u16 LE msg_id, u16 LE len

// Control service TLV items that the daemon itself reads or writes: the service client id
// item (service id byte, client id byte) and the link-protocol item (u16 LE).
constexpr uint8_t TAV_CTL_CLIENT_ID_TLV_TYPE = 0x01;
constexpr int TAV_CTL_CLIENT_ID_TLV_LEN = 2;
constexpr uint8_t TAV_CTL_LINK_PROT_TLV_TYPE = 0x10;
constexpr int TAV_CTL_LINK_PROT_TLV_LEN = 2;

// The result codes a reply carries in result_code, and the result of every step of the
// daemon's own that can fail: a caller that drops one is told so by the compiler. The
// routines the executable exports, and the client library's, keep their int results and
// convert at their edge. Clients see only 0, -1, -2 and -5 (and -3 from the exported wait);
// the others stay inside the daemon.
enum [[nodiscard]] tavo_result : int32_t{
    TAVO_RESULT_OK = 0,
    TAVO_RESULT_FAILED = -1,         // general failure
    TAVO_RESULT_MODEM_FAILURE = -2,  // the modem reported failure; tav_err_code holds its code
    TAVO_RESULT_TIMEOUT = -3,        // nothing arrived before the deadline
    TAVO_RESULT_PORT_INACTIVE = -5,  // the port is not active, or is in reset
    TAVO_RESULT_SHORT = -6,          // a stored record holds fewer bytes than it says
    TAVO_RESULT_CORRUPT = -7,        // a stored record's framing, checksum or an entry is wrong
    TAVO_RESULT_WAITING = 1,         // not done yet: the request waits in a queue for its turn
};

enum tavo_msg_id : uint32_t {
  TAVO_MSG_SERVICE = 0,
  TAVO_MSG_GET_CLIENT_ID = 1,
  TAVO_MSG_RELEASE_CLIENT_ID = 2,
  TAVO_MSG_SET_DATA_FORMAT = 3,
  TAVO_MSG_REGISTER_CLIENT = 4,
  TAVO_MSG_UNREGISTER_CLIENT = 5,
  TAVO_MSG_REG_PWR_SAVE_MODE = 6,
  TAVO_MSG_CONFIG_PWR_SAVE = 7,
  TAVO_MSG_SET_PWR_SAVE_MODE = 8,
  TAVO_MSG_GET_PWR_SAVE_MODE = 9,
  TAVO_MSG_GET_VERSION_INFO = 10,
  TAVO_MSG_RAW_CTL_REQ = 11,
  TAVO_SYS_IND_PWR_SAVE_MODE = 12,
  TAVO_SYS_IND_SYNC = 13,
  TAVO_SYS_IND_MODEM_RESET = 14,
  TAVO_SYS_IND_MODEM_OUT_OF_RESET = 15,
  TAVO_MSG_ID_COUNT = 16,
};

enum tav_ctl_msg_id : uint16_t {
  TAV_CTL_GET_VERSION_INFO = 0x21,
  TAV_CTL_GET_CLIENT_ID = 0x22,
  TAV_CTL_RELEASE_CLIENT_ID = 0x23,
  TAV_CTL_SET_DATA_FORMAT = 0x26,
  TAV_CTL_SYNC = 0x27,
  TAV_CTL_REG_PWR_SAVE_MODE = 0x28,
  TAV_CTL_CONFIG_PWR_SAVE = 0x29,
  TAV_CTL_SET_PWR_SAVE_MODE = 0x2A,
  TAV_CTL_GET_PWR_SAVE_MODE = 0x2B,
};

enum tav_ctl_flags : uint8_t {
  TAV_CTL_FLAGS_REQUEST = 0,
  TAV_CTL_FLAGS_RESPONSE = 1,
  TAV_CTL_FLAGS_INDICATION = 2,
};

// The client message header, in host byte order. Read and written field by field with
// tavo_msg_hdr_read / tavo_msg_hdr_write, never cast onto a buffer.
struct tavo_msg_hdr {
  uint32_t msg_id;
  uint32_t tavo_client_id;
  uint32_t clnt_txn;
  int32_t result_code;
  int32_t tav_err_code;
  uint32_t conn_id;
  uint32_t service_id;
  uint8_t client_id;
  uint8_t control_flags;
  uint8_t reserved[2];
};
static_assert(sizeof(tavo_msg_hdr) == TAVO_MSG_HDR_SIZE, "tavo_msg_hdr is 32 bytes");
static_assert(offsetof(tavo_msg_hdr, tavo_client_id) == 4, "layout");
static_assert(offsetof(tavo_msg_hdr, clnt_txn) == 8, "layout");
static_assert(offsetof(tavo_msg_hdr, result_code) == 12, "layout");
static_assert(offsetof(tavo_msg_hdr, tav_err_code) == 16, "layout");
static_assert(offsetof(tavo_msg_hdr, conn_id) == 20, "layout");
static_assert(offsetof(tavo_msg_hdr, service_id) == 24, "layout");
static_assert(offsetof(tavo_msg_hdr, client_id) == 28, "layout");
static_assert(offsetof(tavo_msg_hdr, control_flags) == 29, "layout");

inline void tavo_msg_hdr_read(const uint8_t *p, tavo_msg_hdr *h) {
  h->msg_id = get_host32(p + offsetof(tavo_msg_hdr, msg_id));
  h->tavo_client_id = get_host32(p + offsetof(tavo_msg_hdr, tavo_client_id));
  h->clnt_txn = get_host32(p + offsetof(tavo_msg_hdr, clnt_txn));
  h->result_code = static_cast<int32_t>(get_host32(p + offsetof(tavo_msg_hdr, result_code)));
  h->tav_err_code = static_cast<int32_t>(get_host32(p + offsetof(tavo_msg_hdr, tav_err_code)));
  h->conn_id = get_host32(p + offsetof(tavo_msg_hdr, conn_id));
  h->service_id = get_host32(p + offsetof(tavo_msg_hdr, service_id));
  h->client_id = p[offsetof(tavo_msg_hdr, client_id)];
  h->control_flags = p[offsetof(tavo_msg_hdr, control_flags)];
  h->reserved[0] = p[30];
  h->reserved[1] = p[31];
}

inline void tavo_msg_hdr_write(uint8_t *p, const tavo_msg_hdr &h) {
  put_host32(p + offsetof(tavo_msg_hdr, msg_id), h.msg_id);
  put_host32(p + offsetof(tavo_msg_hdr, tavo_client_id), h.tavo_client_id);
  put_host32(p + offsetof(tavo_msg_hdr, clnt_txn), h.clnt_txn);
  put_host32(p + offsetof(tavo_msg_hdr, result_code), static_cast<uint32_t>(h.result_code));
  put_host32(p + offsetof(tavo_msg_hdr, tav_err_code), static_cast<uint32_t>(h.tav_err_code));
  put_host32(p + offsetof(tavo_msg_hdr, conn_id), h.conn_id);
  put_host32(p + offsetof(tavo_msg_hdr, service_id), h.service_id);
  p[offsetof(tavo_msg_hdr, client_id)] = h.client_id;
  p[offsetof(tavo_msg_hdr, control_flags)] = h.control_flags;
  p[30] = h.reserved[0];
  p[31] = h.reserved[1];
}

// The id word that a new connection receives before anything else: its tavo_client_id, in
// host byte order.
constexpr int TAVO_ID_WORD_SIZE = 4;

inline void tavo_id_word_write(uint8_t *p, int32_t tavo_client_id) {
  put_host32(p, static_cast<uint32_t>(tavo_client_id));
}

inline int32_t tavo_id_word_read(const uint8_t *p) { return static_cast<int32_t>(get_host32(p)); }

// The socket header in front of every client frame, in host byte order: the frame's whole
// length, this header included, and the id of the connection.
struct tavo_sock_hdr {
  int32_t msg_len;
  int32_t tavo_client_id;
};

inline void tavo_sock_hdr_read(const uint8_t *p, tavo_sock_hdr *h) {
  h->msg_len = static_cast<int32_t>(get_host32(p));
  h->tavo_client_id = static_cast<int32_t>(get_host32(p + 4));
}

inline void tavo_sock_hdr_write(uint8_t *p, const tavo_sock_hdr &h) {
  put_host32(p, static_cast<uint32_t>(h.msg_len));
  put_host32(p + 4, static_cast<uint32_t>(h.tavo_client_id));
}

// The TAVO frame header in front of every frame on a port. length counts the frame's bytes
// after if_type (little-endian on the wire).
struct tavo_frame_hdr {
  uint8_t if_type;
  uint16_t length;
  uint8_t control_flags;
  uint8_t service_type;
  uint8_t client_id;
};

// The length field alone: readable once TAVO_FRAME_SIZE_KNOWN bytes are in.
inline uint16_t tavo_frame_hdr_length(const uint8_t *p) { return get_le16(p + 1); }

inline void tavo_frame_hdr_read(const uint8_t *p, tavo_frame_hdr *h) {
  h->if_type = p[0];
  h->length = tavo_frame_hdr_length(p);
  h->control_flags = p[3];
  h->service_type = p[4];
  h->client_id = p[5];
}

inline void tavo_frame_hdr_write(uint8_t *p, const tavo_frame_hdr &h) {
  p[0] = h.if_type;
  put_le16(p + 1, h.length);
  p[3] = h.control_flags;
  p[4] = h.service_type;
  p[5] = h.client_id;
}

// The control message header at the front of a control-service frame's payload;
// srvc_msg_len counts the TLV items after it (little-endian on the wire).
struct tav_ctl_msg_hdr {
  uint8_t ctl_flags;
  uint8_t txn_id;
  uint16_t msg_id;
  uint16_t srvc_msg_len;
};

inline void tav_ctl_msg_hdr_read(const uint8_t *p, tav_ctl_msg_hdr *h) {
  h->ctl_flags = p[0];
  h->txn_id = p[1];
  h->msg_id = get_le16(p + 2);
  h->srvc_msg_len = get_le16(p + 4);
}

inline void tav_ctl_msg_hdr_write(uint8_t *p, const tav_ctl_msg_hdr &h) {
  p[0] = h.ctl_flags;
  p[1] = h.txn_id;
  put_le16(p + 2, h.msg_id);
  put_le16(p + 4, h.srvc_msg_len);
}

// Rewrites the transaction id of a control message in place.
inline void tav_ctl_msg_hdr_set_txn_id(uint8_t *p, uint8_t txn_id) { p[1] = txn_id; }
