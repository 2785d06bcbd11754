// The multiplexer core's shared state and routines: per-port connection records with the
// book of service clients, the client registry, the control service's per-port
// transactions, modem-reset state, and the entry points between its modules.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "src/tav_tavo_lock.h"
#include "src/tav_tavo_msg.h"
#include "util/tav_util_txn.h"

constexpr uint32_t TAVO_CONN_COUNT = 48;
constexpr uint32_t TAVO_MAX_CONN_ID = 47;
constexpr uint32_t TAVO_PROXY_CONN_ID = 47;

// status_flags bits of a port's connection record.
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

// One (port, service, owning client) of the book.
struct clnt_srv_info {
  clnt_srv_info *next;
  uint32_t tavo_client_id;
  uint8_t client_ids[TAVO_SRVC_CLIENT_SLOTS];
  pid_t owner_pid;  // the process of the owner's connection, 0 when it was not known
};

// One port's connection record.
struct tavo_conn_rec {
  // Recursive. Guards opening the port and its srvc_client_lists (order: src/tav_tavo_lock.h).
  tav_mutex mutex;
  // Held around the status check and the write of one frame.
  tav_mutex tx_mutex;
  // TAVO_CONN_* bits, changed only by atomic read-modify-write.
  std::atomic<uint32_t> status_flags;
  clnt_srv_info *srvc_client_lists[TAVO_BOOK_KEEP_LIST_COUNT] TAV_GUARDED_BY(mutex);
};

extern tavo_conn_rec tavo_conn_table[TAVO_CONN_COUNT];
extern uint8_t *tavo_rx_bufs[TAVO_CONN_COUNT];

// Client registry (newest first).
struct tavo_client_node {
  tavo_client_node *next;
  uint32_t tavo_client_id;
  uint32_t raw_ind_enabled;
};
// Recursive. Guards tavo_client_list.
extern tav_mutex tavo_client_list_mutex;
extern tavo_client_node *tavo_client_list TAV_GUARDED_BY(tavo_client_list_mutex);
// Plain. Held around each single send to a client.
extern tav_mutex tavo_client_send_mutex;

// Modem reset state. tavo_reset_mutex guards tavo_modem_in_reset and comes first in the
// lock order of the multiplexer.
extern tav_mutex tavo_reset_mutex;
extern bool tavo_modem_in_reset TAV_GUARDED_BY(tavo_reset_mutex);

// Control service: how long a control transaction waits for the modem's answer before its
// requester is told -1, and how long its id stays held after that for a late answer.
constexpr int TAV_CTL_TXN_TIMEOUT_MS = 30000;
// Control transactions that one client connection may hold on one port (answered late ones
// still holding their ids included); the port's 255 ids are shared by all.
constexpr int TAV_CTL_MAX_TXNS_PER_CLIENT = 64;

// Control service: per-port transaction state.
struct tav_ctl_conn_txns_rec {
  // Plain. Guards txn_list, last_txn_id and the time-out state; held from numbering a
  // control message to the end of its write.
  tav_mutex txn_mutex;
  tav_util_txn *txn_list TAV_GUARDED_BY(txn_mutex);
  uint8_t last_txn_id TAV_GUARDED_BY(txn_mutex);
  // Whether the port's receive thread waits for a deadline, and the earliest one it knows
  // of (monotonic milliseconds; it may be earlier than the real one, never later). A
  // request that finds timer_armed false sets it and wakes the thread.
  bool timer_armed TAV_GUARDED_BY(txn_mutex);
  int64_t next_deadline_ms TAV_GUARDED_BY(txn_mutex);
};
extern tav_ctl_conn_txns_rec tav_ctl_conn_txns[TAVO_CONN_COUNT];

