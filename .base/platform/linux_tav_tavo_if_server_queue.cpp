// The output queue of one client connection: a bounded byte queue that grows on demand and
// gives its storage back when it runs empty.
#include "platform/linux_tav_tavo_if_server_queue.h"

#include <cstdlib>
#include <cstring>

namespace {

// The first storage a queue takes; it doubles from there up to the bound.
constexpr size_t TAVO_OUT_QUEUE_FIRST_CAP = 16 * 1024;

}  // namespace

bool tavo_out_queue::append(const uint8_t *bytes, size_t len) {
  const size_t used = size();
  if (len > TAVO_CLIENT_OUT_QUEUE_MAX - used) return false;
  if (tail_ + len > cap_) {
    // Move what is waiting to the front first; grow only when that is not room enough.
    if (head_ > 0) {
      std::memmove(data_, data_ + head_, used);
      head_ = 0;
      tail_ = used;
    }
    if (used + len > cap_) {
      size_t cap = cap_ == 0 ? TAVO_OUT_QUEUE_FIRST_CAP : cap_;
      while (cap < used + len) cap *= 2;
      if (cap > TAVO_CLIENT_OUT_QUEUE_MAX) cap = TAVO_CLIENT_OUT_QUEUE_MAX;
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

void tavo_out_queue::pop(size_t len) {
  if (len >= size()) {
    clear();
    return;
  }
  head_ += len;
}

void tavo_out_queue::clear() {
  std::free(data_);
  data_ = nullptr;
  cap_ = 0;
  head_ = 0;
  tail_ = 0;
}
