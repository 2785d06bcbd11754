// Client messages: the dispatch of each message a client sent, the registry of clients
// for system indications, sends and broadcasts to clients, and the deletion of a client
// with everything it owns in the multiplexer.
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>

#include "platform/tav_diag.h"
#include "proto/tav_proto_block.h"
#include "src/tav_tavo.h"
#include "src/tav_tavo_book.h"
#include "src/tav_tavo_client.h"
#include "src/tav_tavo_conn.h"
#include "src/tav_tavo_ctl.h"
#include "src/tav_tavo_lock.h"

namespace {

// Client registry (newest first).
struct tavo_client_node {
  tavo_client_node *next;
  uint32_t tavo_client_id;
  uint32_t raw_ind_enabled;
};
// Plain. Guards tavo_client_list (order: src/tav_tavo_lock.h).
tav_mutex tavo_client_list_mutex{TAV_LOCK_RANK_REGISTRY, "tavo_client_list_mutex"};
tavo_client_node *tavo_client_list TAV_GUARDED_BY(tavo_client_list_mutex);

// The front end that messages to clients go to; set at start-up, before any other thread.
std::atomic<const tav_tavo_frontend_ops *> tavo_frontend{nullptr};

constexpr uint32_t TAVO_NO_CLIENT = static_cast<uint32_t>(TAVO_NO_REPLY_CLIENT_ID);
constexpr uint32_t TAVO_SYS_IND_CONN_ID = 0xFFFFFFFFu;

// Sends the registry reply (result 0) or the failure reply: the request's header fields
// with the given client id and result, and an all-zero block.
void tavo_send_reply(const tavo_msg_hdr &hdr, uint32_t tavo_client_id, int32_t result_code) {
  if (tavo_client_id == TAVO_NO_CLIENT) return;
  uint8_t buf[TAVO_REPLY_BUF_SIZE] = {};
  tav_tavo_send_client_msg(hdr.msg_id, tavo_client_id, hdr.clnt_txn, hdr.conn_id, hdr.service_id,
                           hdr.client_id, 0, result_code, 0, buf + TAVO_CLIENT_HEADROOM,
                           TAVO_CMD_DATA_SIZE);
}

// Asks the modem to release one service client id of a deleted client. The request names
// no client (-1), so its response reaches nobody; one that cannot go out now waits in the
// port's release queue. Runs after the port's mutex is released.
void tav_tavo_release_deleted_srvc_client(uint32_t conn_id, uint32_t service_id,
                                          uint8_t client_id) {
  TAV_LOG_INFO("tav_tavo_delete_all_srvc_clients: deleting tav client %d\n", client_id);
  if (tav_ctl_release_client_id(conn_id, service_id, client_id) < TAVO_RESULT_OK) {
    TAV_LOG_ERR("tav_tavo_delete_all_srvc_clients: tav_ctl_handle_request failed!!\n");
  }
}

// Reads the service client id that a raw release-client-id message names: its first item
// must be of type 1 with the service id byte and the client id byte. False when the
// message names none within its bytes.
bool tavo_raw_release_names(uint8_t *payload, int len, uint32_t *service_id, uint8_t *client_id) {
  tav_ctl_msg_hdr ctl;
  tav_ctl_msg_hdr_read(payload, &ctl);
  int32_t avail = len - TAV_CTL_MSG_HDR_SIZE;
  if (ctl.srvc_msg_len < avail) avail = ctl.srvc_msg_len;
  return tav_ctl_read_client_id_tlv(payload + TAV_CTL_MSG_HDR_SIZE, avail, client_id, service_id) ==
         TAVO_RESULT_OK;
}

// A release is allowed only for an id that the sender owns. A release that asks for no
// reply gets no answer either, so the book forgets the id now, as client deletion does.
bool tavo_release_allowed(const tavo_msg_hdr &hdr, uint32_t service_id, uint8_t client_id,
                          uint32_t sender) {
  if (!tav_tavo_owns_tav_service_client(hdr.conn_id, static_cast<int>(service_id), client_id,
                                        sender)) {
    TAV_LOG_ERR(
        "tav_tavo_tx_msg: client %x does not own client %d of service %d on "
        "conn_id=%d, release refused\n",
        sender, client_id, service_id, hdr.conn_id);
    return false;
  }
  if (hdr.tavo_client_id == TAVO_NO_CLIENT) {
    // The sender owned the id just above; one that a modem reset took off the book meanwhile
    // leaves nothing to take off, which is as good.
    (void)tav_tavo_remove_tav_service_client(hdr.conn_id, static_cast<int>(service_id), client_id,
                                             sender);
  }
  return true;
}

// Frames and writes a service message, if the sender owns the service client id it
// talks on.
tavo_result tavo_tx_service_msg(const tavo_msg_hdr &hdr, uint8_t *payload, int len,
                                uint32_t sender) {
  const uint32_t service_type = hdr.service_id & 0xFF;
  if (service_type == 0) {
    TAV_LOG_ERR(
        "tav_tavo_tx_msg: service message for the control service refused, "
        "conn_id=%d\n",
        hdr.conn_id);
    return TAVO_RESULT_FAILED;
  }
  if (!tav_tavo_owns_tav_service_client(hdr.conn_id, static_cast<int>(service_type), hdr.client_id,
                                        sender)) {
    TAV_LOG_ERR(
        "tav_tavo_tx_msg: client %x does not own client %d of service %d on "
        "conn_id=%d, refused\n",
        sender, hdr.client_id, service_type, hdr.conn_id);
    // The book holds nothing for a port that is closed or in reset: report that state.
    if (hdr.conn_id > TAVO_MAX_CONN_ID) return TAVO_RESULT_FAILED;
    const uint32_t flags = tav_tavo_get_status_flags(hdr.conn_id);
    if (!(flags & TAVO_CONN_ACTIVE) || (flags & TAVO_CONN_IN_RESET))
      return TAVO_RESULT_PORT_INACTIVE;
    return TAVO_RESULT_FAILED;
  }
  return tav_tavo_tx_frame(hdr.conn_id, static_cast<int>(service_type), hdr.client_id, payload,
                           len);
}

tavo_result tavo_tx_raw_ctl_req(const tavo_msg_hdr &hdr, uint8_t *payload, int len,
                                uint32_t sender) {
  tav_ctl_msg_hdr ctl = {};
  if (len >= TAV_CTL_MSG_HDR_SIZE) tav_ctl_msg_hdr_read(payload, &ctl);
  if (len >= TAV_CTL_MSG_HDR_SIZE && ctl.msg_id == TAV_CTL_RELEASE_CLIENT_ID) {
    uint32_t service_id = 0;
    uint8_t client_id = 0;
    if (!tavo_raw_release_names(payload, len, &service_id, &client_id)) {
      TAV_LOG_ERR(
          "tav_tavo_tx_msg: raw release from client %x names no client id, "
          "refused\n",
          sender);
      return TAVO_RESULT_FAILED;
    }
    if (!tavo_release_allowed(hdr, service_id, client_id, sender)) return TAVO_RESULT_FAILED;
  }
  return tav_tavo_handle_raw_tav_ctl_req(&hdr, payload, len, static_cast<int32_t>(sender));
}

// The handlers of the messages that carry a command block: payload is the driver's copy of
// it, TAVO_CMD_DATA_SIZE bytes.
tavo_result tavo_tx_register(const tavo_msg_hdr &hdr, uint8_t *cmd_data, int, uint32_t) {
  tavo_register_cmd cmd;
  tavo_block_read(cmd_data, &cmd);
  const tavo_result result = tav_tavo_register_client(cmd.tavo_client_id, cmd.raw_ind_enabled);
  if (result == TAVO_RESULT_OK) tavo_send_reply(hdr, hdr.tavo_client_id, TAVO_RESULT_OK);
  return result;
}

tavo_result tavo_tx_unregister(const tavo_msg_hdr &hdr, uint8_t *cmd_data, int, uint32_t) {
  tavo_unregister_cmd cmd;
  tavo_block_read(cmd_data, &cmd);
  tav_tavo_delete_client(static_cast<int32_t>(cmd.tavo_client_id));
  tavo_send_reply(hdr, hdr.tavo_client_id, TAVO_RESULT_OK);
  return TAVO_RESULT_OK;
}

tavo_result tavo_tx_release_client_id(const tavo_msg_hdr &hdr, uint8_t *cmd_data, int,
                                      uint32_t sender) {
  tavo_release_client_id_cmd cmd;
  tavo_block_read(cmd_data, &cmd);
  if (!tavo_release_allowed(hdr, cmd.service_id & 0xFF, cmd.client_id, sender)) {
    return TAVO_RESULT_FAILED;
  }
  // A release that asks for no reply was taken off the book already: like the daemon's
  // own, it waits in the port's release queue when it cannot go out now.
  if (hdr.tavo_client_id == TAVO_NO_CLIENT)
    return tav_ctl_release_client_id(hdr.conn_id, cmd.service_id & 0xFF, cmd.client_id) <
                   TAVO_RESULT_OK
               ? TAVO_RESULT_FAILED
               : TAVO_RESULT_OK;
  return tav_ctl_handle_request(&hdr, cmd_data, static_cast<int32_t>(sender));
}

// Every other message goes to the control service, which answers the ones it does not
// serve with a failure.
tavo_result tavo_tx_ctl_request(const tavo_msg_hdr &hdr, uint8_t *cmd_data, int, uint32_t sender) {
  return tav_ctl_handle_request(&hdr, cmd_data, static_cast<int32_t>(sender));
}

// One client message: whether it carries a command block, and its handler. A handler
// returns 0 once the message is sent on (or answered); anything else is the result of the
// failure reply that the driver sends.
typedef tavo_result (*tavo_client_msg_fn)(const tavo_msg_hdr &hdr, uint8_t *payload, int len,
                                          uint32_t sender);
struct tavo_client_msg_row {
  uint32_t msg_id;
  bool needs_cmd_data;
  tavo_client_msg_fn handler;
};

constexpr tavo_client_msg_row kClientMsgTable[TAVO_MSG_ID_COUNT] = {
    {TAVO_MSG_SERVICE, false, tavo_tx_service_msg},
    {TAVO_MSG_GET_CLIENT_ID, true, tavo_tx_ctl_request},
    {TAVO_MSG_RELEASE_CLIENT_ID, true, tavo_tx_release_client_id},
    {TAVO_MSG_SET_DATA_FORMAT, true, tavo_tx_ctl_request},
    {TAVO_MSG_REGISTER_CLIENT, true, tavo_tx_register},
    {TAVO_MSG_UNREGISTER_CLIENT, true, tavo_tx_unregister},
    {TAVO_MSG_REG_PWR_SAVE_MODE, true, tavo_tx_ctl_request},
    {TAVO_MSG_CONFIG_PWR_SAVE, true, tavo_tx_ctl_request},
    {TAVO_MSG_SET_PWR_SAVE_MODE, true, tavo_tx_ctl_request},
    {TAVO_MSG_GET_PWR_SAVE_MODE, true, tavo_tx_ctl_request},
    {TAVO_MSG_GET_VERSION_INFO, true, tavo_tx_ctl_request},
    {TAVO_MSG_RAW_CTL_REQ, false, tavo_tx_raw_ctl_req},
    {TAVO_SYS_IND_PWR_SAVE_MODE, true, tavo_tx_ctl_request},
    {TAVO_SYS_IND_SYNC, true, tavo_tx_ctl_request},
    {TAVO_SYS_IND_MODEM_RESET, true, tavo_tx_ctl_request},
    {TAVO_SYS_IND_MODEM_OUT_OF_RESET, true, tavo_tx_ctl_request},
};

constexpr bool tavo_client_msg_table_in_order() {
  for (uint32_t i = 0; i < TAVO_MSG_ID_COUNT; ++i) {
    if (kClientMsgTable[i].msg_id != i || kClientMsgTable[i].handler == nullptr) return false;
  }
  return true;
}
static_assert(tavo_client_msg_table_in_order(), "one row per message id, at its id");

}  // namespace

