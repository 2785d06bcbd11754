// Test helper: a control transaction waiting on a port's list, as a good send leaves it.
#pragma once

#include <cstdint>

#include "src/tav_tavo.h"
#include "util/tav_util_txn.h"

// Adds a pending transaction (no reference held) for a request msg_id from requester. A raw
// control request (11) names the control message it was sent as in raw_ctl_msg_id.
inline tav_ctl_txn *tav_test_add_pending(uint32_t conn_id, uint8_t txn_id, uint32_t msg_id,
                                         uint32_t requester, uint16_t raw_ctl_msg_id = 0) {
  tav_ctl_conn_txns_rec &port = tav_ctl_conn_txns[conn_id];
  tav_util_txn *rec = tav_util_alloc_and_addref_txn(sizeof(tav_ctl_txn), nullptr, &port.txn_list,
                                                    port.txn_mutex.native());
  tav_ctl_txn *txn = reinterpret_cast<tav_ctl_txn *>(rec);
  txn->req_hdr.msg_id = msg_id;
  txn->req_hdr.tavo_client_id = requester;
  txn->req_hdr.conn_id = conn_id;
  txn->tavo_txn = txn_id;
  // The control message a request of msg_id is sent as, which its answer must carry.
  switch (msg_id) {
    case TAVO_MSG_GET_CLIENT_ID:
      txn->ctl_msg_id = TAV_CTL_GET_CLIENT_ID;
      break;
    case TAVO_MSG_RELEASE_CLIENT_ID:
      txn->ctl_msg_id = TAV_CTL_RELEASE_CLIENT_ID;
      break;
    case TAVO_MSG_SET_DATA_FORMAT:
      txn->ctl_msg_id = TAV_CTL_SET_DATA_FORMAT;
      break;
    case TAVO_MSG_REG_PWR_SAVE_MODE:
      txn->ctl_msg_id = TAV_CTL_REG_PWR_SAVE_MODE;
      break;
    case TAVO_MSG_CONFIG_PWR_SAVE:
      txn->ctl_msg_id = TAV_CTL_CONFIG_PWR_SAVE;
      break;
    case TAVO_MSG_SET_PWR_SAVE_MODE:
      txn->ctl_msg_id = TAV_CTL_SET_PWR_SAVE_MODE;
      break;
    case TAVO_MSG_GET_PWR_SAVE_MODE:
      txn->ctl_msg_id = TAV_CTL_GET_PWR_SAVE_MODE;
      break;
    case TAVO_MSG_GET_VERSION_INFO:
      txn->ctl_msg_id = TAV_CTL_GET_VERSION_INFO;
      break;
    default:
      txn->ctl_msg_id = raw_ctl_msg_id;
      break;
  }
  tav_util_release_txn(rec, 0, &port.txn_list, port.txn_mutex.native());
  return txn;
}
