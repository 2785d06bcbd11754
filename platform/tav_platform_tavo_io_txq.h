// A device port's write queue and its waiting budget: the frames that the port's own thread
// writes when the driver takes them, and how long that port may keep its frames waiting.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

// Frames and bytes that may wait for one port at once; a frame beyond either is refused.
constexpr size_t TAVO_IO_TXQ_FRAMES = 256;
constexpr size_t TAVO_IO_TXQ_BYTES = 32 * 1024;

// Frames whole and in order, in a ring of fixed storage taken once. Not locked: its owner's
// lock guards it.
class tavo_io_txq {
 public:
  tavo_io_txq() = default;
  tavo_io_txq(const tavo_io_txq &) = delete;
  tavo_io_txq &operator=(const tavo_io_txq &) = delete;

  // Takes the storage unless it is there already; false when no memory could be had.
  bool alloc();
  // Appends one frame; false, with nothing appended, without storage, for an empty frame, or
  // when the frame would pass either bound (the room held for a frame counts as taken).
  bool push(const uint8_t *frame, size_t len);
  // Keeps room for one frame of len bytes that is on its way elsewhere, so that it can still
  // come back to the front whatever was appended meanwhile. False, with nothing kept, under
  // the same conditions as push, or when room is held already.
  bool hold(size_t len);
  // Gives the held room back: the frame went on its way.
  void unhold() { held_ = 0; }
  // Puts the frame of the held room before every frame that waits, in that room; false, with
  // nothing changed, unless room of exactly len bytes is held.
  bool push_front(const uint8_t *frame, size_t len);
  // Moves the oldest frame into out (room for TAVO_IO_TXQ_BYTES) and returns its length; 0
  // when nothing waits.
  size_t pop(uint8_t *out);
  size_t frames() const { return count_; }
  size_t bytes() const { return used_; }
  // Drops every frame; room held stays held.
  void clear();

 private:
  std::unique_ptr<uint8_t[]> ring_;
  size_t head_ = 0;  // where the oldest frame's first byte is
  size_t used_ = 0;
  std::array<uint16_t, TAVO_IO_TXQ_FRAMES> lens_{};
  size_t first_ = 0;  // the oldest frame's length slot
  size_t count_ = 0;
  size_t held_ = 0;  // bytes of the held room; 0: none
  static_assert(TAVO_IO_TXQ_BYTES <= UINT16_MAX, "frame lengths fit in 16 bits");
};

// How much a port may keep its frames waiting: a balance of microseconds, full at capacity,
// that every wait for the driver and every write call spend, and that time earns back at
// capacity per refill period. A wait never spends more than the balance; a write call that
// the driver holds longer than that leaves the port in debt, down to one capacity. A slow
// but moving driver gets its frames through while it stays within the balance; one that
// holds each write close to the capacity spends it in two and then fails fast.
class tavo_io_write_budget {
 public:
  // Full at now_us.
  void init(int64_t capacity_us, int64_t refill_period_us, int64_t now_us);
  // The balance at now_us, earned back since the last look; at most the capacity, and 0 or
  // less while the port is in debt.
  int64_t balance(int64_t now_us);
  // Spends us at now_us (after a balance(now_us)).
  void spend(int64_t us);
  int64_t capacity() const { return capacity_; }

 private:
  int64_t capacity_ = 0;
  int64_t refill_period_ = 1;
  int64_t balance_ = 0;
  int64_t at_ = 0;
  int64_t earned_part_ = 0;  // capacity times microseconds, below one refill period's worth
};
