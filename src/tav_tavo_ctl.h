// The control service: requests to the modem numbered per port, their transaction lists with
// time-outs, and the answers and indications that come back.
#pragma once

#include <cstdint>
#include <vector>

#include "src/tav_tavo.h"
#include "src/tav_tavo_conn.h"
#include "proto/tav_proto_msg.h"
#include "util/tav_util_txn.h"

// Control service: how long a control transaction waits for the modem's answer before its
// requester is told -1, and how long its id stays held after that for a late answer.
constexpr int TAV_CTL_TXN_TIMEOUT_MS = 30000;
// Control transactions that one client connection may hold on one port (answered late ones
// still holding their ids included); the port's 255 ids are shared by all.
constexpr int TAV_CTL_MAX_TXNS_PER_CLIENT = 64;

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
  // The service a get-client-id or release-client-id request names (-1: none, or another
  // request), and the client id a release names; read from its items when it is numbered.
  int16_t req_service;
  uint8_t req_client_id;
  // The port's epoch when the request was numbered: a request numbered before the port's
  // pending requests were ended (its connection closed, or the modem reset) ends too.
  uint32_t epoch;
};

// Releases of the daemon's own waiting for their turn on a port: at most one per id that
// can exist (TAVO_SRVC_CLIENT_IDS of each booked service, TAVO_BOOK_KEEP_LIST_COUNT lists).
constexpr int TAV_CTL_RELEASE_QUEUE_MAX = TAVO_BOOK_KEEP_LIST_COUNT * TAVO_SRVC_CLIENT_IDS;
// While releases wait, how often the port's receive thread tries them again when nothing
// else (a transaction id freed) gives them their turn.
constexpr int TAV_CTL_RELEASE_RETRY_MS = 1000;

// ---- Control service, sending side (tav_tavo_ctl_tx.cpp) ----
// Every port's transaction list empty and its ids starting again from 1; the time-out read
// from the platform. The deinit frees every transaction, telling nobody.
void tav_ctl_conn_txns_init();
void tav_ctl_conn_txns_deinit();
// Copies under the port's txn_mutex: the last transaction id given out, and the records on
// the list (those being numbered and deleted ones still referenced included).
uint8_t tav_ctl_last_txn_id(uint32_t conn_id);
int tav_ctl_txn_count(uint32_t conn_id);
// owner is the client connection that sent the request (counted against its limit of
// TAV_CTL_MAX_TXNS_PER_CLIENT on the port), or -1 for a request of the daemon's own.
tavo_result tav_ctl_tx_msg(const tavo_msg_hdr *req_hdr, int msg_id, uint8_t *tlv, int tlv_len,
                           int want_txn, int32_t owner = TAVO_NO_REPLY_CLIENT_ID);
tavo_result tav_ctl_handle_request(const tavo_msg_hdr *req_hdr, const uint8_t *cmd_data,
                                   int32_t owner = TAVO_NO_REPLY_CLIENT_ID)
    TAV_EXCLUDES(*tav_tavo_conn_mutex(req_hdr->conn_id));
void tav_ctl_send_tav_sync_msg(uint32_t conn_id) TAV_EXCLUDES(*tav_tavo_conn_mutex(conn_id));
// Releases an id at the modem with no requester: the answer goes to nobody and, when it
// comes, takes the id off the record of granted ids. A release that cannot go out now (no
// free transaction id, the write failed) waits in the port's release queue and goes out as
// ids free and the port takes frames again; the id stays on the record meanwhile. On a port
// in reset nothing is released or queued: the modem has forgotten the id. The queue keeps
// the services that the book keeps; the release of an id of another service is tried once.
// Returns 0 when the release went out, TAVO_RESULT_WAITING when it waits, -1 when it did not
// go out and does not wait (bad conn_id, service above 0xFF, a port in reset, a service the
// book does not keep, id 0xFF). Writes to the port; call it with none of the core's locks held.
tavo_result tav_ctl_release_client_id(uint32_t conn_id, uint32_t service_id, uint8_t client_id)
    TAV_EXCLUDES(*tav_tavo_conn_mutex(conn_id));
void tav_ctl_give_back_client_id(uint32_t conn_id, uint32_t service_id, uint8_t client_id)
    TAV_EXCLUDES(*tav_tavo_conn_mutex(conn_id));
