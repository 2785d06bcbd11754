// Broken on purpose: the port and platform layer including the core's shared header. Built
// as a platform source is, it must not compile.
#include "platform/tav_platform_tavo_io.h"
#include "src/tav_tavo.h"

uint32_t tav_layer_probe() { return TAVO_RX_BUF_SIZE + TAVO_PORT_COUNT; }
