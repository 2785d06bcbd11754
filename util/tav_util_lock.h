// Mutexes the compiler checks: a pthread mutex with clang's thread-safety attributes, its
// scoped guard, and the attribute macros for the data a mutex guards and the functions that
// expect one held; how many of them the calling thread holds; and their ranks in the daemon's
// lock order, which the debug and sanitizer builds check at run time across calls. Shared by
// every layer; what each of the daemon's mutexes guards is in src/tav_tavo_lock.h.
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
// The function checks that the calling thread holds the mutex (and tells the analysis so).
#define TAV_ASSERT_CAPABILITY(x) TAV_THREAD_ANNOTATION(assert_capability(x))
// The lock order: a thread that holds this mutex and one of the others took this one first
// (BEFORE) or last (AFTER). Clang reports a violation with -Wthread-safety-beta.
#define TAV_ACQUIRED_BEFORE(...) TAV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define TAV_ACQUIRED_AFTER(...) TAV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// Set-up and tear-down that run before or after any other thread can see the data.
#define TAV_NO_THREAD_SAFETY_ANALYSIS TAV_THREAD_ANNOTATION(no_thread_safety_analysis)

// How many tav_mutex locks the calling thread holds. The log routine reads it: a thread that
// holds one of the daemon's mutexes never waits for the log.
inline thread_local int tav_mutex_held_count = 0;

// The daemon's lock order as ranks: a thread that holds mutexes takes only one whose rank is
// above all of theirs (src/tav_tavo_lock.h says what each one guards). Mutexes of one rank
// are never held together. TAV_LOCK_RANK_NONE is outside the order and not checked: the
// client library's, and those of tests.
enum tav_lock_rank : int {
  TAV_LOCK_RANK_NONE = 0,
  TAV_LOCK_RANK_RESET = 10,         // tavo_reset_mutex
  TAV_LOCK_RANK_RESET_TURN = 15,    // tavo_reset_turn_mutex, taken alone to wait for a turn
  TAV_LOCK_RANK_REGISTRY = 20,      // tavo_client_list_mutex
  TAV_LOCK_RANK_PORT = 30,          // tavo_conn_rec::mutex, one port's at a time
  TAV_LOCK_RANK_CTL_WRITE = 40,     // tav_ctl_conn_txns_rec::write_mutex
  TAV_LOCK_RANK_CTL_TXN = 50,       // tav_ctl_conn_txns_rec::txn_mutex
  TAV_LOCK_RANK_PORT_TX = 60,       // tavo_conn_rec::tx_mutex
  TAV_LOCK_RANK_CLIENT_SEND = 70,   // a client connection's send lock, one at a time
  TAV_LOCK_RANK_CLIENT_TABLE = 80,  // tavo_client_table_mutex
  TAV_LOCK_RANK_PORT_IO = 90,       // wake-lock writes, the proxy, a device port's queue
  TAV_LOCK_RANK_GRANTS_FILE = 100,  // tavo_grants_file_mutex
  TAV_LOCK_RANK_GRANTS = 110,       // tavo_grants_mutex
  TAV_LOCK_RANK_LOG = 120,          // the log routine's own
};

#if defined(TAVOD_LOCK_ORDER_CHECK)
#include <unistd.h>

#include <cstdlib>
#include <cstring>

class tav_mutex;
// The ranked mutexes the calling thread holds, in the order it took them.
constexpr int TAV_LOCK_HELD_MAX = 16;
inline thread_local const tav_mutex *tav_lock_held[TAV_LOCK_HELD_MAX];
inline thread_local int tav_lock_held_n = 0;

// Writes one line to standard error and aborts: no lock, no allocation, no log routine (whose
// own locks may be the ones out of order).
[[noreturn]] inline void tav_lock_order_abort(const char *what, const char *name,
                                              const char *how = "", const char *other = "") {
  const char *parts[] = {"tavod: lock order: ", what, " ", name, how, other, "\n"};
  for (const char *p : parts) {
    ssize_t ignored = ::write(2, p, std::strlen(p));
    (void)ignored;
  }
  std::abort();
}
#endif

class TAV_CAPABILITY("mutex") tav_mutex {
 public:
  tav_mutex() = default;
#if defined(TAVOD_LOCK_ORDER_CHECK)
  tav_mutex(tav_lock_rank rank, const char *name) : rank_(rank), name_(name) {}
#else
  tav_mutex(tav_lock_rank, const char *) {}
#endif
  tav_mutex(const tav_mutex &) = delete;
  tav_mutex &operator=(const tav_mutex &) = delete;

