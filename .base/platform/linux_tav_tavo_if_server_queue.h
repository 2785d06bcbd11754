// The output queue of one client connection: frames that the client's socket could not
// take yet, kept in order within a fixed bound until the main loop sends them.
#pragma once

#include <cstddef>
#include <cstdint>

// Bytes of frames one connection may have waiting; a frame that would go beyond it closes
// the connection.
constexpr size_t TAVO_CLIENT_OUT_QUEUE_MAX = 512 * 1024;
// Bytes that all client connections together may have waiting. A frame that would go beyond
// it closes the connection furthest behind (the most bytes waiting) instead.
constexpr size_t TAVO_CLIENT_OUT_QUEUES_TOTAL_MAX = 4 * 1024 * 1024;

// A byte queue that holds its storage only while it is not empty. Not locked: its owner's
// lock guards it. No copies: the storage has one owner.
class tavo_out_queue {
 public:
  tavo_out_queue() = default;
  ~tavo_out_queue() { clear(); }
  tavo_out_queue(const tavo_out_queue &) = delete;
  tavo_out_queue &operator=(const tavo_out_queue &) = delete;

  bool empty() const { return head_ == tail_; }
  size_t size() const { return tail_ - head_; }
  // Appends len bytes at the end. False, with nothing appended, when the queue would hold
  // more than TAVO_CLIENT_OUT_QUEUE_MAX bytes or no storage could be had.
  bool append(const uint8_t *bytes, size_t len);
  // The bytes at the front, size() of them.
  const uint8_t *front() const { return data_ + head_; }
  // Drops len bytes (at most size()) from the front; the storage goes once the queue is
  // empty.
  void pop(size_t len);
  // Drops everything and gives the storage back.
  void clear();

 private:
  uint8_t *data_ = nullptr;
  size_t cap_ = 0;
  size_t head_ = 0;
  size_t tail_ = 0;
};
