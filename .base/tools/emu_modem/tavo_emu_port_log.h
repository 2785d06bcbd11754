// What the daemon did on one emulated port: the frames it wrote (in order, each handed out
// once), its device control requests, opens and closes, with blocking waits for each.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "tavo_emu_frame.h"

namespace tavo_emu {

// refused_read: a read that failed because the port is in reset.
enum class port_event { frame, ioctl, open, release, refused_write, refused_read, count_ };

class port_log {
 public:
  // One write of the daemon: exactly the bytes of that write.
  void record_frame(bytes frame);
  void record_ioctl(uint32_t cmd);
  void record(port_event ev);

  // The oldest written frame that no earlier call returned, waiting until the deadline for one
  // to arrive. Empty when none came in time.
  std::optional<bytes> next_frame(std::chrono::milliseconds timeout);
  // Every written frame not yet returned by next_frame, oldest first; they count as returned.
  std::vector<bytes> drain_frames();

  size_t count(port_event ev) const;
  // Waits until at least n events of the kind have happened since the start.
  bool wait_count(port_event ev, size_t n, std::chrono::milliseconds timeout) const;
  std::vector<uint32_t> ioctls() const;

  // With keeping off, written frames are only counted (for benchmark load).
  void set_keep_frames(bool keep);

 private:
  mutable std::mutex mu_;  // guards everything below; a leaf lock
  mutable std::condition_variable cv_;
  std::deque<bytes> unread_;
  std::vector<uint32_t> ioctls_;
  std::array<size_t, static_cast<size_t>(port_event::count_)> counts_{};
  bool keep_ = true;
};

}  // namespace tavo_emu