  // Initialises the mutex, unlocked; its rank and name stay. A mutex that is still live (as
  // its static initialiser leaves it, or an earlier init) is destroyed first: POSIX leaves
  // initialising a live mutex undefined. Only while no thread holds it, nor waits for it.
  void init() {
    if (live_) destroy();
    pthread_mutex_init(&m_, nullptr);
    live_ = true;
  }
  // Ends the mutex: no thread may hold it, wait for it or take it until the next init. A
  // second destroy does nothing.
  void destroy() {
    if (!live_) return;
#if defined(TAVOD_LOCK_ORDER_CHECK)
    // The calling thread's record of what it holds must not name a mutex that is gone.
    for (int i = 0; i < tav_lock_held_n; ++i) {
      if (tav_lock_held[i] == this) tav_lock_order_abort("destroying", name_, ", which is held");
    }
    // Locked by another thread (or outside the record): refused before the destroy, which
    // POSIX leaves undefined for a locked mutex.
    if (pthread_mutex_trylock(&m_) != 0) tav_lock_order_abort("destroying", name_, ", locked");
    pthread_mutex_unlock(&m_);
#endif
    // Fails only for a mutex that is locked, which the checked builds refuse above.
    (void)pthread_mutex_destroy(&m_);
    live_ = false;
  }
  void lock() TAV_ACQUIRE() {
#if defined(TAVOD_LOCK_ORDER_CHECK)
    check_order();
#endif
    pthread_mutex_lock(&m_);
    ++tav_mutex_held_count;
  }
  void unlock() TAV_RELEASE() {
#if defined(TAVOD_LOCK_ORDER_CHECK)
    forget();
#endif
    --tav_mutex_held_count;
    pthread_mutex_unlock(&m_);
  }
  // For a caller that reaches the mutex by another path than its callers name it: in the
  // checked builds, aborts unless the calling thread holds it.
  void assert_held() const TAV_ASSERT_CAPABILITY(this) {
#if defined(TAVOD_LOCK_ORDER_CHECK)
    if (rank_ == TAV_LOCK_RANK_NONE) return;
    for (int i = 0; i < tav_lock_held_n; ++i) {
      if (tav_lock_held[i] == this) return;
    }
    tav_lock_order_abort("expected", name_, " held");
#endif
  }
#if defined(TAVOD_LOCK_ORDER_CHECK)
  tav_lock_rank rank() const { return rank_; }
  const char *name() const { return name_; }
#endif
  // For the exported routines that take a plain pthread mutex; locks taken through it are
  // outside the order check.
  pthread_mutex_t *native() { return &m_; }

 private:
#if defined(TAVOD_LOCK_ORDER_CHECK)
  // Aborts, before waiting, when the thread holds a ranked mutex whose rank is not below this
  // one's; otherwise records this one as held.
  void check_order() {
    if (rank_ == TAV_LOCK_RANK_NONE) return;
    for (int i = 0; i < tav_lock_held_n; ++i) {
      const tav_mutex *held = tav_lock_held[i];
      if (held == this) tav_lock_order_abort("taking", name_, " while holding ", "itself");
      if (held->rank_ >= rank_)
        tav_lock_order_abort("taking", name_, " while holding ", held->name_);
    }
    if (tav_lock_held_n == TAV_LOCK_HELD_MAX) tav_lock_order_abort("too many held to take", name_);
    tav_lock_held[tav_lock_held_n++] = this;
  }
  void forget() {
    if (rank_ == TAV_LOCK_RANK_NONE) return;
    for (int i = tav_lock_held_n - 1; i >= 0; --i) {
      if (tav_lock_held[i] != this) continue;
      for (int j = i; j + 1 < tav_lock_held_n; ++j) tav_lock_held[j] = tav_lock_held[j + 1];
      --tav_lock_held_n;
      return;
    }
    tav_lock_order_abort("releasing", name_, ", which is not held");
  }
  tav_lock_rank rank_ = TAV_LOCK_RANK_NONE;
  const char *name_ = "unranked mutex";
#endif
  pthread_mutex_t m_ = PTHREAD_MUTEX_INITIALIZER;
  // Initialised and not destroyed since; the static initialiser makes it so.
  bool live_ = true;
};

// For I/O that must run with none of the daemon's locks that come before rank held (a send to
// a client, a file's rewrite): in the checked builds, aborts naming the I/O and the lock.
inline void tav_lock_assert_none_before(tav_lock_rank rank, const char *what) {
#if defined(TAVOD_LOCK_ORDER_CHECK)
  for (int i = 0; i < tav_lock_held_n; ++i) {
    if (tav_lock_held[i]->rank() < rank)
      tav_lock_order_abort(what, "while holding", " ", tav_lock_held[i]->name());
  }
#else
  (void)rank;
  (void)what;
#endif
}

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
