// The proxy daemon stand-in: accepts the daemon's connection, frames its byte stream, and sends
// the modem's bytes back on it.
#include "tavo_emu_proxy.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/tav_util_wire.h"

namespace tavo_emu {

// Serves one stream connection at a time on a thread of its own, cutting the input into frames for
// the hooks. Callers of send write directly to the connection under a mutex, or queue bytes until
// a connection exists. An event descriptor wakes the thread for stop.
proxy_server::proxy_server(hooks h) : hooks_(std::move(h)) {}

proxy_server::~proxy_server() { stop(); }

bool proxy_server::start(const std::string &path, std::string *err) {
  sockaddr_un addr{};
  // The path needs room for its terminating zero, so a path exactly as long as the field is
  // refused as well.
  if (path.size() >= sizeof addr.sun_path) {
    *err = "proxy socket path too long: " + path;
    return false;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    *err = std::string("proxy socket: ") + std::strerror(errno);
    return false;
  }
  // A socket file left from an earlier run would make bind fail with an address in use.
  unlink(path.c_str());
  if (bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(fd.get(), 4) != 0) {
    *err = "proxy bind/listen " + path + ": " + std::strerror(errno);
    return false;
  }
  path_ = path;
  listen_fd_ = std::move(fd);
  // The loop polls this descriptor, so it must exist before the thread starts.
  stop_fd_.reset(eventfd(0, EFD_CLOEXEC));
  thread_ = std::thread([this] { loop(); });
  return true;
}

void proxy_server::stop() {
  if (!thread_.joinable()) return;
  uint64_t one = 1;
  if (write(stop_fd_.get(), &one, sizeof one) != sizeof one) std::abort();
  // Joining first ensures that the loop no longer uses the descriptors that are closed next. It
  // also makes the thread unjoinable, so a second stop returns at once.
  thread_.join();
  {
    std::lock_guard<std::mutex> lock(send_mu_);
    conn_fd_.reset();
  }
  listen_fd_.reset();
  unlink(path_.c_str());
}

// The lock is held for the whole message, so concurrent senders cannot mix their bytes. With no
// connection the bytes are queued and the call reports success.
bool proxy_server::send(const bytes &b) {
  std::lock_guard<std::mutex> lock(send_mu_);
  if (!conn_fd_.valid()) {
    pending_.insert(pending_.end(), b.begin(), b.end());
    return true;
  }
  size_t done = 0;
  while (done < b.size()) {
    // A stream may take only part of the data, hence the loop. The flag turns a closed peer into
    // an error return instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(conn_fd_.get(), b.data() + done, b.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void proxy_server::set_reading(bool on) { reading_.store(on); }

bool proxy_server::connected() const {
  std::lock_guard<std::mutex> lock(send_mu_);
  return conn_fd_.valid();
}

// Reads can end anywhere, so an incomplete frame stays in input_ until the next call. Bytes before
// the next 0x01 are reported together as garbage.
void proxy_server::take_input(const uint8_t *data, size_t n) {
  input_.insert(input_.end(), data, data + n);
  size_t pos = 0;
  while (pos < input_.size()) {
    if (input_[pos] != 0x01) {
      size_t next = pos + 1;
      while (next < input_.size() && input_[next] != 0x01) ++next;
      if (hooks_.on_garbage) hooks_.on_garbage(bytes(input_.begin() + pos, input_.begin() + next));
      pos = next;
      continue;
    }
    if (input_.size() - pos < 3) break;
    // The length field does not count the leading 0x01: the bytes 01 05 00 give 5 + 1 = 6 in
    // total. The minimum of 3 covers the marker and the length field, so a length of 0 still
    // consumes those.
    size_t total = std::max<size_t>(get_le16(&input_[pos + 1]) + 1u, 3u);
    if (input_.size() - pos < total) break;
    if (hooks_.on_frame) hooks_.on_frame(bytes(input_.begin() + pos, input_.begin() + pos + total));
    pos += total;
  }
  input_.erase(input_.begin(), input_.begin() + pos);
}

void proxy_server::loop() {
  int conn = -1;  // the connection this thread reads; only this thread replaces or closes it
  uint8_t buf[8192];
  for (;;) {
    // Not reading, the connection is watched only for its close, and the setting is looked
    // at again every 50 ms.
    const bool reading = reading_.load();
    const short conn_events = reading ? POLLIN : POLLRDHUP;
    pollfd fds[3] = {
        {stop_fd_.get(), POLLIN, 0}, {listen_fd_.get(), POLLIN, 0}, {conn, conn_events, 0}};
    // Without a connection the third entry is left out of the poll.
    if (::poll(fds, conn >= 0 ? 3 : 2, reading ? -1 : 50) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    if (conn >= 0 && fds[2].revents != 0) {
      ssize_t n = read(conn, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        // nothing to read after all
      } else if (n <= 0) {
        {
          // The lock keeps send from using the descriptor while it is being closed.
          std::lock_guard<std::mutex> lock(send_mu_);
          if (conn_fd_.get() == conn) conn_fd_.reset();
        }
        conn = -1;
        if (hooks_.on_event) hooks_.on_event(port_event::release);
      } else {
        // Called without send_mu_, because the frame hook may answer through send on this same
        // thread and would otherwise deadlock.
        take_input(buf, static_cast<size_t>(n));
      }
    }
    if (fds[1].revents & POLLIN) {
      int c = accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        {
          // Queued bytes go out under the same lock that publishes the connection, so a concurrent
          // send cannot get ahead of them.
          std::lock_guard<std::mutex> lock(send_mu_);
          conn_fd_.reset(c);
          conn = c;
          // A partial frame from the previous connection must not be joined to the new stream.
          input_.clear();
          if (!pending_.empty()) {
            // The connection is fresh and the data small: one blocking send delivers it.
            if (::send(c, pending_.data(), pending_.size(), MSG_NOSIGNAL) >= 0) pending_.clear();
          }
        }
        if (hooks_.on_event) hooks_.on_event(port_event::open);
      }
    }
  }
}

}  // namespace tavo_emu
