// The daemon's entry point: start-up, then the main loop for the rest of its life.
#include "frontend/linux_tav_tavo_if_server.h"
#include "platform/tav_diag_sink.h"
#include "platform/tav_platform_thread.h"

int main() {
  // The main thread keeps the process's own name, which is what ps, pidof and killall see
  // for the whole daemon; the other threads are named after their job.
  tav_platform_thread_set_name("tavod");
  // Log lines are written by the log writer thread from the first one on.
  tav_diag_sink_start();
  linux_tav_tavo_if_main();
  return 0;
}
