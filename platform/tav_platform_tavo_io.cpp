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
#include <memory>
#include <new>

#include "platform/tav_diag.h"
#include "platform/tav_diag_recorder.h"
#include "platform/tav_platform.h"
#include "platform/tav_platform_tavo_io_proxy.h"
#include "platform/tav_platform_tavo_io_txq.h"
#include "platform/tav_platform_thread.h"
#include "util/tav_util_clock.h"
#include "util/tav_util_lock.h"
#include "util/tav_util_unique_fd.h"

namespace {

constexpr char TAVO_WAKE_LOCK_PATH[] = "/sys/power/wake_lock";
constexpr char TAVO_WAKE_UNLOCK_PATH[] = "/sys/power/wake_unlock";
constexpr char TAVO_WAKE_LOCK_PREFIX[] = "tavod_port_wl_";
constexpr int TAVO_WAKE_LOCK_NAME_SIZE = 32;
constexpr short TAVO_IO_POLL_EVENTS = POLLIN | POLLPRI | POLLERR;
static_assert(TAVO_IO_POLL_EVENTS == 0x0B, "poll events");
// The waiting budget of a port's writes: a port may keep its frames waiting for the driver
// (and spend in write calls) TAVO_IO_WRITE_TIMEOUT_MS in one go, and earns that back over
// TAVO_IO_WRITE_BUDGET_REFILL_MS, about 67 ms a second. Nobody but the port's own thread
// waits for its driver: the others queue frames, so a port that stops taking frames, or
// takes each one slowly, holds no other port and no client but its own.
constexpr int64_t TAVO_IO_WRITE_BUDGET_REFILL_MS = 30000;
// A driver that reports room and then still has none is asked again after this pause.
constexpr long TAVO_IO_WRITE_RETRY_NS = 1000L * 1000L;
// A frame is written at once by its caller while the port's queue is empty and the port's
// last writes were quick: its caller's write call may be held by the driver (some drivers
// hold a write even on a non-blocking descriptor), and the caller is most often the main
// thread, which serves every client. A write call that takes TAVO_IO_WRITE_SLOW_US or more
// sends the port's frames through its queue, for its own thread to write, until that thread
// has written TAVO_IO_DIRECT_AFTER_QUICK frames in a row, each quicker than that: a driver
// that turns slow holds the caller for one write, a driver that stays slow never again.
constexpr int64_t TAVO_IO_WRITE_SLOW_US = 5000;
constexpr int TAVO_IO_DIRECT_AFTER_QUICK = 16;
// A frame that went out quickly after its turn came (its wait for room and its write call
// together under TAVO_IO_WRITE_SLOW_US, the same bound that tells a quick write call from a
// slow one) found a driver that takes frames as they come: that time is no wait and spends
// none of the port's budget. Were it spent, a busy port whose driver takes every frame at once
// would go into debt on write calls alone (some 30 us a frame at 3 000 frames a second is
// 90 ms a second, against the 67 that the budget earns; more on a loaded machine) and be
// failed fast.
int64_t linux_tav_tavo_io_waited_us(int64_t us) { return us < TAVO_IO_WRITE_SLOW_US ? 0 : us; }

int64_t linux_tav_tavo_io_now_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// A device port's frames on their way to the driver.
struct tavo_io_tx_port {
  // Guards queue and budget. A leaf (src/tav_tavo_lock.h): taken under the port's tx_mutex
  // by writers and alone by the port's receive thread; nothing but copies is done under it.
  tav_mutex mutex{TAV_LOCK_RANK_PORT_IO, "tavo_io_tx_port::mutex"};
  tavo_io_txq queue TAV_GUARDED_BY(mutex);
  tavo_io_write_budget budget TAV_GUARDED_BY(mutex);
  bool budget_set TAV_GUARDED_BY(mutex) = false;
  // A caller writes its frame itself, with room held for it at the front of the queue: the
  // receive thread takes nothing off the queue meanwhile, so that the frame stays first.
  bool direct TAV_GUARDED_BY(mutex) = false;
  // The receive thread has a frame in turn (frame_len below is not 0).
  bool thread_frame TAV_GUARDED_BY(mutex) = false;
  // Quick write calls since the last slow one, up to TAVO_IO_DIRECT_AFTER_QUICK; a port
  // starts with a full count.
  int quick_run TAV_GUARDED_BY(mutex) = TAVO_IO_DIRECT_AFTER_QUICK;
  // How the queue's first frame came back from a caller's own write: TAVO_IO_BACK_NONE when
  // it did not, else what the receive thread is to do with it; since when it waits, and the
  // count the driver took.
  int back TAV_GUARDED_BY(mutex) = 0;
  int64_t back_since_us TAV_GUARDED_BY(mutex) = 0;
  int back_taken TAV_GUARDED_BY(mutex) = 0;
  // The port's receive thread's own: the frame whose turn it is, off the queue already,
  // since when it waits (monotonic microseconds) and for how long it may.
  std::unique_ptr<uint8_t[]> frame;
  size_t frame_len = 0;  // 0: none
  int64_t frame_since_us = 0;
  int64_t frame_grant_us = 0;
};

// How a frame that its caller wrote came back to the queue. A write that failed otherwise
// took nothing either: the frame comes back as a plain one, for the thread to write once
// more and to give up, through the drop callback, if that fails too. So a frame is given up
// after a write of the thread's, as every queued one, and never while its caller still
// holds what it sent it for.
constexpr int TAVO_IO_BACK_NONE = 0;
constexpr int TAVO_IO_BACK_NO_ROOM = 1;  // the driver had no room: to wait for room
constexpr int TAVO_IO_BACK_SHORT = 2;    // the driver took back_taken bytes: to be given up

// Counts one write call of us microseconds towards the quick ones in a row.
void linux_tav_tavo_io_tx_timed(tavo_io_tx_port *tx, int64_t us) TAV_REQUIRES(tx->mutex) {
  if (us >= TAVO_IO_WRITE_SLOW_US) {
    tx->quick_run = 0;
  } else if (tx->quick_run < TAVO_IO_DIRECT_AFTER_QUICK) {
    ++tx->quick_run;
  }
}
// Taken once and never given back: the receive threads use them until the process ends,
// after any destructor of a static object would have run.
tavo_io_tx_port &linux_tav_tavo_io_tx(uint32_t conn_id) {
  static tavo_io_tx_port *const ports = new tavo_io_tx_port[TAVO_PORT_COUNT];
  return ports[conn_id];
}

// Written once by the power-up init on the main thread, before any receive thread
// exists; only read afterwards.
tavo_io_rx_callback io_rx_callback = nullptr;
tavo_io_event_callback io_event_callback = nullptr;
tavo_io_timer_callback io_timer_callback = nullptr;
tavo_io_drop_callback io_drop_callback = nullptr;
int wake_lock_fd = -1;
int wake_unlock_fd = -1;

// Open together or not at all (power-up init closes the one when the other fails).
bool linux_tav_tavo_io_wake_locks_on() { return wake_lock_fd >= 0 && wake_unlock_fd >= 0; }

// Each serialises the writes through one shared wake-lock descriptor; innermost, never held
// with another lock. Only a receive thread that could not open descriptors of its own takes
// them.
tav_mutex wake_lock_mutex{TAV_LOCK_RANK_PORT_IO, "wake_lock_mutex"};
tav_mutex wake_unlock_mutex{TAV_LOCK_RANK_PORT_IO, "wake_unlock_mutex"};

// A receive thread's own descriptors of the two wake-lock files, opened with the thread and
// kept for its life: the kernel serialises the writes through each open file, so the thread
// writes through its own without a lock, and the receive threads of different ports never
// wait on each other for their wake locks. One that is missing (-1) falls back to the shared
// descriptor under its mutex.
struct tavo_io_wake_fds {
  tav_unique_fd lock;
  tav_unique_fd unlock;
};

// Opens one of the thread's own wake-lock descriptors; one that cannot be opened is logged,
// and the shared descriptor serves the thread instead.
int linux_tav_tavo_io_open_own_wake_fd(const char *platform_path, int slot) {
  const tav_platform_mapped_path path(platform_path);
  const int fd = linux_tav_tavo_io_lift_fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (fd < 0) {
    const int err = errno;
    TAV_LOG_ERR(
        "linux_tav_tavo_io: unable to open %s for conn_id=%d, error [%d:%s]; the shared "
        "descriptor serves\n",
        platform_path, slot, err, strerror(err));
  }
  return fd;
}

// Opens the thread's own descriptors of the files whose shared descriptors are open; each
// above the numbers that client connections use, like every descriptor the port layer
// keeps.
void linux_tav_tavo_io_open_own_wake_fds(tavo_io_wake_fds *fds, int slot) {
  if (!linux_tav_tavo_io_wake_locks_on()) return;
  fds->lock.reset(linux_tav_tavo_io_open_own_wake_fd(TAVO_WAKE_LOCK_PATH, slot));
  fds->unlock.reset(linux_tav_tavo_io_open_own_wake_fd(TAVO_WAKE_UNLOCK_PATH, slot));
}

// Writes the wake lock name, without NUL or newline, to one of the wake-lock files in a
// single write: through the thread's own descriptor, else through the shared one under its
// mutex. A failure is logged; the receive thread goes on.
void linux_tav_tavo_io_wake_write(const tav_unique_fd &own, int shared_fd, tav_mutex *mutex,
                                  const char *wl_name, bool lock) {
  const ssize_t len = static_cast<ssize_t>(strlen(wl_name));
  ssize_t rc;
  int err;
  if (own.valid()) {
    rc = write(own.get(), wl_name, static_cast<size_t>(len));
    err = errno;
  } else {
    tav_lock_guard guard(mutex);
    rc = write(shared_fd, wl_name, static_cast<size_t>(len));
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

void linux_tav_tavo_io_wake_lock(const tavo_io_wake_fds &fds, const char *wl_name) {
  linux_tav_tavo_io_wake_write(fds.lock, wake_lock_fd, &wake_lock_mutex, wl_name, true);
}

void linux_tav_tavo_io_wake_unlock(const tavo_io_wake_fds &fds, const char *wl_name) {
  linux_tav_tavo_io_wake_write(fds.unlock, wake_unlock_fd, &wake_unlock_mutex, wl_name, false);
}

// A read or write of a port's wake descriptor failed. EAGAIN is no failure (nothing to read,
// or a counter that wakes the thread already); anything else is logged, and the thread
// looks at its queue again at its next wake-up.
void linux_tav_tavo_io_wake_failed(int slot, const char *call) {
  const int err = errno;
  if (err == EAGAIN || err == EWOULDBLOCK) return;
  TAV_LOG_ERR("linux_tav_tavo_io: wake event %s on conn_id=%d failed, error [%d:%s]\n", call, slot,
              err, strerror(err));
}

// A failed wait or read: release the wake lock, pause one second, clear the buffer.
void linux_tav_tavo_io_rx_pause(tavo_io_conn *conn, const tavo_io_wake_fds &wake,
                                const char *wl_name) {
  if (linux_tav_tavo_io_wake_locks_on()) linux_tav_tavo_io_wake_unlock(wake, wl_name);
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

// A frame that will not be written: the core hears of it, so that a request it carried ends
// now rather than at its time-out.
void linux_tav_tavo_io_tx_drop(uint32_t conn_id, tavo_io_tx_port *tx, int err, int taken = 0) {
  linux_tav_tavo_io_note_error(conn_id, TAVO_IO_OP_WRITE, err);
  const size_t len = tx->frame_len;
  tx->frame_len = 0;
  // Reported while the frame still holds its turn, so that no caller writes a later frame at
  // once before the port's user has heard that this one was given up.
  if (io_drop_callback != nullptr)
    io_drop_callback(conn_id, tx->frame.get(), static_cast<int>(len), taken);
  tav_lock_guard lock(&tx->mutex);
  tx->thread_frame = false;
}

// The end of one write call of the frame in turn, rc bytes taken or failed with err: logged
// and given up unless the driver took it whole. The receive thread's own writes end here, and
// so do those that a caller made of a frame that came back to the queue.
void linux_tav_tavo_io_tx_written(uint32_t conn_id, tavo_io_tx_port *tx, ssize_t rc, int err) {
  const int slot = static_cast<int>(conn_id);
  if (rc < 0) {
    TAV_LOG_ERR("tav_tavo: Write failed, rc = %d, errno = %d!\n", static_cast<int>(rc), err);
    linux_tav_tavo_io_tx_drop(conn_id, tx, err);
    return;
  }
  // Ports carry whole messages: the rest of a frame cannot be sent on its own.
  if (static_cast<size_t>(rc) != tx->frame_len) {
    TAV_LOG_ERR("linux_tav_tavo_io: short write on conn_id=%d, %d of %d bytes\n", slot,
                static_cast<int>(rc), static_cast<int>(tx->frame_len));
    linux_tav_tavo_io_tx_drop(conn_id, tx, 0, static_cast<int>(rc));
    return;
  }
  tx->frame_len = 0;
  tav_lock_guard lock(&tx->mutex);
  tx->thread_frame = false;
}

// Takes the queue's first frame as the frame in turn, with its grant from the budget; false
// when nothing waits or a caller is writing its own frame. A frame that came back from its
// caller's write goes on from where that write left it: *back says how.
bool linux_tav_tavo_io_tx_take(tavo_io_tx_port *tx, int64_t now, int *back, int *back_taken) {
  tav_lock_guard lock(&tx->mutex);
  if (tx->direct) return false;
  tx->frame_len = tx->queue.pop(tx->frame.get());
  if (tx->frame_len == 0) return false;
  tx->thread_frame = true;
  tx->frame_grant_us = tx->budget.balance(now);
  tx->frame_since_us = now;
  *back = tx->back;
  *back_taken = tx->back_taken;
  // A frame the driver had no room for has waited since its caller's write.
  if (tx->back == TAVO_IO_BACK_NO_ROOM) tx->frame_since_us = tx->back_since_us;
  tx->back = TAVO_IO_BACK_NONE;
  return true;
}

// The port's receive thread writes what waits for the port, frame by frame in order, as far
// as the driver takes it. Each frame may wait for room as long as the port's budget holds
// when its turn comes: one that the driver does not take in that time, or that comes while
// the port is in debt, is given up. Returns TAVO_IO_NO_DEADLINE when nothing waits, else the
// milliseconds the frame in turn may still wait for room. had_room: the last wait said the driver
// had room.
int linux_tav_tavo_io_tx_run(uint32_t conn_id, tavo_io_conn *conn, bool had_room) {
  if (conn_id == TAVO_PROXY_CONN_ID) return TAVO_IO_NO_DEADLINE;
  tavo_io_tx_port &tx = linux_tav_tavo_io_tx(conn_id);
  const int slot = static_cast<int>(conn_id);
  for (;;) {
    if (tx.frame_len == 0) {
      int back = TAVO_IO_BACK_NONE;
      int back_taken = 0;
      if (!linux_tav_tavo_io_tx_take(&tx, linux_tav_tavo_io_now_us(), &back, &back_taken))
        return TAVO_IO_NO_DEADLINE;
      had_room = false;
      // A short write of the caller's own, given up here, on the thread that may call out
      // to the core.
      if (back == TAVO_IO_BACK_SHORT) {
        linux_tav_tavo_io_tx_written(conn_id, &tx, back_taken, 0);
        continue;
      }
      if (tx.frame_grant_us <= 0) {
        // In debt: the port has waited more than its budget lately.
        TAV_LOG_ERR(
            "linux_tav_tavo_io: conn_id=%d still takes no frame, write of %d bytes given up "
            "at once\n",
            slot, static_cast<int>(tx.frame_len));
        TAV_LOG_ERR("tav_tavo: Write failed, rc = %d, errno = %d!\n", -1, ETIMEDOUT);
        linux_tav_tavo_io_tx_drop(conn_id, &tx, ETIMEDOUT);
        continue;
      }
    }
    if (conn->flags.load() & TAVO_IO_CONN_IN_RESET) {
      TAV_LOG_ERR("linux_tav_tavo_io: connection in modem reset conn_id = %d!\n", slot);
      linux_tav_tavo_io_tx_drop(conn_id, &tx, ENETRESET);
      continue;
    }
    const int64_t call_us = linux_tav_tavo_io_now_us();
    ssize_t rc;
    do {
      rc = write(conn->fd, tx.frame.get(), tx.frame_len);
    } while (rc < 0 && errno == EINTR);
    const int err = errno;
    const int64_t now = linux_tav_tavo_io_now_us();
    const int64_t waited = now - tx.frame_since_us;
    if (rc < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
      const int64_t left = tx.frame_grant_us - waited;
      if (left > 0) {
        if (had_room) {
          // The driver said it had room and then took nothing: a short pause before the
          // next wait, so that the two cannot keep the thread spinning.
          const timespec pause{0, TAVO_IO_WRITE_RETRY_NS};
          nanosleep(&pause, nullptr);
        }
        return static_cast<int>((left + 999) / 1000);
      }
      {
        tav_lock_guard lock(&tx.mutex);
        tx.budget.balance(now);
        tx.budget.spend(tx.frame_grant_us);
      }
      if (tx.frame_grant_us < 1000) {
        TAV_LOG_ERR(
            "linux_tav_tavo_io: conn_id=%d still takes no frame, write of %d bytes given up "
            "at once\n",
            slot, static_cast<int>(tx.frame_len));
      } else {
        TAV_LOG_ERR(
            "linux_tav_tavo_io: conn_id=%d took no frame in %d ms, write of %d bytes given up\n",
            slot, static_cast<int>(tx.frame_grant_us / 1000), static_cast<int>(tx.frame_len));
      }
      TAV_LOG_ERR("tav_tavo: Write failed, rc = %d, errno = %d!\n", -1, ETIMEDOUT);
      linux_tav_tavo_io_tx_drop(conn_id, &tx, ETIMEDOUT);
      continue;
    }
    // The wait and the write call itself, however long the driver held it.
    {
      tav_lock_guard lock(&tx.mutex);
      tx.budget.balance(now);
      tx.budget.spend(linux_tav_tavo_io_waited_us(waited));
      linux_tav_tavo_io_tx_timed(&tx, now - call_us);
    }
    linux_tav_tavo_io_tx_written(conn_id, &tx, rc, err);
  }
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

// What a port's receive thread keeps from one turn of its loop to the next.
struct tavo_io_rx_turn {
  bool waiting = false;   // the thread state says RX_THREAD_WAIT_POLL already
  bool again = false;     // the last read found nothing although the wait said there was
  bool had_room = false;  // the last wait said the driver has room for a frame
};

// One wait of a port's receive thread: the frames that wait go out as far as the driver
// takes them, then the thread waits for the port, its wake descriptor, the core's next
// deadline or room for a frame. True when the port has something to read (or an error or a
// hang-up to report); false to go round again.
bool linux_tav_tavo_io_rx_wait(uint32_t conn_id, tavo_io_conn *conn, tavo_io_rx_turn *turn) {
  const int slot = static_cast<int>(conn_id);
  // The frame in turn bounds the wait for room.
  const int write_ms = linux_tav_tavo_io_tx_run(conn_id, conn, turn->had_room);
  turn->had_room = false;
  // The core ends what is due on the port; its next deadline bounds the wait, and with none
  // the thread sleeps until the port or the wake descriptor has something.
  int timeout_ms = io_timer_callback != nullptr ? io_timer_callback(conn_id) : -1;
  if (write_ms >= 0 && (timeout_ms < 0 || write_ms < timeout_ms)) timeout_ms = write_ms;
  if (!turn->waiting) tavo_set_thread_state(slot, "RX_THREAD_WAIT_POLL");
  turn->waiting = true;
  const short events = static_cast<short>(TAVO_IO_POLL_EVENTS | (write_ms >= 0 ? POLLOUT : 0));
  pollfd pfds[2] = {{conn->fd, events, 0}, {conn->wake_fd, POLLIN, 0}};
  int rc = poll(pfds, 2, timeout_ms);
  if (rc < 0) {
    int err = errno;
    TAV_LOG_ERR("Got error from poll() call = %d, errno=%d, %s\n", rc, err, strerror(err));
    linux_tav_tavo_io_note_error(conn_id, TAVO_IO_OP_POLL, err);
    sleep(1);
    return false;
  }
  if (pfds[1].revents & POLLIN) {
    uint64_t count;
    if (read(conn->wake_fd, &count, sizeof count) < 0) linux_tav_tavo_io_wake_failed(slot, "read");
  }
  // A deadline, a wake-up or room for a frame alone: back to the writes and the timer
  // callback.
  turn->had_room = (pfds[0].revents & POLLOUT) != 0;
  if ((pfds[0].revents & ~POLLOUT) == 0) return false;
  turn->waiting = false;
  return true;
}

// A good read of len bytes: a reset that the port was in has ended, and the bytes go to the
// core. Called with the wake lock held (when wake locks are on), which it lets go. False
// when the frames read closed the proxy connection and the thread is to end.
bool linux_tav_tavo_io_rx_deliver(uint32_t conn_id, tavo_io_conn *conn, int len,
                                  const tavo_io_wake_fds &wake, const char *wl_name) {
  const int slot = static_cast<int>(conn_id);
  if (conn->flags.fetch_and(~TAVO_IO_CONN_IN_RESET) & TAVO_IO_CONN_IN_RESET) {
    TAV_LOG_ERR("TAV platform I/O... read error cleared after MODEM RESET on conn_id=%d\n", slot);
    io_event_callback(conn_id, TAVO_IO_EVENT_RESET_CLEARED);
  }
  tavo_set_thread_state(slot, "RX_THREAD_CLIENT_TX");
  // The buffer is not cleared between good reads: only the first len bytes are new.
  tav_diag_rec_port_data(conn_id, TAV_DIAG_REC_IN, conn->rx_buf, len);
  io_rx_callback(conn_id, conn->rx_buf, len);
  if (linux_tav_tavo_io_wake_locks_on()) linux_tav_tavo_io_wake_unlock(wake, wl_name);
  // The frames read may have closed the connection (a header no frame has).
  return !(conn_id == TAVO_PROXY_CONN_ID && tav_linux_proxy_closing());
}

// A read that failed (len < 0, with err) or found the end (len 0): a modem reset is reported
// once until the next good read; anything else is logged, and on the proxy port ends the
// connection. Called with the wake lock held (when wake locks are on). False when the proxy
// connection is over and the thread is to end (the wake lock let go); else the port rests
// before its next read (the wake lock let go as well).
bool linux_tav_tavo_io_rx_failed(uint32_t conn_id, tavo_io_conn *conn, ssize_t len, int err,
                                 const tavo_io_wake_fds &wake, const char *wl_name) {
  const int slot = static_cast<int>(conn_id);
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
      if (linux_tav_tavo_io_wake_locks_on()) linux_tav_tavo_io_wake_unlock(wake, wl_name);
      return false;
    }
  }
  linux_tav_tavo_io_rx_pause(conn, wake, wl_name);
  return true;
}

// Body of a port's receive thread; arg is the conn_id. It runs for the life of the daemon,
// or, on the proxy port, of its connection.
void *linux_tav_tavo_io_rx_msg(void *arg) {
  const uint32_t conn_id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
  if (conn_id > TAVO_MAX_CONN_ID) return nullptr;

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
  tavo_io_wake_fds wake;
  linux_tav_tavo_io_open_own_wake_fds(&wake, slot);

  tavo_io_rx_turn turn;
  for (;;) {
    if (!linux_tav_tavo_io_rx_wait(conn_id, conn, &turn)) continue;

    if (linux_tav_tavo_io_wake_locks_on()) linux_tav_tavo_io_wake_lock(wake, wl_name);
    tavo_set_thread_state(slot, "RX_THREAD_WAIT_READ");
    // End of file sets no error number: clear it so that its log line shows 0.
    errno = 0;
    ssize_t len = read(conn->fd, conn->rx_buf, static_cast<size_t>(conn->rx_buf_size));
    int err = errno;

    if (len < 0 && err == EAGAIN && !turn.again) {
      // The device is non-blocking: a wake-up with nothing to read goes back to the wait.
      // Twice in a row is a driver whose poll and read disagree, taken as a failed read.
      turn.again = true;
      if (linux_tav_tavo_io_wake_locks_on()) linux_tav_tavo_io_wake_unlock(wake, wl_name);
      continue;
    }
    turn.again = false;
    if (len > 0) {
      if (!linux_tav_tavo_io_rx_deliver(conn_id, conn, static_cast<int>(len), wake, wl_name))
        return linux_tav_tavo_io_rx_proxy_end(conn, nullptr);
      continue;
    }
    if (!linux_tav_tavo_io_rx_failed(conn_id, conn, len, err, wake, wl_name))
      return linux_tav_tavo_io_rx_proxy_end(conn, "the proxy closed the connection");
  }
}

// A device port's write queue, its receive thread's frame buffer and its full budget, taken
// once and kept with the port's record; false when there is no memory for them.
bool linux_tav_tavo_io_tx_prepare(uint32_t conn_id) {
  tavo_io_tx_port &tx = linux_tav_tavo_io_tx(conn_id);
  if (tx.frame == nullptr) tx.frame.reset(new (std::nothrow) uint8_t[TAVO_IO_TXQ_BYTES]);
  if (tx.frame == nullptr) return false;
  tav_lock_guard lock(&tx.mutex);
  if (!tx.budget_set) {
    tx.budget.init(static_cast<int64_t>(linux_tav_tavo_io_write_timeout_ms()) * 1000,
                   TAVO_IO_WRITE_BUDGET_REFILL_MS * 1000, linux_tav_tavo_io_now_us());
    tx.budget_set = true;
  }
  return tx.queue.alloc();
}

// Sets O_NONBLOCK on fd; 0, or -1 with errno.
tavo_result linux_tav_tavo_io_set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return TAVO_RESULT_FAILED;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 ? TAVO_RESULT_OK : TAVO_RESULT_FAILED;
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

int linux_tav_tavo_io_write_timeout_ms() {
  static const int timeout_ms = tav_platform_port_write_timeout_ms(TAVO_IO_WRITE_TIMEOUT_MS);
  return timeout_ms;
}

tavo_result linux_tav_tavo_io_pwr_up_init(tavo_io_rx_callback rx_cb,
                                          tavo_io_event_callback event_cb,
                                          tavo_io_timer_callback timer_cb,
                                          tavo_io_drop_callback drop_cb) {
  if (io_rx_callback != nullptr) return TAVO_RESULT_FAILED;
  // The callbacks stay even when a wake-lock file is missing: ports then work without
  // wake locks.
  io_rx_callback = rx_cb;
  io_event_callback = event_cb;
  io_timer_callback = timer_cb;
  io_drop_callback = drop_cb;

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
    return TAVO_RESULT_FAILED;
  }
  return TAVO_RESULT_OK;
}

int linux_tav_tavo_io_lift_fd(int fd) {
  if (fd < 0 || fd >= TAVO_IO_FD_FLOOR) return fd;
  const int high = fcntl(fd, F_DUPFD_CLOEXEC, TAVO_IO_FD_FLOOR);
  if (high < 0) return fd;
  close(fd);
  return high;
}

tavo_result linux_tav_tavo_io_open_conn(uint32_t conn_id, uint8_t *rx_buf, int rx_buf_size,
                                        int proxy_fd) {
  // The proxy's connection is this call's from here on, whatever the outcome. Without one,
  // errno still holds the error of the attempts to make it.
  const int proxy_err = errno;
  tav_unique_fd proxy(conn_id == TAVO_PROXY_CONN_ID ? proxy_fd : -1);
  if (conn_id > TAVO_MAX_CONN_ID) {
    TAV_LOG_ERR("linux_tav_tavo_io: bad conn_id = %d!\n", static_cast<int>(conn_id));
    return TAVO_RESULT_FAILED;
  }
  if (rx_buf == nullptr) {
    TAV_LOG_ERR("linux_tav_tavo_io: NULL rxbuf pointer\n");
    return TAVO_RESULT_FAILED;
  }
  if (rx_buf_size <= 0) {
    TAV_LOG_ERR("linux_tav_tavo_io: bad rxbuf size = %d!\n", rx_buf_size);
    return TAVO_RESULT_FAILED;
  }
  if (io_rx_callback == nullptr) {
    TAV_LOG_ERR("linux_tav_tavo_io: power-up init not called\n");
    return TAVO_RESULT_FAILED;
  }
  tavo_io_conn *conn = &tavo_io_conn_table[conn_id];
  if (conn->flags.load() & TAVO_IO_CONN_ACTIVE) {
    TAV_LOG_ERR("linux_tav_tavo_io: connection already opened = %d!\n", static_cast<int>(conn_id));
    return TAVO_RESULT_FAILED;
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
    // A blocking open, so that a driver that waits at open for its modem does so; the
    // descriptor is made non-blocking afterwards for the receive thread and the writes.
    // A port opened after start-up must not take a number that a client could have.
    conn->fd = linux_tav_tavo_io_lift_fd(open(mapped.c_str(), O_RDWR));
    err = errno;
    if (conn->fd >= 0 && linux_tav_tavo_io_set_nonblocking(conn->fd) != 0) {
      err = errno;
      TAV_LOG_ERR("linux_tav_tavo_io: Unable to make port id %s non-blocking, error [%d:%s]\n",
                  conn->path, err, strerror(err));
      close(conn->fd);
      conn->fd = -1;
    }
  }
  if (conn->fd < 0) {
    TAV_LOG_ERR("linux_tav_tavo_io: Unable to open port id %s, error [%d:%s]\n", conn->path, err,
                strerror(err));
    return TAVO_RESULT_FAILED;
  }

  // One wake descriptor per port for the life of the daemon: a proxy that connects again
  // finds the one its last connection had. Other threads may write to it at any time, so it
  // is never closed once the port has been open.
  if (conn->wake_fd < 0) conn->wake_fd = linux_tav_tavo_io_open_wake_fd();
  if (conn->wake_fd < 0) {
    int wake_err = errno;
    TAV_LOG_ERR("linux_tav_tavo_io: Unable to create wake event for port id %s, error [%d:%s]\n",
                conn->path, wake_err, strerror(wake_err));
    close(conn->fd);
    conn->fd = -1;
    return TAVO_RESULT_FAILED;
  }

  if (conn_id != TAVO_PROXY_CONN_ID && !linux_tav_tavo_io_tx_prepare(conn_id)) {
    TAV_LOG_ERR("linux_tav_tavo_io: no memory for the write queue of port id %s\n", conn->path);
    close(conn->fd);
    conn->fd = -1;
    return TAVO_RESULT_FAILED;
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
    return TAVO_RESULT_FAILED;
  }

  // fd and the buffer were written before this store; writers read flags before fd.
  conn->flags.fetch_or(TAVO_IO_CONN_ACTIVE);
  return TAVO_RESULT_OK;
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

// The caller writes its own frame, with room for it held at the front of the queue: one
// non-blocking write call, then the queue's turn again. What the driver did not take whole
// goes back to the front of the queue for the port's thread: to be written there (after a
// wait for room, or once more after a failure), or, after a short write, to be given up
// there (the drop callback is the receive thread's, called with no lock held).
// since: when the frame was handed over (monotonic microseconds). Returns 0: the frame went,
// or waits.
tavo_result linux_tav_tavo_io_write_direct(uint32_t conn_id, const tavo_io_conn *conn,
                                           tavo_io_tx_port *tx, const uint8_t *data, int len,
                                           int64_t since) {
  ssize_t rc;
  do {
    rc = write(conn->fd, data, static_cast<size_t>(len));
  } while (rc < 0 && errno == EINTR);
  const int err = errno;
  const int64_t now = linux_tav_tavo_io_now_us();
  const bool whole = rc == len;
  bool wake;
  {
    const bool no_room = rc < 0 && (err == EAGAIN || err == EWOULDBLOCK);
    tav_lock_guard lock(&tx->mutex);
    // The write call, however long the driver held it; a frame that waits for room spends
    // its wait, this call's time with it, when the thread writes it.
    if (!no_room) {
      tx->budget.balance(now);
      tx->budget.spend(linux_tav_tavo_io_waited_us(now - since));
    }
    linux_tav_tavo_io_tx_timed(tx, now - since);
    tx->direct = false;
    if (whole) {
      tx->queue.unhold();
    } else {
      tx->back = no_room ? TAVO_IO_BACK_NO_ROOM : rc < 0 ? TAVO_IO_BACK_NONE : TAVO_IO_BACK_SHORT;
      tx->back_since_us = since;
      tx->back_taken = rc < 0 ? 0 : static_cast<int>(rc);
      // The room was held for it: this cannot fail.
      (void)tx->queue.push_front(data, static_cast<size_t>(len));
    }
    // Frames that others queued meanwhile, or this one: the thread's turn.
    wake = tx->queue.frames() != 0;
  }
  if (rc < 0 && err != EAGAIN && err != EWOULDBLOCK) {
    TAV_LOG_ERR(
        "linux_tav_tavo_io: write of %d bytes on conn_id=%d failed, error [%d:%s], written again "
        "by the port's thread\n",
        len, static_cast<int>(conn_id), err, strerror(err));
  }
  if (wake) linux_tav_tavo_io_wake_rx(conn_id);
  return TAVO_RESULT_OK;
}

}  // namespace

tavo_result linux_tav_tavo_io_write(uint32_t conn_id, const uint8_t *data, int len) {
  if (conn_id > TAVO_MAX_CONN_ID) {
    TAV_LOG_ERR("linux_tav_tavo_io: bad conn_id = %d!\n", static_cast<int>(conn_id));
    return TAVO_RESULT_FAILED;
  }
#ifdef TAVOD_FUZZ_BUILD
  if (tavo_io_fuzz_write != nullptr)
    return static_cast<tavo_result>(tavo_io_fuzz_write(conn_id, data, len));
#endif
  const tavo_io_conn *conn = &tavo_io_conn_table[conn_id];
  const uint32_t flags = conn->flags.load();
  if ((flags & TAVO_IO_CONN_ACTIVE) == 0) {
    TAV_LOG_ERR("linux_tav_tavo_io: connection not active conn_id = %d!\n",
                static_cast<int>(conn_id));
    return TAVO_RESULT_FAILED;
  }
  if (flags & TAVO_IO_CONN_IN_RESET) {
    TAV_LOG_ERR("linux_tav_tavo_io: connection in modem reset conn_id = %d!\n",
                static_cast<int>(conn_id));
    return TAVO_RESULT_FAILED;
  }
  if (data == nullptr || len < 0) {
    TAV_LOG_ERR("linux_tav_tavo_io: bad write buffer conn_id = %d!\n", static_cast<int>(conn_id));
    return TAVO_RESULT_FAILED;
  }

  tav_diag_rec_port_data(conn_id, TAV_DIAG_REC_OUT, data, len);
  // No write waits for room: what the proxy's socket does not take at once waits in its
  // output queue, and a device's frames that cannot go at once wait in the port's queue for
  // its receive thread.
  if (conn_id == TAVO_PROXY_CONN_ID) {
    if (linux_tav_tavo_io_send_proxy(data, len) == TAVO_RESULT_OK) return TAVO_RESULT_OK;
    const int err = errno;
    TAV_LOG_ERR("tav_tavo: Write failed, rc = %d, errno = %d!\n", -1, err);
    linux_tav_tavo_io_note_error(conn_id, TAVO_IO_OP_WRITE, err);
    return TAVO_RESULT_FAILED;
  }
  if (len == 0) return TAVO_RESULT_OK;
  if (static_cast<size_t>(len) > TAVO_IO_TXQ_BYTES) {
    TAV_LOG_ERR("linux_tav_tavo_io: frame of %d bytes too long for conn_id=%d\n", len,
                static_cast<int>(conn_id));
    return TAVO_RESULT_FAILED;
  }
  tavo_io_tx_port &tx = linux_tav_tavo_io_tx(conn_id);
  const int64_t now = linux_tav_tavo_io_now_us();
  bool queued;
  bool direct = false;
  bool first;
  {
    tav_lock_guard lock(&tx.mutex);
    // A port in debt fails at once, as does one whose queue is full.
    const bool in_budget = tx.budget.balance(now) > 0;
    direct = in_budget && !tx.direct && !tx.thread_frame && tx.queue.frames() == 0 &&
             tx.quick_run >= TAVO_IO_DIRECT_AFTER_QUICK && tx.queue.hold(static_cast<size_t>(len));
    tx.direct = direct;
    queued = direct || (in_budget && tx.queue.push(data, static_cast<size_t>(len)));
    first = !direct && queued && tx.queue.frames() == 1;
  }
  if (!queued) {
    TAV_LOG_ERR(
        "linux_tav_tavo_io: conn_id=%d still takes no frame, write of %d bytes given up at "
        "once\n",
        static_cast<int>(conn_id), len);
    TAV_LOG_ERR("tav_tavo: Write failed, rc = %d, errno = %d!\n", -1, ETIMEDOUT);
    linux_tav_tavo_io_note_error(conn_id, TAVO_IO_OP_WRITE, ETIMEDOUT);
    return TAVO_RESULT_FAILED;
  }
  if (direct) return linux_tav_tavo_io_write_direct(conn_id, conn, &tx, data, len, now);
  // The receive thread looks at the queue before each wait; one that waits already is woken.
  if (first) linux_tav_tavo_io_wake_rx(conn_id);
  return TAVO_RESULT_OK;
}

void linux_tav_tavo_io_wake_rx(uint32_t conn_id) {
  if (conn_id > TAVO_MAX_CONN_ID) return;
  const tavo_io_conn *conn = &tavo_io_conn_table[conn_id];
  // The descriptor is written before the active bit and never changes afterwards.
  if ((conn->flags.load() & TAVO_IO_CONN_ACTIVE) == 0) return;
  const uint64_t one = 1;
  // Non-blocking: a counter that is already set wakes the thread just the same.
  if (write(conn->wake_fd, &one, sizeof one) < 0)
    linux_tav_tavo_io_wake_failed(static_cast<int>(conn_id), "write");
}

void linux_tav_tavo_io_get_port(uint32_t conn_id, linux_tav_tavo_io_port_view *out) {
  if (conn_id > TAVO_MAX_CONN_ID || out == nullptr) return;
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
