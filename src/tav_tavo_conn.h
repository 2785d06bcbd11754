// The ports' connection records: start-up and set-back of the core, opening and disabling a
// port, the status words, and writing a frame.
#pragma once

#include <cstdint>

#include "src/tav_tavo.h"

// The core's start-up: every module's init in order (reset, registry, connections, book,
// control), the front end to send to (kept, not copied; null sends nothing), the port I/O
// layer with the core's callbacks, then the record of granted ids (tav_tavo_grants_start).
// Thread: main, before any other thread of the daemon. Locks: none held or needed; it
// initialises the core's mutexes (a start after an earlier one ends them first). Blocks: for the
// file system only (the record's directory and one read). Returns the port layer's result: 0, or -1
// when its wake-lock files could not be opened or it had been started before; the rest starts
// either way.
tavo_result tav_tavo_pwr_up_init(const tav_tavo_frontend_ops *frontend);
// What tav_tavo_pwr_up_init started, in the reverse order: the record is forgotten in memory
// (its file stays), and no transaction, book entry, registration or reset is left, and no
// front end. Ports that are open stay open, and so do the core's mutexes, which the receive
// threads of those ports still take (their time-outs); the next tav_tavo_pwr_up_init
// destroys each before it initialises it again. Main thread, with no other thread in the core
// (tests and fuzzers set the core back through it).
void tav_tavo_pwr_down_deinit();
// The port records: every port closed, not disabled, not in reset; no receive buffer.
void tav_tavo_conn_init();
// Frees the receive buffers of the ports that are not open and clears every status bit but
// TAVO_CONN_ACTIVE.
void tav_tavo_conn_deinit();
// The port's mutex (plain; order: src/tav_tavo_lock.h), which guards opening the port
// and the port's book. A conn_id beyond the table gives the last port's.
tav_mutex *tav_tavo_conn_mutex(uint32_t conn_id);
// Sets or clears TAVO_CONN_* bits of a port's status word atomically; returns the word as it
// was (0 for a conn_id beyond the table). Any thread, no lock.
uint32_t tav_tavo_conn_set_flags(uint32_t conn_id, uint32_t bits);
uint32_t tav_tavo_conn_clear_flags(uint32_t conn_id, uint32_t bits);
// Opens a port: its receive buffer, the port layer's open with its receive thread, then its
// SYNC request (not on the proxy port) and the give-back of ids a previous daemon left on it.
// Thread: main only (start-up, or a client message for a port not yet open); no other open
// can run at the same time. Locks: expects none held; opens the device (and its ioctl,
// eventfd and receive thread) with none held, takes the port's mutex only to publish the open
// port, and after it the control and transmit locks of the SYNC request and the grants'
// locks. Blocks: for the proxy port, up to proxy_tries connection attempts, and for the
// device's open, before any lock is taken; then for the device writes of the SYNC request
// and the give-backs. Returns 0
// (opened, or open already), -1 (bad conn_id, disabled port, no buffer) or the port layer's
// negative result.
tavo_result tav_tavo_open_connection(uint32_t conn_id, int proxy_tries = TAVO_PROXY_CONNECT_TRIES)
    TAV_EXCLUDES(*tav_tavo_conn_mutex(conn_id));
// Disables (disable != 0) or enables a port that is not open.
// Thread: main, at start-up, before any port is opened. Locks: none taken. Blocks: no.
// Returns 0, or -1 for a bad conn_id or a port that is open.
tavo_result tav_tavo_disable_port(uint32_t conn_id, int disable);
// Writes the 6-byte header in front of payload and the frame to the port. 0 when the port
// layer took the frame, -5 for a port that is not active or in reset, else the port layer's
// failure (-1).
tavo_result tav_tavo_tx_frame(uint32_t conn_id, int service_type, int client_id, uint8_t *payload,
                              int payload_len) TAV_EXCLUDES(*tav_tavo_conn_mutex(conn_id));

// The port layer's drop callback: a queued frame of conn_id that will not be written, of
// which the driver took `taken` bytes. A control request in it ends now
// (tav_ctl_end_unwritten_txn). Thread: the port's receive thread, with no lock held. Takes
// the port's txn_mutex; never blocks.
void tav_tavo_tx_dropped(uint32_t conn_id, const uint8_t *frame, int len, int taken);

// The proxy connection closed: port 47 becomes inactive, to be opened again by the next
// frame for it.
void tav_tavo_proxy_closed();

// For the state dump: the port's transmit figures into out's tx_ fields, and its TAVO_CONN_*
// status word (0 for a bad conn_id). Any thread; no lock (atomic reads); never blocks.
void tav_tavo_tx_get_counts(uint32_t conn_id, tav_tavo_port_counts *out);
uint32_t tav_tavo_get_status_flags(uint32_t conn_id);