// A control transaction: the list record header, then the request it answers.
struct tav_ctl_txn {
  tav_util_txn hdr;
  tavo_msg_hdr req_hdr;
  uint8_t tavo_txn;
  // Set, under the port's txn_mutex, when the requesting client was deleted: the record
  // keeps its id until the modem answers, and the answer goes to nobody.
  uint8_t requester_gone;
  // Set, under txn_mutex, when the modem did not answer in time: the requester has had its
  // -1, and the record only keeps its id until deadline_ms so that a late answer is still
  // recognised (and consumed) rather than taken for a newer request's.
  uint8_t expired;
  // The control message id sent and when (monotonic milliseconds), set with tavo_txn.
  uint16_t ctl_msg_id;
  int64_t sent_ms;
  // When the record times out (pending) or ends (expired), monotonic milliseconds.
  int64_t deadline_ms;
  // The client connection that sent the request, counted against its limit; -1 for the
  // daemon's own requests (releases for deleted clients, grants given back).
  int32_t owner;
};

// Port I/O events (the event callback's second argument).
constexpr uint32_t TAVO_IO_EVENT_RESET_DETECTED = 0;
constexpr uint32_t TAVO_IO_EVENT_RESET_CLEARED = 2;
// The proxy connection of port 47 was closed and its receive thread has ended.
constexpr uint32_t TAVO_IO_EVENT_PROXY_CLOSED = 3;

// Connection attempts that opening the proxy port makes: sixty at start-up, one when a
// client's message opens it on the main thread.
constexpr int TAVO_PROXY_CONNECT_TRIES = 60;
constexpr int TAVO_PROXY_CONNECT_TRIES_ON_DEMAND = 1;

// ---- Client messages and the registry (tav_tavo_client*.cpp) ----
// Dispatches one complete client message (header and payload, no socket header) that
// the connection of sender_id sent. The buffer is written to (framing in place).
int tav_tavo_tx_msg(uint8_t *msg, int size, int32_t sender_id);
// Builds tavo_msg_hdr in the 32 bytes before payload and sends it; payload must have 40
// writable bytes in front of it.
void tav_tavo_send_client_msg(uint32_t msg_id, uint32_t tavo_client_id, uint32_t clnt_txn,
                              uint32_t conn_id, uint32_t service_id, uint8_t client_id,
                              uint8_t control_flags, int32_t result_code, int32_t tav_err_code,
                              uint8_t *payload, int payload_len);
// Sends system indication ind (12..15) to every registered client; block may be null.
void tav_tavo_broadcast_sys_ind(uint32_t ind, const uint8_t *block);
// Sends the control indication ind_id of conn_id, the whole control message at payload, in
// place, to every registered client that asked for raw indications.
void tav_tavo_broadcast_raw_ind(uint32_t conn_id, uint16_t ind_id, uint8_t control_flags,
                                uint8_t *payload, int len);
// Deletes the client's registration, service clients (released at the modem) and
// pending transactions.
void tav_tavo_delete_client(int32_t tavo_client_id);
// Adds id to the registry. 0 when it is registered afterwards (a duplicate included), -1
// when no node could be allocated.
int tav_tavo_register_client(uint32_t id, uint32_t raw);
// Empties the registry, telling nobody.
void tav_tavo_registry_clear();

// ---- Connections and framing (tav_tavo_conn.cpp) ----
int tav_tavo_pwr_up_init();
int tav_tavo_open_connection(uint32_t conn_id, int proxy_tries = TAVO_PROXY_CONNECT_TRIES);
int tav_tavo_disable_port(uint32_t conn_id, int disable);
// Writes the 6-byte header in front of payload and the frame to the port.
int tav_tavo_tx_frame(uint32_t conn_id, int service_type, int client_id, uint8_t *payload,
                      int payload_len);

// ---- Receive demultiplexer (tav_tavo_rx.cpp) ----
void tav_tavo_rx_msg(uint32_t conn_id, uint8_t *data, int size);
// Forgets a frame of the proxy port's stream that a read cut off; called when its
// connection has closed and no receive thread reads it.
void tav_tavo_rx_proxy_stream_reset();
// The proxy connection closed: port 47 becomes inactive, to be opened again by the next
// frame for it.
void tav_tavo_proxy_closed();

// ---- The book of service clients (tav_tavo_book.cpp), the only code that walks or frees
// its nodes. Every operation takes the port's mutex. ----
// The list index of a service (0..43 as is, 227 at 44, 45 for none).
int tav_tavo_get_book_keep_srvc_id(int service_id);
// The service of a list index: the index itself for 1..43, 227 for index 44.
uint32_t tav_tavo_book_index_srvc_id(int index);
int tav_tavo_add_tav_service_client(uint32_t conn_id, int service_id, uint8_t client_id,
                                    uint32_t tavo_client_id);
