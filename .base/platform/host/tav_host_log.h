// The host stand-ins' log lines: how the Android log and the diagnostic service stand-ins
// render a message, and where they write it. Shared by their platform calls and the log
// writer.
#pragma once

#include <cstddef>
#include <cstring>

struct tav_diag_msg_desc;

// "<priority letter>/<tag>: <text>" and a newline unless text ends in one, cut to size - 1
// bytes with a newline last. Returns the length.
size_t tav_host_android_log_line(int prio, const char *tag, const char *text, char *line,
                                 size_t size);
// "<priority letter>/<tag>: ", the front of such a line, cut to size - 1 bytes and a NUL.
// Returns the length.
size_t tav_host_android_log_prefix(int prio, const char *tag, char *prefix, size_t size);
// "<level mask> <file>:<line> <subsystem id> <text>" and a newline unless text ends in one, cut
// the same way. Returns the length.
size_t tav_host_diag_service_line(const tav_diag_msg_desc *desc, const char *text, char *line,
                                  size_t size);
// The descriptor the Android log stand-in writes to (stderr).
int tav_host_android_log_fd();
// The file the diagnostic service stand-in writes to, or -1 before a successful init.
int tav_host_diag_service_fd();

// Appends to a line buffer of size bytes the way snprintf would fill it: at most size - 1
// bytes and a NUL. finish() adds the text and its newline and applies the stand-ins' rule
// for a line that was cut: its last byte becomes a newline.
class tav_host_line {
 public:
  tav_host_line(char *buf, size_t size) : buf_(buf), size_(size) {}
  void put(const char *s) { put_bytes(s, std::strlen(s)); }
  void put_bytes(const char *s, size_t n) {
    if (wanted_ + 1 < size_) {
      const size_t room = size_ - 1 - wanted_;
      std::memcpy(buf_ + wanted_, s, n < room ? n : room);
    }
    wanted_ += n;
  }
  void put_char(char c) { put_bytes(&c, 1); }
  void put_unsigned(unsigned long v) {
    char digits[24];
    size_t n = 0;
    do {
      digits[sizeof digits - 1 - n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    put_bytes(digits + sizeof digits - n, n);
  }
  // Ends the buffer with its NUL as it stands; returns its length.
  size_t end() {
    if (size_ == 0) return 0;
    const size_t len = wanted_ < size_ ? wanted_ : size_ - 1;
    buf_[len] = '\0';
    return len;
  }
  // "<text>" and a newline unless text ends in one; returns the length of the line.
  size_t finish(const char *text) {
    const size_t text_len = std::strlen(text);
    put_bytes(text, text_len);
    if (text_len == 0 || text[text_len - 1] != '\n') put_char('\n');
    if (size_ == 0) return 0;
    if (wanted_ >= size_) {
      const size_t len = size_ - 1;
      buf_[len] = '\0';
      if (len > 0) buf_[len - 1] = '\n';
      return len;
    }
    buf_[wanted_] = '\0';
    return wanted_;
  }

 private:
  char *buf_;
  size_t size_;
  size_t wanted_ = 0;  // the length the whole line would have
};
