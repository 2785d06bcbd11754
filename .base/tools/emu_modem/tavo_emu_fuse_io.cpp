// Mounting the emulated ports' file system and the session I/O hooks that open files as streams.
#include "tavo_emu_fuse_io.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavo_emu {

// Mounts and unmounts the ports' file system without a helper program and adapts the session's
// kernel traffic. The read hook remembers the id of the latest open request in the shared state,
// and the write hook uses it to recognise the reply and add the stream flag. All other traffic
// passes through unchanged.
int fuse_mount_ports(const std::string &dir, std::string *err) {
  umount2(dir.c_str(), MNT_DETACH);  // a mount left by a killed run of the same root
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    *err = "mkdir " + dir + ": " + std::strerror(errno);
    return -1;
  }
  int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *err = std::string("open /dev/fuse: ") + std::strerror(errno);
    return -1;
  }
  char opts[128];
  // The kernel ties the mount to this already open descriptor. The root mode is octal, 40000 being
  // a directory, and allow_other admits processes of other users.
  snprintf(opts, sizeof opts, "fd=%d,rootmode=40000,user_id=%u,group_id=%u,allow_other", fd,
           static_cast<unsigned>(getuid()), static_cast<unsigned>(getgid()));
  if (mount("tavo_emu", dir.c_str(), "fuse.tavo_emu", MS_NOSUID | MS_NODEV, opts) != 0) {
    *err = "mount " + dir + ": " + std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

bool fuse_unmount_ports(const std::string &dir) {
  if (umount2(dir.c_str(), 0) == 0) return true;
  umount2(dir.c_str(), MNT_DETACH);
  return false;
}

// One read of the FUSE device yields one whole request, so the header is at the start of buf.
// Errors and short reads fail the signed size test and are returned untouched.
static ssize_t stream_read(int fd, void *buf, size_t len, void *userdata) {
  ssize_t n = read(fd, buf, len);
  if (n >= static_cast<ssize_t>(sizeof(fuse_in_header))) {
    fuse_in_header in;
    std::memcpy(&in, buf, sizeof in);
    if (in.opcode == FUSE_OPEN) {
      static_cast<fuse_stream_state *>(userdata)->open_unique.store(in.unique);
    }
  }
  return n;
}

static ssize_t stream_writev(int fd, struct iovec *iov, int count, void *userdata) {
  auto *state = static_cast<fuse_stream_state *>(userdata);
  // An error reply carries only the header, so it has no second buffer to patch.
  if (count >= 2 && iov[0].iov_len >= sizeof(fuse_out_header) &&
      iov[1].iov_len >= sizeof(fuse_open_out)) {
    fuse_out_header out;
    std::memcpy(&out, iov[0].iov_base, sizeof out);
    uint64_t open_unique = state->open_unique.load();
    // Zero means that no open has been seen yet. Matching the id keeps other replies with a large
    // enough second buffer from being altered.
    if (out.error == 0 && open_unique != 0 && out.unique == open_unique) {
      fuse_open_out open_out;
      std::memcpy(&open_out, iov[1].iov_base, sizeof open_out);
      open_out.open_flags |= FOPEN_STREAM;
      std::memcpy(iov[1].iov_base, &open_out, sizeof open_out);
    }
  }
  return writev(fd, iov, count);
}

const fuse_custom_io &fuse_stream_io() {
  static const fuse_custom_io io = {stream_writev, stream_read, nullptr, nullptr};
  return io;
}

}  // namespace tavo_emu
