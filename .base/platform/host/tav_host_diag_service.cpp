// Host stand-in for the diagnostic service: appends one line per message to the file that
// $TAVOD_DIAG_LOG names: "<level mask> <file>:<line> <subsystem id> <text>".
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/host/tav_host_log.h"
#include "platform/tav_diag.h"
#include "platform/tav_platform.h"

namespace {

constexpr size_t TAV_HOST_DIAG_LINE_SIZE = TAV_DIAG_LOG_BUF_SIZE + 512;

// Opened once by diag_service_init and kept for the life of the process.
std::atomic<int> tav_host_diag_fd{-1};

}  // namespace

int diag_service_init(int) {
  const char *path = std::getenv("TAVOD_DIAG_LOG");
  if (path == nullptr || path[0] == '\0') return 0;
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return 0;
  int old = tav_host_diag_fd.exchange(fd);
  if (old >= 0) ::close(old);
  return 1;
}

size_t tav_host_diag_service_line(const tav_diag_msg_desc *desc, const char *text, char *line,
                                  size_t size) {
  if (size > TAV_HOST_DIAG_LINE_SIZE) size = TAV_HOST_DIAG_LINE_SIZE;
  // Built by copying, not by snprintf: every log line of the daemon passes here.
  tav_host_line out(line, size);
  out.put_unsigned(desc->level_mask);
  out.put_char(' ');
  out.put(desc->file);
  out.put_char(':');
  out.put_unsigned(desc->line);
  out.put_char(' ');
  out.put_unsigned(desc->subsystem_id);
  out.put_char(' ');
  return out.finish(text);
}

int tav_host_diag_service_fd() { return tav_host_diag_fd.load(); }

void diag_service_send(const tav_diag_msg_desc *desc, const char *text) {
  int fd = tav_host_diag_service_fd();
  if (fd < 0 || desc == nullptr || text == nullptr) return;
  char line[TAV_HOST_DIAG_LINE_SIZE];
  const size_t len = tav_host_diag_service_line(desc, text, line, sizeof line);
  ssize_t ignored = ::write(fd, line, len);
  (void)ignored;
}
