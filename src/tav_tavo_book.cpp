// The book of service clients: which client owns which service client id of each port and
// service, kept in lists per port and service under each port's mutex. The only code that
// walks the lists or frees their nodes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <new>

#include "platform/tav_diag.h"
#include "src/tav_tavo.h"
#include "src/tav_tavo_book.h"
#include "src/tav_tavo_conn.h"
#include "src/tav_tavo_lock.h"
#include "util/tav_util_share.h"

namespace {

// One port's book: a list per service index, guarded by the port's mutex of the connection
// records (tav_tavo_conn_mutex), which opening the port takes too.
struct tavo_book_port {
  tav_mutex *mutex;
  clnt_srv_info *srvc_client_lists[TAVO_BOOK_KEEP_LIST_COUNT] TAV_GUARDED_BY(*mutex);
};
tavo_book_port tavo_book_ports[TAVO_PORT_COUNT];

// Ids are booked per port, per service index and per owner: each list holds one node per owner,
// and a node holds up to eight client ids. Adding extends an owner's node or puts a new one at the
// head, removing frees a node once its last id is gone, and the lookups, copy and walk read the
// same lists. Service ids are turned into list indexes first, and indexes are turned back into
// service ids on the way out. Callbacks run while the port's mutex is held, so they must fit the
// multiplexer's lock order.
constexpr int TAVO_BOOK_KEEP_LAST_PLAIN = 43;

// The "no book" result, 45, is one past the last list: service 44 gives 45, while 227 gives 44. A
// caller must therefore check the result before using it as an array index.
constexpr int tavo_book_keep_index(int service_id) {
  if (service_id >= 0 && service_id <= TAVO_BOOK_KEEP_LAST_PLAIN) return service_id;
  if (service_id == TAVO_SRVC_ID_227) return TAVO_BOOK_KEEP_SRVC_227;
  return TAVO_BOOK_KEEP_NONE;
}
static_assert(tavo_book_keep_index(0) == 0, "control service keeps index 0");
static_assert(tavo_book_keep_index(43) == 43, "services up to 43 map to themselves");
static_assert(tavo_book_keep_index(44) == TAVO_BOOK_KEEP_NONE, "service 44 has no book");
static_assert(tavo_book_keep_index(227) == TAVO_BOOK_KEEP_SRVC_227, "service 227 at 44");
static_assert(tavo_book_keep_index(-1) == TAVO_BOOK_KEEP_NONE, "negative ids have no book");

// Index of a service whose clients the book records: 1..44 (0 is the control service).
constexpr int TAVO_BOOK_KEEP_FIRST_SRVC = 1;
// Rejects both ends: 0, the control service, and 45, which would index past the 45 list heads.
bool tavo_book_keep_routable(int index) {
  return index >= TAVO_BOOK_KEEP_FIRST_SRVC && index <= TAVO_BOOK_KEEP_SRVC_227;
}

// The index is not checked here; values other than 44 come back unchanged, so 45 would yield 45.
constexpr uint32_t tavo_book_index_srvc(int index) {
  return index == TAVO_BOOK_KEEP_SRVC_227 ? static_cast<uint32_t>(TAVO_SRVC_ID_227)
                                          : static_cast<uint32_t>(index);
}
static_assert(tavo_book_index_srvc(TAVO_BOOK_KEEP_SRVC_227) == 227, "index 44 is 227");
static_assert(tavo_book_index_srvc(43) == 43, "plain indexes are their service");

// What the ids of one list come to for one owner: the ids its process holds, those its uid
// holds, and those that anybody holds. The caller holds the port's mutex.
struct tavo_book_held {
  int process = 0;
  int uid = 0;
  int all = 0;
};
tavo_book_held tavo_book_count_held(const clnt_srv_info *head, const tav_tavo_client_owner &owner) {
  tavo_book_held held;
  for (const clnt_srv_info *node = head; node != nullptr; node = node->next) {
    int ids = 0;
    for (uint8_t id : node->client_ids) ids += id != TAVO_FREE_SLOT ? 1 : 0;
    held.all += ids;
    if (node->owner_process == 0) continue;
    if (node->owner_process == owner.process) held.process += ids;
    if (node->owner_uid == owner.uid) held.uid += ids;
  }
  return held;
}

// Frees every node of one list. The caller holds the port's mutex.
void tavo_book_free_list(clnt_srv_info *&head) {
  clnt_srv_info *next = nullptr;
  for (clnt_srv_info *node = head; node != nullptr; node = next) {
    // The link is read before the delete because the node's memory is gone afterwards.
    next = node->next;
    delete node;
  }
  // The head is passed by reference, so this empties the port's own list entry and leaves no
  // pointer to freed nodes.
  head = nullptr;
}

}  // namespace

