// An owned file descriptor: closed when its owner goes, never copied; release() hands it on.
// Shared by the daemon, the client library and the tools.
#pragma once

#include <unistd.h>

#include <utility>

class tav_unique_fd {
 public:
  tav_unique_fd() = default;
  explicit tav_unique_fd(int fd) : fd_(fd) {}
  tav_unique_fd(const tav_unique_fd &) = delete;
  tav_unique_fd &operator=(const tav_unique_fd &) = delete;
  tav_unique_fd(tav_unique_fd &&o) noexcept : fd_(o.release()) {}
  tav_unique_fd &operator=(tav_unique_fd &&o) noexcept {
    reset(o.release());
    return *this;
  }
  ~tav_unique_fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up; the caller now owns it.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and holds fd instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};
