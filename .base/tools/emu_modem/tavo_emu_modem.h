// The emulated modem's control API for tests, benchmarks and the command-line tool: builds a
// handset root, serves the port device files and the proxy stand-in, records what the daemon
// writes, and sends what the modem says (messages, faults, resets).
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavo_emu_ctl_service.h"
#include "tavo_emu_frame.h"
#include "tavo_emu_fuse.h"
#include "tavo_emu_port_log.h"
#include "tavo_emu_proxy.h"
#include "tavo_emu_root.h"

namespace tavo_emu {

class modem {
 public:
  // Builds the root that the root_layout describes, mounts the device files at <dir>/emu-mnt
  // and, when port 47 is asked for, starts the proxy stand-in. Null with *err set on failure.
  static std::unique_ptr<modem> start(const root_layout &layout, std::string *err);
  ~modem();
  modem(const modem &) = delete;
  modem &operator=(const modem &) = delete;

  // Stops serving and unmounts; reads still parked fail. Idempotent; the destructor calls it.
  void stop();
  bool unmounted_cleanly() const { return devices_.unmounted_cleanly(); }

  const std::string &root() const { return layout_.dir; }
  const std::string &mount_dir() const { return mount_dir_; }
  // The file under the root that stands for an absolute platform path.
  std::string path(const std::string &platform_path) const;
  // The device file that serves a port (ports 0..46).
  std::string device_file(int port) const;

  // What the daemon did on a port. Each write to a device file is one frame; on port 47 the
  // byte stream is cut into frames by their length.
  // A port outside 0..47 gets a log that nothing writes to.
  port_log &log(int port);
  std::optional<bytes> next_frame(int port, std::chrono::milliseconds timeout) {
    return log(port).next_frame(timeout);
  }
  std::vector<uint32_t> ioctls(int port) { return log(port).ioctls(); }
  // Waits until the port has been opened n times (for port 47: connected n times).
  bool wait_open(int port, std::chrono::milliseconds timeout, size_t n = 1) {
    return log(port).wait_count(port_event::open, n, timeout);
  }
  std::string wake_lock_text() const { return read_file(path(WAKE_LOCK_PATH)); }
  std::string wake_unlock_text() const { return read_file(path(WAKE_UNLOCK_PATH)); }

  // What the modem sends. push hands over one message, returned whole by one read of the
  // daemon (on port 47: written in one send on the stream).
  bool push(int port, const bytes &msg);
  bool push_frame(int port, uint8_t service, uint8_t client_id, const bytes &payload,
                  uint8_t control_flags = 0) {
    return push(port, make_frame(service, client_id, payload, control_flags));
  }
  // Several frames that the daemon reads in one read.
  bool push_frames(int port, const std::vector<bytes> &frames);
  // Only the first keep bytes of a frame.
  bool push_truncated(int port, const bytes &frame, size_t keep);
  // Bytes that are no frame at all.
  bool push_garbage(int port, const bytes &junk) { return push(port, junk); }

  // A reset of a device port: its reads fail with ENETRESET until it is cleared, and the
  // control service forgets the ids it granted there; when cleared, the port sends the SYNC
  // indication (if its answers are on). Not possible on port 47 (false).
  bool start_reset(int port);
  bool clear_reset(int port);
  bool in_reset(int port) const { return devices_.in_reset(port); }
  // Writes of a device port fail with err, or take only keep bytes (fuse_ports).
  void set_write_fault(int port, int err, size_t keep = 0) {
    devices_.set_write_fault(port, err, keep);
  }

  // Writes of a device port are taken (and answered) at once but complete only when the
  // stall is lifted (fuse_ports).
  void set_write_stall(int port, bool on) { devices_.set_write_stall(port, on); }
  bool wait_stalled_writes(int port, size_t n, std::chrono::milliseconds timeout) const {
    return devices_.wait_stalled_writes(port, n, timeout);
  }
  // The modem's own behaviour: automatic control answers (per port, on by default), echoed
  // services, and the client ids it has granted.
  ctl_service &control() { return ctl_; }
  void set_auto_answers(int port, bool on) { ctl_.set_auto(port, on); }
  // Late answers: while held, a port's answers wait and then go out together, in order.
  void set_hold_answers(int port, bool on) { ctl_.set_hold(port, on); }
  // Slow answers: the oldest n answers a hold keeps go out now.
  size_t release_held_answers(int port, size_t n) { return ctl_.release_held(port, n); }
  void set_echo(int service, bool on) { ctl_.set_echo(service, on); }
  // A SYNC request makes the port forget the ids it granted (off by default).
  void set_forget_on_sync(int port, bool on) { ctl_.set_forget_on_sync(port, on); }
  std::vector<uint8_t> granted(int port, int service) const { return ctl_.granted(port, service); }

  fuse_ports &devices() { return devices_; }
  proxy_server *proxy() { return proxy_.get(); }

 private:
  explicit modem(root_layout layout);
  void on_written(int port, bytes frame);

  root_layout layout_;
  std::string mount_dir_;
  std::array<port_log, PORT_COUNT + 1> logs_;  // the last one stands for any bad port
  ctl_service ctl_;
  fuse_ports devices_;
  std::unique_ptr<proxy_server> proxy_;
};

}  // namespace tavo_emu
