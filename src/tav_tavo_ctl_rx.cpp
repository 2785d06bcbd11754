// The control service's receiving side: control responses matched with their transactions
// and answered to the requesting clients, and control indications (raw forwarding, SYNC,
// power save).
#include <array>
#include <cstdint>

#include "platform/tav_diag.h"
#include "proto/tav_proto_block.h"
#include "proto/tav_proto_msg.h"
#include "src/tav_tavo.h"
#include "src/tav_tavo_book.h"
#include "src/tav_tavo_client.h"
#include "src/tav_tavo_conn.h"
#include "src/tav_tavo_ctl.h"
#include "src/tav_tavo_ctl_list.h"
#include "src/tav_tavo_grants.h"
#include "src/tav_tavo_lock.h"
#include "src/tav_tavo_reset.h"
#include "util/tav_util_tlv.h"
#include "util/tav_util_txn.h"
#include "util/tav_util_wire.h"

namespace {

constexpr uint32_t TAV_CTL_VERSION_LIST_TLV_TYPE = 0x01;
constexpr uint32_t TAV_CTL_PWR_SAVE_MODE_TLV_TYPE = 0x01;
constexpr uint32_t TAV_CTL_PWR_SAVE_IND_TLV_TYPE = 0x10;

// Smallest value lengths of the items that are read (the client id and link-protocol
// items' are in proto/tav_proto_msg.h).
constexpr int32_t TAV_CTL_PWR_SAVE_MODE_LEN = 4;
constexpr int32_t TAV_CTL_PWR_SAVE_IND_LEN = 8;
constexpr int32_t TAV_CTL_VERSION_ENTRY_LEN = 5;

constexpr uint32_t TAVO_NO_REPLY = static_cast<uint32_t>(TAVO_NO_REPLY_CLIENT_ID);

// A cursor over the TLV items of one control message.
struct tav_ctl_tlv_cursor {
  uint8_t *pos;
  int32_t remaining;
};

struct tav_ctl_tlv_item {
  uint32_t type;
  int32_t length;
  uint8_t *value;
};

bool tav_ctl_read_item(tav_ctl_tlv_cursor *c, tav_ctl_tlv_item *item) {
  item->type = 0;
  item->length = 0;
  item->value = nullptr;
  return tav_util_read_std_tlv(&c->pos, &c->remaining, &item->type, &item->length, &item->value) >=
         0;
}

// Version list of a 0x21 response into the reply block.
tavo_result tav_ctl_parse_version_list(tav_ctl_tlv_cursor *c, uint8_t *block) {
  static const char kStdoutLine[] = "  Parsing the version information ...\n";
  tav_diag_stdout_line(kStdoutLine);
  TAV_LOG_INFO(" Parsing the version information ...\n");

  tav_ctl_tlv_item item;
  if (!tav_ctl_read_item(c, &item)) return TAVO_RESULT_FAILED;
  TAV_LOG_INFO("Parsing the version list \n");
  if (item.type != TAV_CTL_VERSION_LIST_TLV_TYPE || item.length < 1) return TAVO_RESULT_FAILED;

  const uint32_t count = item.value[0];
  if (count > static_cast<uint32_t>(TAVO_MAX_VERSION_ENTRIES)) {
    TAV_LOG_INFO(" Num of instances greater than Max service version:%d\n",
                 TAVO_MAX_VERSION_ENTRIES);
    return TAVO_RESULT_FAILED;
  }
  if (item.length < 1 + TAV_CTL_VERSION_ENTRY_LEN * static_cast<int32_t>(count))
    return TAVO_RESULT_FAILED;

  tavo_version_list_reply list{};
  list.count = count;
  TAV_LOG_INFO("Number of instances is :%d\n", count);
  for (uint32_t i = 0; i < count; i++) {
    const uint8_t *entry = item.value + 1 + TAV_CTL_VERSION_ENTRY_LEN * i;
    const tavo_version_entry e{entry[0], get_le16(entry + 1), get_le16(entry + 3)};
    list.entries[i] = e;
    TAV_LOG_INFO("Service ID ........%d\n", e.service_id);
    TAV_LOG_INFO("Major Number.......%d\n", e.major);
    TAV_LOG_INFO("Minor Number.......%d\n", e.minor);
  }
  tavo_block_write(block, list);
  TAV_LOG_INFO("Parsing successful ........\n");
  return TAVO_RESULT_OK;
}

// Link protocol of a 0x26 response: the last type 0x10 item wins.
tavo_result tav_ctl_handle_set_data_format_rsp(tav_ctl_tlv_cursor *c, uint8_t *block) {
  while (c->remaining > 0) {
    tav_ctl_tlv_item item;
    if (!tav_ctl_read_item(c, &item)) return TAVO_RESULT_FAILED;
    if (item.type == TAV_CTL_LINK_PROT_TLV_TYPE) {
      if (item.length < TAV_CTL_LINK_PROT_TLV_LEN) return TAVO_RESULT_FAILED;
      tavo_block_write(block, tavo_link_protocol_reply{get_le16(item.value)});
    } else {
      TAV_LOG_ERR("tav_ctl_handle_set_data_format_rsp, skipping unknown type = %d\n", item.type);
    }
  }
  return TAVO_RESULT_OK;
}

// Power-save mode of a 0x2B response. No item at all is a success with an empty block.
tavo_result tav_ctl_get_pwr_save_mode_rsp(tav_ctl_tlv_cursor *c, uint8_t *block) {
  tav_ctl_tlv_item item;
  if (!tav_ctl_read_item(c, &item)) return TAVO_RESULT_OK;
  if (item.type != TAV_CTL_PWR_SAVE_MODE_TLV_TYPE) {
    TAV_LOG_ERR("tav_ctl_get_pwr_save_mode_rsp: Unknown TLV type = %x", item.type);
    return TAVO_RESULT_FAILED;
  }
  if (item.length < TAV_CTL_PWR_SAVE_MODE_LEN) return TAVO_RESULT_FAILED;
  tavo_block_write(block, tavo_pwr_save_mode_reply{get_le32(item.value)});
  return TAVO_RESULT_OK;
}

}  // namespace

