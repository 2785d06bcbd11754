// The control service's own steps on a port's transaction list, shared by its sending and
// receiving sides (and the tests and fuzzers that build a state); the rest of the daemon
// reaches the transactions through src/tav_tavo_ctl.h only.
#pragma once

#include <cstdint>

#include "util/tav_util_txn.h"

// A new record (id 0, one reference held, on the list already), a record found by key and
// cmp with a reference taken (null when none matches), and the release of a reference
// (delete_flag 1 takes the record off the list as well). Each takes the port's txn_mutex
// for its own step only; null or nothing for a conn_id beyond the table.
tav_util_txn *tav_ctl_alloc_txn(uint32_t conn_id);
tav_util_txn *tav_ctl_find_txn(uint32_t conn_id, uint32_t key, tav_util_txn_cmp_fn cmp);
void tav_ctl_release_txn(uint32_t conn_id, tav_util_txn *txn, int delete_flag);
