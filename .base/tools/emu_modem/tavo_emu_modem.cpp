// The emulated modem's control API: wires the root, the device files, the proxy stand-in and
// the per-port logs together.
#include "tavo_emu_modem.h"

#include <algorithm>

namespace tavo_emu {

// Joins the control service, the device files, the proxy and the logs into one object. A frame the
// daemon writes reaches on_written, which shows it to the control service and then logs it; the
// service's answers go back through push to a device file or the proxy. The constructor only wires
// the callbacks, while start builds the root before it serves anything.
modem::modem(root_layout layout)
    : layout_(std::move(layout)),
      mount_dir_(layout_.dir + "/emu-mnt"),
      ctl_([this](int port, bytes frame) { push(port, frame); }),
      devices_(fuse_ports::hooks{
          [this](int port, bytes frame) { on_written(port, std::move(frame)); },
          [this](int port, uint32_t cmd) { log(port).record_ioctl(cmd); },
          [this](int port, port_event ev) { log(port).record(ev); },
      }) {}

std::unique_ptr<modem> modem::start(const root_layout &layout, std::string *err) {
  // From here on an early return destroys the object, whose destructor stops whatever was already
  // started.
  std::unique_ptr<modem> m(new modem(layout));
  if (!build_root(m->layout_, m->mount_dir_, err)) return nullptr;
  if (!m->devices_.start(m->mount_dir_, err)) return nullptr;
  bool want_proxy = std::any_of(layout.ports.begin(), layout.ports.end(),
                                [](const port_layout &p) { return p.conn_id == PROXY_PORT; });
  if (want_proxy) {
    // The callbacks hold raw pointers into the modem. They stay valid because the modem is on the
    // heap and stop joins the proxy's thread before the members go away.
    port_log *plog = &m->logs_[PROXY_PORT];
    modem *self = m.get();
    m->proxy_ = std::make_unique<proxy_server>(proxy_server::hooks{
        [self](bytes frame) { self->on_written(PROXY_PORT, std::move(frame)); },
        [plog](bytes junk) { plog->record_frame(std::move(junk)); },
        [plog](port_event ev) { plog->record(ev); },
    });
    if (!m->proxy_->start(m->path(PROXY_SOCKET_PATH), err)) return nullptr;
  }
  return m;
}

modem::~modem() { stop(); }

// The proxy object is kept after its stop, so a repeated call finds it already stopped and does
// nothing there.
void modem::stop() {
  if (proxy_) proxy_->stop();
  devices_.stop();
}

port_log &modem::log(int port) {
  if (port < 0 || port >= PORT_COUNT) return logs_[PORT_COUNT];
  return logs_[static_cast<size_t>(port)];
}

std::string modem::path(const std::string &platform_path) const {
  return root_path(layout_.dir, platform_path);
}

std::string modem::device_file(int port) const {
  return mount_dir_ + "/" + fuse_ports::file_name(port);
}

// The control service must come first, because recording moves the frame away. It also means that
// a caller who gets the frame from the log knows the service has already handled it.
void modem::on_written(int port, bytes frame) {
  ctl_.on_written(port, frame);
  log(port).record_frame(std::move(frame));
}

// For a device port, true means that the message was handed over, not that the daemon has read it.
// On the proxy port the result is that of the send, or false when no proxy was started.
bool modem::push(int port, const bytes &msg) {
  if (port == PROXY_PORT) return proxy_ != nullptr && proxy_->send(msg);
  if (port < 0 || port >= FILE_PORT_COUNT) return false;
  devices_.deliver(port, msg);
  return true;
}

// Joining the frames is what makes them arrive together: frames of 5 and 7 bytes become one
// message of 12, whereas two pushes to a device port would take two reads.
bool modem::push_frames(int port, const std::vector<bytes> &frames) {
  bytes all;
  for (const bytes &f : frames) all.insert(all.end(), f.begin(), f.end());
  return push(port, all);
}

bool modem::push_truncated(int port, const bytes &frame, size_t keep) {
  return push(port, bytes(frame.begin(), frame.begin() + std::min(keep, frame.size())));
}

bool modem::start_reset(int port) {
  if (port < 0 || port >= FILE_PORT_COUNT) return false;
  // The control service stops answering first, so that no request written while the device
  // goes into reset is granted after the grants were forgotten.
  ctl_.on_reset_started(port);
  devices_.set_reset(port, true);
  return true;
}

bool modem::clear_reset(int port) {
  if (port < 0 || port >= FILE_PORT_COUNT) return false;
  // A port that is not in reset counts as success, but the control service is not told, so it does
  // not act on a reset that never happened.
  if (!devices_.in_reset(port)) return true;
  devices_.set_reset(port, false);
  ctl_.on_reset_cleared(port);
  return true;
}

}  // namespace tavo_emu
