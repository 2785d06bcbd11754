// Test helper: a control transaction waiting on a port's list, as a good send leaves it.
#pragma once

#include <cstdint>

#include "src/tav_tavo.h"
#include "src/tav_tavo_ctl.h"
#include "src/tav_tavo_lock.h"
#include "tests/support/tav_test_core.h"
#include "util/tav_util_txn.h"

// Adds a pending transaction (no reference held) for a request msg_id from requester, sent
// as control message ctl_msg_id (by default the one that msg_id is sent as; a raw request
// names its own), naming service (-1: none) and, for a release, client_id.
inline tav_ctl_txn *tav_test_add_pending(uint32_t conn_id, uint8_t txn_id, uint32_t msg_id,
                                         uint32_t requester, uint16_t ctl_msg_id = 0,
                                         int16_t service = -1, uint8_t client_id = 0xFF) {
  tav_util_txn *rec = tav_ctl_alloc_txn(conn_id);
  tav_ctl_txn *txn = reinterpret_cast<tav_ctl_txn *>(rec);
  txn->req_hdr.msg_id = msg_id;
  txn->req_hdr.tavo_client_id = requester;
  txn->req_hdr.conn_id = conn_id;
  txn->tavo_txn = txn_id;
  txn->ctl_msg_id = ctl_msg_id != 0 ? ctl_msg_id : tav_ctl_msg_id_of_request(msg_id);
  txn->owner = static_cast<int32_t>(requester);
  txn->req_service = service;
  txn->req_client_id = client_id;
  tav_ctl_release_txn(conn_id, rec, 0);
  return txn;
}

// Gives a pending transaction its deadline and arms the port's time-outs, as its send does.
inline void tav_test_set_deadline(uint32_t conn_id, tav_ctl_txn *txn, int64_t deadline_ms) {
  tav_ctl_set_txn_deadline(conn_id, txn, deadline_ms);
}
