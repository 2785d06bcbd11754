// The multiplexer core set back between tests and fuzzer inputs through its modules' own
// operations, never by writing their tables.
#pragma once

#include <cstdint>

#include "src/tav_tavo.h"
#include "src/tav_tavo_book.h"
#include "src/tav_tavo_client.h"
#include "src/tav_tavo_ctl.h"
#include "src/tav_tavo_reset.h"

// No transaction (and every port's ids start again from 1), an empty book and registry, and
// no reset. The ports' status flags are left as they are.
inline void tav_test_reset_core() {
  tav_ctl_conn_txns_deinit();
  tav_tavo_book_deinit();
  tav_tavo_registry_deinit();
  tav_tavo_reset_deinit();
}