tavo_result tav_tavo_register_client(uint32_t id, uint32_t raw) {
  tav_lock_guard lock(&tavo_client_list_mutex);
  int count = 0;
  for (tavo_client_node *node = tavo_client_list; node != nullptr; node = node->next) {
    if (node->tavo_client_id == id) {
      TAV_LOG_ERR("TAVO client ID %x already tavo client list, unable to add\n", id);
      return TAVO_RESULT_OK;
    }
    ++count;
  }
  // A connection registers only its own id: the front end's table bounds the list, and a
  // broadcast copies it into an array of that bound.
  if (count >= TAVO_REGISTRY_MAX) {
    TAV_LOG_ERR("TAVO client ID %x trying to add new client, list full with %d clients\n", id,
                count);
    return TAVO_RESULT_FAILED;
  }
  tavo_client_node *node = new (std::nothrow) tavo_client_node;
  if (node == nullptr) {
    TAV_LOG_ERR("TAVO client ID %x trying to add new client, malloc returned null\n", id);
    return TAVO_RESULT_FAILED;
  }
  node->tavo_client_id = id;
  node->raw_ind_enabled = raw;
  node->next = tavo_client_list;
  tavo_client_list = node;
  TAV_LOG_INFO("TAVO client ID %x added to TAVO client ID list\n", id);
  return TAVO_RESULT_OK;
}

