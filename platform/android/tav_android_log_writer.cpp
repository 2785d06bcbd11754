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

void tav_platform_log_write(const tav_diag_sink_line *lines, int count) {
  for (int i = 0; i < count; ++i) {
    if (lines[i].sink == TAV_DIAG_SINK_SERVICE) {
      diag_service_send(lines[i].desc, lines[i].bytes);
    } else {
      __android_log_print(TAV_DIAG_ANDROID_LOG_PRIORITY, TAV_DIAG_ANDROID_LOG_TAG, "%s",
                          lines[i].bytes);
    }
  }
}

// The platform's log calls are not async-signal-safe by contract; a dying daemon makes them
// anyway, one line at a time, as the one way its last lines can reach the log.
void tav_platform_log_write_from_signal(const tav_diag_sink_line &line) {
  tav_platform_log_write(&line, 1);
}
