// The packet hex dump of the traffic log.
#pragma once

#include <cstdint>

#include "src/tav_tavo.h"

void tav_tavo_hex_dump(const uint8_t *data, int len);
