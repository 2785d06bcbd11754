// Reference-counted transaction records in a caller-owned singly linked list guarded by a
// caller-owned mutex.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "util/tav_util_export.h"

struct tav_util_txn;
typedef void (*tav_util_txn_delete_fn)(tav_util_txn *txn);
typedef int (*tav_util_txn_cmp_fn)(tav_util_txn *txn, uint32_t key);

// Record header; the caller's user area follows it in the same allocation.
struct tav_util_txn {
  tav_util_txn *next;
  uint32_t ref_cnt;
  uint32_t deleted;
  tav_util_txn_delete_fn delete_fn;
};

extern "C" {

// Allocates size bytes (header included), zeroed, with one reference, at the list's head.
TAV_EXPORT tav_util_txn *tav_util_alloc_and_addref_txn(uint32_t size,
                                                       tav_util_txn_delete_fn delete_fn,
                                                       tav_util_txn **head, pthread_mutex_t *mutex);

// Returns the first record that cmp matches, with one more reference, or null (also when
// that record is marked deleted).
TAV_EXPORT tav_util_txn *tav_util_find_and_addref_txn(uint32_t key, tav_util_txn_cmp_fn cmp,
                                                      tav_util_txn **head, pthread_mutex_t *mutex);

// Drops one reference; with delete_flag the record is marked deleted and freed once no
// reference is left.
TAV_EXPORT void tav_util_release_txn(tav_util_txn *txn, int delete_flag, tav_util_txn **head,
                                     pthread_mutex_t *mutex);

// Runs the record's delete_fn and frees it; touches no list.
TAV_EXPORT void tav_util_service_delete_txn(tav_util_txn *txn);

}  // extern "C"

// Internal steps; the caller holds the list's mutex.
// Adds a reference to *txn, or sets *txn to null when the record is marked deleted.
void tav_util_addref_txn(tav_util_txn **txn);
void tav_util_release_txn_locked(tav_util_txn *txn, int delete_flag, tav_util_txn **head);
