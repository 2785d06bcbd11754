// A device port's write queue (a ring of whole frames) and its waiting budget.
#include "platform/tav_platform_tavo_io_txq.h"

#include <cstring>
#include <new>

bool tavo_io_txq::alloc() {
  if (ring_ != nullptr) return true;
  ring_.reset(new (std::nothrow) uint8_t[TAVO_IO_TXQ_BYTES]);
  return ring_ != nullptr;
}

bool tavo_io_txq::push(const uint8_t *frame, size_t len) {
  if (ring_ == nullptr || len == 0 || count_ == lens_.size() || len > TAVO_IO_TXQ_BYTES - used_)
    return false;
  const size_t tail = (head_ + used_) % TAVO_IO_TXQ_BYTES;
  const size_t to_end = TAVO_IO_TXQ_BYTES - tail;
  const size_t first = len < to_end ? len : to_end;
  memcpy(ring_.get() + tail, frame, first);
  memcpy(ring_.get(), frame + first, len - first);
  used_ += len;
  lens_[(first_ + count_) % lens_.size()] = static_cast<uint16_t>(len);
  ++count_;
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