int tav_tavo_get_book_keep_srvc_id(int service_id) { return tavo_book_keep_index(service_id); }

uint32_t tav_tavo_book_index_srvc_id(int index) { return tavo_book_index_srvc(index); }

tavo_result tav_tavo_add_tav_service_client(uint32_t conn_id, int service_id, uint8_t client_id,
                                            uint32_t tavo_client_id) {
  tav_lock_guard lock(tav_tavo_conn_mutex(conn_id));
  return tav_tavo_add_tav_service_client_locked(conn_id, service_id, client_id, tavo_client_id);
}

tavo_result tav_tavo_add_tav_service_client_locked(uint32_t conn_id, int service_id,
                                                   uint8_t client_id, uint32_t tavo_client_id) {
  if (conn_id > TAVO_MAX_CONN_ID) {
    TAV_LOG_ERR("tav_tavo_add_tav_service_client: bad conn_id = %d\n", conn_id);
    return TAVO_RESULT_FAILED;
  }
  const int index = tav_tavo_get_book_keep_srvc_id(service_id);
  if (!tavo_book_keep_routable(index)) {
    TAV_LOG_ERR("tav_tavo_add_tav_service_client: bad service id = %d\n", service_id);
    return TAVO_RESULT_FAILED;
  }
  tavo_book_port &conn = tavo_book_ports[conn_id];
  conn.mutex->assert_held();

  // One process may hold only so many ids of a service on a port, whatever number of
  // connections it spreads them over, and one uid no more than its share of the ids that are
  // left. An owner whose connection is not known is not limited.
  tav_tavo_client_owner owner{};
  const bool known = tav_tavo_frontend_client_owner(static_cast<int32_t>(tavo_client_id), &owner);
  if (known) {
    const tavo_book_held held = tavo_book_count_held(conn.srvc_client_lists[index], owner);
    if (held.process >= TAVO_MAX_IDS_PER_PROCESS) {
      if (tav_tavo_frontend_note_id_refusal(owner, false)) {
        TAV_LOG_ERR(
            "tav_tavo_add_tav_service_client: process %d holds %d ids of service %d on "
            "conn_id=%d, the most one process may hold; refusing client %d for tavo_client_id "
            "= %x\n",
            static_cast<int>(owner.pid), held.process, service_id, conn_id, client_id,
            tavo_client_id);
      }
      return TAVO_RESULT_FAILED;
    }
    const int free_ids = TAVO_SRVC_CLIENT_IDS - held.all;
    if (!tav_util_share_allows(held.uid, free_ids)) {
      if (tav_tavo_frontend_note_id_refusal(owner, true)) {
        TAV_LOG_ERR(
            "tav_tavo_add_tav_service_client: uid %u holds %d ids of service %d on conn_id=%d "
            "with %d free, its most; refusing client %d for tavo_client_id = %x\n",
            static_cast<unsigned>(owner.uid), held.uid, service_id, conn_id, free_ids, client_id,
            tavo_client_id);
      }
      return TAVO_RESULT_FAILED;
    }
  }

  clnt_srv_info *node = conn.srvc_client_lists[index];
  while (node != nullptr && node->tavo_client_id != tavo_client_id) node = node->next;

  if (node != nullptr) {
    for (int slot = 0; slot < TAVO_SRVC_CLIENT_SLOTS; ++slot) {
      if (node->client_ids[slot] != TAVO_FREE_SLOT) continue;
      TAV_LOG_INFO("Adding client %d, service %d, conn_id=%d...\n", client_id, service_id, conn_id);
      TAV_LOG_INFO(".... for tavo_client_id = %x, in slot %d, for clnt_srv_info=%x\n",
                   tavo_client_id, slot, static_cast<unsigned>(reinterpret_cast<uintptr_t>(node)));
      node->client_ids[slot] = client_id;
      return TAVO_RESULT_OK;
    }
    return TAVO_RESULT_FAILED;  // all eight slots of this owner are taken
  }

  // Nodes are allocated with new and freed with delete, wherever they are dropped.
  node = new (std::nothrow) clnt_srv_info;
  if (node == nullptr) {
    TAV_LOG_ERR(
        "tav_tavo_add_tav_service_client: out of memory, refusing client %d of service %d for "
        "tavo_client_id = %x on conn_id=%d\n",
        client_id, service_id, tavo_client_id, conn_id);
    return TAVO_RESULT_FAILED;
  }
  node->tavo_client_id = tavo_client_id;
  node->owner_process = known ? owner.process : 0;
  node->owner_uid = owner.uid;
  node->client_ids[0] = client_id;
  for (int slot = 1; slot < TAVO_SRVC_CLIENT_SLOTS; ++slot) node->client_ids[slot] = TAVO_FREE_SLOT;
  node->next = conn.srvc_client_lists[index];
  conn.srvc_client_lists[index] = node;
  return TAVO_RESULT_OK;
}

