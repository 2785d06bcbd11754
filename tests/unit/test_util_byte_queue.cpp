// Tests of the bounded byte queue: order across appends and partial sends, its bound, and
// its storage given back when empty.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "util/tav_util_byte_queue.h"

namespace {

// A client connection's bound: the largest a queue is given.
constexpr size_t QUEUE_MAX = 512 * 1024;

std::vector<uint8_t> numbered(size_t len, uint32_t seed) {
  std::vector<uint8_t> v(len);
  for (size_t i = 0; i < len; ++i) v[i] = static_cast<uint8_t>(seed * 31 + i * 7);
  return v;
}

// Appends and pops in the given sizes; what comes out is what went in, in order, also when
// the storage moves and grows in between.
TEST(ByteQueue, KeepsBytesInOrderAcrossAppendsAndPartialPops) {
  struct step {
    size_t append;  // bytes appended
    size_t pop;     // then bytes taken from the front
  };
  const std::vector<std::vector<step>> runs = {
      {{100, 40}, {100, 160}},                       // partial pop, then the rest
      {{16 * 1024, 1}, {16 * 1024, 0}, {1, 32768}},  // growth while the front is taken
      {{10000, 9000}, {10000, 0}, {10000, 21000}},   // moved to the front instead of growing
      {{300 * 1024, 200 * 1024}, {400 * 1024, 500 * 1024}},  // near the bound, twice
  };
  for (size_t r = 0; r < runs.size(); ++r) {
    SCOPED_TRACE("run " + std::to_string(r));
    tav_util_byte_queue q{QUEUE_MAX};
    std::vector<uint8_t> in, out;
    uint32_t seed = 1;
    for (const step &s : runs[r]) {
      const std::vector<uint8_t> bytes = numbered(s.append, seed++);
      ASSERT_TRUE(q.append(bytes.data(), bytes.size()));
      in.insert(in.end(), bytes.begin(), bytes.end());
      ASSERT_EQ(q.size(), in.size() - out.size());
      const size_t take = s.pop < q.size() ? s.pop : q.size();
      out.insert(out.end(), q.front(), q.front() + take);
      q.pop(take);
    }
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(out, in);
  }
}

// The bound is the owner's: a small one, one just above the first storage (which the
// storage may not outgrow), and a client connection's.
TEST(ByteQueue, RefusesWhatWouldGoBeyondItsBoundAndKeepsWhatItHas) {
  for (const size_t bound : {size_t{100}, size_t{16 * 1024 + 1}, QUEUE_MAX}) {
    SCOPED_TRACE("bound " + std::to_string(bound));
    tav_util_byte_queue q{bound};
    EXPECT_EQ(q.max_bytes(), bound);
    const std::vector<uint8_t> most = numbered(bound - 10, 3);
    ASSERT_TRUE(q.append(most.data(), most.size()));
    const std::vector<uint8_t> eleven = numbered(11, 4);
    EXPECT_FALSE(q.append(eleven.data(), eleven.size()));
    EXPECT_EQ(q.size(), most.size());
    EXPECT_TRUE(q.append(eleven.data(), 10));
    EXPECT_EQ(q.size(), bound);
    EXPECT_FALSE(q.append(eleven.data(), 1));
    // Room made at the front counts again.
    q.pop(5);
    EXPECT_TRUE(q.append(eleven.data() + 10, 1));
    EXPECT_EQ(q.size(), bound - 4);
    EXPECT_EQ(q.front()[0], most[5]);
    EXPECT_EQ(q.front()[q.size() - 1], eleven[10]);
    // Everything still in order from the front.
    std::vector<uint8_t> want(most.begin() + 5, most.end());
    want.insert(want.end(), eleven.begin(), eleven.end());
    EXPECT_EQ(std::vector<uint8_t>(q.front(), q.front() + q.size()), want);
  }
}

TEST(ByteQueue, ClearDropsEverything) {
  tav_util_byte_queue q{QUEUE_MAX};
  const std::vector<uint8_t> bytes = numbered(1000, 5);
  ASSERT_TRUE(q.append(bytes.data(), bytes.size()));
  q.clear();
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.size(), 0u);
  // Usable again after its storage went.
  ASSERT_TRUE(q.append(bytes.data(), 3));
  EXPECT_EQ(q.front()[2], bytes[2]);
}

}  // namespace
