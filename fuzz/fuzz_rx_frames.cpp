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

#include "platform/tav_diag.h"
#include "platform/tav_platform.h"
#include "src/tav_tavo.h"
#include "src/tav_tavo_lock.h"
#include "util/tav_util_txn.h"
#include "util/tav_util_wire.h"

namespace {

constexpr uint32_t MSG_PORT = 3;
constexpr uint32_t NO_REPLY = static_cast<uint32_t>(TAVO_NO_REPLY_CLIENT_ID);
constexpr int RX_DATA_SIZE = TAVO_RX_BUF_SIZE - TAVO_RX_HEADROOM;
// Input bytes in front of the modem bytes: flags, then a little-endian split offset.
constexpr size_t INPUT_HDR_SIZE = 3;
constexpr uint8_t FLAG_PROXY_PORT = 0x01;
constexpr uint8_t FLAG_TWO_READS = 0x02;
// Zero reads that bring the proxy stream back to its empty state whatever an input left
// there: the first completes or drops a cut frame, and together they pass over the rest of
// the largest frame that can be skipped (65536 bytes).
constexpr int STREAM_DRAIN_READS = (0x10000 + RX_DATA_SIZE - 1) / RX_DATA_SIZE;

[[noreturn]] void fuzz_fail(const char *what, int line) {
  std::fprintf(stderr, "fuzz_rx_frames: check failed at line %d: %s\n", line, what);
  std::abort();
}

#define FUZZ_CHECK(cond)                     \
  do {                                       \
    if (!(cond)) fuzz_fail(#cond, __LINE__); \
  } while (0)

struct book_entry {
  uint32_t conn_id;
  int service_id;
  uint8_t client_id;
  uint32_t owner;
};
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

struct pending_txn {
  uint8_t txn_id;
  uint32_t msg_id;
  uint32_t requester;
};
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

void add_pending(uint32_t conn_id, const pending_txn &p) {
  tav_ctl_conn_txns_rec &port = tav_ctl_conn_txns[conn_id];
  tav_util_txn *rec = tav_util_alloc_and_addref_txn(sizeof(tav_ctl_txn), nullptr, &port.txn_list,
                                                    &port.txn_mutex);
  FUZZ_CHECK(rec != nullptr);
  tav_ctl_txn *txn = reinterpret_cast<tav_ctl_txn *>(rec);
  txn->req_hdr.msg_id = p.msg_id;
  txn->req_hdr.tavo_client_id = p.requester;
  txn->req_hdr.clnt_txn = 0x1200u + p.txn_id;
  txn->req_hdr.conn_id = conn_id;
  txn->req_hdr.service_id = 227;
  txn->req_hdr.client_id = 7;
  txn->tavo_txn = p.txn_id;
  tav_util_release_txn(rec, 0, &port.txn_list, &port.txn_mutex);
}

// Drops the book of one port. Only the ports an input works on ever hold nodes, so this
// is all of the book, at a fraction of the cost of walking every port. Nodes are the
// book's own, allocated with new.
void forget_book(uint32_t conn_id) {
  tavo_conn_rec &conn = tavo_conn_table[conn_id];
  tav_lock_guard g(&conn.mutex);
  for (clnt_srv_info *&head : conn.srvc_client_lists) {
    for (clnt_srv_info *n = head, *next = nullptr; n != nullptr; n = next) {
      next = n->next;
      delete n;
    }
    head = nullptr;
  }
}

// The state every input starts from: the book above and the pending transactions on both
// ports (the previous input's were deleted at its end).
void reset_state() {
  forget_book(MSG_PORT);
  forget_book(TAVO_PROXY_CONN_ID);
  for (const book_entry &e : kBook)
    FUZZ_CHECK(tav_tavo_add_tav_service_client(e.conn_id, e.service_id, e.client_id, e.owner) == 0);
  for (uint32_t conn_id : {MSG_PORT, TAVO_PROXY_CONN_ID}) {
    tav_ctl_conn_txns[conn_id].last_txn_id = 0;
    for (const pending_txn &p : kPending) add_pending(conn_id, p);
  }
}

// Hands one read to the demultiplexer from a buffer that holds the receive headroom and the
// read, nothing more, so that a byte touched outside them is an out-of-bounds access.
void rx_read(uint32_t conn_id, const uint8_t *bytes, size_t len) {
  while (len > 0) {
    const size_t n = len < static_cast<size_t>(RX_DATA_SIZE) ? len : RX_DATA_SIZE;
    auto *buf = static_cast<uint8_t *>(std::malloc(TAVO_RX_HEADROOM + n));
    FUZZ_CHECK(buf != nullptr);
    std::memset(buf, 0, TAVO_RX_HEADROOM);
    std::memcpy(buf + TAVO_RX_HEADROOM, bytes, n);
    tav_tavo_rx_msg(conn_id, buf + TAVO_RX_HEADROOM, static_cast<int>(n));
    std::free(buf);
    bytes += n;
    len -= n;
  }
}

void drain_proxy_stream() {
  static const std::array<uint8_t, RX_DATA_SIZE> zeros{};
  for (int i = 0; i < STREAM_DRAIN_READS; i++) rx_read(TAVO_PROXY_CONN_ID, zeros.data(), zeros.size());
}

void register_client(uint32_t id, uint32_t raw_ind_enabled) {
  tav_lock_guard g(&tavo_client_list_mutex);
  tavo_client_list = new tavo_client_node{tavo_client_list, id, raw_ind_enabled};
}

// The log goes to the diagnostic service stand-in writing to /dev/null, so that it costs
// little and stderr still carries the fuzzer's and the sanitizers' reports. A TAVOD_DIAG_LOG
// already set is kept, to read the log of one input being reproduced. Standard
// output, where the version-list parse writes a line, is discarded too.
void quiet_log() {
  setenv("TAVOD_DIAG_LOG", "/dev/null", 0);
  tav_platform_trax_init = static_cast<uint8_t>(diag_service_init(0));
  FUZZ_CHECK(tav_platform_trax_init == 1);
  const int fd = open("/dev/null", O_WRONLY);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(dup2(fd, STDOUT_FILENO) == STDOUT_FILENO);
  close(fd);
}

// The handset root of this run, removed at exit; it stays empty.
char root[] = "/tmp/fuzz_rx_frames-XXXXXX";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // An empty root: no platform file exists, so nothing is ever opened or written.
  FUZZ_CHECK(mkdtemp(root) != nullptr);
  std::atexit([] { rmdir(root); });
  setenv("TAVOD_ROOT", root, 1);
  quiet_log();
  tav_tavo_pwr_up_init();
  tavo_conn_table[MSG_PORT].status_flags.fetch_or(TAVO_CONN_ACTIVE);
  tavo_conn_table[TAVO_PROXY_CONN_ID].status_flags.fetch_or(TAVO_CONN_ACTIVE);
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
  rx_read(conn_id, bytes, split);
  rx_read(conn_id, bytes + split, len - split);
  if (conn_id == TAVO_PROXY_CONN_ID) drain_proxy_stream();
  tav_ctl_delete_all_txns();
  return 0;
}
