// libtavod_fault_inject.so: preloaded into tavod by the fault sweep. It counts the daemon's
// system calls by kind and by thread (the thread's name), and can fail exactly one of them: the
// k-th call of one kind in the threads of one name, with one errno.
//
//   TAVOD_FAULT_COUNTS=PATH   the counts go to PATH, a table shared with the sweep (written as
//                             the calls happen, so a daemon that dies leaves them too), and
//                             the calls that fail by themselves to PATH.failed, one
//                             "KIND,THREAD,K,ERRNO" a line (failing one of them so again is no
//                             injection)
//   TAVOD_FAULT_AT=KIND,THREAD,K,ERRNO
//                             the K-th call (from 1) of KIND in thread THREAD fails with ERRNO;
//                             KIND:CALL ("poll:poll") counts that call of the kind alone
//   TAVOD_FAULT_REPORT=PATH   one line for the failed call, and one for each of the next few
//                             calls of the same kind in the same thread (so that a retry can
//                             be told apart)
//
// The calls are those tavod makes through the C library; calls the library makes inside itself
// are not seen. Memory is the daemon's own allocations: every operator new (the C++ library
// makes them for the daemon's containers and strings too), and malloc, calloc and realloc
// called from the daemon's executable; the C library's own allocations and its mmap and brk
// below them are not failed (a thread's stack is failed as its pthread_create).
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <new>

#include "tavod_fault_table.h"

namespace {

using tavod_fault::fault_table;
using tavod_fault::kind;

fault_table local_table;
fault_table *table = &local_table;
pthread_mutex_t table_mu = PTHREAD_MUTEX_INITIALIZER;

// The one injection, when asked for.
bool armed = false;
kind at_kind = kind::count;
char at_thread[tavod_fault::NAME_SIZE] = {};
char at_fn[tavod_fault::CALL_SIZE] = {};    // empty: any call of the kind
char at_path[tavod_fault::CALL_SIZE] = {};  // empty: any path; else the end of the call's path
std::atomic<uint32_t> fn_calls{0};          // the calls of at_fn in at_thread so far
uint32_t at_k = 0;
int at_errno = 0;
std::atomic<bool> injected{false};
std::atomic<long> injected_tid{0};
std::atomic<int> follow_ups{0};  // lines written for the calls after the failed one
constexpr int kFollowUps = 4;
const char *report_path = nullptr;
char failed_path[4096] = {};  // the counting run's calls that failed by themselves

long current_tid() { return syscall(SYS_gettid); }

// Appends a whole line to path with the kernel's own calls, past every wrapper of this file.
// The file is opened for each line: a descriptor kept open would count as the daemon's.
void append_line(const char *path, const char *line) {
  if (path == nullptr || path[0] == '\0') return;
  const int saved_errno = errno;
  const int fd = static_cast<int>(
      syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (fd < 0) {
    errno = saved_errno;
    return;
  }
  size_t len = strlen(line);
  while (len > 0) {
    const long n = syscall(SYS_write, fd, line, len);
    if (n <= 0) break;
    line += n;
    len -= static_cast<size_t>(n);
  }
  syscall(SYS_close, fd);
  errno = saved_errno;
}

void report_line(const char *line) { append_line(report_path, line); }

// The executable's code: a malloc called from there is the daemon's own. Set once at load,
// before the daemon's main; zero (nothing counted) before.
uintptr_t exe_text_begin = 0;
uintptr_t exe_text_end = 0;

int find_exe_text(struct dl_phdr_info *info, size_t, void *) {
  // The first object is the executable.
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0) {
      exe_text_begin = info->dlpi_addr + ph.p_vaddr;
      exe_text_end = exe_text_begin + ph.p_memsz;
      break;
    }
  }
  return 1;
}

bool from_exe(const void *caller) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(caller);
  return at >= exe_text_begin && at < exe_text_end;
}