tavo_result tav_tavo_tx_msg(uint8_t *msg, int size, int32_t sender_id) {
  if (size < TAVO_MSG_HDR_SIZE) {
    TAV_LOG_ERR("tav_tavo_tx_msg: Bad input message size = %d\n", size);
    return TAVO_RESULT_FAILED;
  }
  // Framing writes into the header's bytes: everything below reads this copy.
  tavo_msg_hdr hdr;
  tavo_msg_hdr_read(msg, &hdr);
  uint8_t *payload = msg + TAVO_MSG_HDR_SIZE;
  const int payload_len = size - TAVO_MSG_HDR_SIZE;
  const uint32_t sender = static_cast<uint32_t>(sender_id);

  // A client speaks only for itself: the header names it or asks for no reply, and the
  // registry requests name it. Anything else is answered to the sender alone.
  uint32_t named = hdr.tavo_client_id;
  if (named == TAVO_NO_CLIENT) named = sender;
  if ((hdr.msg_id == TAVO_MSG_REGISTER_CLIENT || hdr.msg_id == TAVO_MSG_UNREGISTER_CLIENT) &&
      named == sender && payload_len >= TAVO_REGISTRY_ID_SIZE) {
    named = tavo_registry_cmd_client_id(payload);
  }
  if (named != sender) {
    TAV_LOG_ERR("tav_tavo_tx_msg: client %x names client %x, refused\n", sender, named);
    tavo_send_reply(hdr, sender, TAVO_RESULT_FAILED);
    return TAVO_RESULT_FAILED;
  }

  if (hdr.conn_id > TAVO_MAX_CONN_ID ||
      !(tav_tavo_get_status_flags(hdr.conn_id) & TAVO_CONN_ACTIVE)) {
    if (tav_tavo_open_connection(hdr.conn_id, TAVO_PROXY_CONNECT_TRIES_ON_DEMAND) ==
        TAVO_RESULT_OK) {
      TAV_LOG_INFO("tav_tavo_tx_msg: successfully opened inactive connd_id=%d\n", hdr.conn_id);
    } else {
      TAV_LOG_ERR("tav_tavo_tx_msg: failed to open inactive connd_id=%d\n", hdr.conn_id);
    }
  }

  tavo_result result;
  if (hdr.msg_id >= TAVO_MSG_ID_COUNT) {
    TAV_LOG_ERR("tav_tavo_tx_msg: Unknown message ID = %d\n", hdr.msg_id);
    result = TAVO_RESULT_FAILED;
  } else if (!kClientMsgTable[hdr.msg_id].needs_cmd_data) {
    result = kClientMsgTable[hdr.msg_id].handler(hdr, payload, payload_len, sender);
  } else if (payload_len < TAVO_CMD_DATA_SIZE) {
    TAV_LOG_ERR("tav_tavo_tx_msg: cmd_data too short size = %d\n", payload_len);
    result = TAVO_RESULT_FAILED;
  } else {
    uint8_t cmd_data[TAVO_CMD_DATA_SIZE];
    std::memcpy(cmd_data, payload, sizeof cmd_data);
    result = kClientMsgTable[hdr.msg_id].handler(hdr, cmd_data, TAVO_CMD_DATA_SIZE, sender);
  }
  if (result == TAVO_RESULT_OK) return TAVO_RESULT_OK;
  TAV_LOG_ERR("tav_tavo_tx_msg failed....replying back to client\n");
  tavo_send_reply(hdr, hdr.tavo_client_id, result);
  return result;
}

