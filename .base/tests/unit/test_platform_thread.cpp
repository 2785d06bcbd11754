// Tests of the daemon's thread start: the stack a thread gets and the name it carries.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "platform/tav_platform_thread.h"

namespace {

// What the started thread saw of itself.
struct thread_view {
  size_t stack_bytes = 0;
  char name[TAV_THREAD_NAME_SIZE] = {};
};

void *report_self(void *arg) {
  auto *view = static_cast<thread_view *>(arg);
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    (void)pthread_attr_getstacksize(&attr, &view->stack_bytes);
    pthread_attr_destroy(&attr);
  }
  (void)pthread_getname_np(pthread_self(), view->name, sizeof view->name);
  return nullptr;
}

// Each of the daemon's stack sizes, and requests below what the C library accepts (on 64-bit
// ARM its minimum is 128 KiB, more than the log writer's and the signal thread's requests):
// every thread starts, with at least the stack asked for.
TEST(PlatformThread, StartsWithAtLeastTheStackAskedForEvenBelowTheLibraryMinimum) {
  const size_t library_min = static_cast<size_t>(sysconf(_SC_THREAD_STACK_MIN));
  const size_t requests[] = {
      1, 4096, library_min - 1, 32 * 1024, TAV_THREAD_STACK_SIGNAL, TAV_THREAD_STACK_RX};
  for (size_t request : requests) {
    SCOPED_TRACE(request);
    thread_view view;
    pthread_t thread;
    ASSERT_EQ(tav_platform_thread_start(&thread, "tavod-test-stack-long-name", request, report_self,
                                        &view),
              0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    EXPECT_GE(view.stack_bytes, request);
    EXPECT_GE(view.stack_bytes, library_min);
    EXPECT_STREQ(view.name, "tavod-test-stac");
  }
}

}  // namespace
