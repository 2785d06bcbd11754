// The daemon's entry point: start-up, then the main loop for the rest of its life.
#include "platform/linux_tav_tavo_if_server.h"

int main() {
  linux_tav_tavo_if_main();
  return 0;
}