// Sends what waits in the port's release queue, in order of service and id, until a send
// fails or nothing is left; does nothing while the port is not open or is in reset. Runs on
// any thread with none of the core's locks held; writes to the port.
void tav_ctl_drain_releases(uint32_t conn_id) TAV_EXCLUDES(*tav_tavo_conn_mutex(conn_id));
// One (service, client id) waiting in a port's release queue.
struct tav_ctl_release_entry {
  uint32_t service_id;
  uint8_t client_id;
};
// For the state dump and tests: appends the port's waiting releases, service by service, each
// service's ids in increasing order. Any thread; takes the port's txn_mutex for the copy.
void tav_ctl_release_queue_copy(uint32_t conn_id, std::vector<tav_ctl_release_entry> *out);
int tav_ctl_release_queue_count(uint32_t conn_id);
tavo_result tav_tavo_handle_raw_tav_ctl_req(const tavo_msg_hdr *req_hdr, uint8_t *payload, int len,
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
// deadline, or TAVO_IO_NO_DEADLINE when it has none. Runs on the port's receive thread.
int tav_ctl_expire_txns(uint32_t conn_id, int64_t now_ms);
// The port I/O layer's timer callback: tav_ctl_expire_txns at the monotonic time.
// Thread: the port's receive thread, before each of its waits. Locks: expects none held;
// takes the port's txn_mutex to decide, and sends the failure replies after releasing it
// (a client's send lock per reply). Blocks: no (replies to clients do not wait). Returns
// the milliseconds until the port's next deadline, or TAVO_IO_NO_DEADLINE when it has none.
int tav_ctl_txn_timer_cb(uint32_t conn_id);
// The time-out in use (TAV_CTL_TXN_TIMEOUT_MS unless the platform shortens it for tests).
int tav_ctl_txn_timeout_ms();
// Drops every port's transactions and release queue, telling nobody (the modem reset).
void tav_ctl_delete_all_txns();
// Drops the port's transactions and release queue, telling nobody.
void tav_ctl_delete_port_txns(uint32_t conn_id);
// A port that reports the modem's reset after the first report's clean-up: what it sent
// since went to a modem that has forgotten it. Every pending request of the port ends as
// tav_ctl_end_port_txns ends it (-1 to its requester, with a log line), and its release
// queue is emptied. Same thread and locks as tav_ctl_end_port_txns.
void tav_ctl_reset_port_txns(uint32_t conn_id);
// The port's connection closed (the proxy's): nothing will answer what waits on it. Every
// pending request ends now: its requester gets the reply of a refused request, with a log
// line, and its id is free; a release of the daemon's own goes back into the release queue,
// to go out on the next connection. A request numbered before this call but still being
// written ends when its sender is done with it. Thread: the port's receive thread at the close, or
// a sender that finds the port closed after its write. Locks: none of the port's (its mutex may be
// held); takes the port's txn_mutex for the list, then sends with it let go. Never blocks.
void tav_ctl_end_port_txns(uint32_t conn_id);
// A request of conn_id whose frame the port layer gave up: the driver refused it, took none
// of it in the port's budget, or (partly_written) took only part of it. The modem cannot
// answer a frame it never had, so the request ends now: its requester gets the reply of a
// refused request, with a log line, its transaction id is free again, and a release that
// nobody holds goes back into the release queue. A frame the driver took part of might still
// be answered: that request only becomes due, and the time-out path ends it and keeps its id
// for a late answer. So does one that its sender still holds. Thread: the port's receive
// thread. Locks: takes the port's txn_mutex, and sends with it let go. Never blocks.
void tav_ctl_end_unwritten_txn(uint32_t conn_id, uint8_t txn_id, uint16_t msg_id,
                               bool partly_written);
// Ends the port's pending requests that were numbered before its last ending (by
// tav_ctl_end_port_txns or tav_ctl_reset_port_txns) and that their senders held then, as
// that ending did. Same thread and locks as those.
void tav_ctl_end_stale_txns(uint32_t conn_id);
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
// Reads the client id item (type 1: service id byte, client id byte) at the front of tlv.
// 0, or -1 when len bytes hold no such item.
tavo_result tav_ctl_read_client_id_tlv(uint8_t *tlv, int len, uint8_t *client_id,
                                       uint32_t *service_id);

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
// For the state dump: appends the port's transactions that wait for the modem's answer,
// newest first. Any thread; takes the port's txn_mutex for the copy only; never blocks.
void tav_ctl_pending_copy(uint32_t conn_id, std::vector<tav_ctl_pending_entry> *out);