void tav_tavo_send_client_msg(uint32_t msg_id, uint32_t tavo_client_id, uint32_t clnt_txn,
                              uint32_t conn_id, uint32_t service_id, uint8_t client_id,
                              uint8_t control_flags, int32_t result_code, int32_t tav_err_code,
                              uint8_t *payload, int payload_len) {
  tavo_msg_hdr hdr = {};
  hdr.msg_id = msg_id;
  hdr.tavo_client_id = tavo_client_id;
  hdr.clnt_txn = clnt_txn;
  hdr.result_code = result_code;
  hdr.tav_err_code = tav_err_code;
  hdr.conn_id = conn_id;
  hdr.service_id = service_id;
  hdr.client_id = client_id;
  hdr.control_flags = control_flags;
  uint8_t *msg = payload - TAVO_MSG_HDR_SIZE;
  tavo_msg_hdr_write(msg, hdr);
  // The front end keeps the frames to one connection whole and in order (its send lock per
  // connection). A failed send is the front end's to handle: it closes that client on the main
  // thread.
  const tav_tavo_frontend_ops *frontend = tavo_frontend.load(std::memory_order_acquire);
  if (frontend != nullptr)
    (void)frontend->send_to_client(static_cast<int32_t>(tavo_client_id), msg,
                                   payload_len + TAVO_MSG_HDR_SIZE);
}

