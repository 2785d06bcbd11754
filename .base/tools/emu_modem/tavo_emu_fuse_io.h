// The kernel channel of the emulated ports' file system: mounting it on our own /dev/fuse
// descriptor, unmounting it, and the session I/O hooks that make every opened file a stream.
#pragma once

#define FUSE_USE_VERSION 314
#include <fuse_lowlevel.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace tavo_emu {

// State the I/O hooks share with the server: the unique id of the open request being served.
// The session's userdata must point to this object.
struct fuse_stream_state {
  std::atomic<uint64_t> open_unique{0};
};

// Mounts an empty FUSE file system at dir (created if missing), after lazily dropping a stale
// mount of dir. Returns the non-blocking /dev/fuse descriptor, which the caller owns, or -1
// with *err set.
int fuse_mount_ports(const std::string &dir, std::string *err);

// Unmounts dir: a plain unmount first, a lazy one if that fails. True when the plain unmount
// succeeded.
bool fuse_unmount_ports(const std::string &dir);

// Reads requests from and writes replies to the descriptor. The reply to an open also gets the
// stream flag: the file then has no file position, so a read blocked on a descriptor never makes
// a write on the same descriptor wait, as on a real character device.
const fuse_custom_io &fuse_stream_io();

}  // namespace tavo_emu