tavo_result tav_tavo_remove_tav_service_client(uint32_t conn_id, int service_id, uint8_t client_id,
                                               uint32_t tavo_client_id) {
  tav_lock_guard lock(tav_tavo_conn_mutex(conn_id));
  return tav_tavo_remove_tav_service_client_locked(conn_id, service_id, client_id, tavo_client_id);
}

tavo_result tav_tavo_remove_tav_service_client_locked(uint32_t conn_id, int service_id,
                                                      uint8_t client_id, uint32_t tavo_client_id) {
  if (conn_id > TAVO_MAX_CONN_ID) {
    TAV_LOG_ERR("tav_tavo_remove_tav_service_client: bad conn_id = %d\n", conn_id);
    return TAVO_RESULT_FAILED;
  }
  const int index = tav_tavo_get_book_keep_srvc_id(service_id);
  if (!tavo_book_keep_routable(index)) {
    TAV_LOG_ERR("tav_tavo_remove_tav_service_client: bad service id = %d\n", service_id);
    return TAVO_RESULT_FAILED;
  }
  tavo_book_port &conn = tavo_book_ports[conn_id];
  conn.mutex->assert_held();

  clnt_srv_info **link = &conn.srvc_client_lists[index];
  while (*link != nullptr && (*link)->tavo_client_id != tavo_client_id) link = &(*link)->next;
  clnt_srv_info *node = *link;
  if (node == nullptr) {
    TAV_LOG_ERR(
        "tav_tavo_remove_tav_service_client: can't find tavo_client %d, service %d, "
        "client%d\n",
        tavo_client_id, service_id, client_id);
    return TAVO_RESULT_FAILED;
  }

  tavo_result result = TAVO_RESULT_FAILED;
  bool empty = true;
  for (uint8_t &slot : node->client_ids) {
    if (slot == client_id) {
      slot = TAVO_FREE_SLOT;
      result = TAVO_RESULT_OK;
    }
    if (slot != TAVO_FREE_SLOT) empty = false;
  }
  if (empty) {
    *link = node->next;
    delete node;
  }
  return result;
}

namespace {

// Whether client_id of service_id on conn_id is in the book: held by anybody (owner null) or
// by *owner.
bool tavo_book_holds(uint32_t conn_id, int service_id, uint8_t client_id, const uint32_t *owner) {
  if (conn_id > TAVO_MAX_CONN_ID) return false;
  const int index = tav_tavo_get_book_keep_srvc_id(service_id);
  if (!tavo_book_keep_routable(index)) return false;
  // A free slot holds 0xFF, which is never an id that anybody owns.
  if (client_id == TAVO_FREE_SLOT) return false;
  tavo_book_port &conn = tavo_book_ports[conn_id];
  tav_lock_guard lock(conn.mutex);
  for (const clnt_srv_info *node = conn.srvc_client_lists[index]; node != nullptr;
       node = node->next) {
    if (owner != nullptr && node->tavo_client_id != *owner) continue;
    for (uint8_t id : node->client_ids) {
      if (id == client_id) return true;
    }
  }
  return false;
}

}  // namespace

bool tav_tavo_owns_tav_service_client(uint32_t conn_id, int service_id, uint8_t client_id,
                                      uint32_t tavo_client_id) {
  return tavo_book_holds(conn_id, service_id, client_id, &tavo_client_id);
}

bool tav_tavo_book_id_held(uint32_t conn_id, int service_id, uint8_t client_id) {
  return tavo_book_holds(conn_id, service_id, client_id, nullptr);
}

void tav_tavo_book_copy(uint32_t conn_id, std::vector<tav_tavo_book_entry> *out) {
  if (conn_id > TAVO_MAX_CONN_ID || out == nullptr) return;
  tavo_book_port &conn = tavo_book_ports[conn_id];
  tav_lock_guard lock(conn.mutex);
  for (int index = 1; index <= TAVO_BOOK_KEEP_SRVC_227; ++index) {
    const uint32_t service_id = tavo_book_index_srvc(index);
    for (const clnt_srv_info *node = conn.srvc_client_lists[index]; node != nullptr;
         node = node->next) {
      tav_tavo_book_entry e{service_id, node->tavo_client_id, {}};
      for (int slot = 0; slot < TAVO_SRVC_CLIENT_SLOTS; ++slot)
        e.client_ids[slot] = node->client_ids[slot];
      out->push_back(e);
    }
  }
}