namespace {

// The registered clients a broadcast goes to, copied under the registry's mutex so that the
// sends run after it is let go: those that asked for raw indications, or all.
int tavo_registry_recipients(bool raw_only, uint32_t (&out)[TAVO_REGISTRY_MAX])
    TAV_EXCLUDES(tavo_client_list_mutex) {
  tav_lock_guard lock(&tavo_client_list_mutex);
  int n = 0;
  for (tavo_client_node *node = tavo_client_list; node != nullptr && n < TAVO_REGISTRY_MAX;
       node = node->next) {
    if (raw_only && node->raw_ind_enabled != 1) continue;
    out[n++] = node->tavo_client_id;
  }
  return n;
}

}  // namespace

void tav_tavo_broadcast_sys_ind(uint32_t ind, const uint8_t *block) {
  uint8_t buf[TAVO_REPLY_BUF_SIZE] = {};
  if (block != nullptr) std::memcpy(buf + TAVO_CLIENT_HEADROOM, block, TAVO_CMD_DATA_SIZE);
  uint32_t ids[TAVO_REGISTRY_MAX];
  const int n = tavo_registry_recipients(false, ids);
  for (int i = 0; i < n; ++i) {
    TAV_LOG_INFO("tav_tavo:  Sending sys indication %d to tavo client %x", ind, ids[i]);
    if (ids[i] == TAVO_NO_CLIENT) continue;
    tav_tavo_send_client_msg(ind, ids[i], 0, TAVO_SYS_IND_CONN_ID, 0, 0, 0, 0, 0,
                             buf + TAVO_CLIENT_HEADROOM, TAVO_CMD_DATA_SIZE);
  }
}

