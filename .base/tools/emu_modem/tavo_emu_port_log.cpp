// The record of what the daemon did on one emulated port, with waits on a condition variable.
#include "tavo_emu_port_log.h"

namespace tavo_emu {

// Records a port's activity under one mutex and wakes the waiting callers after each change.
// Frames are queued until handed out, while the event counts only grow, so taking a frame does not
// lower its count.
void port_log::record_frame(bytes frame) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    counts_[static_cast<size_t>(port_event::frame)]++;
    if (keep_) unread_.push_back(std::move(frame));
  }
  // Waiters have different conditions, some for a frame and some for a count, so all are woken;
  // waking just one could pick a waiter whose condition is still false.
  cv_.notify_all();
}

void port_log::record_ioctl(uint32_t cmd) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    counts_[static_cast<size_t>(port_event::ioctl)]++;
    ioctls_.push_back(cmd);
  }
  cv_.notify_all();
}

void port_log::record(port_event ev) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    counts_[static_cast<size_t>(ev)]++;
  }
  cv_.notify_all();
}

// The queue is checked before waiting, so a frame that is already there is returned at once, even
// with a zero timeout.
std::optional<bytes> port_log::next_frame(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_for(lock, timeout, [this] { return !unread_.empty(); })) return std::nullopt;
  bytes f = std::move(unread_.front());
  unread_.pop_front();
  return f;
}

std::vector<bytes> port_log::drain_frames() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<bytes> out(std::make_move_iterator(unread_.begin()),
                         std::make_move_iterator(unread_.end()));
  unread_.clear();
  return out;
}

size_t port_log::count(port_event ev) const {
  std::lock_guard<std::mutex> lock(mu_);
  return counts_[static_cast<size_t>(ev)];
}

// Past events count too: with one open recorded, n = 1 returns at once and n = 2 waits for
// another.
bool port_log::wait_count(port_event ev, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return counts_[static_cast<size_t>(ev)] >= n; });
}

std::vector<uint32_t> port_log::ioctls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ioctls_;
}

// Frames queued before keeping was turned off stay available.
void port_log::set_keep_frames(bool keep) {
  std::lock_guard<std::mutex> lock(mu_);
  keep_ = keep;
}

}  // namespace tavo_emu
