// Unit tests of the transaction list: reference counts, deletion marks, unlinking and freeing.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "util/tav_util_txn.h"

namespace {

// A caller's record: the library's header, then the user area.
struct test_txn {
  tav_util_txn hdr;
  uint32_t key;
  uint32_t payload[3];
};

// The list under test, visible to the callbacks so that they can check the mutex is held.
pthread_mutex_t *g_list_mutex = nullptr;

int g_delete_calls = 0;
std::vector<uint32_t> g_deleted_keys;
int g_delete_saw_mutex_free = 0;

void count_delete(tav_util_txn *txn) {
  ++g_delete_calls;
  g_deleted_keys.push_back(reinterpret_cast<test_txn *>(txn)->key);
  if (g_list_mutex != nullptr && pthread_mutex_trylock(g_list_mutex) == 0) {
    ++g_delete_saw_mutex_free;
    pthread_mutex_unlock(g_list_mutex);
  }
}

int g_cmp_calls = 0;
int g_cmp_saw_mutex_free = 0;

int match_key(tav_util_txn *txn, uint32_t key) {
  ++g_cmp_calls;
  if (g_list_mutex != nullptr && pthread_mutex_trylock(g_list_mutex) == 0) {
    ++g_cmp_saw_mutex_free;
    pthread_mutex_unlock(g_list_mutex);
  }
  return reinterpret_cast<test_txn *>(txn)->key == key;
}

class TavUtilTxn : public ::testing::Test {
 protected:
  void SetUp() override {
    pthread_mutex_init(&mutex_, nullptr);
    g_list_mutex = &mutex_;
    g_delete_calls = 0;
    g_deleted_keys.clear();
    g_delete_saw_mutex_free = 0;
    g_cmp_calls = 0;
    g_cmp_saw_mutex_free = 0;
  }

  void TearDown() override {
    // The callbacks never ran without the list's mutex.
    EXPECT_EQ(g_cmp_saw_mutex_free, 0);
    EXPECT_EQ(g_delete_saw_mutex_free, 0);
    g_list_mutex = nullptr;
    // Free whatever a test left behind, so the sanitizer build sees no leak of ours.
    for (tav_util_txn *t = head_; t != nullptr;) {
      tav_util_txn *next = t->next;
      t->delete_fn = nullptr;
      tav_util_service_delete_txn(t);
      t = next;
    }
    pthread_mutex_destroy(&mutex_);
  }

  test_txn *create(uint32_t key, tav_util_txn_delete_fn fn = count_delete) {
    auto *t = reinterpret_cast<test_txn *>(
        tav_util_alloc_and_addref_txn(sizeof(test_txn), fn, &head_, &mutex_));
    if (t != nullptr) t->key = key;
    return t;
  }

  test_txn *find(uint32_t key) {
    return reinterpret_cast<test_txn *>(
        tav_util_find_and_addref_txn(key, match_key, &head_, &mutex_));
  }

  void release(test_txn *t, int delete_flag) {
    tav_util_release_txn(t == nullptr ? nullptr : &t->hdr, delete_flag, &head_, &mutex_);
  }

  // The list from the head, as records.
  std::vector<tav_util_txn *> list() const {
    std::vector<tav_util_txn *> out;
    for (tav_util_txn *t = head_; t != nullptr; t = t->next) out.push_back(t);
    return out;
  }

  tav_util_txn *head_ = nullptr;
  pthread_mutex_t mutex_;
};

TEST_F(TavUtilTxn, CreateChecksTheSizeAndStartsWithOneReference) {
  EXPECT_EQ(tav_util_alloc_and_addref_txn(sizeof(tav_util_txn) - 1, count_delete, &head_, &mutex_),
            nullptr);
  EXPECT_EQ(tav_util_alloc_and_addref_txn(0, count_delete, &head_, &mutex_), nullptr);
  EXPECT_EQ(head_, nullptr);

  tav_util_txn *bare =
      tav_util_alloc_and_addref_txn(sizeof(tav_util_txn), count_delete, &head_, &mutex_);
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(bare->ref_cnt, 1u);
  EXPECT_EQ(bare->deleted, 0u);
  EXPECT_EQ(bare->delete_fn, count_delete);
  EXPECT_EQ(bare->next, nullptr);
  EXPECT_EQ(head_, bare);

  test_txn *full = reinterpret_cast<test_txn *>(
      tav_util_alloc_and_addref_txn(sizeof(test_txn), nullptr, &head_, &mutex_));
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->hdr.delete_fn, nullptr);
  EXPECT_EQ(full->key, 0u);
  for (uint32_t word : full->payload) EXPECT_EQ(word, 0u);
  // Newest first.
  EXPECT_EQ(list(), (std::vector<tav_util_txn *>{&full->hdr, bare}));
}

TEST_F(TavUtilTxn, FindInAnEmptyListReturnsNone) {
  EXPECT_EQ(find(1), nullptr);
  EXPECT_EQ(g_cmp_calls, 0);
}

