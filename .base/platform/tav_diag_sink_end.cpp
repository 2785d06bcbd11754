// The end of the log writer when the daemon dies of a signal: the handler stops the queue,
// wakes the writer, waits a bounded time for it to write what is queued, then gives the
// signal back to the action it had before and lets it end the process.
//
// Everything here is a system call or a lock-free atomic: no C library wrapper that a runtime
// may replace, no lock. A handler can run in the middle of anything, including the code of a
// sanitizer runtime that replaces the C library's sigaction, raise, nanosleep and sem_post and
// runs the handlers of SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT at once, wherever the
// thread was, even inside its own bookkeeping with its own lock held: a replaced call there
// waits for that lock for ever. For the same reason a ThreadSanitizer build compiles this
// file without instrumentation (CMakeLists.txt), so that its atomics are plain instructions.
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <linux/futex.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/tav_diag_sink.h"

namespace {

enum : uint32_t {
  TAV_DIAG_END_RUNNING = 0,
  TAV_DIAG_END_FROZEN = 1,   // the queue takes no more lines; the writer writes what it holds
  TAV_DIAG_END_WRITTEN = 2,  // the writer has written it
};

std::atomic<uint32_t> tav_diag_end_state{TAV_DIAG_END_RUNNING};
std::atomic<long> tav_diag_end_writer_tid{0};
// The futex word the idle writer sleeps on: 1 from its announcement until it is woken.
std::atomic<uint32_t> tav_diag_end_writer_asleep{0};
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex word is 32 bits");
static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<long>::is_always_lock_free,
              "a handler may only use lock-free atomics");

// The nanosleep system call takes the C library's timespec on the platforms we build for.
static_assert(sizeof(struct timespec) == 2 * sizeof(long), "timespec is the kernel's");
constexpr long TAV_DIAG_END_PAUSE_NS = 1000 * 1000;

// The kernel's sigaction record is smaller than this on every Linux platform; it is kept and
// given back as the kernel wrote it, so its layout does not matter here.
constexpr size_t TAV_DIAG_KERNEL_ACTION_SIZE = 64;
// The kernel's signal set: one bit per signal 1..64 (NSIG is 65).
constexpr size_t TAV_DIAG_KERNEL_SIGSET_SIZE = (NSIG - 1) / 8;

// In a sanitizer build the action before is, for most of these signals, the sanitizer's
// report of a fatal signal. For a signal that another process sent, the thread it interrupted
// may be inside the sanitizer's runtime with the runtime's lock held, and the report waits for
// that lock for ever: such a signal ends the process by the default action instead.
#ifdef TAVOD_SANITIZED
constexpr bool TAV_DIAG_END_SENT_BY_DEFAULT = true;
#else
constexpr bool TAV_DIAG_END_SENT_BY_DEFAULT = false;
#endif
// The kernel's default action: a handler of 0, no flags, an empty mask.
alignas(8) const unsigned char tav_diag_kernel_default[TAV_DIAG_KERNEL_ACTION_SIZE] = {};

constexpr int TAV_DIAG_END_SIGNAL_MAX = 8;
struct tav_diag_end_action {
  int sig;
  bool installed;
  struct sigaction before;  // as the C library gave it, for tav_diag_sink_end_uninstall()
  alignas(8) unsigned char kernel_before[TAV_DIAG_KERNEL_ACTION_SIZE];  // for the handler
};
tav_diag_end_action tav_diag_end_actions[TAV_DIAG_END_SIGNAL_MAX];
int tav_diag_end_action_count = 0;

long tav_diag_end_futex(std::atomic<uint32_t> *word, int op, uint32_t value) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), op, value, nullptr, nullptr, 0);
}

void tav_diag_end_pause() {
  struct timespec pause = {0, TAV_DIAG_END_PAUSE_NS};
  syscall(SYS_nanosleep, &pause, nullptr);
}

