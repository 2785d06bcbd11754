// Modem reset and recovery: the port I/O event callback, the SYNC indication, their counts.
#pragma once

#include <cstdint>

#include "src/tav_tavo.h"

// The reset's mutex (plain; first in the order of src/tav_tavo_lock.h), named here so that
// the entry points below can say they take it; only the reset's file locks it.
tav_mutex *tav_tavo_reset_mutex();

// The port I/O layer's event callback (TAVO_IO_EVENT_*). A detected reset marks the port in
// reset; the first report of a reset also forgets the book, the record of granted ids and
// every transaction, and tells the registered clients. The proxy's close makes port 47
// inactive.
// Thread: the receive thread of the port concerned. Locks: expects none held; the reset step
// changes the state under tavo_reset_mutex (each port's mutex and every txn_mutex under it,
// one at a time) and takes a turn; after letting it go it waits for the turns before its own,
// then rewrites the grants record and tells the clients (registry's lock, a client's send lock
// per send). Blocks: for the earlier turns (bounded) and the rewrite of the grants record's
// file; sends to clients do not wait. Returns nothing; a bad conn_id or unknown event is
// logged.
void tav_tavo_io_event_cb(uint32_t conn_id, uint32_t event) TAV_EXCLUDES(*tav_tavo_reset_mutex());
// The modem's SYNC indication on conn_id: ends the port's reset (its SYNC request goes out
// and, on the last port, the clients hear that the modem is out of reset) or, outside a
// reset, is passed on to the clients.
// Thread: the port's receive thread. Locks: expects none held; takes tavo_reset_mutex to
// end the port's reset, writes the SYNC request after releasing it and takes it again to
// end the recovery, whose indication goes out in its turn after it. Blocks: for that device
// write and the earlier turns.
void tav_tavo_handle_sync_ind(uint32_t conn_id) TAV_EXCLUDES(*tav_tavo_reset_mutex());
// Ends any reset without the recovery: the modem is out of reset and no port waits for its
// SYNC indication.
void tav_tavo_reset_clear() TAV_EXCLUDES(*tav_tavo_reset_mutex());
// The reset state: the modem out of reset, counts kept. The deinit ends any reset as
// tav_tavo_reset_clear does.
void tav_tavo_reset_init();
void tav_tavo_reset_deinit();
// Whether the modem is in reset (a copy, taken under tavo_reset_mutex).
bool tav_tavo_modem_in_reset() TAV_EXCLUDES(*tav_tavo_reset_mutex());

// For the state dump: modem resets detected and recoveries completed since start. Any thread;
// no lock (relaxed atomics); never blocks. Either pointer may be null.
void tav_tavo_reset_get_counts(uint64_t *resets, uint64_t *recoveries);
