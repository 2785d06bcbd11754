// The stand-in for port 47's proxy daemon: a UNIX stream server at the proxy socket path that
// cuts what the daemon writes into frames by their TAVO length and writes bytes back to it.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "tavo_emu_fd.h"
#include "tavo_emu_frame.h"
#include "tavo_emu_port_log.h"

namespace tavo_emu {

class proxy_server {
 public:
  // Called on the server thread.
  struct hooks {
    std::function<void(bytes frame)> on_frame;
    std::function<void(bytes junk)> on_garbage;   // bytes that do not start a frame
    std::function<void(port_event ev)> on_event;  // open: connected; release: disconnected
  };

  explicit proxy_server(hooks h);
  ~proxy_server();
  proxy_server(const proxy_server &) = delete;
  proxy_server &operator=(const proxy_server &) = delete;

  // Listens at path (a stale socket file there is replaced).
  bool start(const std::string &path, std::string *err);
  // Closes the connection and the listener and removes the socket file. Idempotent.
  void stop();

  // Writes the bytes to the connected daemon in one send; before a connection they are kept
  // and sent when it comes. A newer connection replaces an older one.
  bool send(const bytes &b);
  bool connected() const;
  // Off: the connection is accepted but never read, as a stalled proxy's; once the daemon
  // closes it, what it holds is read then (the daemon can no longer see it). On by default.
  void set_reading(bool on);

 private:
  void loop();
  void take_input(const uint8_t *data, size_t n);

  hooks hooks_;
  std::string path_;
  unique_fd listen_fd_;
  unique_fd stop_fd_;
  std::thread thread_;
  std::atomic<bool> reading_{true};
  bytes input_;                 // bytes read and not yet cut into frames; server thread only
  mutable std::mutex send_mu_;  // guards conn_fd_ and pending_; a leaf lock
  unique_fd conn_fd_;
  bytes pending_;
};

}  // namespace tavo_emu