int tav_tavo_book_copy_owners(uint32_t conn_id, int index, uint8_t client_id,
                              tav_tavo_book_owners *out) {
  if (conn_id > TAVO_MAX_CONN_ID || index < 0 || index >= TAVO_BOOK_KEEP_LIST_COUNT) return 0;
  tavo_book_port &conn = tavo_book_ports[conn_id];
  int n = 0;
  int beyond = 0;
  {
    tav_lock_guard lock(conn.mutex);
    for (const clnt_srv_info *node = conn.srvc_client_lists[index]; node != nullptr;
         node = node->next) {
      bool owns = client_id == TAVO_BROADCAST_CLIENT_ID;
      for (uint8_t id : node->client_ids) owns = owns || id == client_id;
      if (!owns) continue;
      if (n < TAVO_BOOK_OWNERS_MAX) {
        (*out)[n++] = node->tavo_client_id;
      } else {
        ++beyond;
      }
      if (client_id != TAVO_BROADCAST_CLIENT_ID) break;
    }
  }
  if (beyond > 0) {
    TAV_LOG_ERR(
        "tav_tavo_book_copy_owners: %d owners of service index %d on conn_id=%d beyond the %d "
        "a frame goes to\n",
        beyond, index, conn_id, TAVO_BOOK_OWNERS_MAX);
  }
  return n;
}

void tav_tavo_book_take_client(uint32_t tavo_client_id, tav_tavo_book_release_fn release) {
  // At most one node per service of a port for one owner, eight ids each.
  struct taken_id {
    uint32_t service_id;
    uint8_t client_id;
  };
  std::array<taken_id, TAVO_BOOK_KEEP_SRVC_227 * TAVO_SRVC_CLIENT_SLOTS> taken{};
  for (uint32_t conn_id = 0; conn_id < TAVO_PORT_COUNT; ++conn_id) {
    // The ids come off the book under the port's mutex and are released after it: the
    // release requests are device writes, and the receive thread needs this mutex meanwhile.
    size_t count = 0;
    {
      tavo_book_port &conn = tavo_book_ports[conn_id];
      tav_lock_guard lock(conn.mutex);
      for (int index = TAVO_BOOK_KEEP_FIRST_SRVC; index <= TAVO_BOOK_KEEP_SRVC_227; ++index) {
        clnt_srv_info **link = &conn.srvc_client_lists[index];
        while (*link != nullptr && (*link)->tavo_client_id != tavo_client_id) link = &(*link)->next;
        clnt_srv_info *node = *link;
        if (node == nullptr) continue;
        *link = node->next;
        for (uint8_t slot : node->client_ids) {
          if (slot != TAVO_FREE_SLOT) taken[count++] = taken_id{tavo_book_index_srvc(index), slot};
        }
        delete node;
      }
    }
    for (size_t i = 0; i < count; ++i) release(conn_id, taken[i].service_id, taken[i].client_id);
  }
}

void tav_tavo_book_clear_port(uint32_t conn_id) {
  if (conn_id > TAVO_MAX_CONN_ID) return;
  tavo_book_port &conn = tavo_book_ports[conn_id];
  tav_lock_guard lock(conn.mutex);
  for (clnt_srv_info *&head : conn.srvc_client_lists) tavo_book_free_list(head);
}

void tav_tavo_forget_all_tav_service_clients() {
  TAV_LOG_INFO("Called tav_tavo_forget_all_tav_service_clients!\n");
  for (uint32_t conn_id = 0; conn_id < TAVO_PORT_COUNT; ++conn_id)
    tav_tavo_book_clear_port(conn_id);
  TAV_LOG_INFO("Finished tav_tavo_forget_all_tav_service_clients!\n");
}

void tav_tavo_book_walk(uint32_t conn_id, tav_tavo_book_visit_fn fn, void *ctx) {
  if (conn_id > TAVO_MAX_CONN_ID) return;
  tavo_book_port &conn = tavo_book_ports[conn_id];
  tav_lock_guard lock(conn.mutex);
  for (int index = 0; index < TAVO_BOOK_KEEP_LIST_COUNT; ++index) {
    for (const clnt_srv_info *node = conn.srvc_client_lists[index]; node != nullptr;
         node = node->next)
      fn(index, *node, ctx);
  }
}

void tav_tavo_book_init() TAV_NO_THREAD_SAFETY_ANALYSIS {
  for (uint32_t conn_id = 0; conn_id < TAVO_PORT_COUNT; ++conn_id) {
    tavo_book_port &port = tavo_book_ports[conn_id];
    port.mutex = tav_tavo_conn_mutex(conn_id);
    for (clnt_srv_info *&head : port.srvc_client_lists) head = nullptr;
  }
}

void tav_tavo_book_deinit() { tav_tavo_forget_all_tav_service_clients(); }