__attribute__((constructor)) void load_settings() {
  dl_iterate_phdr(find_exe_text, nullptr);
  const char *counts = getenv("TAVOD_FAULT_COUNTS");
  if (counts != nullptr) {
    const int fd = static_cast<int>(
        syscall(SYS_openat, AT_FDCWD, counts, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd >= 0 && ftruncate(fd, sizeof(fault_table)) == 0) {
      void *m = mmap(nullptr, sizeof(fault_table), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (m != MAP_FAILED) table = static_cast<fault_table *>(m);
    }
    if (fd >= 0) syscall(SYS_close, fd);
  }
  if (counts != nullptr) snprintf(failed_path, sizeof failed_path, "%s.failed", counts);
  report_path = getenv("TAVOD_FAULT_REPORT");
  const char *at = getenv("TAVOD_FAULT_AT");
  if (at != nullptr) {
    tavod_fault::injection inj;
    if (tavod_fault::parse_injection(at, &inj)) {
      armed = true;
      at_kind = inj.what;
      snprintf(at_thread, sizeof at_thread, "%s", inj.thread.c_str());
      const size_t at_sign = inj.fn.find('@');
      snprintf(at_fn, sizeof at_fn, "%s", inj.fn.substr(0, at_sign).c_str());
      if (at_sign != std::string::npos)
        snprintf(at_path, sizeof at_path, "%s", inj.fn.substr(at_sign + 1).c_str());
      at_k = inj.k;
      at_errno = inj.err;
    }
  }
}

void call_text(char *out, size_t size, const char *fn, long arg, const char *path) {
  if (path != nullptr)
    snprintf(out, size, "%s(%s)", fn, path);
  else
    snprintf(out, size, "%s(%ld)", fn, arg);
}

// Counts one call of k by the calling thread; true when this is the call to fail.
// A call made by a signal handler that interrupted this thread inside count_call is neither
// counted nor failed: the table's lock may be held below it.
thread_local bool in_count = false;
// The thread's last counted call, for failed().
thread_local kind last_kind = kind::count;
thread_local uint32_t last_n = 0;
thread_local char last_name[tavod_fault::NAME_SIZE] = {};

// The call is named in the report with its path when it has one (an open of another file is
// no retry of the failed one), else with its descriptor or count.
bool count_call(kind k, const char *fn, long arg, const char *path = nullptr) {
  if (in_count) return false;
  in_count = true;
  char name[tavod_fault::NAME_SIZE] = {};
  (void)prctl(PR_GET_NAME, name, 0, 0, 0);
  uint32_t n = 0;
  {
    pthread_mutex_lock(&table_mu);
    n = ++tavod_fault::row_for(table, name)->calls[static_cast<int>(k)];
    pthread_mutex_unlock(&table_mu);
  }
  in_count = false;
  last_kind = k;
  last_n = n;
  memcpy(last_name, name, sizeof last_name);
  const long tid = current_tid();
  if (injected.load() && injected_tid.load() == tid && k == at_kind &&
      follow_ups.fetch_add(1) < kFollowUps) {
    char call[320];
    call_text(call, sizeof call, fn, arg, path);
    char line[400];
    snprintf(line, sizeof line, "next tid=%ld thread=%s %s\n", tid, name, call);
    report_line(line);
  }
  if (!armed || k != at_kind || strcmp(name, at_thread) != 0) return false;
  if (at_fn[0] != '\0') {
    if (strcmp(fn, at_fn) != 0) return false;
    if (at_path[0] != '\0') {
      if (path == nullptr) return false;
      const size_t len = strlen(path);
      const size_t want = strlen(at_path);
      if (len < want || strcmp(path + len - want, at_path) != 0) return false;
    }
    n = fn_calls.fetch_add(1) + 1;
  }
  if (n != at_k) return false;
  if (injected.exchange(true)) return false;
  injected_tid.store(tid);
  char call[320];
  call_text(call, sizeof call, fn, arg, path);
  char line[480];
  snprintf(line, sizeof line, "injected tid=%ld thread=%s %s call %u of %s = -1 %s (%s)\n", tid,
           name, call, n, tavod_fault::kind_name(k), tavod_fault::errno_name(at_errno),
           strerror(at_errno));
  report_line(line);
  return true;
}

// In the counting run, notes the thread's last counted call as failed by itself with err,
// when err is one its kind is failed with (EAGAIN and EINTR aside: those need no line).
void failed(int err) {
  if (failed_path[0] == '\0' || last_kind == kind::count || err == EAGAIN || err == EINTR) return;
  // The list of errnos is allocated: not one of the daemon's allocations.
  in_count = true;
  bool listed = false;
  for (int e : tavod_fault::kind_errnos(last_kind)) listed = listed || e == err;
  in_count = false;
  if (!listed) return;
  char line[96];
  snprintf(line, sizeof line, "%s,%s,%u,%s\n", tavod_fault::kind_name(last_kind), last_name, last_n,
           tavod_fault::errno_name(err));
  append_line(failed_path, line);
}

// The result of a real call that gives -1 and errno on failure.
template <typename T>
T noted(T rc) {
  if (rc < 0) failed(errno);
  return rc;
}

template <typename F>
F next_fn(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The C library's own function of the name, looked up once.
#define TAVOD_REAL(name)                                       \
  static const auto real_fn = next_fn<decltype(&name)>(#name); \
  if (real_fn == nullptr) {                                    \
    errno = ENOSYS;                                            \
    return -1;                                                 \
  }

}  // namespace

extern "C" {

ssize_t read(int fd, void *buf, size_t len) {
  TAVOD_REAL(read);
  if (count_call(kind::read, "read", fd)) return errno = at_errno, -1;
  return noted(real_fn(fd, buf, len));
}

ssize_t recv(int fd, void *buf, size_t len, int flags) {
  TAVOD_REAL(recv);
  if (count_call(kind::read, "recv", fd)) return errno = at_errno, -1;
  return noted(real_fn(fd, buf, len, flags));
}

ssize_t write(int fd, const void *buf, size_t len) {
  TAVOD_REAL(write);
  if (count_call(kind::write, "write", fd)) return errno = at_errno, -1;
  return noted(real_fn(fd, buf, len));
}

ssize_t writev(int fd, const struct iovec *iov, int n) {
  TAVOD_REAL(writev);
  if (count_call(kind::write, "writev", fd)) return errno = at_errno, -1;
  return noted(real_fn(fd, iov, n));
}

ssize_t pwrite64(int fd, const void *buf, size_t len, off_t off) {
  TAVOD_REAL(pwrite64);
  if (count_call(kind::write, "pwrite64", fd)) return errno = at_errno, -1;
  return noted(real_fn(fd, buf, len, off));
}

ssize_t send(int fd, const void *buf, size_t len, int flags) {
  TAVOD_REAL(send);
  if (count_call(kind::write, "send", fd)) return errno = at_errno, -1;
  return noted(real_fn(fd, buf, len, flags));
}

int accept4(int fd, struct sockaddr *addr, socklen_t *len, int flags) {
  TAVOD_REAL(accept4);
  if (count_call(kind::accept, "accept4", fd)) return errno = at_errno, -1;
  return noted(real_fn(fd, addr, len, flags));
}

int open64(const char *path, int flags, ...) {
  TAVOD_REAL(open64);
  mode_t mode = 0;
  if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  if (count_call(kind::open, "open", -1, path)) return errno = at_errno, -1;
  return noted(real_fn(path, flags, mode));
}

int openat64(int dir, const char *path, int flags, ...) {
  TAVOD_REAL(openat64);
  mode_t mode = 0;
  if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  if (count_call(kind::open, "openat", dir, path)) return errno = at_errno, -1;
  return noted(real_fn(dir, path, flags, mode));
}

FILE *fopen64(const char *path, const char *mode) {
  static FILE *(*real_fn)(const char *, const char *) = nullptr;
  if (real_fn == nullptr) real_fn = next_fn<FILE *(*)(const char *, const char *)>("fopen64");
  if (real_fn == nullptr) return errno = ENOSYS, nullptr;
  if (count_call(kind::open, "fopen", -1, path)) return errno = at_errno, nullptr;
  FILE *file = real_fn(path, mode);
  if (file == nullptr) failed(errno);
  return file;
}

int poll(struct pollfd *fds, nfds_t n, int timeout) {
  TAVOD_REAL(poll);
  if (count_call(kind::poll, "poll", static_cast<long>(n))) return errno = at_errno, -1;
  return noted(real_fn(fds, n, timeout));
}

int ppoll(struct pollfd *fds, nfds_t n, const struct timespec *t, const sigset_t *mask) {
  TAVOD_REAL(ppoll);
  if (count_call(kind::poll, "ppoll", static_cast<long>(n))) return errno = at_errno, -1;
  return noted(real_fn(fds, n, t, mask));
}

int select(int n, fd_set *r, fd_set *w, fd_set *e, struct timeval *t) {
  TAVOD_REAL(select);
  if (count_call(kind::poll, "select", n)) return errno = at_errno, -1;
  return noted(real_fn(n, r, w, e, t));
}

int eventfd(unsigned int initval, int flags) {
  TAVOD_REAL(eventfd);
  if (count_call(kind::fdnew, "eventfd", -1)) return errno = at_errno, -1;
  return noted(real_fn(initval, flags));
}

int pipe2(int fds[2], int flags) {
  TAVOD_REAL(pipe2);
  if (count_call(kind::fdnew, "pipe2", -1)) return errno = at_errno, -1;
  return noted(real_fn(fds, flags));
}

int socket(int domain, int type, int protocol) {
  TAVOD_REAL(socket);
  if (count_call(kind::fdnew, "socket", domain)) return errno = at_errno, -1;
  return noted(real_fn(domain, type, protocol));
}

int rename(const char *from, const char *to) {
  TAVOD_REAL(rename);
  if (count_call(kind::rename, "rename", -1)) return errno = at_errno, -1;
  return noted(real_fn(from, to));
}

int renameat(int from_dir, const char *from, int to_dir, const char *to) {
  TAVOD_REAL(renameat);
  if (count_call(kind::rename, "renameat", from_dir)) return errno = at_errno, -1;
  return noted(real_fn(from_dir, from, to_dir, to));
}

// A thread that cannot be made: pthread_create gives the errno back instead of setting it.
int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*fn)(void *), void *arg) {
  static int (*real_fn)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) = nullptr;
  if (real_fn == nullptr)
    real_fn = next_fn<int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *)>(
        "pthread_create");
  if (real_fn == nullptr) return ENOSYS;
  if (count_call(kind::clone, "clone", -1)) return at_errno;
  const int rc = real_fn(thread, attr, fn, arg);
  if (rc != 0) failed(rc);
  return rc;
}

