// What the unit and end-to-end tests share: temporary directories and the handset root
// made of one, file helpers, and stderr captured to a file or through a pipe.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

// A fresh directory under /tmp named prefix-XXXXXX; empty when none could be made.
std::string tav_test_make_temp_dir(const char *prefix);
// Removes path and everything under it, without following links. True when it is gone.
bool tav_test_remove_tree(const std::string &path);
// Creates the directory path and its missing parents.
bool tav_test_make_dirs(const std::string &path);
// Writes text to path (replacing it), creating its directories.
bool tav_test_write_file(const std::string &path, const std::string &text);
// The whole file; empty when it cannot be read.
std::string tav_test_read_file(const std::string &path);

// A fresh directory set as TAVOD_ROOT, where platform paths map, while the object lives.
class tav_test_root {
 public:
  tav_test_root();
  ~tav_test_root();
  tav_test_root(const tav_test_root &) = delete;
  tav_test_root &operator=(const tav_test_root &) = delete;

  const std::string &path() const { return path_; }
  // The file of a platform path ("/dev/...") under the root.
  std::string under(const std::string &platform_path) const { return path_ + platform_path; }
  // Creates the directories of a platform path under the root.
  bool make_dirs(const std::string &platform_dir) const {
    return tav_test_make_dirs(under(platform_dir));
  }
  // Writes a file at rel (relative to the root), creating its directories.
  void write(const std::string &rel, const std::string &content) const {
    (void)tav_test_write_file(path_ + "/" + rel, content);
  }

 private:
  std::string path_;
};

// Redirects stderr to a temporary file while it lives.
class stderr_capture {
 public:
  stderr_capture() {
    char name[] = "/tmp/tavod-stderr-XXXXXX";
    fd_ = mkstemp(name);
    path_ = name;
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    dup2(fd_, STDERR_FILENO);
  }
  ~stderr_capture() {
    restore();
    close(fd_);
    unlink(path_.c_str());
  }
  stderr_capture(const stderr_capture &) = delete;
  stderr_capture &operator=(const stderr_capture &) = delete;

  void restore() {
    if (saved_ >= 0) {
      fflush(stderr);
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      saved_ = -1;
    }
  }
  std::string text() const { return tav_test_read_file(path_); }

 private:
  int fd_ = -1;
  int saved_ = -1;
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
