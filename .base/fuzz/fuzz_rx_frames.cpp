// libFuzzer target of the receive demultiplexer: one or two reads of modem bytes on a message
// port or on the proxy port's stream, routed against a small fixed book, registry and set of
// pending control transactions.
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frontend/linux_tav_tavo_if_server.h"
#include "fuzz/fuzz_daemon_support.h"
#include "platform/tav_diag.h"
#include "platform/tav_platform.h"
#include "src/tav_tavo.h"
#include "src/tav_tavo_book.h"
#include "src/tav_tavo_conn.h"
#include "src/tav_tavo_ctl.h"
#include "src/tav_tavo_lock.h"
#include "src/tav_tavo_rx.h"
#include "util/tav_util_txn.h"
#include "util/tav_util_wire.h"

namespace {

void add_pending_txn(uint32_t conn_id, const pending_txn &p) {
  add_pending(conn_id, p, 0x1200u, 227, 7);
}

constexpr uint32_t MSG_PORT = 3;
constexpr uint32_t NO_REPLY = static_cast<uint32_t>(TAVO_NO_REPLY_CLIENT_ID);
// Input bytes in front of the modem bytes: flags, then a little-endian split offset.
constexpr size_t INPUT_HDR_SIZE = 3;
constexpr uint8_t FLAG_PROXY_PORT = 0x01;
constexpr uint8_t FLAG_TWO_READS = 0x02;

// Owners 100 and 101 are registered; -1 stands for a request that wanted no reply.
constexpr std::array<book_entry, 10> kBook = {{
    {MSG_PORT, 1, 1, 100},
    {MSG_PORT, 1, 2, 101},
    {MSG_PORT, 1, 3, 100},
    {MSG_PORT, 3, 5, 100},
    {MSG_PORT, 227, 7, 101},
    {MSG_PORT, 227, 8, NO_REPLY},
    {TAVO_PROXY_CONN_ID, 1, 1, 101},
    {TAVO_PROXY_CONN_ID, 3, 4, 100},
    {TAVO_PROXY_CONN_ID, 227, 9, 100},
    {TAVO_PROXY_CONN_ID, 227, 9, 101},
}};

constexpr std::array<pending_txn, 8> kPending = {{
    {1, TAVO_MSG_GET_CLIENT_ID, 100},
    {2, TAVO_MSG_RELEASE_CLIENT_ID, 100},
    {3, TAVO_MSG_SET_DATA_FORMAT, 101},
    {4, TAVO_MSG_GET_PWR_SAVE_MODE, 101},
    {5, TAVO_MSG_GET_VERSION_INFO, 100},
    {6, TAVO_MSG_RAW_CTL_REQ, 100},
    {7, TAVO_MSG_RELEASE_CLIENT_ID, NO_REPLY},
    {8, TAVO_MSG_RAW_CTL_REQ, NO_REPLY},
}};

// Drops the book of one port. Only the ports an input works on ever hold nodes, so this
// is all of the book, at a fraction of the cost of walking every port. Nodes are the
// book's own, allocated with new.
// The state every input starts from: the book above and the pending transactions on both
// ports (the previous input's were deleted at its end).
void reset_state() {
  forget_book(MSG_PORT);
  forget_book(TAVO_PROXY_CONN_ID);
  for (const book_entry &e : kBook)
    FUZZ_CHECK(tav_tavo_add_tav_service_client(e.conn_id, e.service_id, e.client_id, e.owner) == 0);
  for (uint32_t conn_id : {MSG_PORT, TAVO_PROXY_CONN_ID}) {
    tav_ctl_set_last_txn_id(conn_id, 0);
    for (const pending_txn &p : kPending) add_pending_txn(conn_id, p);
  }
}

// Brings the proxy stream back to its empty state whatever an input left there, as the
// close of its connection does.
void drain_proxy_stream() { tav_tavo_rx_proxy_stream_reset(); }

// The handset root of this run, removed at exit; it stays empty.
char root[] = "/tmp/fuzz_rx_frames-XXXXXX";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_start_core(root);
  tav_tavo_conn_set_flags(MSG_PORT, TAVO_CONN_ACTIVE);
  tav_tavo_conn_set_flags(TAVO_PROXY_CONN_ID, TAVO_CONN_ACTIVE);
  register_client(100, 1);
  register_client(101, 0);
  register_client(102, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < INPUT_HDR_SIZE) return 0;
  const uint8_t flags = data[0];
  const uint32_t conn_id = (flags & FLAG_PROXY_PORT) ? TAVO_PROXY_CONN_ID : MSG_PORT;
  const uint8_t *bytes = data + INPUT_HDR_SIZE;
  const size_t len = size - INPUT_HDR_SIZE;
  size_t split = len;
  if (flags & FLAG_TWO_READS) split = get_le16(data + 1) % (len + 1);

  reset_state();
  fuzz_modem_read(conn_id, bytes, split);
  fuzz_modem_read(conn_id, bytes + split, len - split);
  if (conn_id == TAVO_PROXY_CONN_ID) drain_proxy_stream();
  tav_ctl_delete_port_txns(MSG_PORT);
  tav_ctl_delete_port_txns(TAVO_PROXY_CONN_ID);
  return 0;
}