// The C library's allocator under its own names, so that the wrappers below need no lookup
// (a lookup may allocate).
void *__libc_malloc(size_t n);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t n);

void *malloc(size_t n) {
  if (from_exe(__builtin_return_address(0)) &&
      count_call(kind::memory, "malloc", static_cast<long>(n)))
    return errno = ENOMEM, nullptr;
  return __libc_malloc(n);
}

void *calloc(size_t n, size_t size) {
  if (from_exe(__builtin_return_address(0)) &&
      count_call(kind::memory, "calloc", static_cast<long>(n * size)))
    return errno = ENOMEM, nullptr;
  return __libc_calloc(n, size);
}

void *realloc(void *p, size_t n) {
  if (from_exe(__builtin_return_address(0)) &&
      count_call(kind::memory, "realloc", static_cast<long>(n)))
    return errno = ENOMEM, nullptr;
  return __libc_realloc(p, n);
}

}  // extern "C"

// operator new as the C++ library has it when the allocator says no: the new handler, if one
// is set, and otherwise std::bad_alloc; the nothrow forms give null.
namespace {

void *allocate(size_t n, const char *fn) {
  if (count_call(kind::memory, fn, static_cast<long>(n))) {
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
  for (;;) {
    void *p = __libc_malloc(n == 0 ? 1 : n);
    if (p != nullptr) return p;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void *allocate_nothrow(size_t n, const char *fn) noexcept {
  if (count_call(kind::memory, fn, static_cast<long>(n))) return nullptr;
  return __libc_malloc(n == 0 ? 1 : n);
}

}  // namespace

void *operator new(size_t n) { return allocate(n, "new"); }
void *operator new[](size_t n) { return allocate(n, "new[]"); }
void *operator new(size_t n, const std::nothrow_t &) noexcept {
  return allocate_nothrow(n, "new(nothrow)");
}
void *operator new[](size_t n, const std::nothrow_t &) noexcept {
  return allocate_nothrow(n, "new[](nothrow)");
}
