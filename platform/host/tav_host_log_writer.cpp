// The log writer's host side: a line rendered as the stand-in sinks write it, and a batch of
// lines written with one writev(2) per run of lines for the same file.
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "platform/host/tav_host_log.h"
#include "platform/tav_diag_sink.h"

namespace {

constexpr int TAV_HOST_LOG_IOV_MAX = 128;

int tav_host_log_fd(int sink) {
  return sink == TAV_DIAG_SINK_SERVICE ? tav_host_diag_service_fd() : tav_host_android_log_fd();
}

// Writes the whole of iov[0..count) to fd; a failure other than an interruption drops the rest,
// as a direct write would.
void tav_host_log_writev(int fd, struct iovec *iov, int count) {
  while (count > 0) {
    ssize_t n = ::writev(fd, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    while (count > 0 && static_cast<size_t>(n) >= iov->iov_len) {
      n -= static_cast<ssize_t>(iov->iov_len);
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char *>(iov->iov_base) + n;
      iov->iov_len -= static_cast<size_t>(n);
    }
  }
}

}  // namespace

size_t tav_platform_log_render(int sink, const tav_diag_msg_desc *desc, const char *text,
                               char *line) {
  if (sink == TAV_DIAG_SINK_SERVICE)
    return tav_host_diag_service_line(desc, text, line, TAV_DIAG_LINE_MAX);
  return tav_host_android_log_line(TAV_DIAG_ANDROID_LOG_PRIORITY, TAV_DIAG_ANDROID_LOG_TAG, text,
                                   line, TAV_DIAG_LINE_MAX);
}

void tav_platform_log_write(const tav_diag_sink_line *lines, int count) {
  struct iovec iov[TAV_HOST_LOG_IOV_MAX];
  int i = 0;
  while (i < count) {
    const int fd = tav_host_log_fd(lines[i].sink);
    int n = 0;
    for (; i < count && n < TAV_HOST_LOG_IOV_MAX && tav_host_log_fd(lines[i].sink) == fd;
         ++i, ++n) {
      iov[n].iov_base = const_cast<char *>(lines[i].bytes);
      iov[n].iov_len = lines[i].len;
    }
    if (fd >= 0) tav_host_log_writev(fd, iov, n);
  }
}

void tav_platform_log_write_from_signal(const tav_diag_sink_line &line) {
  const int fd = tav_host_log_fd(line.sink);
  if (fd < 0) return;
  const char *p = line.bytes;
  size_t left = line.len;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}
