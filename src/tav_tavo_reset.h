// Modem reset and recovery: the port I/O event callback, the SYNC indication, their counts.
#pragma once

#include <cstdint>

#include "src/tav_tavo.h"

void tav_tavo_io_event_cb(uint32_t conn_id, uint32_t event);
void tav_tavo_handle_sync_ind(uint32_t conn_id);
// Ends any reset without the recovery: the modem is out of reset and no port waits for its
// SYNC indication.
void tav_tavo_reset_clear();
// The reset state: the modem out of reset, counts kept. The deinit ends any reset as
// tav_tavo_reset_clear does.
void tav_tavo_reset_init();
void tav_tavo_reset_deinit();
// Whether the modem is in reset (a copy, taken under tavo_reset_mutex).
bool tav_tavo_modem_in_reset();
// Puts the modem in reset with conn_id waiting for its SYNC indication, as a detected reset
// does, but without its clean-up: for tests and fuzzers that drive the recovery from a state
// they built.
void tav_tavo_reset_mark(uint32_t conn_id);

// Modem resets detected and recoveries completed since start (tav_tavo_reset.cpp).
void tav_tavo_reset_get_counts(uint64_t *resets, uint64_t *recoveries);
