// Loaded into the daemon under test: in a sanitizer build, the SIGTERM that ends a test runs
// the leak check first, and the daemon then dies of that signal as it would without it.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>

namespace {

using leak_check_fn = void (*)();
leak_check_fn tavod_rx_leak_check = nullptr;

sigset_t tavod_rx_term_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  return set;
}

// Waits for SIGTERM on a thread of its own, so that the check runs on an ordinary stack and
// never inside a thread that the signal interrupted (which could hold the allocator's locks).
void *tavod_rx_term_thread(void *) {
  const sigset_t set = tavod_rx_term_set();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  // Reports the leaks, if any, and ends the process with the sanitizer's exit code.
  tavod_rx_leak_check();
  signal(SIGTERM, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(SIGTERM);
  return nullptr;
}

// Runs before the daemon's main: the mask set here is inherited by every thread the daemon
// starts, so SIGTERM reaches only the waiting thread. Without a sanitizer runtime nothing
// changes.
__attribute__((constructor)) void tavod_rx_lsan_init() {
  tavod_rx_leak_check =
      reinterpret_cast<leak_check_fn>(dlsym(RTLD_DEFAULT, "__lsan_do_leak_check"));
  if (tavod_rx_leak_check == nullptr) return;
  const sigset_t set = tavod_rx_term_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, tavod_rx_term_thread, nullptr) != 0) {
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return;
  }
  pthread_detach(thread);
}

}  // namespace
