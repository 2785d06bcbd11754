// The receive demultiplexer: a port's read cut into frames and routed to their owners.
#pragma once

#include <cstdint>

#include "src/tav_tavo.h"

// The port I/O layer's receive callback: one read of the port, cut into frames, each routed to
// the control service or to the owners in the book.
// Thread: the port's receive thread (the proxy port's, which may change across connections).
// Locks: expects none held; takes in turn the registry's, the port's mutex (book look-ups),
// txn_mutex (control answers) and a client's send lock per send, never two of the book's
// ports at once. Blocks: for the device writes that answers cause (releases, give-backs);
// sends to clients do not wait. data has TAVO_RX_HEADROOM writable bytes before it (frames
// are framed for clients in place). Returns nothing; bad frames are logged and counted.
void tav_tavo_rx_msg(uint32_t conn_id, uint8_t *data, int size);
// Forgets a frame of the proxy port's stream that a read cut off; called when its
// connection has closed and no receive thread reads it.
void tav_tavo_rx_proxy_stream_reset();

// For the state dump: the port's receive figures into out's rx_ and drop_ fields. Any thread;
// no lock (relaxed atomics); never blocks.
void tav_tavo_rx_get_counts(uint32_t conn_id, tav_tavo_port_counts *out);
