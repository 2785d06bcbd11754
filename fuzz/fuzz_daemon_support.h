// Shared set-up of the fuzzers that drive the daemon's decoders in process: checks, a quiet
// log, an empty handset root, registry and book helpers, and pending control transactions.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frontend/linux_tav_tavo_if_server.h"
#include "platform/tav_diag.h"
#include "platform/tav_platform.h"
#include "src/tav_tavo.h"
#include "src/tav_tavo_book.h"
#include "src/tav_tavo_client.h"
#include "src/tav_tavo_conn.h"
#include "src/tav_tavo_ctl.h"
#include "src/tav_tavo_ctl_list.h"
#include "src/tav_tavo_lock.h"
#include "src/tav_tavo_rx.h"
#include "util/tav_util_txn.h"

[[noreturn]] inline void fuzz_fail(const char *file, const char *what, int line) {
  std::fprintf(stderr, "%s: check failed at line %d: %s\n", file, line, what);
  std::abort();
}

#define FUZZ_CHECK(cond)                               \
  do {                                                 \
    if (!(cond)) fuzz_fail(__FILE__, #cond, __LINE__); \
  } while (0)

// One service client id of the book: who owns which id of which service on which port.
struct book_entry {
  uint32_t conn_id;
  int service_id;
  uint8_t client_id;
  uint32_t owner;
};

// A control transaction waiting for its response.
struct pending_txn {
  uint8_t txn_id;
  uint32_t msg_id;
  uint32_t requester;
  bool expired = false;  // timed out: only a late answer can still come for it
};

// Frees every node of the port's book.
inline void forget_book(uint32_t conn_id) { tav_tavo_book_clear_port(conn_id); }

inline void register_client(uint32_t id, uint32_t raw_ind_enabled) {
  FUZZ_CHECK(tav_tavo_register_client(id, raw_ind_enabled) == 0);
}

// Puts a transaction for request p on the port's list, waiting with no reference, as a sent
// request does. The request names service_id and client_id; its clnt_txn is clnt_txn_base
// plus its transaction id.
inline void add_pending(uint32_t conn_id, const pending_txn &p, uint32_t clnt_txn_base,
                        uint32_t service_id, uint8_t client_id) {
  tav_util_txn *rec = tav_ctl_alloc_txn(conn_id);
  FUZZ_CHECK(rec != nullptr);
  tav_ctl_txn *txn = reinterpret_cast<tav_ctl_txn *>(rec);
  txn->req_hdr.msg_id = p.msg_id;
  txn->req_hdr.tavo_client_id = p.requester;
  txn->req_hdr.clnt_txn = clnt_txn_base + p.txn_id;
  txn->req_hdr.conn_id = conn_id;
  txn->req_hdr.service_id = service_id;
  txn->req_hdr.client_id = client_id;
  txn->tavo_txn = p.txn_id;
  // A raw request is taken for a get-client-id, so that raw grants are answered too.
  const uint16_t ctl_msg_id = tav_ctl_msg_id_of_request(p.msg_id);
  txn->ctl_msg_id = ctl_msg_id != 0 ? ctl_msg_id : TAV_CTL_GET_CLIENT_ID;
  txn->owner = static_cast<int32_t>(p.requester);
  txn->expired = p.expired ? 1 : 0;
  tav_ctl_release_txn(conn_id, rec, 0);
}

// The log goes to the diagnostic service stand-in writing to /dev/null, so that stderr still
// carries the fuzzer's and the sanitizers' reports; the fuzz build formats each line and
// writes none. To read the log of one input being reproduced, set TAVOD_FUZZ_WRITE_LOG=1 and
// TAVOD_DIAG_LOG to a file: a TAVOD_DIAG_LOG already set is kept. Standard output, where the
// version-list parse writes a line, is discarded too.
inline void quiet_log() {
  setenv("TAVOD_DIAG_LOG", "/dev/null", 0);
  tav_platform_trax_init = static_cast<uint8_t>(diag_service_init(0));
  FUZZ_CHECK(tav_platform_trax_init == 1);
  const int fd = open("/dev/null", O_WRONLY);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(dup2(fd, STDOUT_FILENO) == STDOUT_FILENO);
  close(fd);
}

// Makes an empty handset root from the mkdtemp template (which it fills in), sets it as
// TAVOD_ROOT and removes it at exit: no platform file exists, so nothing is opened or written.
inline void use_empty_root(char *root_template) {
  static char *root = nullptr;
  FUZZ_CHECK(mkdtemp(root_template) != nullptr);
  root = root_template;
  std::atexit([] { rmdir(root); });
  setenv("TAVOD_ROOT", root, 1);
}

// The start of every in-process fuzzer: an empty root, a quiet log, and the core initialised
// with the real front end.
inline void fuzz_start_core(char *root_template) {
  use_empty_root(root_template);
  quiet_log();
  // Its result is the port layer's wake-lock files, which an empty root does not have.
  (void)tav_tavo_pwr_up_init(&linux_tav_tavo_if_frontend_ops);
}

// Hands modem bytes to the demultiplexer one read at a time (at most a port's read), each from
// a buffer of exactly the headroom and the read, as a port's receive thread does: a byte
// touched outside them is an out-of-bounds access.
inline void fuzz_modem_read(uint32_t conn_id, const uint8_t *bytes, size_t len) {
  while (len > 0) {
    const size_t n = len < static_cast<size_t>(TAVO_RX_DATA_SIZE) ? len : TAVO_RX_DATA_SIZE;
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
