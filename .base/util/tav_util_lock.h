// Mutexes the compiler checks: a pthread mutex with clang's thread-safety attributes, its
// scoped guard, and the attribute macros for the data a mutex guards and the functions that
// expect one held; and how many of them the calling thread holds. Shared by every layer; the
// daemon's lock order is in src/tav_tavo_lock.h.
#pragma once

#include <pthread.h>

#if defined(__clang__)
#define TAV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TAV_THREAD_ANNOTATION(x)
#endif

#define TAV_CAPABILITY(x) TAV_THREAD_ANNOTATION(capability(x))
#define TAV_SCOPED_CAPABILITY TAV_THREAD_ANNOTATION(scoped_lockable)
// The data is read and written only with the mutex held.
#define TAV_GUARDED_BY(x) TAV_THREAD_ANNOTATION(guarded_by(x))
// The function is called with the mutexes held.
#define TAV_REQUIRES(...) TAV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TAV_ACQUIRE(...) TAV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TAV_RELEASE(...) TAV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function takes the mutexes itself: it is never called with them held.
#define TAV_EXCLUDES(...) TAV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The lock order: a thread that holds this mutex and one of the others took this one first
// (BEFORE) or last (AFTER). Clang reports a violation with -Wthread-safety-beta.
#define TAV_ACQUIRED_BEFORE(...) TAV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define TAV_ACQUIRED_AFTER(...) TAV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// Set-up and tear-down that run before or after any other thread can see the data.
#define TAV_NO_THREAD_SAFETY_ANALYSIS TAV_THREAD_ANNOTATION(no_thread_safety_analysis)

// How many tav_mutex locks the calling thread holds (a recursive mutex counts once per lock).
// The log routine reads it: a thread that holds one of the daemon's mutexes never waits for
// the log.
inline thread_local int tav_mutex_held_count = 0;

class TAV_CAPABILITY("mutex") tav_mutex {
 public:
  tav_mutex() = default;
  tav_mutex(const tav_mutex &) = delete;
  tav_mutex &operator=(const tav_mutex &) = delete;

  // (Re)initialises the mutex, unlocked; a recursive one may be locked again by its holder.
  void init(bool recursive) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    if (recursive) pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  void lock() TAV_ACQUIRE() {
    pthread_mutex_lock(&m_);
    ++tav_mutex_held_count;
  }
  void unlock() TAV_RELEASE() {
    --tav_mutex_held_count;
    pthread_mutex_unlock(&m_);
  }
  // For the exported routines that take a plain pthread mutex.
  pthread_mutex_t *native() { return &m_; }

 private:
  pthread_mutex_t m_ = PTHREAD_MUTEX_INITIALIZER;
};

// Locks on construction, unlocks on destruction.
class TAV_SCOPED_CAPABILITY tav_lock_guard {
 public:
  explicit tav_lock_guard(tav_mutex *m) TAV_ACQUIRE(m) : m_(m) { m_->lock(); }
  ~tav_lock_guard() TAV_RELEASE() { m_->unlock(); }
  tav_lock_guard(const tav_lock_guard &) = delete;
  tav_lock_guard &operator=(const tav_lock_guard &) = delete;

 private:
  tav_mutex *m_;
};
