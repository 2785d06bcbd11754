// libFuzzer target of the client message dispatch: one message from a client, in a buffer
// of exactly its size, against a small book of service clients; checks afterwards that the
// sender changed nobody else's registration or service client ids.
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "frontend/linux_tav_tavo_if_server.h"
#include "fuzz/fuzz_daemon_support.h"
#include "platform/tav_diag.h"
#include "platform/tav_platform.h"
#include "src/tav_tavo.h"
#include "src/tav_tavo_book.h"
#include "src/tav_tavo_client.h"
#include "src/tav_tavo_conn.h"
#include "src/tav_tavo_ctl.h"
#include "src/tav_tavo_lock.h"

namespace {

constexpr uint32_t MSG_PORT = 3;
constexpr uint32_t INACTIVE_PORT = 5;
constexpr uint32_t DISABLED_PORT = 9;
// The connection an input speaks for, by its first byte; client 0 owns nothing.
constexpr std::array<int32_t, 4> kSenders = {0, 1, 7, 100};
constexpr size_t INPUT_HDR_SIZE = 1;

constexpr std::array<book_entry, 9> kBook = {{
    {MSG_PORT, 1, 1, 1},
    {MSG_PORT, 1, 2, 1},
    {MSG_PORT, 1, 2, 7},
    {MSG_PORT, 227, 3, 7},
    {MSG_PORT, 3, 5, 100},
    {TAVO_PROXY_CONN_ID, 3, 5, 7},
    {TAVO_PROXY_CONN_ID, 227, 1, 100},
    {INACTIVE_PORT, 1, 4, 1},
    {INACTIVE_PORT, 227, 6, 100},
}};

constexpr std::array<uint32_t, 3> kBookPorts = {MSG_PORT, TAVO_PROXY_CONN_ID, INACTIVE_PORT};

// One node of the book as it stands.
struct book_node {
  uint32_t conn_id;
  int index;
  uint32_t owner;
  std::array<uint8_t, TAVO_SRVC_CLIENT_SLOTS> slots;
  bool operator==(const book_node &o) const {
    return conn_id == o.conn_id && index == o.index && owner == o.owner && slots == o.slots;
  }
};

// Drops the book of one port. Only the ports an input works on ever hold nodes, so this
// is all of the book, at a fraction of the cost of walking every port. Nodes are the
// book's own, allocated with new.
// Every node of the book that belongs to an owner other than skip, in list order. Client
// messages never add to the book, so its nodes stay on the ports set up here.
std::vector<book_node> book_of_others(uint32_t skip) {
  struct walk {
    uint32_t conn_id;
    uint32_t skip;
    std::vector<book_node> *out;
  };
  std::vector<book_node> out;
  out.reserve(kBook.size());
  for (uint32_t conn_id : kBookPorts) {
    walk w{conn_id, skip, &out};
    tav_tavo_book_walk(
        conn_id,
        [](int index, const clnt_srv_info &n, void *ctx) {
          const walk &wk = *static_cast<const walk *>(ctx);
          if (n.tavo_client_id == wk.skip) return;
          book_node b{wk.conn_id, index, n.tavo_client_id, {}};
          std::memcpy(b.slots.data(), n.client_ids, TAVO_SRVC_CLIENT_SLOTS);
          wk.out->push_back(b);
        },
        &w);
  }
  return out;
}

// Deletes every registered client, as the front end does when their connections close.
void delete_registered_clients() {
  std::vector<tav_tavo_registry_entry> registered;
  tav_tavo_registry_copy(&registered);
  for (const tav_tavo_registry_entry &e : registered)
    tav_tavo_delete_client(static_cast<int32_t>(e.tavo_client_id));
}

// The handset root of this run, removed at exit; it stays empty.
char root[] = "/tmp/fuzz_client_msg-XXXXXX";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // An empty root: every port that is not marked active fails to open at once.
  fuzz_start_core(root);
  FUZZ_CHECK(tav_tavo_disable_port(DISABLED_PORT, 1) == 0);
  // Marked active without a device: framing runs and the write itself fails.
  tav_tavo_conn_set_flags(MSG_PORT, TAVO_CONN_ACTIVE);
  tav_tavo_conn_set_flags(TAVO_PROXY_CONN_ID, TAVO_CONN_ACTIVE);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < INPUT_HDR_SIZE || size > INPUT_HDR_SIZE + 0x10000) return 0;
  const int32_t sender = kSenders[data[0] % kSenders.size()];
  const size_t len = size - INPUT_HDR_SIZE;

  for (uint32_t conn_id : kBookPorts) forget_book(conn_id);
  for (const book_entry &e : kBook)
    FUZZ_CHECK(tav_tavo_add_tav_service_client(e.conn_id, e.service_id, e.client_id, e.owner) == 0);
  // Only a port marked active numbers a request (the others fail to open in the empty root),
  // so only those need their ids set back.
  for (uint32_t conn_id : kBookPorts) tav_ctl_set_last_txn_id(conn_id, 0);
  const std::vector<book_node> others_before = book_of_others(static_cast<uint32_t>(sender));

  // The message alone, with no room around it: the dispatch writes only inside it.
  auto *msg = static_cast<uint8_t *>(std::malloc(len == 0 ? 1 : len));
  FUZZ_CHECK(msg != nullptr);
  if (len > 0) std::memcpy(msg, data + INPUT_HDR_SIZE, len);
  // Whatever the dispatch answers, the checks below look at what it left behind.
  (void)tav_tavo_tx_msg(msg, static_cast<int>(len), sender);
  std::free(msg);

  // A client can register only itself and can never touch another client's ids.
  {
    std::vector<tav_tavo_registry_entry> registered;
    tav_tavo_registry_copy(&registered);
    for (const tav_tavo_registry_entry &e : registered)
      FUZZ_CHECK(e.tavo_client_id == static_cast<uint32_t>(sender));
  }
  FUZZ_CHECK(book_of_others(static_cast<uint32_t>(sender)) == others_before);
  // No port takes a write here, so no request is left waiting for a response.
  for (uint32_t conn_id = 0; conn_id < TAVO_PORT_COUNT; ++conn_id)
    FUZZ_CHECK(tav_ctl_txn_count(conn_id) == 0);

  delete_registered_clients();
  for (uint32_t conn_id : kBookPorts) tav_ctl_delete_port_txns(conn_id);
  return 0;
}