int tav_tavo_remove_tav_service_client(uint32_t conn_id, int service_id, uint8_t client_id,
                                       uint32_t tavo_client_id);
// True when tavo_client_id holds client_id of service_id on conn_id in the book.
bool tav_tavo_owns_tav_service_client(uint32_t conn_id, int service_id, uint8_t client_id,
                                      uint32_t tavo_client_id);
// Runs with the port's mutex held, for each owner found.
typedef void (*tav_tavo_book_owner_fn)(uint32_t tavo_client_id, void *ctx);
// The owners of a frame of the service at list index on conn_id: for client_id 0xFF every
// owner of an id of the service, in list order; otherwise the owner of client_id. False
// when no owner holds client_id.
bool tav_tavo_book_find_owners(uint32_t conn_id, int index, uint8_t client_id,
                               tav_tavo_book_owner_fn fn, void *ctx);
// Runs with the port's mutex held, for each id taken off the book.
typedef void (*tav_tavo_book_release_fn)(uint32_t conn_id, uint32_t service_id, uint8_t client_id);
// Takes every id that tavo_client_id owns on any port off the book, calling release for
// each before its node is freed.
void tav_tavo_book_take_client(uint32_t tavo_client_id, tav_tavo_book_release_fn release);
// Drops every node of the port's book, telling nobody.
void tav_tavo_book_clear_port(uint32_t conn_id);
// Drops every node of every port's book, one port at a time, telling nobody (modem reset).
void tav_tavo_forget_all_tav_service_clients();
// Runs with the port's mutex held, for each node of the port's book.
typedef void (*tav_tavo_book_visit_fn)(int index, const clnt_srv_info &node, void *ctx);
// Visits every node of the port's book, list by list, each in list order.
void tav_tavo_book_walk(uint32_t conn_id, tav_tavo_book_visit_fn fn, void *ctx);

// ---- Control service, sending side (tav_tavo_ctl_tx.cpp) ----
void tav_ctl_conn_txns_init();
// owner is the client connection that sent the request (counted against its limit of
// TAV_CTL_MAX_TXNS_PER_CLIENT on the port), or -1 for a request of the daemon's own.
int tav_ctl_tx_msg(const tavo_msg_hdr *req_hdr, int msg_id, uint8_t *tlv, int tlv_len, int want_txn,
                   int32_t owner = TAVO_NO_REPLY_CLIENT_ID);
int tav_ctl_handle_request(const tavo_msg_hdr *req_hdr, const uint8_t *cmd_data,
                           int32_t owner = TAVO_NO_REPLY_CLIENT_ID);
void tav_ctl_send_tav_sync_msg(uint32_t conn_id);
int tav_tavo_handle_raw_tav_ctl_req(const tavo_msg_hdr *req_hdr, uint8_t *payload, int len,
                                    int32_t owner = TAVO_NO_REPLY_CLIENT_ID);
