// The SIGUSR1 and SIGUSR2 dump requests: each handler writes the signal number to a pipe; a
// thread of its own reads it and writes the thread-state dump or the state dump through the
// log routine. Sanitizer builds also check for leaks when SIGTERM ends the daemon; test
// builds write the log out on request.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "frontend/linux_tav_tavo_if_server.h"
#include "frontend/linux_tav_tavo_if_state_dump.h"
#include "platform/tav_diag.h"
#include "platform/tav_diag_sink.h"
#include "platform/tav_platform.h"
#include "platform/tav_platform_thread.h"

#if defined(__SANITIZE_ADDRESS__)
#define TAVO_LEAK_CHECK_ON_TERM 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVO_LEAK_CHECK_ON_TERM 1
#endif
#endif
#ifdef TAVO_LEAK_CHECK_ON_TERM
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// The signals routed to the signal thread: the dump request and, in sanitizer builds,
// SIGTERM, so that the leak check runs before the daemon ends as it would without it.
sigset_t tavo_routed_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
#ifdef TAVO_LEAK_CHECK_ON_TERM
  sigaddset(&set, SIGTERM);
#endif
#ifdef TAVOD_TEST_HOOKS
  sigaddset(&set, SIGWINCH);
#endif
  return set;
}

#ifdef TAVOD_TEST_HOOKS
// Test builds: SIGWINCH asks for the log to be written out. Once every line logged before
// the request is written (or dropped), the number of requests served so far is written over
// the start of "/tavod.log_flushed", 20 digits and a newline, so that a test reads the sinks
// knowing they hold those lines. The file is opened at start-up: a daemon out of descriptors
// still answers.
int tavo_log_flushed_fd = -1;

void tavo_log_flush_open() {
  const tav_platform_mapped_path path("/tavod.log_flushed");
  tavo_log_flushed_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (tavo_log_flushed_fd < 0) {
    const int err = errno;
    TAV_LOG_ERR("tavod: unable to open /tavod.log_flushed, errno=[%d:%s]\n", err, strerror(err));
  }
}

// Only the signal thread runs it.
void tavo_log_flush_for_test() {
  static unsigned long long served = 0;
  tav_diag_sink_flush();
  ++served;
  if (tavo_log_flushed_fd < 0) return;
  char text[32];
  const int len = std::snprintf(text, sizeof text, "%020llu\n", served);
  if (len > 0) (void)::pwrite(tavo_log_flushed_fd, text, static_cast<size_t>(len), 0);
}
#endif

int tavo_signal_pipe[2] = {-1, -1};

// One flag per signal number, set by the handler and cleared by the signal thread before it
// acts on the signal. The handler writes a byte only when it sets the flag, so the pipe
// holds at most one byte per signal and never fills; a signal that arrives while its byte
// waits is served by that byte, and one that arrives during a dump gets a dump of its own.
std::atomic<bool> tavo_signal_pending[NSIG];
static_assert(std::atomic<bool>::is_always_lock_free, "the handler may only use lock-free flags");

