// Client messages and the registry: the dispatch of a client's message, sends and
// broadcasts to clients, the deletion of a client, and the registry's copy.
#pragma once

#include <cstdint>
#include <vector>

#include "src/tav_tavo.h"

// Dispatches one complete client message (header and payload, no socket header) that the
// connection of sender_id sent; the buffer is written to (framing in place), and msg must
// have the client headroom in front of it.
// Thread: main (the front end's read of a client). Locks: expects none held, tavo_client_
// table_mutex included; takes in turn the registry's, a port's mutex, its txn_mutex and
// tx_mutex, and a client's send lock for each reply. Blocks: for the device write of a
// request to the modem, and for opening a port that is not open yet (one proxy attempt at
// most); replies to clients do not wait. Returns 0 when the message was handled (its reply,
// if any, sent by the handler), else the result that was sent back to the sender as the
// failure reply (-1, -5, ...).
tavo_result tav_tavo_tx_msg(uint8_t *msg, int size, int32_t sender_id);
// Builds tavo_msg_hdr in the 32 bytes before payload and sends it; payload must have 40
// writable bytes in front of it.
void tav_tavo_send_client_msg(uint32_t msg_id, uint32_t tavo_client_id, uint32_t clnt_txn,
                              uint32_t conn_id, uint32_t service_id, uint8_t client_id,
                              uint8_t control_flags, int32_t result_code, int32_t tav_err_code,
                              uint8_t *payload, int payload_len);
// The most clients the registry holds: each client connection registers its own id only, and
// the front end has fewer connections.
constexpr int TAVO_REGISTRY_MAX = 64;
// The registry's mutex (plain; order: src/tav_tavo_lock.h), named here so that the entry
// points below can say they take it; only the registry's file locks it.
tav_mutex *tav_tavo_registry_mutex();
// Sends system indication ind (12..15) to every registered client; block may be null. Takes
// the registry's mutex to copy the recipients and sends after letting it go.
void tav_tavo_broadcast_sys_ind(uint32_t ind, const uint8_t *block)
    TAV_EXCLUDES(*tav_tavo_registry_mutex());
// Sends the control indication ind_id of conn_id, the whole control message at payload, in
// place, to every registered client that asked for raw indications.
void tav_tavo_broadcast_raw_ind(uint32_t conn_id, uint16_t ind_id, uint8_t control_flags,
                                uint8_t *payload, int len) TAV_EXCLUDES(*tav_tavo_registry_mutex());
// Deletes the client's registration, service clients (released at the modem) and
// pending transactions (kept without requester until the modem answers them).
// Thread: main (the front end closing a connection). Locks: expects none held; takes the
// registry's, each port's txn_mutex, then each port's mutex, writing the book's release requests
// after releasing it (their txn_mutex and tx_mutex). Blocks: for those device writes.
// Returns nothing; a client that is not registered is still cleaned up.
void tav_tavo_delete_client(int32_t tavo_client_id) TAV_EXCLUDES(*tav_tavo_registry_mutex());
// Adds id to the registry. 0 when it is registered afterwards (a duplicate included), -1
// when no node could be allocated or the registry holds TAVO_REGISTRY_MAX clients already.
tavo_result tav_tavo_register_client(uint32_t id, uint32_t raw)
    TAV_EXCLUDES(*tav_tavo_registry_mutex());
// Sets up the registry (empty) and its mutex; at start-up, before any other thread.
void tav_tavo_registry_init();
// Empties the registry, telling nobody.
void tav_tavo_registry_deinit() TAV_EXCLUDES(*tav_tavo_registry_mutex());
// Sets the front end that messages go to; null: messages go nowhere.
void tav_tavo_set_frontend(const tav_tavo_frontend_ops *frontend);

// One registered client (tav_tavo_client.cpp).
struct tav_tavo_registry_entry {
  uint32_t tavo_client_id;
  uint32_t raw_ind_enabled;
};
// For the state dump: appends the registry, newest first. Any thread; takes the registry's
// mutex for the copy only; never blocks.
void tav_tavo_registry_copy(std::vector<tav_tavo_registry_entry> *out)
    TAV_EXCLUDES(*tav_tavo_registry_mutex());