int tav_ctl_txn_id_cmp(tav_util_txn *txn, uint32_t key);
// The control message id that client request msg_id is sent as; 0 when it has none.
uint16_t tav_ctl_msg_id_of_request(uint32_t msg_id);
// Key of an answer for tav_ctl_answer_cmp: its transaction id and control message id.
constexpr uint32_t tav_ctl_answer_key(uint8_t txn_id, uint16_t msg_id) {
  return static_cast<uint32_t>(txn_id) | static_cast<uint32_t>(msg_id) << 8;
}
// Compare callback of an answer: 1 when the record's transaction id (never 0) and control
// message id are both the key's; an answer that matches only the id is no answer to it.
int tav_ctl_answer_cmp(tav_util_txn *txn, uint32_t key);
// Ends what is due on conn_id at now_ms: a pending transaction past its time-out becomes
// expired and its requester gets the -1 failure reply; an expired one past its second
// time-out is freed, and its id with it. Returns the milliseconds until the port's next
// deadline, or -1 when it has none. Runs on the port's receive thread.
int tav_ctl_expire_txns(uint32_t conn_id, int64_t now_ms);
// The port I/O layer's timer callback: tav_ctl_expire_txns at the monotonic time.
int tav_ctl_txn_timer_cb(uint32_t conn_id);
// The time-out in use (TAV_CTL_TXN_TIMEOUT_MS unless the platform shortens it for tests).
int tav_ctl_txn_timeout_ms();
void tav_ctl_delete_all_txns();
// Drops the port's transactions, telling nobody (a port that reports a reset late).
void tav_ctl_delete_port_txns(uint32_t conn_id);
// Sets the last transaction id given out on conn_id; the next request takes the one after.
void tav_ctl_set_last_txn_id(uint32_t conn_id, uint8_t txn_id);
// Marks the client's pending transactions on every port as having no requester; they stay
// until the modem answers them or a reset drops them.
void tav_ctl_delete_all_tavo_client_txns(int32_t tavo_client_id);
// Whether the requester of a transaction of conn_id was deleted; takes the port's txn_mutex.
bool tav_ctl_txn_requester_gone(uint32_t conn_id, const tav_ctl_txn *txn);
// Whether a transaction of conn_id timed out; takes the port's txn_mutex.
bool tav_ctl_txn_expired(uint32_t conn_id, const tav_ctl_txn *txn);

// ---- Control service, receiving side (tav_tavo_ctl_rx.cpp) ----
void tav_ctl_rx_msg(uint32_t conn_id, uint8_t control_flags, uint8_t *payload, int len);
int tav_ctl_read_client_id_tlv(uint8_t *tlv, int len, uint8_t *client_id, uint32_t *service_id);

// ---- Modem reset and recovery (tav_tavo_reset.cpp) ----
void tav_tavo_io_event_cb(uint32_t conn_id, uint32_t event);
void tav_tavo_handle_sync_ind(uint32_t conn_id);
// Ends any reset without the recovery: the modem is out of reset and no port waits for its
// SYNC indication.
void tav_tavo_reset_clear();

// ---- Packet hex dump (tav_tavo_hex_dump.cpp) ----
void tav_tavo_hex_dump(const uint8_t *data, int len);

// ---- What the state dump reads: each module copies its own state, under its own lock and
// only for the time of the copy ----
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
void tav_tavo_rx_get_counts(uint32_t conn_id, tav_tavo_port_counts *out);
void tav_tavo_tx_get_counts(uint32_t conn_id, tav_tavo_port_counts *out);
uint32_t tav_tavo_get_status_flags(uint32_t conn_id);

// One owner of ids of one service on a port (tav_tavo_book.cpp).
struct tav_tavo_book_entry {
  uint32_t service_id;
  uint32_t tavo_client_id;
  uint8_t client_ids[TAVO_SRVC_CLIENT_SLOTS];  // TAVO_FREE_SLOT where none
};
// Appends the port's book, service by service, newest owner first.
void tav_tavo_book_copy(uint32_t conn_id, std::vector<tav_tavo_book_entry> *out);

// One pending control transaction of a port (tav_tavo_ctl_tx.cpp).
struct tav_ctl_pending_entry {
  uint8_t txn_id;
  uint16_t ctl_msg_id;
  uint32_t msg_id;          // the client request it was sent for
  bool has_requester;       // false: asked for no reply, or the requester was deleted
  uint32_t tavo_client_id;  // the requester, when there is one
  int64_t sent_ms;
  bool expired;  // timed out: kept only for a late answer
};
// Appends the port's transactions that wait for the modem's answer, newest first.
void tav_ctl_pending_copy(uint32_t conn_id, std::vector<tav_ctl_pending_entry> *out);

// One registered client (tav_tavo_client.cpp).
struct tav_tavo_registry_entry {
  uint32_t tavo_client_id;
  uint32_t raw_ind_enabled;
};
void tav_tavo_registry_copy(std::vector<tav_tavo_registry_entry> *out);

// Modem resets detected and recoveries completed since start (tav_tavo_reset.cpp).
void tav_tavo_reset_get_counts(uint64_t *resets, uint64_t *recoveries);
