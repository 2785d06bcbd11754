// The multiplexer core set back between tests and fuzzer inputs through its modules' own
// operations, never by writing their tables.
#pragma once

#include <cstdint>

#include "src/tav_tavo.h"

// No transaction (and every port's ids start again from 1), an empty book and registry, and
// no reset. The ports' status flags are left as they are.
inline void tav_test_reset_core() {
  tav_ctl_delete_all_txns();
  for (uint32_t conn_id = 0; conn_id < TAVO_CONN_COUNT; ++conn_id)
    tav_ctl_set_last_txn_id(conn_id, 0);
  tav_tavo_forget_all_tav_service_clients();
  tav_tavo_registry_clear();
  tav_tavo_reset_clear();
}