TEST_F(TavUtilTxn, FindHandsTheKeyToTheCallbackAndTakesAReference) {
  test_txn *a = create(10);
  test_txn *b = create(20);
  test_txn *c = create(30);
  EXPECT_EQ(find(10), a);
  EXPECT_EQ(g_cmp_calls, 3) << "walk from the newest record to the match";
  EXPECT_EQ(a->hdr.ref_cnt, 2u);
  EXPECT_EQ(b->hdr.ref_cnt, 1u);
  EXPECT_EQ(c->hdr.ref_cnt, 1u);
  EXPECT_EQ(find(99), nullptr);
}

TEST_F(TavUtilTxn, ReleaseWithoutDeleteKeepsTheRecordAtZeroReferences) {
  test_txn *t = create(7);
  release(t, 0);
  EXPECT_EQ(t->hdr.ref_cnt, 0u);
  EXPECT_EQ(t->hdr.deleted, 0u);
  EXPECT_EQ(list(), (std::vector<tav_util_txn *>{&t->hdr}));

  EXPECT_EQ(find(7), t);
  EXPECT_EQ(t->hdr.ref_cnt, 1u);
  EXPECT_EQ(g_delete_calls, 0);
}

TEST_F(TavUtilTxn, ReleaseWithDeleteUnlinksAndFreesTheLastReference) {
  test_txn *t = create(7);
  release(t, 1);
  EXPECT_EQ(head_, nullptr);
  EXPECT_EQ(g_delete_calls, 1);
  EXPECT_EQ(g_deleted_keys, std::vector<uint32_t>{7});
}

TEST_F(TavUtilTxn, DeleteUnlinksFromAnyPosition) {
  test_txn *a = create(1);
  test_txn *b = create(2);
  test_txn *c = create(3);
  test_txn *d = create(4);
  release(b, 1);  // middle
  EXPECT_EQ(list(), (std::vector<tav_util_txn *>{&d->hdr, &c->hdr, &a->hdr}));
  release(a, 1);  // tail
  EXPECT_EQ(list(), (std::vector<tav_util_txn *>{&d->hdr, &c->hdr}));
  EXPECT_EQ(c->hdr.next, nullptr);
  release(d, 1);  // head
  EXPECT_EQ(list(), (std::vector<tav_util_txn *>{&c->hdr}));
  EXPECT_EQ(g_deleted_keys, (std::vector<uint32_t>{2, 1, 4}));
}

TEST_F(TavUtilTxn, MarkedRecordHidesOlderMatchesUntilTheLastHolderReleases) {
  test_txn *older = create(5);
  test_txn *t = create(5);
  ASSERT_EQ(find(5), t);  // second reference
  release(t, 1);
  EXPECT_EQ(t->hdr.deleted, 1u);
  EXPECT_EQ(t->hdr.ref_cnt, 1u);
  EXPECT_EQ(list(), (std::vector<tav_util_txn *>{&t->hdr, &older->hdr}));
  EXPECT_EQ(g_delete_calls, 0);

  EXPECT_EQ(find(5), nullptr) << "the marked record ends the walk";
  EXPECT_EQ(t->hdr.ref_cnt, 1u);

  release(t, 0);  // the last holder frees it even without the delete flag
  EXPECT_EQ(g_delete_calls, 1);
  EXPECT_EQ(list(), (std::vector<tav_util_txn *>{&older->hdr}));
  EXPECT_EQ(find(5), older);
}

TEST_F(TavUtilTxn, DeleteAtZeroReferencesFreesWithoutGoingBelowZero) {
  test_txn *t = create(9);
  release(t, 0);
  ASSERT_EQ(t->hdr.ref_cnt, 0u);
  release(t, 1);
  EXPECT_EQ(head_, nullptr);
  EXPECT_EQ(g_delete_calls, 1);
}

TEST_F(TavUtilTxn, AddrefOnAMarkedRecordClearsThePointer) {
  test_txn *t = create(3);
  tav_util_txn *p = &t->hdr;
  tav_util_addref_txn(&p);
  EXPECT_EQ(p, &t->hdr);
  EXPECT_EQ(t->hdr.ref_cnt, 2u);

  release(t, 1);  // marked, one reference left
  ASSERT_EQ(t->hdr.deleted, 1u);
  tav_util_addref_txn(&p);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(t->hdr.ref_cnt, 1u);

  tav_util_txn *none = nullptr;
  tav_util_addref_txn(&none);
  EXPECT_EQ(none, nullptr);
  tav_util_addref_txn(nullptr);

  release(t, 0);
  EXPECT_EQ(g_delete_calls, 1);
}

