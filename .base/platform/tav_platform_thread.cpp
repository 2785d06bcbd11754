// Starting the daemon's threads with an explicit stack size and a name.
#include "platform/tav_platform_thread.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>

namespace {

// Sanitizer builds grow every frame with red zones and keep shadow frames of their own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kSanitizerStackScale = 8;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr size_t kSanitizerStackScale = 8;
#else
constexpr size_t kSanitizerStackScale = 1;
#endif
#else
constexpr size_t kSanitizerStackScale = 1;
#endif

// Owns an initialised thread attribute object.
class tav_thread_attr {
 public:
  tav_thread_attr() : rc_(pthread_attr_init(&attr_)) {}
  ~tav_thread_attr() {
    if (rc_ == 0) pthread_attr_destroy(&attr_);
  }
  tav_thread_attr(const tav_thread_attr &) = delete;
  tav_thread_attr &operator=(const tav_thread_attr &) = delete;
  int rc() const { return rc_; }
  pthread_attr_t *get() { return &attr_; }

 private:
  pthread_attr_t attr_;
  int rc_;
};

// The stack a thread gets for a request of stack_size bytes: the request, scaled under a
// sanitizer, and never below the C library's minimum, which is larger than some of our
// requests on 64-bit ARM (128 KiB with its 64 KiB pages) and which pthread_attr_setstacksize
// refuses to go under.
size_t tav_thread_stack_bytes(size_t stack_size) {
  size_t bytes = stack_size * kSanitizerStackScale;
  const long min = sysconf(_SC_THREAD_STACK_MIN);
  if (min > 0 && bytes < static_cast<size_t>(min)) bytes = static_cast<size_t>(min);
  return bytes;
}

// Copies name into buf, cut to what the kernel keeps.
void tav_thread_name(const char *name, char (&buf)[TAV_THREAD_NAME_SIZE]) {
  std::snprintf(buf, sizeof buf, "%s", name != nullptr ? name : "");
}

// What a new thread needs before it runs its body: the body, its argument and its name.
struct tav_thread_start {
  void *(*fn)(void *);
  void *arg;
  char name[TAV_THREAD_NAME_SIZE];
};

// First routine of every thread: names the thread itself (prctl, no file of /proc to
// write), then runs the body. Owns the start record.
void *tav_thread_trampoline(void *p) {
  std::unique_ptr<tav_thread_start> start(static_cast<tav_thread_start *>(p));
  tav_platform_thread_set_name(start->name);
  void *(*fn)(void *) = start->fn;
  void *arg = start->arg;
  start.reset();
  return fn(arg);
}

}  // namespace

int tav_platform_thread_start(pthread_t *thread, const char *name, size_t stack_size,
                              void *(*fn)(void *), void *arg) {
  tav_thread_attr attr;
  if (attr.rc() != 0) return attr.rc();
  int rc = pthread_attr_setstacksize(attr.get(), tav_thread_stack_bytes(stack_size));
  if (rc != 0) return rc;
  std::unique_ptr<tav_thread_start> start(new (std::nothrow) tav_thread_start);
  if (!start) return ENOMEM;
  start->fn = fn;
  start->arg = arg;
  tav_thread_name(name, start->name);
  rc = pthread_create(thread, attr.get(), tav_thread_trampoline, start.get());
  if (rc != 0) return rc;
  // The new thread owns the record now.
  (void)start.release();
  return 0;
}

void tav_platform_thread_set_name(const char *name) {
  char buf[TAV_THREAD_NAME_SIZE];
  tav_thread_name(name, buf);
  // A name that cannot be set leaves the thread under the process's name.
  (void)pthread_setname_np(pthread_self(), buf);
}
