// What the multiplexer core's modules share (the port numbering and the port I/O events are
// the port layer's, platform/tav_platform_tavo_io.h): the status bits, the receive
// buffer layout, the book's indices, the port I/O events, and the front end as the core sees
// it. Each module's state and routines are declared in its own header.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "platform/tav_platform_tavo_io.h"
#include "proto/tav_proto_msg.h"
#include "src/tav_tavo_lock.h"

// status_flags bits of a port's connection record: the core's view of a port, apart from the
// port layer's flags (TAVO_IO_CONN_* in platform/tav_platform_tavo_io.h), whose bits have like
// names. ACTIVE here means the port was opened through tav_tavo_open_connection and takes
// frames (it is set after the port layer's open succeeded and cleared when the proxy's
// connection closes); IN_RESET means the modem reset was reported on the port and its SYNC
// indication has not come yet, which refuses its frames here before the port layer is
// asked; DISABLED, which has no bit among the port layer's flags, keeps the port from
// being opened at all.
constexpr uint32_t TAVO_CONN_ACTIVE = 0x1;
constexpr uint32_t TAVO_CONN_IN_RESET = 0x2;
constexpr uint32_t TAVO_CONN_DISABLED = 0x4;

// Receive buffers: 5120 bytes, read from offset 34 so that the first frame's payload has
// 40 bytes of room in front for the socket header and the client header.
constexpr int TAVO_RX_BUF_SIZE = 5120;
constexpr int TAVO_RX_HEADROOM = 34;
static_assert(TAVO_RX_HEADROOM + TAVO_FRAME_HDR_SIZE == TAVO_CLIENT_HEADROOM, "rx headroom");
// A port read fills the buffer after its headroom: the largest frame a buffer holds.
constexpr int TAVO_RX_DATA_SIZE = TAVO_RX_BUF_SIZE - TAVO_RX_HEADROOM;
static_assert(TAVO_RX_DATA_SIZE == 5086, "5086 bytes a read");

// Book of service clients: list index per service (0..43 as is, 227 at 44, 45 = no book).
constexpr int TAVO_BOOK_KEEP_LIST_COUNT = 45;
constexpr int TAVO_BOOK_KEEP_NONE = 45;
constexpr int TAVO_BOOK_KEEP_SRVC_227 = 44;
constexpr int TAVO_SRVC_ID_227 = 227;  // the one service outside 0..43 that is booked
constexpr int TAVO_SRVC_CLIENT_SLOTS = 8;
constexpr uint8_t TAVO_FREE_SLOT = 0xFF;
// Ids of one service on one port that one process may hold, all its connections together.
constexpr int TAVO_MAX_IDS_PER_PROCESS = 32;
// The ids of one service on one port that the modem can grant (1..254); one uid may hold at
// most its share of them (tav_util_share_allows).
constexpr int TAVO_SRVC_CLIENT_IDS = 254;

// One (port, service, owning client) of the book.
struct clnt_srv_info {
  clnt_srv_info *next;
  uint32_t tavo_client_id;
  uint8_t client_ids[TAVO_SRVC_CLIENT_SLOTS];
  // The process that made the owner's connection (the front end's number for it, which a
  // reused pid does not share) and its uid; owner_process is 0 when the owner was not known.
  uint64_t owner_process;
  uid_t owner_uid;
};

// Connection attempts that opening the proxy port makes: sixty at start-up, one when a
// client's message opens it on the main thread.
constexpr int TAVO_PROXY_CONNECT_TRIES = 60;
constexpr int TAVO_PROXY_CONNECT_TRIES_ON_DEMAND = 1;

// ---- The client front end as the core sees it ----
// Who holds a client connection: the peer's credentials as the kernel recorded them at
// connect, which stay with the socket wherever it is passed on.
struct tav_tavo_client_owner {
  pid_t pid;
  uid_t uid;
  uint64_t process;  // the front end's number for the connecting process, never 0
};
// What the core needs of the client front end, given to tav_tavo_pwr_up_init: the core
// includes nothing of the front end and reaches it only through these.
struct tav_tavo_frontend_ops {
  // Sends one message to the connection bound to tavo_client_id; msg points at the 32-byte
  // client header with 8 writable bytes before it. Any thread, with no lock of the front end
  // held; the front end serialises the sends to each connection itself.
  // 0 when all of it was sent, else -1.
  int (*send_to_client)(int32_t tavo_client_id, uint8_t *msg, int len);
  // The credentials of the connection bound to tavo_client_id, taken when it connected; false
  // when no connection is bound to it.
  bool (*client_owner)(int32_t tavo_client_id, tav_tavo_client_owner *out);
  // Counts one refusal of an id to owner, over its process's limit or beyond its uid's
  // share; true when it is to be logged.
  bool (*note_id_refusal)(const tav_tavo_client_owner &owner, bool uid_share);
};
// The front end's credentials of tavo_client_id; false when none are known or no front end
// is set.
bool tav_tavo_frontend_client_owner(int32_t tavo_client_id, tav_tavo_client_owner *out);
// The front end's count of an id refused to owner; true (log it) when no front end is set.
bool tav_tavo_frontend_note_id_refusal(const tav_tavo_client_owner &owner, bool uid_share);

// What the state dump reads: each module copies its own state, under its own lock and only
// for the time of the copy.
// Traffic of one port since start: the receive side's figures (tav_tavo_rx.cpp) and the
// transmit side's (tav_tavo_conn.cpp); each fills its own fields.
struct tav_tavo_port_counts {
  uint64_t rx_frames;
  uint64_t rx_bytes;
  uint64_t tx_frames;
  uint64_t tx_bytes;
  uint64_t drop_bad_if;           // a frame that does not start with the I/F byte
  uint64_t drop_cut;              // a frame not whole within its read, or too large to hold
  uint64_t drop_unknown_service;  // a service the book does not keep
  uint64_t drop_no_owner;         // a service client id nobody owns
};
