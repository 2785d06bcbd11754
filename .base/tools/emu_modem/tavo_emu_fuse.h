// The emulated modem's device files: a FUSE file system, served on its own thread, whose files
// "port0".."port46" behave like the modem's control devices (one message per read, one frame
// per write, poll, the device control request, ENETRESET while the modem resets).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "tavo_emu_fd.h"
#include "tavo_emu_frame.h"
#include "tavo_emu_fuse_io.h"
#include "tavo_emu_port_log.h"

namespace tavo_emu {

// The device control request that the daemon issues on ports 0..8; the only one accepted.
constexpr uint32_t OBC_PORT_IOCTL = 0x8004C200u;
// Ports 0..46 are device files; port 47 is the proxy socket.
constexpr int FILE_PORT_COUNT = 47;

class fuse_ports : private fuse_stream_state {
 public:
  // Called on the server thread while the request is being served, before it is answered.
  struct hooks {
    std::function<void(int port, bytes frame)> on_write;
    std::function<void(int port, uint32_t cmd)> on_ioctl;
    // open, release, refused_write, refused_read
    std::function<void(int port, port_event ev)> on_event;
  };

  explicit fuse_ports(hooks h);
  ~fuse_ports();
  fuse_ports(const fuse_ports &) = delete;
  fuse_ports &operator=(const fuse_ports &) = delete;

  // Mounts the file system at dir and starts serving it.
  bool start(const std::string &dir, std::string *err);
  // Fails the reads still parked (EIO), stops the server thread and unmounts. Idempotent.
  void stop();
  // True when the last stop unmounted without falling back to a lazy detach.
  bool unmounted_cleanly() const { return clean_unmount_; }

  static std::string file_name(int port) { return "port" + std::to_string(port); }

  // Hands the daemon one message: a parked read returns it at once, else the next read does,
  // and a waiting poll is woken. The bytes are returned whole by one read.
  void deliver(int port, bytes msg);
  // While a port is in reset its reads fail with ENETRESET (poll reports it readable so that
  // the daemon reads and sees the error), its writes fail with ENETRESET, and what was queued is
  // lost. Messages delivered during the reset are read after it is cleared.
  void set_reset(int port, bool on);
  bool in_reset(int port) const;
  // A faulty driver: with err set, the port's writes fail with err; else with keep set, a
  // write of more than keep bytes takes only the first keep (and records no frame). Both
  // zero: writes behave again.
  void set_write_fault(int port, int err, size_t keep);
  // A driver slow to take writes: while stalled, a blocking write is taken by the modem (it
  // sees the frame and may answer it) but the write call returns only once the stall is
  // lifted; lifting it completes the writes that wait, in order. A write on a non-blocking
  // descriptor is refused with EAGAIN instead (the modem sees nothing) and the port polls as
  // not writable; lifting the stall wakes its polls.
  void set_write_stall(int port, bool on);
  // For tests: wait until n writes wait behind a stall (blocking writes parked, and
  // non-blocking ones refused, since the stall began).
  bool wait_stalled_writes(int port, size_t n, std::chrono::milliseconds timeout) const;
  size_t queued(int port) const;

  // For tests of blocking behaviour: wait until n reads are parked, or a poll waits for data.
  bool wait_parked_reads(int port, size_t n, std::chrono::milliseconds timeout) const;
  bool wait_poll_armed(int port, std::chrono::milliseconds timeout) const;

 private:
  struct parked_read {
    fuse_req_t req;
    size_t size;
  };
  struct dev_port {
    fuse_ports *owner = nullptr;
    int index = 0;
    mutable std::mutex mu;  // guards the fields below; taken alone, never around a reply
    mutable std::condition_variable cv;
    std::deque<bytes> queue;
    std::deque<parked_read> parked;
    std::map<uint64_t, fuse_pollhandle *> polls;  // by open file
    bool reset = false;
    int write_err = 0;
    size_t write_keep = 0;
    bool write_stall = false;
    std::deque<parked_read> stalled_writes;  // size: the length the write call returns
    size_t stall_refused = 0;                // non-blocking writes refused by this stall
    bool closed = false;                     // the session is gone: nothing more is answered
  };

  static fuse_ports *from_req(fuse_req_t req);
  dev_port *port_of(fuse_ino_t ino);
  static void reply_msg(fuse_req_t req, size_t size, const bytes &msg);
  static void wake_polls(std::map<uint64_t, fuse_pollhandle *> *polls);
  void loop();

  static void op_lookup(fuse_req_t req, fuse_ino_t parent, const char *name);
  static void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi);
  static void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off,
                         fuse_file_info *fi);
  static void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi);
  static void op_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi);
  static void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info *fi);
  static void op_write(fuse_req_t req, fuse_ino_t ino, const char *buf, size_t size, off_t off,
                       fuse_file_info *fi);
  static void op_poll(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi, fuse_pollhandle *ph);
  static void op_ioctl(fuse_req_t req, fuse_ino_t ino, unsigned int cmd, void *arg,
                       fuse_file_info *fi, unsigned flags, const void *in_buf, size_t in_bufsz,
                       size_t out_bufsz);
  static void on_interrupt(fuse_req_t req, void *data);

  hooks hooks_;
  std::array<dev_port, FILE_PORT_COUNT> ports_;
  std::string dir_;
  fuse_session *se_ = nullptr;
  unique_fd stop_fd_;
  std::thread thread_;
  std::atomic<uint64_t> next_fh_{1};
  std::atomic<bool> stopping_{false};
  bool clean_unmount_ = false;
};

}  // namespace tavo_emu
