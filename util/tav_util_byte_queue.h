// A bounded byte queue: what a socket could not take yet, kept in order until its owner sends
// it (a client connection's output, the proxy connection's).
#pragma once

#include <cstddef>
#include <cstdint>

// Holds its storage only while it is not empty, and never more than its bound, which its
// owner gives. Not locked: its owner's lock guards it. No copies: the storage has one owner.
class tav_util_byte_queue {
 public:
  explicit tav_util_byte_queue(size_t max_bytes) : max_bytes_(max_bytes) {}
  ~tav_util_byte_queue() { clear(); }
  tav_util_byte_queue(const tav_util_byte_queue &) = delete;
  tav_util_byte_queue &operator=(const tav_util_byte_queue &) = delete;

  bool empty() const { return head_ == tail_; }
  size_t size() const { return tail_ - head_; }
  size_t max_bytes() const { return max_bytes_; }
  // Appends len bytes at the end. False, with nothing appended, when the queue would hold
  // more than max_bytes() or no storage could be had.
  bool append(const uint8_t *bytes, size_t len);
  // The bytes at the front, size() of them.
  const uint8_t *front() const { return data_ + head_; }
  // Drops len bytes (at most size()) from the front; the storage goes once the queue is
  // empty.
  void pop(size_t len);
  // Drops everything and gives the storage back.
  void clear();

 private:
  size_t max_bytes_;
  uint8_t *data_ = nullptr;
  size_t cap_ = 0;
  size_t head_ = 0;
  size_t tail_ = 0;
};
