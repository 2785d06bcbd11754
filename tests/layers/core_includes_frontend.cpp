// Broken on purpose: the core including the front end's header. Built as a core source is,
// it must not compile.
#include "src/tav_tavo.h"
#include "frontend/linux_tav_tavo_if_server.h"

int tav_layer_probe() { return TAVO_LISTENER_COUNT + TAVO_PORT_COUNT; }