namespace {

// The client id item of a 0x22 or 0x23 response, read before the book is looked at.
struct tav_ctl_id_item {
  bool present = false;
  uint8_t client_id = 0;
  uint32_t service_id = 0;
};

// Parses the items after the result item into block, without any lock; a grant or release
// leaves its id in *id for the book. Returns the reply's result code.
tavo_result tav_ctl_parse_response(uint16_t msg_id, tav_ctl_tlv_cursor *c, uint8_t *block,
                                   tav_ctl_id_item *id) {
  switch (msg_id) {
    case TAV_CTL_GET_VERSION_INFO:
      return tav_ctl_parse_version_list(c, block);
    case TAV_CTL_GET_CLIENT_ID:
    case TAV_CTL_RELEASE_CLIENT_ID: {
      const tavo_result rc =
          tav_ctl_read_client_id_tlv(c->pos, c->remaining, &id->client_id, &id->service_id);
      if (rc != TAVO_RESULT_OK) return rc;
      id->present = true;
      if (msg_id == TAV_CTL_GET_CLIENT_ID)
        tavo_block_write(block, tavo_client_id_reply{id->client_id, id->service_id});
      return TAVO_RESULT_OK;
    }
    case TAV_CTL_SET_DATA_FORMAT:
      return tav_ctl_handle_set_data_format_rsp(c, block);
    case TAV_CTL_REG_PWR_SAVE_MODE:
    case TAV_CTL_CONFIG_PWR_SAVE:
    case TAV_CTL_SET_PWR_SAVE_MODE:
      return TAVO_RESULT_OK;
    case TAV_CTL_GET_PWR_SAVE_MODE:
      return tav_ctl_get_pwr_save_mode_rsp(c, block);
    default:
      TAV_LOG_ERR("tav_ctl_rx_msg Unhandled RX msg ID = %d\n", msg_id);
      return TAVO_RESULT_FAILED;
  }
}

// The book's part of a grant or release, under the port's mutex. A grant for a requester
// that was deleted, or that was told -1 when its request timed out, is to be given back
// (*give_back), as is one the book refuses; a release its deleted requester asked for leaves
// the book alone, as its deletion cleared it, while a late release still takes the id off the
// book, as the modem has let it go. The record is on conn_id's list: its request named
// conn_id. Returns the reply's result code.
tavo_result tav_ctl_book_response(uint32_t conn_id, uint16_t msg_id, const tavo_msg_hdr &req,
                                  int req_service, bool requester_gone, bool late,
                                  const tav_ctl_id_item &id, bool *give_back)
    TAV_REQUIRES(*tav_tavo_conn_mutex(conn_id)) {
  if (msg_id == TAV_CTL_GET_CLIENT_ID) {
    if (requester_gone || late) {
      *give_back = true;
      return TAVO_RESULT_OK;
    }
    // An id of another service than the one asked for is no answer to the request: the
    // requester is refused and the id, which nobody holds, given back.
    if (req_service >= 0 && static_cast<uint32_t>(req_service) != id.service_id) {
      TAV_LOG_ERR(
          "tav_ctl_rx_msg: grant of client %d of service %d answers a request for service %d, "
          "conn_id=%d, given back\n",
          id.client_id, id.service_id, req_service, conn_id);
      *give_back = true;
      return TAVO_RESULT_FAILED;
    }
    const tavo_result added = tav_tavo_add_tav_service_client_locked(
        conn_id, static_cast<int>(id.service_id), id.client_id, req.tavo_client_id);
    *give_back = added != TAVO_RESULT_OK;
    return added;
  }
  // A release with no requester comes from client deletion, which dropped the id already.
  if (req.tavo_client_id == TAVO_NO_REPLY || requester_gone) return TAVO_RESULT_OK;
  return tav_tavo_remove_tav_service_client_locked(conn_id, static_cast<int>(id.service_id),
                                                   id.client_id, req.tavo_client_id);
}

void tav_ctl_rx_response(uint32_t conn_id, uint8_t control_flags, uint8_t *payload, int len,
                         tav_ctl_tlv_cursor *c) {
  tav_ctl_msg_hdr ctl;
  tav_ctl_msg_hdr_read(payload, &ctl);
  const uint8_t txn_id = ctl.txn_id;
  const uint16_t msg_id = ctl.msg_id;

  // Only the record of this very request answers: its id and its control message id.
  tav_util_txn *rec =
      tav_ctl_find_txn(conn_id, tav_ctl_answer_key(txn_id, msg_id), tav_ctl_answer_cmp);
  if (rec == nullptr) {
    TAV_LOG_ERR("tav_ctl_rx_msg Can't find txn info for txn_id = %d\n", txn_id);
    tav_tavo_grants_unclaimed_response(conn_id, msg_id, c->pos, c->remaining);
    return;
  }
  // The reference keeps the record alive; its fields were written before it became findable.
  const tav_ctl_txn *txn = reinterpret_cast<const tav_ctl_txn *>(rec);
  const tavo_msg_hdr req = txn->req_hdr;
  const uint8_t tavo_txn = txn->tavo_txn;
  const int req_service = txn->req_service;
  const uint8_t req_client_id = txn->req_client_id;

  std::array<uint8_t, TAVO_REPLY_BUF_SIZE> reply{};
  uint8_t *block = reply.data() + TAVO_CLIENT_HEADROOM;
  TAV_LOG_INFO(" Striping of the standard result code ...\n");
  // A result item too short for its result and error fields counts as none (-1).
  int32_t error = 0;
  tavo_result status =
      static_cast<tavo_result>(tav_util_get_std_result_code(&c->pos, &c->remaining, &error));
  const tavo_result modem_status = status;
  tav_ctl_id_item id;
  if (status == TAVO_RESULT_OK) status = tav_ctl_parse_response(msg_id, c, block, &id);
  bool requester_gone;
  bool late;
  bool give_back = false;
  {
    // The requester is looked at and the book updated under the port's mutex. A client
    // deletion marks its transactions before it clears the book under this mutex: a grant
    // booked here for a requester still there is given back by that clearing, and one whose
    // requester is gone is given back below, never booked. Nothing else runs under it.
    tav_lock_guard book(tav_tavo_conn_mutex(conn_id));
    requester_gone = tav_ctl_txn_requester_gone(conn_id, txn);
    late = tav_ctl_txn_expired(conn_id, txn);
    if (status == TAVO_RESULT_OK && id.present)
      status = tav_ctl_book_response(conn_id, msg_id, req, req_service, requester_gone, late, id,
                                     &give_back);
  }
  // A grant that nobody will hold goes back to the modem once the mutex is released.
  if (give_back) tav_ctl_give_back_client_id(conn_id, id.service_id, id.client_id);
  // What the modem now holds goes on record before anybody hears of it.
  if (modem_status == TAVO_RESULT_OK)
    tav_tavo_grants_note_response(conn_id, msg_id, c->pos, c->remaining);
  if (modem_status != TAVO_RESULT_OK && msg_id == TAV_CTL_RELEASE_CLIENT_ID &&
      req.tavo_client_id == TAVO_NO_REPLY) {
    TAV_LOG_ERR(
        "tav_ctl_rx_msg: release without requester refused, conn_id=%d, txn_id=%d, "
        "error=%d\n",
        conn_id, txn_id, error);
    // The modem holds no such id for this daemon: nothing is left to give back.
    if (req_service >= 0)
      tav_tavo_grants_note_refused_release(conn_id, static_cast<uint32_t>(req_service),
                                           req_client_id);
  }
  // The record's id is free before its requester hears the answer: a client that sends its
  // next request as soon as the reply arrives must find the id it frees available.
  tav_ctl_release_txn(conn_id, rec, 1);

  // An answer that nobody waits for any more is consumed, its effects on the book taken: its
  // requester heard -1 at the time-out, or left.
  if (late) {
    TAV_LOG_ERR(
        "tav_ctl_rx_msg late response for txn_id = %d, msg_id = 0x%x of tavo client %x, "
        "consumed\n",
        txn_id, msg_id, req.tavo_client_id);
    return;
  }
  if (requester_gone) {
    TAV_LOG_INFO(
        "tav_ctl_rx_msg response for txn_id = %d, msg_id = 0x%x of deleted tavo client %x, "
        "consumed\n",
        txn_id, msg_id, req.tavo_client_id);
  }

  if (req.msg_id == TAVO_MSG_RAW_CTL_REQ) {
    TAV_LOG_INFO("Received TAV CTL RAW response ... tavo_txn=0x%x clnt_txn=0x%x\n", tavo_txn,
                 req.clnt_txn);
    tav_ctl_msg_hdr_set_txn_id(payload, static_cast<uint8_t>(req.clnt_txn & 0xFF));
    TAV_LOG_INFO("Sending raw control response with msg_id=0x%2x, tavo_clnt=0x%x, tavo_txn=0x%x\n",
                 msg_id, req.tavo_client_id, req.clnt_txn);
    if (req.tavo_client_id != TAVO_NO_REPLY && !requester_gone)
      tav_tavo_send_client_msg(TAVO_MSG_SERVICE, req.tavo_client_id, req.clnt_txn, req.conn_id,
                               req.service_id, req.client_id, control_flags, 0, 0, payload, len);
  } else if (req.tavo_client_id != TAVO_NO_REPLY && !requester_gone) {
    tav_tavo_send_client_msg(req.msg_id, req.tavo_client_id, req.clnt_txn, conn_id, req.service_id,
                             req.client_id, 0, status, error, block, TAVO_CMD_DATA_SIZE);
  }
}

// Power-save indication: system indication 12 with the two values of the last 0x10 item.
void tav_ctl_handle_pwr_save_ind(tav_ctl_tlv_cursor *c) {
  std::array<uint8_t, TAVO_CMD_DATA_SIZE> block{};
  bool have_values = false;
  while (c->remaining > 0) {
    tav_ctl_tlv_item item;
    if (!tav_ctl_read_item(c, &item)) return;
    if (item.type == TAV_CTL_PWR_SAVE_IND_TLV_TYPE) {
      if (item.length < TAV_CTL_PWR_SAVE_IND_LEN) return;
      tavo_block_write(block.data(),
                       tavo_pwr_save_ind{get_le32(item.value), get_le32(item.value + 4)});
      have_values = true;
    } else {
      TAV_LOG_ERR("tav_ctl_get_pwr_save_mode_rsp: Unknown TLV type = %x", item.type);
    }
  }
  if (have_values) tav_tavo_broadcast_sys_ind(TAVO_SYS_IND_PWR_SAVE_MODE, block.data());
}

void tav_ctl_rx_indication(uint32_t conn_id, uint8_t control_flags, uint8_t *payload, int len,
                           tav_ctl_tlv_cursor *c) {
  tav_ctl_msg_hdr ctl;
  tav_ctl_msg_hdr_read(payload, &ctl);
  const uint16_t ind_id = ctl.msg_id;
  // The whole control message goes, in place, to every client that asked for raw indications.
  tav_tavo_broadcast_raw_ind(conn_id, ind_id, control_flags, payload, len);

  TAV_LOG_INFO("tav_tavo: CTL indication received ind_id=%d, conn_id=%d\n", ind_id, conn_id);
  switch (ind_id) {
    case TAV_CTL_SYNC:
      tav_tavo_handle_sync_ind(conn_id);
      break;
    case TAV_CTL_REG_PWR_SAVE_MODE:
      tav_ctl_handle_pwr_save_ind(c);
      break;
    default:
      TAV_LOG_ERR("Unknown CTL indication received, ind_id=%x\n", ind_id);
      break;
  }
}

}  // namespace

