// The daemon's entry point: start-up, then the main loop for the rest of its life.
#include "platform/linux_tav_tavo_if_server.h"
#include "platform/tav_platform_thread.h"

int main() {
  tav_platform_thread_set_name("tavod-main");
  linux_tav_tavo_if_main();
  return 0;
}
