// Starting the daemon's threads: every thread gets an explicit stack size and a name that
// the platform's tools (ps -T, top -H, debuggerd, /proc/<pid>/task/<tid>/comm) show.
#pragma once

#include <pthread.h>

#include <cstddef>

// Stacks, chosen from the deepest call chain of each thread's own code (gcc
// -fcallgraph-info=su, the receive callbacks followed through the port I/O layer's function
// pointers) plus the C library's formatted output on the log path, which the call graph does
// not see, and a wide margin for both.
// A port's receive thread: a read handed to the receive callback, a SYNC indication answered
// with a SYNC request, its hex dump logged: about 9 KiB of the daemon's frames.
constexpr size_t TAV_THREAD_STACK_RX = 128 * 1024;
// The signal thread: it reads a pipe and logs the thread-state dump, about 4 KiB.
constexpr size_t TAV_THREAD_STACK_SIGNAL = 64 * 1024;

// A thread name is at most 15 characters; the kernel keeps 16 bytes with the NUL.
constexpr size_t TAV_THREAD_NAME_SIZE = 16;

// Starts fn(arg) on a new thread with a stack of stack_size bytes (more under a sanitizer,
// whose instrumented frames are several times larger, and at least the C library's minimum
// for a thread's stack); the thread names itself name, cut to 15 characters, before fn runs. Stores
// the handle in *thread and returns 0, or returns the error number of the failed step; no thread
// runs then.
int tav_platform_thread_start(pthread_t *thread, const char *name, size_t stack_size,
                              void *(*fn)(void *), void *arg);

// Names the calling thread (cut to 15 characters).
void tav_platform_thread_set_name(const char *name);
