// A device port's write queue (whole frames in order through a ring, and its two bounds) and
// its waiting budget (spent by waits and slow write calls, earned back over time).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/tav_platform_tavo_io_txq.h"

namespace {

std::vector<uint8_t> numbered_frame(size_t len, uint32_t n) {
  std::vector<uint8_t> f(len);
  for (size_t i = 0; i < len; ++i) f[i] = static_cast<uint8_t>(n * 31 + i);
  return f;
}

TEST(TavoIoTxq, FramesComeOutWholeAndInOrderAcrossTheEndOfTheRing) {
  tavo_io_txq q;
  ASSERT_TRUE(q.alloc());
  std::vector<uint8_t> out(TAVO_IO_TXQ_BYTES);
  // Lengths that do not divide the ring, three frames in flight at a time: frames keep
  // crossing the end of the storage.
  const size_t lens[] = {4999, 7, 12001, 1, 3333};
  std::vector<std::vector<uint8_t>> in_flight;
  uint32_t pushed = 0;
  uint32_t popped = 0;
  for (int round = 0; round < 200; ++round) {
    while (in_flight.size() < 3) {
      std::vector<uint8_t> f = numbered_frame(lens[pushed % 5], pushed);
      ASSERT_TRUE(q.push(f.data(), f.size())) << pushed;
      in_flight.push_back(std::move(f));
      ++pushed;
    }
    const size_t len = q.pop(out.data());
    ASSERT_EQ(len, in_flight.front().size()) << popped;
    ASSERT_TRUE(
        std::equal(out.begin(), out.begin() + static_cast<long>(len), in_flight.front().begin()))
        << popped;
    in_flight.erase(in_flight.begin());
    ++popped;
  }
  EXPECT_EQ(q.frames(), in_flight.size());
  size_t bytes = 0;
  for (const auto &f : in_flight) bytes += f.size();
  EXPECT_EQ(q.bytes(), bytes);
}

TEST(TavoIoTxq, RefusesWhatWouldPassABoundAndTakesFramesAgainOnceOneLeft) {
  tavo_io_txq q;
  const uint8_t byte = 0x5A;
  EXPECT_FALSE(q.push(&byte, 1)) << "no storage yet";
  ASSERT_TRUE(q.alloc());
  EXPECT_FALSE(q.push(&byte, 0)) << "an empty frame";
  std::vector<uint8_t> out(TAVO_IO_TXQ_BYTES);

  // The frame bound.
  for (size_t i = 0; i < TAVO_IO_TXQ_FRAMES; ++i) ASSERT_TRUE(q.push(&byte, 1)) << i;
  EXPECT_FALSE(q.push(&byte, 1));
  EXPECT_EQ(q.frames(), TAVO_IO_TXQ_FRAMES);
  EXPECT_EQ(q.pop(out.data()), 1u);
  EXPECT_TRUE(q.push(&byte, 1));
  q.clear();
  EXPECT_EQ(q.pop(out.data()), 0u);

  // The byte bound: a frame that fills the ring exactly fits, one byte more does not.
  const std::vector<uint8_t> big = numbered_frame(TAVO_IO_TXQ_BYTES - 100, 1);
  ASSERT_TRUE(q.push(big.data(), big.size()));
  const std::vector<uint8_t> rest = numbered_frame(100, 2);
  EXPECT_FALSE(q.push(rest.data(), 101));
  ASSERT_TRUE(q.push(rest.data(), rest.size()));
  EXPECT_EQ(q.bytes(), TAVO_IO_TXQ_BYTES);
  EXPECT_FALSE(q.push(&byte, 1));
  ASSERT_EQ(q.pop(out.data()), big.size());
  EXPECT_TRUE(std::equal(big.begin(), big.end(), out.begin()));
  // The room the big frame left takes a frame that wraps round the end.
  const std::vector<uint8_t> wrapped = numbered_frame(5000, 3);
  ASSERT_TRUE(q.push(wrapped.data(), wrapped.size()));
  ASSERT_EQ(q.pop(out.data()), rest.size());
  EXPECT_TRUE(std::equal(rest.begin(), rest.end(), out.begin()));
  ASSERT_EQ(q.pop(out.data()), wrapped.size());
  EXPECT_TRUE(std::equal(wrapped.begin(), wrapped.end(), out.begin()));
  EXPECT_EQ(q.bytes(), 0u);
}

// A frame on its way to the driver keeps its room: frames appended meanwhile cannot take it,
// and when it comes back it goes before them, whole, wherever the ring's free part lies.
TEST(TavoIoTxq, HeldFrameComesBackBeforeWhatWasAppendedMeanwhile) {
  tavo_io_txq q;
  ASSERT_TRUE(q.alloc());
  std::vector<uint8_t> out(TAVO_IO_TXQ_BYTES);
  const uint8_t byte = 0x5A;
  EXPECT_FALSE(q.push_front(&byte, 1)) << "no room held";
  // Heads at the ring's start and inside it: the held frame wraps round the end or not.
  for (size_t offset : {size_t{0}, size_t{3}, size_t{20000}}) {
    SCOPED_TRACE(offset);
    if (offset != 0) {
      const std::vector<uint8_t> pad = numbered_frame(offset, 9);
      ASSERT_TRUE(q.push(pad.data(), pad.size()));
      ASSERT_EQ(q.pop(out.data()), offset);
      ASSERT_TRUE(q.push(pad.data(), pad.size()));  // the head now sits at offset
    }
    const std::vector<uint8_t> held = numbered_frame(5000, 1);
    ASSERT_TRUE(q.hold(held.size()));
    EXPECT_FALSE(q.hold(1)) << "room is held already";
    // What is left beside the held room is all that appends may take.
    const size_t left = TAVO_IO_TXQ_BYTES - q.bytes() - held.size();
    const std::vector<uint8_t> filler = numbered_frame(left, 2);
    EXPECT_FALSE(q.push(filler.data(), left + 1));
    ASSERT_TRUE(q.push(filler.data(), left));
    EXPECT_FALSE(q.push(&byte, 1));
    EXPECT_FALSE(q.push_front(held.data(), held.size() - 1)) << "not the held length";
    ASSERT_TRUE(q.push_front(held.data(), held.size()));
    EXPECT_EQ(q.bytes(), TAVO_IO_TXQ_BYTES);
    ASSERT_EQ(q.pop(out.data()), held.size());
    EXPECT_TRUE(std::equal(held.begin(), held.end(), out.begin()));
    if (offset != 0) {
      ASSERT_EQ(q.pop(out.data()), offset);
    }
    ASSERT_EQ(q.pop(out.data()), left);
    EXPECT_TRUE(std::equal(filler.begin(), filler.end(), out.begin()));
    EXPECT_EQ(q.pop(out.data()), 0u);
  }
  // The frame bound counts a held frame too, and room given back is free again.
  ASSERT_TRUE(q.hold(1));
  for (size_t i = 0; i + 1 < TAVO_IO_TXQ_FRAMES; ++i) ASSERT_TRUE(q.push(&byte, 1)) << i;
  EXPECT_FALSE(q.push(&byte, 1));
  q.unhold();
  EXPECT_TRUE(q.push(&byte, 1));
}

constexpr int64_t kCapacityUs = 2000000;
constexpr int64_t kPeriodUs = 30000000;

// One step of a budget's life: time passes, then a wait or a write call spends.
struct budget_step {
  int64_t advance_us;
  int64_t spend_us;
  int64_t balance_after_us;  // the balance seen at the next look, before the next step
};

struct budget_case {
  const char *name;
  std::vector<budget_step> steps;
};

void PrintTo(const budget_case &c, std::ostream *os) { *os << c.name; }

class TavoIoWriteBudget : public ::testing::TestWithParam<budget_case> {};

TEST_P(TavoIoWriteBudget, SpendsAndEarnsBack) {
  tavo_io_write_budget b;
  int64_t now = 1000;
  b.init(kCapacityUs, kPeriodUs, now);
  EXPECT_EQ(b.balance(now), kCapacityUs);
  for (size_t i = 0; i < GetParam().steps.size(); ++i) {
    const budget_step &s = GetParam().steps[i];
    now += s.advance_us;
    b.balance(now);
    b.spend(s.spend_us);
    EXPECT_EQ(b.balance(now), s.balance_after_us) << "step " << i;
  }
}

const budget_case kBudgetCases[] = {
    // Each write held 1.9 s: the first leaves 0.1 s, the second puts the port in debt, and
    // nearly 27 s must pass before it may wait again.
    {"writes_just_under_the_capacity",
     {{0, 1900000, 100000}, {0, 1900000, -1800000}, {26000000, 0, -66667}, {1000000, 0, 0}}},
    // A wait never spends more than the capacity; a driver that held a write for a minute
    // costs one capacity of debt, no more, and one whole period gives the whole back.
    {"debt_stops_at_one_capacity", {{0, 60000000, -kCapacityUs}, {kPeriodUs, 0, kCapacityUs}}},
    // Half a period earns half a capacity; the balance never grows past the capacity.
    {"earns_back_at_capacity_per_period",
     {{0, kCapacityUs, 0}, {kPeriodUs / 2, 0, kCapacityUs / 2}, {kPeriodUs, 0, kCapacityUs}}},
    // A port with a fast driver spends a few microseconds a frame and stays full.
    {"fast_driver", {{1000, 20, kCapacityUs - 20}, {1000, 20, kCapacityUs - 20}}},
};

INSTANTIATE_TEST_SUITE_P(io, TavoIoWriteBudget, ::testing::ValuesIn(kBudgetCases),
                         [](const ::testing::TestParamInfo<budget_case> &p) {
                           return std::string(p.param.name);
                         });

// Looks a microsecond apart earn what one look after the same time earns: the parts too
// small to count on their own are kept.
TEST(TavoIoWriteBudgetLooks, FrequentLooksLoseNothing) {
  tavo_io_write_budget often;
  tavo_io_write_budget once;
  often.init(kCapacityUs, kPeriodUs, 0);
  once.init(kCapacityUs, kPeriodUs, 0);
  often.spend(kCapacityUs);
  once.spend(kCapacityUs);
  for (int64_t t = 1; t <= 300000; ++t) often.balance(t);
  EXPECT_EQ(often.balance(300000), once.balance(300000));
  EXPECT_EQ(once.balance(300000), kCapacityUs / 100);
}

}  // namespace
