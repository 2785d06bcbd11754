// What each layer may include: the headers of the layers below it. Built as a source of the
// layer named by TAVOD_LAYER_PROBE is, it compiles; the broken probes beside it differ from
// this one by the include that they must not have.
#if TAVOD_LAYER_PROBE_CORE
#include "src/tav_tavo.h"
#include "src/tav_tavo_conn.h"
#endif
#include "platform/tav_platform_tavo_io.h"
#include "proto/tav_proto_msg.h"
#include "util/tav_util_byte_queue.h"

int main() {
  tav_util_byte_queue queue{16};
  const uint8_t byte = 1;
  // A call into the layer itself and one below it, which its library links.
  const bool queued = queue.append(&byte, 1);
  const tavo_port_info info = linux_tav_tavo_io_port_info(TAVO_PROXY_CONN_ID);
#if TAVOD_LAYER_PROBE_CORE
  tav_tavo_pwr_down_deinit();
#endif
  return queued && info.conn_id == TAVO_PROXY_CONN_ID ? 0 : 1;
}