tavo_result tav_ctl_read_client_id_tlv(uint8_t *tlv, int len, uint8_t *client_id,
                                       uint32_t *service_id) {
  if (tlv == nullptr || client_id == nullptr || service_id == nullptr) return TAVO_RESULT_FAILED;
  tav_ctl_tlv_cursor c{tlv, len};
  tav_ctl_tlv_item item{0, 0, nullptr};
  // The exported reader fails only with -1.
  if (tav_util_read_std_tlv(&c.pos, &c.remaining, &item.type, &item.length, &item.value) < 0)
    return TAVO_RESULT_FAILED;
  if (item.type != TAV_CTL_CLIENT_ID_TLV_TYPE || item.length < TAV_CTL_CLIENT_ID_TLV_LEN)
    return TAVO_RESULT_FAILED;
  *service_id = item.value[0];
  *client_id = item.value[1];
  return TAVO_RESULT_OK;
}

// payload is one control message in the port's receive buffer, with 40 writable bytes in
// front of it; raw replies and indications are sent from there.
void tav_ctl_rx_msg(uint32_t conn_id, uint8_t control_flags, uint8_t *payload, int len) {
  if (conn_id > TAVO_MAX_CONN_ID) {
    TAV_LOG_ERR("tav_ctl_rx_msg: bad conn_id = %d\n", conn_id);
    return;
  }
  tav_ctl_msg_hdr ctl = {};
  if (payload != nullptr && len >= TAV_CTL_MSG_HDR_SIZE) tav_ctl_msg_hdr_read(payload, &ctl);
  if (payload == nullptr || len < TAV_CTL_MSG_HDR_SIZE ||
      ctl.ctl_flags > TAV_CTL_FLAGS_INDICATION) {
    TAV_LOG_ERR("tav_ctl_rx_msg: tav_tavo_read_ctl_srvc_msg_hdr failed\n");
    return;
  }
  const int srvc_msg_len = ctl.srvc_msg_len;
  if (srvc_msg_len != len - TAV_CTL_MSG_HDR_SIZE) {
    TAV_LOG_ERR("tav_ctl_rx_msg RX: srvc_msg_len (%d) != rx_msg_len (%d)\n", srvc_msg_len,
                len - TAV_CTL_MSG_HDR_SIZE);
    return;
  }

  tav_ctl_tlv_cursor c{payload + TAV_CTL_MSG_HDR_SIZE, srvc_msg_len};
  switch (ctl.ctl_flags) {
    case TAV_CTL_FLAGS_INDICATION:
      tav_ctl_rx_indication(conn_id, control_flags, payload, len, &c);
      break;
    case TAV_CTL_FLAGS_RESPONSE:
      tav_ctl_rx_response(conn_id, control_flags, payload, len, &c);
      // An answer frees a transaction id: releases waiting for one get their turn.
      if (tav_ctl_release_queue_count(conn_id) != 0) tav_ctl_drain_releases(conn_id);
      break;
    default:
      TAV_LOG_ERR("tav_ctl_rx_msg received non-response msg = %x\n", ctl.msg_id);
      break;
  }
}