void tav_tavo_broadcast_raw_ind(uint32_t conn_id, uint16_t ind_id, uint8_t control_flags,
                                uint8_t *payload, int len) {
  uint32_t ids[TAVO_REGISTRY_MAX];
  const int n = tavo_registry_recipients(true, ids);
  for (int i = 0; i < n; ++i) {
    TAV_LOG_INFO("tav_tavo:  Sending raw indication %d to tavo client 0x%x", ind_id, ids[i]);
    if (ids[i] != TAVO_NO_CLIENT)
      tav_tavo_send_client_msg(TAVO_MSG_SERVICE, ids[i], 0, conn_id, 0, 0, control_flags, 0, 0,
                               payload, len);
  }
}

void tav_tavo_delete_client(int32_t tavo_client_id) {
  const uint32_t id = static_cast<uint32_t>(tavo_client_id);
  tavo_client_node *found = nullptr;
  {
    tav_lock_guard lock(&tavo_client_list_mutex);
    for (tavo_client_node **link = &tavo_client_list; *link != nullptr; link = &(*link)->next) {
      if ((*link)->tavo_client_id == id) {
        found = *link;
        *link = found->next;
        break;
      }
    }
  }
  if (found != nullptr) {
    delete found;
    TAV_LOG_INFO("TAVO start client ID %x being deleted from TAVO client ID list\n", id);
  } else {
    // A client may own service clients and transactions without being registered.
    TAV_LOG_ERR("TAVO client ID %x not found in tavo client list, unable to remove\n", id);
  }
  // The pending transactions lose their requester before the book is cleared: a grant
  // that a receive thread is handling meanwhile is then either booked before the clearing,
  // which gives it back, or finds its requester gone and is given back there.
  tav_ctl_delete_all_tavo_client_txns(tavo_client_id);
  tav_tavo_book_take_client(id, tav_tavo_release_deleted_srvc_client);
  TAV_LOG_INFO("TAVO finish client ID %x being deleted from TAVO client ID list\n", id);
}

void tav_tavo_registry_copy(std::vector<tav_tavo_registry_entry> *out) {
  if (out == nullptr) return;
  tav_lock_guard lock(&tavo_client_list_mutex);
  for (const tavo_client_node *node = tavo_client_list; node != nullptr; node = node->next) {
    out->push_back(tav_tavo_registry_entry{node->tavo_client_id, node->raw_ind_enabled});
  }
}

tav_mutex *tav_tavo_registry_mutex() { return &tavo_client_list_mutex; }

void tav_tavo_registry_init() TAV_NO_THREAD_SAFETY_ANALYSIS {
  tavo_client_list_mutex.init();
  tavo_client_list = nullptr;
}

void tav_tavo_registry_deinit() {
  tav_lock_guard lock(&tavo_client_list_mutex);
  tavo_client_node *next = nullptr;
  for (tavo_client_node *node = tavo_client_list; node != nullptr; node = next) {
    next = node->next;
    delete node;
  }
  tavo_client_list = nullptr;
}

void tav_tavo_set_frontend(const tav_tavo_frontend_ops *frontend) {
  tavo_frontend.store(frontend, std::memory_order_release);
}

bool tav_tavo_frontend_client_owner(int32_t tavo_client_id, tav_tavo_client_owner *out) {
  const tav_tavo_frontend_ops *frontend = tavo_frontend.load(std::memory_order_acquire);
  return frontend != nullptr && frontend->client_owner(tavo_client_id, out);
}

bool tav_tavo_frontend_note_id_refusal(const tav_tavo_client_owner &owner, bool uid_share) {
  const tav_tavo_frontend_ops *frontend = tavo_frontend.load(std::memory_order_acquire);
  return frontend != nullptr ? frontend->note_id_refusal(owner, uid_share) : true;
}
