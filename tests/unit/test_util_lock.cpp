// The run-time lock order check of tav_mutex: a thread that takes a mutex whose rank is not
// above every one it holds is stopped with both names, wherever the two were taken.
#include <gtest/gtest.h>

#include "util/tav_util_lock.h"

namespace {

#if defined(TAVOD_LOCK_ORDER_CHECK)

tav_mutex port_mutex{TAV_LOCK_RANK_PORT, "port_mutex"};
tav_mutex other_port_mutex{TAV_LOCK_RANK_PORT, "other_port_mutex"};
tav_mutex port_tx_mutex{TAV_LOCK_RANK_PORT_TX, "port_tx_mutex"};
tav_mutex table_mutex{TAV_LOCK_RANK_CLIENT_TABLE, "table_mutex"};
tav_mutex unranked_mutex;

// Each takes its mutex in a function of its own, as the core's modules do: the nesting is
// across calls, where the compiler's analysis does not see it.
__attribute__((noinline)) void take_port() TAV_NO_THREAD_SAFETY_ANALYSIS {
  tav_lock_guard lock(&port_mutex);
}

__attribute__((noinline)) void take_other_port() TAV_NO_THREAD_SAFETY_ANALYSIS {
  tav_lock_guard lock(&other_port_mutex);
}

__attribute__((noinline)) void take_port_tx_then(void (*inner)()) TAV_NO_THREAD_SAFETY_ANALYSIS {
  tav_lock_guard lock(&port_tx_mutex);
  inner();
}

__attribute__((noinline)) void take_port_then(void (*inner)()) TAV_NO_THREAD_SAFETY_ANALYSIS {
  tav_lock_guard lock(&port_mutex);
  inner();
}

__attribute__((noinline)) void take_table() TAV_NO_THREAD_SAFETY_ANALYSIS {
  tav_lock_guard lock(&table_mutex);
}

__attribute__((noinline)) void take_port_tx() TAV_NO_THREAD_SAFETY_ANALYSIS {
  tav_lock_guard lock(&port_tx_mutex);
}

TEST(LockOrderDeathTest, MutexTakenOutOfOrderInAnotherFunctionAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct wrong_case {
    void (*outer)(void (*)());
    void (*inner)();
    const char *message;
  };
  const wrong_case cases[] = {
      // A lower rank under a higher one.
      {take_port_tx_then, take_port, "lock order: taking port_mutex while holding port_tx_mutex"},
      // Two of one rank: two ports' mutexes at once.
      {take_port_then, take_other_port,
       "lock order: taking other_port_mutex while holding port_mutex"},
      // The same plain mutex again (it is not recursive).
      {take_port_then, take_port, "lock order: taking port_mutex while holding itself"},
  };
  for (const wrong_case &c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_DEATH(c.outer(c.inner), c.message);
  }
}

TEST(LockOrder, MutexesTakenInOrderAreRecordedAndForgotten) TAV_NO_THREAD_SAFETY_ANALYSIS {
  take_port_then(take_port_tx);
  take_port_then(take_table);
  EXPECT_EQ(tav_lock_held_n, 0);
  EXPECT_EQ(tav_mutex_held_count, 0);

  // Released out of the order of taking: the one still held counts for the next take.
  port_mutex.lock();
  port_tx_mutex.lock();
  port_mutex.unlock();
  ASSERT_EQ(tav_lock_held_n, 1);
  EXPECT_EQ(tav_lock_held[0], &port_tx_mutex);
  take_table();
  EXPECT_DEATH(take_port(), "lock order: taking port_mutex while holding port_tx_mutex");
  port_tx_mutex.unlock();
  EXPECT_EQ(tav_lock_held_n, 0);
  take_port();
}

TEST(LockOrder, UnrankedMutexIsOutsideTheOrder) TAV_NO_THREAD_SAFETY_ANALYSIS {
  tav_lock_guard table(&table_mutex);
  {
    // Not checked against the table mutex, and not recorded: the port's may follow it.
    tav_lock_guard unranked(&unranked_mutex);
    EXPECT_EQ(tav_lock_held_n, 1);
    EXPECT_EQ(tav_mutex_held_count, 2);
  }
  EXPECT_DEATH(take_port(), "lock order: taking port_mutex while holding table_mutex");
}

TEST(LockOrderDeathTest, AssertHeldAbortsWhenNotHeld) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(port_mutex.assert_held(), "lock order: expected port_mutex held");
  tav_lock_guard lock(&port_mutex);
  port_mutex.assert_held();
}

TEST(LockOrderDeathTest, IoUnderALockBeforeItsRankAborts) TAV_NO_THREAD_SAFETY_ANALYSIS {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A send to a client with a port's mutex held, as a routed frame once was.
  EXPECT_DEATH(take_port_then([] {
                 tav_lock_assert_none_before(TAV_LOCK_RANK_CLIENT_SEND, "sending to a client");
               }),
               "lock order: sending to a client while holding port_mutex");
  // Locks of its rank or after it are no matter.
  tav_lock_guard table(&table_mutex);
  tav_lock_assert_none_before(TAV_LOCK_RANK_CLIENT_TABLE, "flushing a queue");
  tav_lock_assert_none_before(TAV_LOCK_RANK_CLIENT_SEND, "sending to a client");
}

TEST(LockOrderDeathTest, EndingAMutexThatIsHeldAborts) TAV_NO_THREAD_SAFETY_ANALYSIS {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Held by this thread: its record of what it holds would name a mutex that is gone.
  EXPECT_DEATH(take_port_then([] { port_mutex.destroy(); }),
               "lock order: destroying port_mutex, which is held");
  // Started again while held, it would be ended first: the same.
  EXPECT_DEATH(take_port_then([] { port_mutex.init(); }),
               "lock order: destroying port_mutex, which is held");
  // Locked outside the record (as by another thread): the end is refused.
  ASSERT_EQ(pthread_mutex_lock(port_mutex.native()), 0);
  EXPECT_DEATH(port_mutex.destroy(), "lock order: destroying port_mutex, locked");
  ASSERT_EQ(pthread_mutex_unlock(port_mutex.native()), 0);

  // Ended and started again while free, twice over, it is taken in its order as before.
  for (int round = 0; round < 2; ++round) {
    port_mutex.destroy();
    port_mutex.destroy();  // a second end does nothing
    port_mutex.init();
    port_mutex.init();  // a start of a live mutex ends it first
    take_port_then(take_port_tx);
    EXPECT_EQ(tav_lock_held_n, 0);
    EXPECT_DEATH(take_port_tx_then(take_port),
                 "lock order: taking port_mutex while holding port_tx_mutex");
  }
}

#else

TEST(LockOrder, CheckedOnlyInTheDebugAndSanitizerBuilds) {
  GTEST_SKIP() << "this build has no lock order check (TAVOD_LOCK_ORDER_CHECK is off)";
}

#endif

}  // namespace
