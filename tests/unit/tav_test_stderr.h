// Test helpers: capture what the daemon's code writes to stderr (the Android log stand-in)
// and make a fresh handset root directory.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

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
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

// A fresh directory set as TAVOD_ROOT while it lives.
class temp_root {
 public:
  temp_root() {
    char name[] = "/tmp/tavod-root-XXXXXX";
    path_ = mkdtemp(name);
    setenv("TAVOD_ROOT", path_.c_str(), 1);
  }
  ~temp_root() {
    unsetenv("TAVOD_ROOT");
    std::string cmd = "rm -rf '" + path_ + "'";
    int ignored = system(cmd.c_str());
    (void)ignored;
  }
  temp_root(const temp_root &) = delete;
  temp_root &operator=(const temp_root &) = delete;

  const std::string &path() const { return path_; }
  // Writes a file under the root, creating its directories.
  void write(const std::string &rel, const std::string &content) const {
    std::string full = path_ + "/" + rel;
    std::string dir = full.substr(0, full.rfind('/'));
    std::string cmd = "mkdir -p '" + dir + "'";
    int ignored = system(cmd.c_str());
    (void)ignored;
    std::ofstream out(full, std::ios::binary);
    out << content;
  }

 private:
  std::string path_;
};
