// Test helper: a control transaction waiting on a port's list, as a good send leaves it.
#pragma once

#include <cstdint>

#include "proto/tav_proto_msg.h"
#include "src/tav_tavo_ctl.h"
#include "tests/support/tav_test_core.h"

// The owner argument's default: the connection that the requester's id names.
constexpr int64_t kTavTestRequesterOwns = INT64_MIN;

// Adds a pending transaction (no reference held) for a request msg_id from requester, sent
// as control message ctl_msg_id (by default the one that msg_id is sent as; a raw request
// names its own), naming service (-1: none) and, for a release, client_id, and counted
// against owner's limit.
inline tav_ctl_txn *tav_test_add_pending(uint32_t conn_id, uint8_t txn_id, uint32_t msg_id,
                                         uint32_t requester, uint16_t ctl_msg_id = 0,
                                         int16_t service = -1, uint8_t client_id = 0xFF,
                                         int64_t owner = kTavTestRequesterOwns) {
  tavo_msg_hdr req{};
  req.msg_id = msg_id;
  req.tavo_client_id = requester;
  req.conn_id = conn_id;
  return tav_ctl_add_pending_txn(
      conn_id, req, txn_id, ctl_msg_id != 0 ? ctl_msg_id : tav_ctl_msg_id_of_request(msg_id),
      static_cast<int32_t>(owner == kTavTestRequesterOwns ? requester : owner), service, client_id);
}

// Gives a pending transaction its deadline and arms the port's time-outs, as its send does.
inline void tav_test_set_deadline(uint32_t conn_id, tav_ctl_txn *txn, int64_t deadline_ms) {
  tav_ctl_set_txn_deadline(conn_id, txn, deadline_ms);
}
