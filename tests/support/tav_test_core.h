// The multiplexer core set back between tests and fuzzer inputs through its modules' own
// operations, never by writing their tables; and the routines that the core's modules keep
// for tests and fuzzers alone, declared here only, where no layer of the daemon can include
// them.
#pragma once

#include <cstdint>

#include "src/tav_tavo.h"
#include "src/tav_tavo_book.h"
#include "src/tav_tavo_client.h"
#include "src/tav_tavo_ctl.h"
#include "src/tav_tavo_ctl_list.h"
#include "src/tav_tavo_reset.h"

// Puts a transaction on conn_id's list as a good send leaves it waiting for the modem's
// answer: numbered txn_id, sent as ctl_msg_id for the request req_hdr, counted against owner,
// naming req_service (-1: none) and, for a release, req_client_id; it has no deadline and
// no reference is held. Takes the port's txn_mutex. Null for a bad conn_id.
// (tav_tavo_ctl_tx.cpp)
tav_ctl_txn *tav_ctl_add_pending_txn(uint32_t conn_id, const tavo_msg_hdr &req_hdr, uint8_t txn_id,
                                     uint16_t ctl_msg_id, int32_t owner, int16_t req_service,
                                     uint8_t req_client_id);
// Gives a pending transaction its deadline and arms the port's time-outs for it, as its send
// does, without waking the receive thread. Takes the port's txn_mutex. (tav_tavo_ctl_tx.cpp)
void tav_ctl_set_txn_deadline(uint32_t conn_id, tav_ctl_txn *txn, int64_t deadline_ms);
// Puts the modem in reset with conn_id waiting for its SYNC indication, as a detected reset
// does, but without its clean-up: the recovery driven from a state a test built.
// (tav_tavo_reset.cpp)
void tav_tavo_reset_mark(uint32_t conn_id);

// No transaction (and every port's ids start again from 1), an empty book and registry, and
// no reset. The ports' status flags are left as they are.
inline void tav_test_reset_core() {
  tav_ctl_conn_txns_deinit();
  tav_tavo_book_deinit();
  tav_tavo_registry_deinit();
  tav_tavo_reset_deinit();
}
