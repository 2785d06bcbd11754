// Test helpers for the proxy connection and the port I/O layer: a fresh TAVOD_ROOT per test
// and the log lines captured from stderr through a pipe.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

// A fresh directory that platform paths map under while the object lives.
class tav_test_root {
 public:
  tav_test_root() {
    char tmpl[] = "/tmp/tavod_io_test_XXXXXX";
    const char *dir = mkdtemp(tmpl);
    path_ = dir != nullptr ? dir : "";
    setenv("TAVOD_ROOT", path_.c_str(), 1);
  }
  ~tav_test_root() {
    unsetenv("TAVOD_ROOT");
    std::string cmd = "rm -rf '" + path_ + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stdout, "could not remove %s\n", path_.c_str());
  }
  tav_test_root(const tav_test_root &) = delete;
  tav_test_root &operator=(const tav_test_root &) = delete;

  const std::string &path() const { return path_; }
  std::string under(const std::string &platform_path) const { return path_ + platform_path; }
  // Creates the directories of a platform path under the root.
  bool make_dirs(const std::string &platform_dir) const {
    std::string cmd = "mkdir -p '" + under(platform_dir) + "'";
    return std::system(cmd.c_str()) == 0;
  }

 private:
  std::string path_;
};

// Sends stderr, where the Android log stand-in writes "E/Diag_Lib: <text>" lines, into a
// pipe while the object lives, and collects what arrives.
class tav_stderr_capture {
 public:
  tav_stderr_capture() {
    saved_ = dup(STDERR_FILENO);
    int fds[2];
    if (pipe(fds) == 0) {
      read_fd_ = fds[0];
      fcntl(read_fd_, F_SETFL, O_NONBLOCK);
      dup2(fds[1], STDERR_FILENO);
      close(fds[1]);
    }
  }
  ~tav_stderr_capture() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    if (read_fd_ >= 0) close(read_fd_);
  }
  tav_stderr_capture(const tav_stderr_capture &) = delete;
  tav_stderr_capture &operator=(const tav_stderr_capture &) = delete;

  // Everything logged so far.
  const std::string &text() {
    drain();
    return text_;
  }

  // Waits until the captured text holds needle at least count times, or the deadline passes.
  bool wait_for(const std::string &needle, int count = 1,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      drain();
      if (occurrences(needle) >= count) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd pfd = {read_fd_, POLLIN, 0};
      poll(&pfd, 1, static_cast<int>(left.count()));
    }
  }

  int occurrences(const std::string &needle) const {
    int n = 0;
    for (size_t pos = text_.find(needle); pos != std::string::npos;
         pos = text_.find(needle, pos + needle.size())) {
      ++n;
    }
    return n;
  }

 private:
  void drain() {
    char buf[4096];
    for (;;) {
      ssize_t n = read(read_fd_, buf, sizeof buf);
      if (n <= 0) break;
      text_.append(buf, static_cast<size_t>(n));
    }
  }

  int saved_ = -1;
  int read_fd_ = -1;
  std::string text_;
};
