// The receive demultiplexer: a port's read cut into frames and routed to their owners.
#pragma once

#include <cstdint>

#include "src/tav_tavo.h"

void tav_tavo_rx_msg(uint32_t conn_id, uint8_t *data, int size);
// Forgets a frame of the proxy port's stream that a read cut off; called when its
// connection has closed and no receive thread reads it.
void tav_tavo_rx_proxy_stream_reset();

void tav_tavo_rx_get_counts(uint32_t conn_id, tav_tavo_port_counts *out);
