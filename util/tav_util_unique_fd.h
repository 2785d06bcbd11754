// An owned file descriptor: closed when its owner goes, never copied; release() hands it on.
// Shared by the daemon, the client library and the tools.
#pragma once

#include <unistd.h>

#include <utility>

// The number that stands for no descriptor, where an int result is a descriptor or none.
constexpr int TAV_NO_FD = -1;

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
  [[nodiscard]] int release() { return std::exchange(fd_, TAV_NO_FD); }
  // Closes the descriptor held, if any, and holds fd instead.
  void reset(int fd = TAV_NO_FD) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = TAV_NO_FD;
};