TEST_F(TavUtilTxn, ReleaseAgainstAnotherListOnlyMarks) {
  test_txn *t = create(4);
  test_txn *newer = create(6);
  tav_util_txn *other_head = nullptr;
  tav_util_release_txn(&t->hdr, 1, &other_head, &mutex_);
  EXPECT_EQ(other_head, nullptr);
  EXPECT_EQ(t->hdr.deleted, 1u);
  EXPECT_EQ(t->hdr.ref_cnt, 0u);
  EXPECT_EQ(g_delete_calls, 0);
  EXPECT_EQ(list(), (std::vector<tav_util_txn *>{&newer->hdr, &t->hdr}));

  // Against its own list, the next release frees it.
  release(t, 0);
  EXPECT_EQ(g_delete_calls, 1);
  EXPECT_EQ(list(), (std::vector<tav_util_txn *>{&newer->hdr}));
}

TEST_F(TavUtilTxn, NoneIsAcceptedAndDeleteRunsTheCallbackOnce) {
  release(nullptr, 0);
  release(nullptr, 1);
  tav_util_release_txn_locked(nullptr, 1, &head_);
  tav_util_service_delete_txn(nullptr);
  EXPECT_EQ(g_delete_calls, 0);

  // A record taken out of its list by hand is freed by delete alone, callback first.
  test_txn *t = create(11);
  head_ = nullptr;
  g_list_mutex = nullptr;  // delete touches no list and takes no lock
  tav_util_service_delete_txn(&t->hdr);
  EXPECT_EQ(g_deleted_keys, std::vector<uint32_t>{11});

  test_txn *quiet = create(12, nullptr);
  head_ = nullptr;
  tav_util_service_delete_txn(&quiet->hdr);
  EXPECT_EQ(g_delete_calls, 1);
}

TEST_F(TavUtilTxn, BulkDeletionReadingSuccessorsFirstEmptiesTheList) {
  for (uint32_t k = 0; k < 5; ++k) release(create(k), 0);
  test_txn *held = find(2);
  ASSERT_NE(held, nullptr);

  // The walk of the daemon's bulk deletions: successor first, a reference, a release that
  // asks for deletion; a record already marked yields no reference and is skipped.
  auto delete_all = [this] {
    pthread_mutex_lock(&mutex_);
    for (tav_util_txn *t = head_; t != nullptr;) {
      tav_util_txn *next = t->next;
      tav_util_addref_txn(&t);
      if (t != nullptr) tav_util_release_txn_locked(t, 1, &head_);
      t = next;
    }
    pthread_mutex_unlock(&mutex_);
  };
  delete_all();

  // Every record but the held one is gone; the held one waits for its holder.
  EXPECT_EQ(list(), (std::vector<tav_util_txn *>{&held->hdr}));
  EXPECT_EQ(held->hdr.deleted, 1u);
  EXPECT_EQ(held->hdr.ref_cnt, 1u);
  EXPECT_EQ(g_delete_calls, 4);

  delete_all();
  EXPECT_EQ(list(), (std::vector<tav_util_txn *>{&held->hdr}));
  EXPECT_EQ(held->hdr.ref_cnt, 1u);
  EXPECT_EQ(g_delete_calls, 4);
  release(held, 0);
  EXPECT_EQ(head_, nullptr);
  EXPECT_EQ(g_delete_calls, 5);
}

// Threads share one list: each creates, parks, finds and deletes its own records while the
// others do the same. Lost links or double frees show as a wrong count or a sanitizer report.
TEST(TavUtilTxnThreads, ConcurrentUseKeepsTheListConsistent) {
  static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  static tav_util_txn *head = nullptr;
  static std::atomic<int> freed{0};
  constexpr int kThreads = 4;
  constexpr uint32_t kPerThread = 2000;
  auto on_delete = [](tav_util_txn *) { freed.fetch_add(1); };
  auto cmp = [](tav_util_txn *t, uint32_t key) {
    return static_cast<int>(reinterpret_cast<test_txn *>(t)->key == key);
  };

  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) {
    threads.emplace_back([n, on_delete, cmp] {
      for (uint32_t i = 0; i < kPerThread; ++i) {
        // Keys start at 1: a record is in the list, zeroed, before its key is set, and must
        // not match anybody's search meanwhile.
        const uint32_t key = static_cast<uint32_t>(n) * kPerThread + i + 1;
        auto *t = reinterpret_cast<test_txn *>(
            tav_util_alloc_and_addref_txn(sizeof(test_txn), on_delete, &head, &mutex));
        ASSERT_NE(t, nullptr);
        pthread_mutex_lock(&mutex);
        t->key = key;
        pthread_mutex_unlock(&mutex);
        tav_util_release_txn(&t->hdr, 0, &head, &mutex);
        tav_util_txn *found = tav_util_find_and_addref_txn(key, cmp, &head, &mutex);
        ASSERT_EQ(found, &t->hdr);
        tav_util_release_txn(found, 1, &head, &mutex);
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(head, nullptr);
  EXPECT_EQ(freed.load(), kThreads * static_cast<int>(kPerThread));
}

}  // namespace