void tav_diag_end_handler(int sig, siginfo_t *info, void *) {
  const int saved_errno = errno;
  tav_diag_sink_end();
  const bool sent = info == nullptr || info->si_code <= 0;
  for (int i = 0; i < tav_diag_end_action_count; ++i) {
    if (tav_diag_end_actions[i].sig != sig) continue;
    syscall(SYS_rt_sigaction, sig,
            sent && TAV_DIAG_END_SENT_BY_DEFAULT ? tav_diag_kernel_default
                                                 : tav_diag_end_actions[i].kernel_before,
            nullptr, TAV_DIAG_KERNEL_SIGSET_SIZE);
  }
  // A signal sent by a process (kill, raise, abort) is sent again, with its own information,
  // to take the action it had before; it is delivered when this handler returns. A fault is
  // not: returning runs the faulting instruction again, under that action.
  if (sent) {
    const long pid = syscall(SYS_getpid);
    const long tid = syscall(SYS_gettid);
    if (info == nullptr || syscall(SYS_rt_tgsigqueueinfo, pid, tid, sig, info) != 0)
      syscall(SYS_tgkill, pid, tid, sig);
  }
  errno = saved_errno;
}

}  // namespace

void tav_diag_sink_end_set_writer(long tid) { tav_diag_end_writer_tid.store(tid); }

bool tav_diag_sink_end_frozen() {
  return tav_diag_end_state.load(std::memory_order_acquire) != TAV_DIAG_END_RUNNING;
}

void tav_diag_sink_end_written() {
  uint32_t frozen = TAV_DIAG_END_FROZEN;
  tav_diag_end_state.compare_exchange_strong(frozen, TAV_DIAG_END_WRITTEN);
}

void tav_diag_sink_writer_sleep_begin() { tav_diag_end_writer_asleep.store(1); }

void tav_diag_sink_writer_sleep() {
  while (tav_diag_end_writer_asleep.load() == 1)
    tav_diag_end_futex(&tav_diag_end_writer_asleep, FUTEX_WAIT_PRIVATE, 1);
}

void tav_diag_sink_writer_sleep_end() { tav_diag_end_writer_asleep.store(0); }

void tav_diag_sink_writer_wake() {
  if (tav_diag_end_writer_asleep.load() == 1 && tav_diag_end_writer_asleep.exchange(0) == 1)
    tav_diag_end_futex(&tav_diag_end_writer_asleep, FUTEX_WAKE_PRIVATE, 1);
}

bool tav_diag_sink_end() {
  uint32_t running = TAV_DIAG_END_RUNNING;
  tav_diag_end_state.compare_exchange_strong(running, TAV_DIAG_END_FROZEN);
  if (tav_diag_end_writer_asleep.exchange(0) == 1)
    tav_diag_end_futex(&tav_diag_end_writer_asleep, FUTEX_WAKE_PRIVATE, 1);
  // The writer cannot write while this thread is the writer; one that is stuck in a write
  // that never returns loses what is queued, and the daemon ends all the same.
  const long writer = tav_diag_end_writer_tid.load();
  if (writer == 0 || writer == syscall(SYS_gettid)) return false;
  const long pauses = TAV_DIAG_END_WAIT_MS * (1000L * 1000L / TAV_DIAG_END_PAUSE_NS);
  for (long i = 0; i < pauses; ++i) {
    if (tav_diag_end_state.load(std::memory_order_acquire) == TAV_DIAG_END_WRITTEN) return true;
    tav_diag_end_pause();
  }
  return tav_diag_end_state.load(std::memory_order_acquire) == TAV_DIAG_END_WRITTEN;
}

void tav_diag_sink_end_install(const int *signals, int count) {
  for (int i = 0; i < count && tav_diag_end_action_count < TAV_DIAG_END_SIGNAL_MAX; ++i) {
    tav_diag_end_action &a = tav_diag_end_actions[tav_diag_end_action_count];
    std::memset(&a, 0, sizeof a);
    a.sig = signals[i];
    if (sigaction(a.sig, nullptr, &a.before) != 0) continue;
    // A signal the daemon was started with ignored stays ignored.
    if ((a.before.sa_flags & SA_SIGINFO) == 0 && a.before.sa_handler == SIG_IGN) continue;
    if (syscall(SYS_rt_sigaction, a.sig, nullptr, a.kernel_before, TAV_DIAG_KERNEL_SIGSET_SIZE) !=
        0)
      continue;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = tav_diag_end_handler;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    a.installed = sigaction(a.sig, &action, nullptr) == 0;
    ++tav_diag_end_action_count;
  }
}

void tav_diag_sink_end_uninstall() {
  for (int i = 0; i < tav_diag_end_action_count; ++i) {
    if (tav_diag_end_actions[i].installed)
      sigaction(tav_diag_end_actions[i].sig, &tav_diag_end_actions[i].before, nullptr);
  }
  tav_diag_end_action_count = 0;
}
