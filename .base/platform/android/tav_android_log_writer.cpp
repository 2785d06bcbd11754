// The log writer's Android side: the platform's own calls, one per line, made by the writer
// thread; a line is queued as the message text itself.
#include <cstring>

#include "platform/tav_diag_sink.h"
#include "platform/tav_platform.h"

size_t tav_platform_log_render(int, const tav_diag_msg_desc *, const char *text, char *line) {
  size_t len = std::strlen(text);
  if (len > TAV_DIAG_LINE_MAX - 1) len = TAV_DIAG_LINE_MAX - 1;
  std::memcpy(line, text, len);
  line[len] = '\0';
  return len;
}

int tav_platform_log_write(const tav_diag_sink_line *lines, int count) {
  int lost = 0;
  for (int i = 0; i < count; ++i) {
    if (lines[i].sink == TAV_DIAG_SINK_SERVICE) {
      diag_service_send(lines[i].desc, lines[i].bytes);
    } else if (__android_log_print(TAV_DIAG_ANDROID_LOG_PRIORITY, TAV_DIAG_ANDROID_LOG_TAG, "%s",
                                   lines[i].bytes) < 0) {
      ++lost;
    }
  }
  return lost;
}
