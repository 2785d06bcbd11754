// A device port's write queue (a ring of whole frames) and its waiting budget.
#include "platform/tav_platform_tavo_io_txq.h"

#include <cstring>
#include <new>

bool tavo_io_txq::alloc() {
  if (ring_ != nullptr) return true;
  ring_.reset(new (std::nothrow) uint8_t[TAVO_IO_TXQ_BYTES]);
  return ring_ != nullptr;
}

namespace {

// Copies len bytes into the ring at at, going round its end.
void tavo_io_txq_copy_in(uint8_t *ring, size_t at, const uint8_t *frame, size_t len) {
  const size_t to_end = TAVO_IO_TXQ_BYTES - at;
  const size_t first = len < to_end ? len : to_end;
  memcpy(ring + at, frame, first);
  memcpy(ring, frame + first, len - first);
}

}  // namespace

bool tavo_io_txq::push(const uint8_t *frame, size_t len) {
  const size_t held_frames = held_ != 0 ? 1 : 0;
  if (ring_ == nullptr || len == 0 || count_ + held_frames >= lens_.size() ||
      len > TAVO_IO_TXQ_BYTES - used_ - held_)
    return false;
  tavo_io_txq_copy_in(ring_.get(), (head_ + used_) % TAVO_IO_TXQ_BYTES, frame, len);
  used_ += len;
  lens_[(first_ + count_) % lens_.size()] = static_cast<uint16_t>(len);
  ++count_;
  return true;
}

bool tavo_io_txq::hold(size_t len) {
  if (ring_ == nullptr || len == 0 || held_ != 0 || count_ >= lens_.size() ||
      len > TAVO_IO_TXQ_BYTES - used_)
    return false;
  held_ = len;
  return true;
}

bool tavo_io_txq::push_front(const uint8_t *frame, size_t len) {
  if (held_ == 0 || len != held_) return false;
  // The free part of the ring runs from the newest frame's end round to head_; appends take
  // it from its start, the held frame from its end.
  head_ = (head_ + TAVO_IO_TXQ_BYTES - len) % TAVO_IO_TXQ_BYTES;
  tavo_io_txq_copy_in(ring_.get(), head_, frame, len);
  used_ += len;
  first_ = (first_ + lens_.size() - 1) % lens_.size();
  lens_[first_] = static_cast<uint16_t>(len);
  ++count_;
  held_ = 0;
  return true;
}

size_t tavo_io_txq::pop(uint8_t *out) {
  if (count_ == 0) return 0;
  const size_t len = lens_[first_];
  const size_t to_end = TAVO_IO_TXQ_BYTES - head_;
  const size_t first = len < to_end ? len : to_end;
  memcpy(out, ring_.get() + head_, first);
  memcpy(out + first, ring_.get(), len - first);
  head_ = (head_ + len) % TAVO_IO_TXQ_BYTES;
  used_ -= len;
  first_ = (first_ + 1) % lens_.size();
  --count_;
  if (count_ == 0) head_ = 0;
  return len;
}

void tavo_io_txq::clear() {
  head_ = 0;
  used_ = 0;
  first_ = 0;
  count_ = 0;
}

void tavo_io_write_budget::init(int64_t capacity_us, int64_t refill_period_us, int64_t now_us) {
  capacity_ = capacity_us > 0 ? capacity_us : 1;
  refill_period_ = refill_period_us > 0 ? refill_period_us : 1;
  balance_ = capacity_;
  earned_part_ = 0;
  at_ = now_us;
}

int64_t tavo_io_write_budget::balance(int64_t now_us) {
  int64_t elapsed = now_us - at_;
  if (elapsed <= 0) return balance_;
  at_ = now_us;
  // A whole period earns a whole capacity back, from any debt, so that no product below
  // overflows. What a look too soon after the last could not earn whole is kept for the next.
  if (elapsed >= refill_period_) {
    balance_ = capacity_;
    earned_part_ = 0;
    return balance_;
  }
  earned_part_ += capacity_ * elapsed;
  balance_ += earned_part_ / refill_period_;
  earned_part_ %= refill_period_;
  if (balance_ >= capacity_) {
    balance_ = capacity_;
    earned_part_ = 0;
  }
  return balance_;
}

void tavo_io_write_budget::spend(int64_t us) {
  if (us <= 0) return;
  balance_ -= us;
  if (balance_ < -capacity_) balance_ = -capacity_;
}
