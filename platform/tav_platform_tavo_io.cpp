// Opening and writing ports, and each open port's receive thread with its wake lock and
// modem-reset detection.
#include "platform/tav_platform_tavo_io.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>

#include "platform/tav_diag.h"
#include "platform/tav_diag_recorder.h"
#include "platform/tav_platform.h"
#include "platform/tav_platform_tavo_io_proxy.h"
#include "platform/tav_platform_thread.h"
#include "src/tav_tavo.h"
#include "util/tav_util_clock.h"
#include "util/tav_util_lock.h"
#include "util/tav_util_unique_fd.h"

namespace {

constexpr char TAVO_WAKE_LOCK_PATH[] = "/sys/power/wake_lock";
constexpr char TAVO_WAKE_UNLOCK_PATH[] = "/sys/power/wake_unlock";
constexpr char TAVO_WAKE_LOCK_PREFIX[] = "tavod_port_wl_";
constexpr int TAVO_WAKE_LOCK_NAME_SIZE = 32;
constexpr uint32_t TAVO_IO_MAX_CONN_ID = TAVO_PORT_COUNT - 1;
static_assert(TAVO_IO_MAX_CONN_ID == TAVO_PROXY_CONN_ID, "the proxy is the last port");
constexpr short TAVO_IO_POLL_EVENTS = POLLIN | POLLPRI | POLLERR;
static_assert(TAVO_IO_POLL_EVENTS == 0x0B, "poll events");
// How long a write to a modem device waits for the driver to take the frame. Devices are
// opened non-blocking: a driver that has no room answers at once, and the writer waits for
// room at most this long, so that a modem that stops taking frames cannot hold the main
// thread (or a receive thread) and the port's locks for good.
constexpr int TAVO_IO_WRITE_TIMEOUT_MS = 2000;
// After a write ran out of time, writes to that port that find no room fail at once for
// this long instead of waiting again: a port that misbehaves costs the writer one wait per
// period at most.
constexpr int64_t TAVO_IO_WRITE_NO_WAIT_MS = 30000;
// A driver that reports room and then still has none is asked again after this pause.
constexpr long TAVO_IO_WRITE_RETRY_NS = 1000L * 1000L;

// Written once by the power-up init on the main thread, before any receive thread
// exists; only read afterwards.
tavo_io_rx_callback io_rx_callback = nullptr;
tavo_io_event_callback io_event_callback = nullptr;
tavo_io_timer_callback io_timer_callback = nullptr;
int wake_lock_fd = -1;
int wake_unlock_fd = -1;

// Open together or not at all (power-up init closes the one when the other fails).
bool linux_tav_tavo_io_wake_locks_on() { return wake_lock_fd >= 0 && wake_unlock_fd >= 0; }

// Each serialises the writes to one wake-lock file; innermost, never held with another lock.
tav_mutex wake_lock_mutex;
tav_mutex wake_unlock_mutex;

// Writes the wake lock name, without NUL or newline, to one of the wake-lock files in a
// single write. A failure is logged; the receive thread goes on.
void linux_tav_tavo_io_wake_write(int fd, tav_mutex *mutex, const char *wl_name, bool lock) {
  const ssize_t len = static_cast<ssize_t>(strlen(wl_name));
  ssize_t rc;
  int err;
  {
    tav_lock_guard guard(mutex);
    rc = write(fd, wl_name, static_cast<size_t>(len));
    err = errno;
  }
  if (rc == len) return;
  if (lock) {
    TAV_LOG_ERR("linux_tav_tavo_io_wake_lock: Err in writing wakelock=%s, error [%d:%s]\n", wl_name,
                err, strerror(err));
  } else {
    TAV_LOG_ERR("linux_tav_tavo_io_wake_unlock: Err in writing wakelock=%s, error [%d:%s]\n",
                wl_name, err, strerror(err));
  }
}

void linux_tav_tavo_io_wake_lock(const char *wl_name) {
  linux_tav_tavo_io_wake_write(wake_lock_fd, &wake_lock_mutex, wl_name, true);
}

void linux_tav_tavo_io_wake_unlock(const char *wl_name) {
  linux_tav_tavo_io_wake_write(wake_unlock_fd, &wake_unlock_mutex, wl_name, false);
}

// A failed wait or read: release the wake lock, pause one second, clear the buffer.
void linux_tav_tavo_io_rx_pause(tavo_io_conn *conn, const char *wl_name) {
  if (linux_tav_tavo_io_wake_locks_on()) linux_tav_tavo_io_wake_unlock(wl_name);
  sleep(1);
  memset(conn->rx_buf, 0, static_cast<size_t>(conn->rx_buf_size));
}

// The last failed operation of each port, for the state dump: TAVO_IO_OP_* in the top byte,
// the error number below it.
std::array<std::atomic<uint32_t>, TAVO_PORT_COUNT> io_last_error;

void linux_tav_tavo_io_note_error(uint32_t conn_id, uint32_t op, int err) {
  io_last_error[conn_id].store(op << 24 | (static_cast<uint32_t>(err) & 0xFFFFFFu),
                               std::memory_order_relaxed);
}

// Ends the proxy port's receive thread with its connection: the connection is forgotten,
// the port becomes inactive, and the core hears of it, so that the next frame for the proxy
// connects again. Nothing of the port's record is touched after the event: a new open may
// reuse it at once.
void *linux_tav_tavo_io_rx_proxy_end(tavo_io_conn *conn, const char *reason) {
  tav_linux_proxy_finish(reason);
  conn->flags.fetch_and(~(TAVO_IO_CONN_ACTIVE | TAVO_IO_CONN_IN_RESET));
  tav_diag_rec_event(TAV_DIAG_EV_PROXY_CLOSED, TAVO_PROXY_CONN_ID, -1, 0);
  io_event_callback(TAVO_PROXY_CONN_ID, TAVO_IO_EVENT_PROXY_CLOSED);
  pthread_detach(pthread_self());
  return nullptr;
}

// Body of a port's receive thread; arg is the conn_id. It runs for the life of the daemon,
// or, on the proxy port, of its connection.
void *linux_tav_tavo_io_rx_msg(void *arg) {
  const uint32_t conn_id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
  if (conn_id > TAVO_IO_MAX_CONN_ID) return nullptr;

  char wl_name[TAVO_WAKE_LOCK_NAME_SIZE];
  int n =
      snprintf(wl_name, sizeof wl_name, "%s%d", TAVO_WAKE_LOCK_PREFIX, static_cast<int>(conn_id));
  if (n < 0 || n >= static_cast<int>(sizeof wl_name)) {
    TAV_LOG_ERR("linux_tav_tavo_io_rx_msg: NULL wl_name\n");
    return nullptr;
  }

  tavo_io_conn *conn = &tavo_io_conn_table[conn_id];
  const int slot = static_cast<int>(conn_id);
  memset(conn->rx_buf, 0, static_cast<size_t>(conn->rx_buf_size));

  bool waiting = false;  // the thread state says RX_THREAD_WAIT_POLL already
  bool again = false;    // the last read found nothing although the wait said there was
  for (;;) {
    // The core ends what is due on the port; its next deadline bounds the wait, and with
    // none the thread sleeps until the port or the wake descriptor has something.
    const int timeout_ms = io_timer_callback != nullptr ? io_timer_callback(conn_id) : -1;
    if (!waiting) tavo_set_thread_state(slot, "RX_THREAD_WAIT_POLL");
    waiting = true;
    pollfd pfds[2] = {{conn->fd, TAVO_IO_POLL_EVENTS, 0}, {conn->wake_fd, POLLIN, 0}};
    int rc = poll(pfds, 2, timeout_ms);
    if (rc < 0) {
      int err = errno;
      TAV_LOG_ERR("Got error from poll() call = %d, errno=%d, %s\n", rc, err, strerror(err));
      linux_tav_tavo_io_note_error(conn_id, TAVO_IO_OP_POLL, err);
      sleep(1);
      continue;
    }
    if (pfds[1].revents & POLLIN) {
      uint64_t count;
      (void)read(conn->wake_fd, &count, sizeof count);
    }
    // A deadline or a wake-up alone: back to the timer callback.
    if (pfds[0].revents == 0) continue;
    waiting = false;

    if (linux_tav_tavo_io_wake_locks_on()) linux_tav_tavo_io_wake_lock(wl_name);
    tavo_set_thread_state(slot, "RX_THREAD_WAIT_READ");
    // End of file sets no error number: clear it so that its log line shows 0.
    errno = 0;
    ssize_t len = read(conn->fd, conn->rx_buf, static_cast<size_t>(conn->rx_buf_size));
    int err = errno;

    if (len < 0 && err == EAGAIN && !again) {
      // The device is non-blocking: a wake-up with nothing to read goes back to the wait.
      // Twice in a row is a driver whose poll and read disagree, taken as a failed read.
      again = true;
      if (linux_tav_tavo_io_wake_locks_on()) linux_tav_tavo_io_wake_unlock(wl_name);
      continue;
    }
    again = false;
    if (len > 0) {
      if (conn->flags.fetch_and(~TAVO_IO_CONN_IN_RESET) & TAVO_IO_CONN_IN_RESET) {
        TAV_LOG_ERR("TAV platform I/O... read error cleared after MODEM RESET on conn_id=%d\n",
                    slot);
        io_event_callback(conn_id, TAVO_IO_EVENT_RESET_CLEARED);
      }
      tavo_set_thread_state(slot, "RX_THREAD_CLIENT_TX");
      // The buffer is not cleared between good reads: only the first len bytes are new.
      tav_diag_rec_port_data(conn_id, TAV_DIAG_REC_IN, conn->rx_buf, static_cast<int>(len));
      io_rx_callback(conn_id, conn->rx_buf, static_cast<int>(len));
      if (linux_tav_tavo_io_wake_locks_on()) linux_tav_tavo_io_wake_unlock(wl_name);
      // The frames read may have closed the connection (a header no frame has).
      if (conn_id == TAVO_PROXY_CONN_ID && tav_linux_proxy_closing())
        return linux_tav_tavo_io_rx_proxy_end(conn, nullptr);
      continue;
    }

    linux_tav_tavo_io_note_error(conn_id, TAVO_IO_OP_READ, len < 0 ? err : 0);
    if (len < 0 && err == ENETRESET) {
      // Reported once per reset; repeated failures until the next good read are silent.
      if ((conn->flags.fetch_or(TAVO_IO_CONN_IN_RESET) & TAVO_IO_CONN_IN_RESET) == 0) {
        TAV_LOG_ERR("TAV platform I/O... MODEM RESET detected on conn_id=%d\n", slot);
        tav_diag_rec_event(TAV_DIAG_EV_RESET_DETECTED, conn_id, -1, 0);
        io_event_callback(conn_id, TAVO_IO_EVENT_RESET_DETECTED);
      }
    } else {
      TAV_LOG_ERR("Got invalid number of bytes from read = %d, errno=%d\n", static_cast<int>(len),
                  err);
      // The proxy went away, or its connection was closed here: it is closed for good, and
      // the next frame for it connects again.
      if (conn_id == TAVO_PROXY_CONN_ID && (len == 0 || (err != EINTR && err != EAGAIN))) {
        if (linux_tav_tavo_io_wake_locks_on()) linux_tav_tavo_io_wake_unlock(wl_name);
        return linux_tav_tavo_io_rx_proxy_end(conn, "the proxy closed the connection");
      }
    }
    linux_tav_tavo_io_rx_pause(conn, wl_name);
  }
}

// The receive thread's wake descriptor, non-blocking, moved above the numbers that client
// connections use when the descriptor limit leaves room there. -1 with errno on failure.
int linux_tav_tavo_io_open_wake_fd() {
  return linux_tav_tavo_io_lift_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

// Opens the wake-lock file for appending; logs msg with the platform path on failure.
int linux_tav_tavo_io_open_wake_file(const char *path, bool lock) {
  tav_platform_mapped_path mapped(path);
  int fd = open(mapped.c_str(), O_WRONLY | O_APPEND);
  if (fd < 0) {
    int err = errno;
    if (lock) {
      TAV_LOG_ERR(
          "linux_tav_tavo_io_pwr_up_init: Unable to open wakelock file = %s, error [%d:%s]\n", path,
          err, strerror(err));
    } else {
      TAV_LOG_ERR(
          "linux_tav_tavo_io_pwr_up_init: Unable to open wakeunlock file = %s, error [%d:%s]\n",
          path, err, strerror(err));
    }
  }
  return fd;
}

}  // namespace

int linux_tav_tavo_io_pwr_up_init(tavo_io_rx_callback rx_cb, tavo_io_event_callback event_cb,
                                  tavo_io_timer_callback timer_cb) {
  if (io_rx_callback != nullptr) return -1;
  // The callbacks stay even when a wake-lock file is missing: ports then work without
  // wake locks.
  io_rx_callback = rx_cb;
  io_event_callback = event_cb;
  io_timer_callback = timer_cb;

  // Wake locks are used only with both files open: a lock that could not be released
  // would keep the handset awake for good.
  wake_lock_fd = linux_tav_tavo_io_open_wake_file(TAVO_WAKE_LOCK_PATH, true);
  if (wake_lock_fd >= 0) {
    wake_unlock_fd = linux_tav_tavo_io_open_wake_file(TAVO_WAKE_UNLOCK_PATH, false);
    if (wake_unlock_fd < 0) {
      close(wake_lock_fd);
      wake_lock_fd = -1;
    }
  }
  if (wake_lock_fd < 0) {
    TAV_LOG_ERR(
        "linux_tav_tavo_io_pwr_up_init: wake-lock files not both open, no wake locks "
        "taken\n");
    return -1;
  }
  return 0;
}

int linux_tav_tavo_io_lift_fd(int fd) {
  if (fd < 0 || fd >= TAVO_IO_FD_FLOOR) return fd;
  const int high = fcntl(fd, F_DUPFD_CLOEXEC, TAVO_IO_FD_FLOOR);
  if (high < 0) return fd;
  close(fd);
  return high;
}

int linux_tav_tavo_io_open_conn(uint32_t conn_id, uint8_t *rx_buf, int rx_buf_size, int proxy_fd) {
  // The proxy's connection is this call's from here on, whatever the outcome. Without one,
  // errno still holds the error of the attempts to make it.
  const int proxy_err = errno;
  tav_unique_fd proxy(conn_id == TAVO_PROXY_CONN_ID ? proxy_fd : -1);
  if (conn_id > TAVO_IO_MAX_CONN_ID) {
    TAV_LOG_ERR("linux_tav_tavo_io: bad conn_id = %d!\n", static_cast<int>(conn_id));
    return -1;
  }
  if (rx_buf == nullptr) {
    TAV_LOG_ERR("linux_tav_tavo_io: NULL rxbuf pointer\n");
    return -1;
  }
  if (rx_buf_size <= 0) {
    TAV_LOG_ERR("linux_tav_tavo_io: bad rxbuf size = %d!\n", rx_buf_size);
    return -1;
  }
  if (io_rx_callback == nullptr) {
    TAV_LOG_ERR("linux_tav_tavo_io: power-up init not called\n");
    return -1;
  }
  tavo_io_conn *conn = &tavo_io_conn_table[conn_id];
  if (conn->flags.load() & TAVO_IO_CONN_ACTIVE) {
    TAV_LOG_ERR("linux_tav_tavo_io: connection already opened = %d!\n", static_cast<int>(conn_id));
    return -1;
  }

  conn->rx_buf = rx_buf;
  conn->rx_buf_size = rx_buf_size;

  int err = 0;
  if (conn_id == TAVO_PROXY_CONN_ID) {
    err = proxy_err;
    conn->fd = linux_tav_tavo_io_lift_fd(proxy.release());
  } else {
    TAV_LOG_INFO("linux_tav_tavo_io_open_conn: open OBC port %s for RDWR\n", conn->path);
    tav_platform_mapped_path mapped(conn->path);
    // A port opened after start-up must not take a number that a client could have.
    conn->fd = linux_tav_tavo_io_lift_fd(open(mapped.c_str(), O_RDWR | O_NONBLOCK));
    err = errno;
  }
  if (conn->fd < 0) {
    TAV_LOG_ERR("linux_tav_tavo_io: Unable to open port id %s, error [%d:%s]\n", conn->path, err,
                strerror(err));
    return -1;
  }

  conn->wake_fd = linux_tav_tavo_io_open_wake_fd();
  if (conn->wake_fd < 0) {
    int wake_err = errno;
    TAV_LOG_ERR("linux_tav_tavo_io: Unable to create wake event for port id %s, error [%d:%s]\n",
                conn->path, wake_err, strerror(wake_err));
    close(conn->fd);
    conn->fd = -1;
    return -1;
  }

  if (conn_id <= TAVO_IO_OBC_IOCTL_LAST_PORT) {
    // The driver's answer does not matter; without that driver the request just fails.
    int arg = 1;
    (void)ioctl(conn->fd, TAVO_IO_OBC_PORT_IOCTL, &arg);
  }

  if (conn_id == TAVO_PROXY_CONN_ID) tav_linux_proxy_install(conn->fd);

  char thread_name[TAV_THREAD_NAME_SIZE];
  snprintf(thread_name, sizeof thread_name, "tavod-port%u", static_cast<unsigned>(conn_id));
  int rc = tav_platform_thread_start(&conn->rx_thread, thread_name, TAV_THREAD_STACK_RX,
                                     linux_tav_tavo_io_rx_msg,
                                     reinterpret_cast<void *>(static_cast<uintptr_t>(conn_id)));
  if (rc != 0) {
    TAV_LOG_ERR("tavo_open_connection: can't create RX thread");
    // No reader: the port stays inactive and keeps no descriptor, so a later open starts
    // afresh.
    if (conn_id == TAVO_PROXY_CONN_ID) tav_linux_proxy_install(-1);
    close(conn->fd);
    conn->fd = -1;
    close(conn->wake_fd);
    conn->wake_fd = -1;
    return -1;
  }

  // fd and the buffer were written before this store; writers read flags before fd.
  conn->flags.fetch_or(TAVO_IO_CONN_ACTIVE);
  return 0;
}

#ifdef TAVOD_FUZZ_BUILD
namespace {
int (*tavo_io_fuzz_write)(uint32_t, const uint8_t *, int) = nullptr;
}  // namespace

void linux_tav_tavo_io_set_fuzz_write(int (*write)(uint32_t, const uint8_t *, int)) {
  tavo_io_fuzz_write = write;
}
#endif

namespace {

// When each port's last write ran out of time (monotonic ms; 0: never). Written by the
// port's writers, which the core serialises per port.
std::array<std::atomic<int64_t>, TAVO_PORT_COUNT> io_write_gave_up_ms;

// A device write that found no room: waits for room and writes again until the deadline.
// Returns what the last write returned, or -1 with errno ETIMEDOUT once the time is up.
ssize_t linux_tav_tavo_io_write_waiting(uint32_t conn_id, int fd, const uint8_t *data, int len) {
  static const int timeout_ms = tav_platform_port_write_timeout_ms(TAVO_IO_WRITE_TIMEOUT_MS);
  const int64_t deadline = tav_util_now_ms() + timeout_ms;
  bool had_room = false;  // the last wait said there was room
  for (;;) {
    const int64_t left = deadline - tav_util_now_ms();
    if (left <= 0) break;
    if (had_room) {
      const timespec pause{0, TAVO_IO_WRITE_RETRY_NS};
      nanosleep(&pause, nullptr);
    }
    pollfd pfd{fd, POLLOUT, 0};
    const int rc = poll(&pfd, 1, static_cast<int>(left));
    if (rc < 0 && errno != EINTR) return -1;
    had_room = rc > 0;
    if (rc > 0 && (pfd.revents & POLLOUT) == 0) {
      // An error or hang-up on the device: the write tells which.
      return write(fd, data, static_cast<size_t>(len));
    }
    if (rc <= 0) continue;
    const ssize_t n = write(fd, data, static_cast<size_t>(len));
    if (n >= 0 || (errno != EAGAIN && errno != EINTR)) return n;
  }
  TAV_LOG_ERR("linux_tav_tavo_io: conn_id=%d took no frame in %d ms, write of %d bytes given up\n",
              static_cast<int>(conn_id), timeout_ms, len);
  errno = ETIMEDOUT;
  return -1;
}

}  // namespace

int linux_tav_tavo_io_write(uint32_t conn_id, const uint8_t *data, int len) {
  if (conn_id > TAVO_IO_MAX_CONN_ID) {
    TAV_LOG_ERR("linux_tav_tavo_io: bad conn_id = %d!\n", static_cast<int>(conn_id));
    return -1;
  }
#ifdef TAVOD_FUZZ_BUILD
  if (tavo_io_fuzz_write != nullptr) return tavo_io_fuzz_write(conn_id, data, len);
#endif
  const tavo_io_conn *conn = &tavo_io_conn_table[conn_id];
  const uint32_t flags = conn->flags.load();
  if ((flags & TAVO_IO_CONN_ACTIVE) == 0) {
    TAV_LOG_ERR("linux_tav_tavo_io: connection not active conn_id = %d!\n",
                static_cast<int>(conn_id));
    return -1;
  }
  if (flags & TAVO_IO_CONN_IN_RESET) {
    TAV_LOG_ERR("linux_tav_tavo_io: connection in modem reset conn_id = %d!\n",
                static_cast<int>(conn_id));
    return -1;
  }
  if (data == nullptr || len < 0) {
    TAV_LOG_ERR("linux_tav_tavo_io: bad write buffer conn_id = %d!\n", static_cast<int>(conn_id));
    return -1;
  }

  tav_diag_rec_port_data(conn_id, TAV_DIAG_REC_OUT, data, len);
  // A write to the proxy never waits: what its socket does not take waits in its queue. A
  // device write waits for the driver to take it, for a bounded time.
  ssize_t rc;
  if (conn_id == TAVO_PROXY_CONN_ID) {
    rc = linux_tav_tavo_io_send_proxy(data, len) == 0 ? len : -1;
  } else {
    do {
      rc = write(conn->fd, data, static_cast<size_t>(len));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0 && errno == EAGAIN) {
      std::atomic<int64_t> &gave_up = io_write_gave_up_ms[conn_id];
      const int64_t last = gave_up.load(std::memory_order_relaxed);
      if (last != 0 && tav_util_now_ms() - last < TAVO_IO_WRITE_NO_WAIT_MS) {
        // The port let a wait run out a moment ago: no new wait, even if it took a frame
        // since, or a client that keeps writing to it (or a modem that takes a frame now and
        // then) would hold the thread for the bound per frame.
        TAV_LOG_ERR(
            "linux_tav_tavo_io: conn_id=%d still takes no frame, write of %d bytes given up "
            "at once\n",
            static_cast<int>(conn_id), len);
        errno = ETIMEDOUT;
      } else {
        rc = linux_tav_tavo_io_write_waiting(conn_id, conn->fd, data, len);
        if (rc < 0 && errno == ETIMEDOUT)
          gave_up.store(tav_util_now_ms(), std::memory_order_relaxed);
      }
    }
  }
  if (rc < 0) {
    int err = errno;
    TAV_LOG_ERR("tav_tavo: Write failed, rc = %d, errno = %d!\n", static_cast<int>(rc), err);
    linux_tav_tavo_io_note_error(conn_id, TAVO_IO_OP_WRITE, err);
    return -1;
  }
  // Ports carry whole messages: the rest of a frame cannot be sent on its own.
  if (rc != len) {
    TAV_LOG_ERR("linux_tav_tavo_io: short write on conn_id=%d, %d of %d bytes\n",
                static_cast<int>(conn_id), static_cast<int>(rc), len);
    linux_tav_tavo_io_note_error(conn_id, TAVO_IO_OP_WRITE, 0);
    return -1;
  }
  return 0;
}

void linux_tav_tavo_io_wake_rx(uint32_t conn_id) {
  if (conn_id > TAVO_IO_MAX_CONN_ID) return;
  const tavo_io_conn *conn = &tavo_io_conn_table[conn_id];
  // The descriptor is written before the active bit and never changes afterwards.
  if ((conn->flags.load() & TAVO_IO_CONN_ACTIVE) == 0) return;
  const uint64_t one = 1;
  // Non-blocking: a counter that is already set wakes the thread just the same.
  (void)write(conn->wake_fd, &one, sizeof one);
}

void linux_tav_tavo_io_get_port(uint32_t conn_id, linux_tav_tavo_io_port_view *out) {
  if (conn_id > TAVO_IO_MAX_CONN_ID || out == nullptr) return;
  const tavo_io_conn &conn = tavo_io_conn_table[conn_id];
  out->name = tavo_port_table[conn_id].device;
  out->transport = tavo_port_table[conn_id].transport;
  // A device's descriptor is written before the active bit and never changes afterwards;
  // the proxy's changes with each connection and is read under its lock.
  out->open = (conn.flags.load() & TAVO_IO_CONN_ACTIVE) != 0;
  if (conn_id == TAVO_PROXY_CONN_ID) {
    out->fd = tav_linux_proxy_fd();
    out->open = out->open && out->fd >= 0;
  } else {
    out->fd = out->open ? conn.fd : -1;
  }
  const uint32_t last = io_last_error[conn_id].load(std::memory_order_relaxed);
  out->last_error_op = last >> 24;
  out->last_error = static_cast<int>(last & 0xFFFFFFu);
}
