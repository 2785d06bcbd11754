// A bounded byte queue that grows on demand and gives its storage back when it runs empty.
#include "util/tav_util_byte_queue.h"

#include <cstdlib>
#include <cstring>

namespace {

// The first storage a queue takes; it doubles from there up to the bound.
constexpr size_t TAV_UTIL_BYTE_QUEUE_FIRST_CAP = 16 * 1024;

}  // namespace

bool tav_util_byte_queue::append(const uint8_t *bytes, size_t len) {
  const size_t used = size();
  if (len > max_bytes_ - used) return false;
  if (tail_ + len > cap_) {
    // Move what is waiting to the front first; grow only when that is not room enough.
    if (head_ > 0) {
      std::memmove(data_, data_ + head_, used);
      head_ = 0;
      tail_ = used;
    }
    if (used + len > cap_) {
      size_t cap = cap_ == 0 ? TAV_UTIL_BYTE_QUEUE_FIRST_CAP : cap_;
      while (cap < used + len) cap *= 2;
      if (cap > max_bytes_) cap = max_bytes_;
      uint8_t *grown = static_cast<uint8_t *>(std::realloc(data_, cap));
      if (grown == nullptr) return false;
      data_ = grown;
      cap_ = cap;
    }
  }
  std::memcpy(data_ + tail_, bytes, len);
  tail_ += len;
  return true;
}

void tav_util_byte_queue::pop(size_t len) {
  if (len >= size()) {
    clear();
    return;
  }
  head_ += len;
}

void tav_util_byte_queue::clear() {
  std::free(data_);
  data_ = nullptr;
  cap_ = 0;
  head_ = 0;
  tail_ = 0;
}
