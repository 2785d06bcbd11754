// Reference-counted transaction records in a caller-owned list under a caller-owned mutex.
#include "util/tav_util_txn.h"

#include <cstddef>
#include <cstdlib>

// Clients of the exported routines lay their own record out behind this header, so its
// shape is fixed: next, ref_cnt, deleted, delete_fn, with no padding between them.
static_assert(offsetof(tav_util_txn, next) == 0, "next opens the record");
static_assert(offsetof(tav_util_txn, ref_cnt) == sizeof(void *), "ref_cnt follows next");
static_assert(offsetof(tav_util_txn, deleted) == sizeof(void *) + 4, "deleted follows ref_cnt");
static_assert(offsetof(tav_util_txn, delete_fn) == sizeof(void *) + 8, "delete_fn follows deleted");
static_assert(sizeof(tav_util_txn) == sizeof(void *) + sizeof(tav_util_txn_delete_fn) + 8,
              "record header is two pointers and two words");

namespace {

// Holds the list's mutex for one scope. The utility library keeps its own guard so that it
// depends on nothing else of the daemon.
class txn_list_lock {
 public:
  explicit txn_list_lock(pthread_mutex_t *mutex) : mutex_(mutex) { pthread_mutex_lock(mutex_); }
  ~txn_list_lock() { pthread_mutex_unlock(mutex_); }
  txn_list_lock(const txn_list_lock &) = delete;
  txn_list_lock &operator=(const txn_list_lock &) = delete;

 private:
  pthread_mutex_t *mutex_;
};

}  // namespace

tav_util_txn *tav_util_alloc_and_addref_txn(uint32_t size, tav_util_txn_delete_fn delete_fn,
                                            tav_util_txn **head, pthread_mutex_t *mutex) {
  if (size < sizeof(tav_util_txn)) return nullptr;

  // calloc zeroes the header and the caller's user area alike.
  auto *txn = static_cast<tav_util_txn *>(std::calloc(1, size));
  if (txn == nullptr) return nullptr;
  txn->delete_fn = delete_fn;
  txn->deleted = 0;
  txn->ref_cnt = 1;

  txn_list_lock lock(mutex);
  txn->next = *head;
  *head = txn;
  return txn;
}

// The first match ends the walk even when it is marked deleted, so a record on its way out
// hides any older record that matches the same key.
tav_util_txn *tav_util_find_and_addref_txn(uint32_t key, tav_util_txn_cmp_fn cmp,
                                           tav_util_txn **head, pthread_mutex_t *mutex) {
  txn_list_lock lock(mutex);
  for (tav_util_txn *txn = *head; txn != nullptr; txn = txn->next) {
    if (cmp(txn, key) != 0) {
      tav_util_addref_txn(&txn);
      return txn;
    }
  }
  return nullptr;
}

void tav_util_release_txn(tav_util_txn *txn, int delete_flag, tav_util_txn **head,
                          pthread_mutex_t *mutex) {
  if (txn == nullptr) return;
  txn_list_lock lock(mutex);
  tav_util_release_txn_locked(txn, delete_flag, head);
}

void tav_util_service_delete_txn(tav_util_txn *txn) {
  if (txn == nullptr) return;
  if (txn->delete_fn != nullptr) txn->delete_fn(txn);
  std::free(txn);
}

// The caller holds the list's mutex.
void tav_util_addref_txn(tav_util_txn **txn) {
  if (txn == nullptr || *txn == nullptr) return;
  if ((*txn)->deleted != 0) {
    *txn = nullptr;
    return;
  }
  (*txn)->ref_cnt++;
}

// The caller holds the list's mutex; delete_fn runs with it held.
void tav_util_release_txn_locked(tav_util_txn *txn, int delete_flag, tav_util_txn **head) {
  if (txn == nullptr) return;
  if (txn->ref_cnt > 0) txn->ref_cnt--;

  // Without a deletion request the record waits in the list, also at 0 references, for the
  // response that finds it.
  if (delete_flag == 0 && txn->deleted != 1) return;

  txn->deleted = 1;
  if (txn->ref_cnt > 0) return;

  // Only a record that is really in this list is unlinked and freed; one that is not is left
  // alone, marked.
  tav_util_txn **link = head;
  while (*link != nullptr && *link != txn) link = &(*link)->next;
  if (*link == nullptr) return;

  *link = txn->next;
  txn->next = nullptr;
  tav_util_service_delete_txn(txn);
}
