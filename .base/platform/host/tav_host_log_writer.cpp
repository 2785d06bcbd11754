// The log writer's host side: a line rendered as the stand-in sinks write it, and a batch of
// lines written with writev per run of lines for the same file.
#include "platform/host/tav_host_log.h"
#include "platform/tav_diag_sink.h"

#include <cstdlib>

namespace {

int tav_host_log_fd(int sink) {
  return sink == TAV_DIAG_SINK_SERVICE ? tav_host_diag_service_fd() : tav_host_android_log_fd();
}

}  // namespace

size_t tav_platform_log_render(int sink, const tav_diag_msg_desc *desc, const char *text,
                               char *line) {
  if (sink == TAV_DIAG_SINK_SERVICE)
    return tav_host_diag_service_line(desc, text, line, TAV_DIAG_LINE_MAX);
  // Every line of the daemon passes here: its fixed front is put together once.
  struct prefix_text {
    char bytes[64];
    size_t len;
  };
  static const prefix_text prefix = [] {
    prefix_text p{};
    p.len = tav_host_android_log_prefix(TAV_DIAG_ANDROID_LOG_PRIORITY, TAV_DIAG_ANDROID_LOG_TAG,
                                        p.bytes, sizeof p.bytes);
    return p;
  }();
  tav_host_line out(line, TAV_DIAG_LINE_MAX);
  out.put_bytes(prefix.bytes, prefix.len);
  return out.finish(text);
}

int tav_platform_log_write(const tav_diag_sink_line *lines, int count) {
#ifdef TAVOD_FUZZ_BUILD
  // The fuzzers' build: the lines were rendered, which is what can fail; none is written,
  // unless TAVOD_FUZZ_WRITE_LOG is set to read the log of one input being reproduced.
  static const bool write_log = std::getenv("TAVOD_FUZZ_WRITE_LOG") != nullptr;
  if (!write_log) return 0;
#endif
  int lost = 0;
  int i = 0;
  while (i < count) {
    const int fd = tav_host_log_fd(lines[i].sink);
    int n = 1;
    while (i + n < count && tav_host_log_fd(lines[i + n].sink) == fd) ++n;
    // Lines for the service before it was set up have nowhere to go, as a direct call would.
    if (fd >= 0) lost += tav_diag_sink_write_fd(fd, lines + i, n);
    i += n;
  }
  return lost;
}
