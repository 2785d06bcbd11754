// A scoped lock on a pthread mutex: locks on construction, unlocks on destruction.
#pragma once

#include <pthread.h>

struct tav_lock_guard {
  explicit tav_lock_guard(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
  ~tav_lock_guard() { pthread_mutex_unlock(m_); }
  tav_lock_guard(const tav_lock_guard &) = delete;
  tav_lock_guard &operator=(const tav_lock_guard &) = delete;

 private:
  pthread_mutex_t *m_;
};