// Signals whose byte the handler could not write, and the error of the last such write: the
// handler cannot log, so the signal thread reports them when it next wakes.
std::atomic<int> tavo_signals_lost{0};
std::atomic<int> tavo_signals_lost_errno{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler may only use lock-free counts");

void tavo_report_lost_signals() {
  const int lost = tavo_signals_lost.exchange(0);
  if (lost == 0) return;
  const int err = tavo_signals_lost_errno.load();
  TAV_LOG_ERR("tavod: %d signal(s) lost, the signal pipe took no byte, errno=[%d:%s]\n", lost, err,
              strerror(err));
}

// Pause after a failed wait or read of the signal pipe, so that a failure that repeats
// cannot keep the thread spinning.
constexpr long TAVO_SIGNAL_RETRY_NS = 100L * 1000 * 1000;

// A wait or read of the signal pipe failed: logged, and the thread goes on after the pause,
// since without it no signal is served again.
void tavo_signal_pipe_failed(const char *call, int err) {
  TAV_LOG_ERR("tavod: signal thread %s failed, errno=[%d:%s]\n", call, err, strerror(err));
  const timespec pause{0, TAVO_SIGNAL_RETRY_NS};
  nanosleep(&pause, nullptr);
}

void *tavo_signal_thread(void *) {
  // The routed signals stay blocked in every thread, this one included, except while this
  // thread waits for the pipe: ppoll lets them in for the wait alone, so they are delivered
  // here, where the handler's write always finds the pipe. The wait's mask is given whole
  // each time and does not rest on the thread's mask staying as it was set, which a runtime
  // that defers handlers (ThreadSanitizer's) has been seen to leave with every signal
  // blocked, so that requests stayed pending for good.
  sigset_t wait_mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &wait_mask);
  const sigset_t routed = tavo_routed_signals();
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&routed, sig) == 1) sigdelset(&wait_mask, sig);
  }
  struct pollfd pfd = {tavo_signal_pipe[0], POLLIN, 0};
  for (;;) {
    const int ready = ::ppoll(&pfd, 1, nullptr, &wait_mask);
    if (ready < 0) {
      const int err = errno;
      if (err != EINTR) tavo_signal_pipe_failed("wait", err);
      continue;
    }
    if ((pfd.revents & POLLIN) == 0) {
      if ((pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        TAV_LOG_ERR("tavod: signal pipe closed, the signal thread ends\n");
        return nullptr;
      }
      continue;
    }
    tavo_report_lost_signals();
    unsigned char sig;
    ssize_t rc = ::read(tavo_signal_pipe[0], &sig, 1);
    if (rc == 1) {
      if (sig < NSIG) tavo_signal_pending[sig].store(false);
      if (sig == SIGUSR1) {
        tav_diag_dump_thread_states();
      } else if (sig == SIGUSR2) {
        linux_tav_tavo_if_dump_state();
#ifdef TAVOD_TEST_HOOKS
      } else if (sig == SIGWINCH) {
        tavo_log_flush_for_test();
#endif
#ifdef TAVO_LEAK_CHECK_ON_TERM
      } else if (sig == SIGTERM) {
        tav_diag_sink_end();
        __lsan_do_leak_check();
        signal(SIGTERM, SIG_DFL);
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
        raise(SIGTERM);
#endif
      } else {
        TAV_LOG_INFO("Unhandled signal=%d\n", sig);
      }
    } else if (rc == 0) {
      TAV_LOG_ERR("tavod: signal pipe closed, the signal thread ends\n");
      return nullptr;
    } else if (rc < 0 && errno != EINTR) {
      tavo_signal_pipe_failed("read", errno);
    }
  }
}

}  // namespace

void linux_tav_tavo_if_signal_handler(int sig) {
  const int saved_errno = errno;
  const bool known = sig > 0 && sig < NSIG;
  if (tavo_signal_pipe[1] >= 0 && known && !tavo_signal_pending[sig].exchange(true)) {
    const unsigned char byte = static_cast<unsigned char>(sig);
    ssize_t rc;
    do {
      rc = ::write(tavo_signal_pipe[1], &byte, 1);
    } while (rc < 0 && errno == EINTR);
    // A byte that did not go in must not leave the flag set, or the signal would be
    // ignored from then on; it is counted for the signal thread to report.
    if (rc != 1) {
      tavo_signal_pending[sig].store(false);
      tavo_signals_lost_errno.store(rc < 0 ? errno : 0);
      tavo_signals_lost.fetch_add(1);
    }
  }
  errno = saved_errno;
}

void linux_tav_tavo_if_state_dump_signal_handler(int sig) {
  // The same single byte on the same pipe; the signal thread tells the two apart by it.
  linux_tav_tavo_if_signal_handler(sig);
}

void linux_tav_tavo_if_install_signal_handler() {
  if (::pipe2(tavo_signal_pipe, O_CLOEXEC) < 0) {
    int err = errno;
    TAV_LOG_ERR("tavod: unable to create the signal pipe, errno=[%d:%s]\n", err, strerror(err));
  } else {
    // The handler runs on the signal thread, the pipe's only reader: it must never wait
    // for room.
    ::fcntl(tavo_signal_pipe[1], F_SETFL, O_NONBLOCK);
  }
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = linux_tav_tavo_if_signal_handler;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: the signal thread's read returns EINTR and the loop reads again, which
  // also gives runtimes that run handlers only outside system calls their chance.
  action.sa_flags = 0;
  sigaction(SIGUSR1, &action, nullptr);
#ifdef TAVO_LEAK_CHECK_ON_TERM
  sigaction(SIGTERM, &action, nullptr);
#endif
#ifdef TAVOD_TEST_HOOKS
  tavo_log_flush_open();
  sigaction(SIGWINCH, &action, nullptr);
#endif
  struct sigaction dump_action = action;
  dump_action.sa_handler = linux_tav_tavo_if_state_dump_signal_handler;
  sigaction(SIGUSR2, &dump_action, nullptr);
  // Blocked here and, by inheritance, in every thread started later; the signal thread lets
  // them in while it waits, so a request that arrives before that thread runs waits for it.
  sigset_t set = tavo_routed_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void linux_tav_tavo_if_start_signal_thread() {
  if (tavo_signal_pipe[0] < 0) return;
  pthread_t thread;
  if (tav_platform_thread_start(&thread, "tavod-signal", TAV_THREAD_STACK_SIGNAL,
                                tavo_signal_thread, nullptr) != 0) {
    TAV_LOG_ERR("tavod: unable to start the signal thread\n");
    return;
  }
  pthread_detach(thread);
}
