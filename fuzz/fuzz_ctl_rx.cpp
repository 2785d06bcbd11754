// libFuzzer target of the control service's receiving side: one control message from the
// modem on a port with pending transactions of every kind, a small book and a registry,
// optionally while the modem is in reset.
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
#include "src/tav_tavo_reset.h"
#include "tests/support/tav_test_core.h"
#include "util/tav_util_txn.h"

namespace {

void add_pending_txn(uint32_t conn_id, const pending_txn &p) {
  add_pending(conn_id, p, 0xAB00u, 3, 5);
}

constexpr uint32_t NO_REPLY = static_cast<uint32_t>(TAVO_NO_REPLY_CLIENT_ID);
// Ports an input can name, by its first byte; the last one is out of range. The others are
// active, so that a SYNC indication during a reset sees them.
constexpr std::array<uint32_t, 5> kPorts = {3, TAVO_PROXY_CONN_ID, 0, 5, TAVO_PORT_COUNT};
// A second port that stays in reset when an input asks for it, so that a SYNC indication on
// the input's port does not end the reset.
constexpr uint32_t OTHER_RESET_PORT = 5;
// Input bytes in front of the control message: port, control_flags, reset state.
constexpr size_t INPUT_HDR_SIZE = 3;
constexpr uint8_t RESET_MODEM = 0x01;
constexpr uint8_t RESET_OTHER_PORT = 0x02;

constexpr std::array<pending_txn, 11> kPending = {{
    {1, TAVO_MSG_GET_CLIENT_ID, 100},
    {2, TAVO_MSG_RELEASE_CLIENT_ID, 100},
    {3, TAVO_MSG_SET_DATA_FORMAT, 101},
    {4, TAVO_MSG_GET_PWR_SAVE_MODE, 101},
    {5, TAVO_MSG_GET_VERSION_INFO, 100},
    {6, TAVO_MSG_RAW_CTL_REQ, 100},
    {7, TAVO_MSG_RELEASE_CLIENT_ID, NO_REPLY},
    {8, TAVO_MSG_RAW_CTL_REQ, NO_REPLY},
    {9, TAVO_MSG_GET_CLIENT_ID, 101},
    {10, TAVO_MSG_GET_CLIENT_ID, 100, true},
    {11, TAVO_MSG_RELEASE_CLIENT_ID, 101, true},
}};

struct book_entry {
  int service_id;
  uint8_t client_id;
  uint32_t owner;
};
// On the input's port: client 100 holds all eight slots of service 1 (a ninth grant is
// refused and released at the modem), and a few ids of services 3 and 227.
constexpr std::array<book_entry, 12> kBook = {{
    {1, 1, 100},
    {1, 2, 100},
    {1, 3, 100},
    {1, 4, 100},
    {1, 5, 100},
    {1, 6, 100},
    {1, 7, 100},
    {1, 8, 100},
    {3, 5, 100},
    {3, 6, 101},
    {227, 7, 101},
    {227, 7, NO_REPLY},
}};

void set_up_port(uint32_t conn_id) {
  tav_ctl_set_last_txn_id(conn_id, 0);
  for (const pending_txn &p : kPending) add_pending_txn(conn_id, p);
  for (const book_entry &e : kBook)
    FUZZ_CHECK(tav_tavo_add_tav_service_client(conn_id, e.service_id, e.client_id, e.owner) == 0);
}

void set_reset(uint32_t conn_id, uint8_t reset) {
  tav_tavo_reset_mark(conn_id);
  if (reset & RESET_OTHER_PORT) tav_tavo_conn_set_flags(OTHER_RESET_PORT, TAVO_CONN_IN_RESET);
}

// Drops the book of one port. Only the ports an input works on ever hold nodes, so this
// is all of the book, at a fraction of the cost of walking every port. Nodes are the
// book's own, allocated with new.
// Drops what the input left behind: transactions, the book, and any reset state.
void clean_up(uint32_t conn_id) {
  tav_ctl_delete_port_txns(conn_id);
  if (conn_id <= TAVO_MAX_CONN_ID) forget_book(conn_id);
  tav_tavo_reset_clear();
}

// The handset root of this run, removed at exit; it stays empty.
char root[] = "/tmp/fuzz_ctl_rx-XXXXXX";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_start_core(root);
  for (uint32_t conn_id : kPorts) {
    if (conn_id <= TAVO_MAX_CONN_ID) tav_tavo_conn_set_flags(conn_id, TAVO_CONN_ACTIVE);
  }
  register_client(100, 1);
  register_client(101, 0);
  register_client(NO_REPLY, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < INPUT_HDR_SIZE || size > INPUT_HDR_SIZE + 0xFFFF) return 0;
  const uint32_t conn_id = kPorts[data[0] % kPorts.size()];
  const uint8_t control_flags = data[1];
  const uint8_t reset = data[2];
  const size_t len = size - INPUT_HDR_SIZE;

  // The control message where a frame's payload lies: 40 writable bytes in front of it and
  // nothing behind it.
  auto *buf = static_cast<uint8_t *>(std::malloc(TAVO_CLIENT_HEADROOM + len));
  FUZZ_CHECK(buf != nullptr);
  std::memset(buf, 0, TAVO_CLIENT_HEADROOM);
  std::memcpy(buf + TAVO_CLIENT_HEADROOM, data + INPUT_HDR_SIZE, len);

  if (conn_id <= TAVO_MAX_CONN_ID) {
    set_up_port(conn_id);
    if (reset & RESET_MODEM) set_reset(conn_id, reset);
  }
  tav_ctl_rx_msg(conn_id, control_flags, buf + TAVO_CLIENT_HEADROOM, static_cast<int>(len));
  std::free(buf);
  clean_up(conn_id);
  return 0;
}
