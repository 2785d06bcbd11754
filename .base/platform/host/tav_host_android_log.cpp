// Host stand-in for the Android log: one "<priority letter>/<tag>: <text>" line on stderr.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/host/tav_host_log.h"
#include "platform/tav_platform.h"

namespace {

// A message formatted by __android_log_print is at most 1023 characters and the letter, slash,
// colon and space take 4, which leaves 173 bytes for the tag and the line's ending.
constexpr size_t TAV_HOST_ANDROID_LOG_LINE_SIZE = 1200;

// The cases are the values of android_LogPriority, from ANDROID_LOG_VERBOSE at 2 to
// ANDROID_LOG_FATAL at 7; unknown, default, silent and out-of-range priorities give '?'.
char tav_host_priority_letter(int prio) {
  switch (prio) {
    case 2:
      return 'V';
    case 3:
      return 'D';
    case 4:
      return 'I';
    case 5:
      return 'W';
    case 6:
      return 'E';
    case 7:
      return 'F';
    default:
      return '?';
  }
}

}  // namespace

size_t tav_host_android_log_line(int prio, const char *tag, const char *text, char *line,
                                 size_t size) {
  // Built by copying, not by snprintf.
  tav_host_line out(line, size);
  out.put_char(tav_host_priority_letter(prio));
  out.put_char('/');
  out.put(tag != nullptr ? tag : "");
  out.put(": ");
  return out.finish(text);
}

// Must build the same prefix as tav_host_android_log_line, so change both together; priority 4
// with tag "x" gives "I/x: ", and a null tag gives "I/: ".
size_t tav_host_android_log_prefix(int prio, const char *tag, char *prefix, size_t size) {
  tav_host_line out(prefix, size);
  out.put_char(tav_host_priority_letter(prio));
  out.put_char('/');
  out.put(tag != nullptr ? tag : "");
  out.put(": ");
  return out.end();
}

int tav_host_android_log_fd() { return STDERR_FILENO; }

int __android_log_print(int prio, const char *tag, const char *fmt, ...) {
  char text[1024];
  va_list args;
  va_start(args, fmt);
  // Text beyond 1023 characters is cut here, and the buffer still ends in a NUL.
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);

  char line[TAV_HOST_ANDROID_LOG_LINE_SIZE];
  const size_t len = tav_host_android_log_line(prio, tag, text, line, sizeof line);
  // One write per line, so that lines of different threads never mix.
  ssize_t written = ::write(tav_host_android_log_fd(), line, len);
  return written < 0 ? -1 : static_cast<int>(written);
}
