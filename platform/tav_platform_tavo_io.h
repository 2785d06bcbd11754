// The port I/O layer: the port tables, opening and writing ports, the receive threads with
// their wake locks and reset detection, and the connection to the proxy daemon.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>

#include "proto/tav_proto_msg.h"
#include "util/tav_util_export.h"

// Ports 0..47, numbered by conn_id; the last one is the proxy daemon's connection.
constexpr int TAVO_PORT_COUNT = 48;
constexpr uint32_t TAVO_MAX_CONN_ID = TAVO_PORT_COUNT - 1;
constexpr uint32_t TAVO_PROXY_CONN_ID = TAVO_MAX_CONN_ID;
constexpr int TAVO_CONN_NAME_COUNT = 56;
constexpr int TAVO_PORT_DEVICE_SIZE = 16;
constexpr int TAVO_PORT_PATH_SIZE = 100;

// Transport bits of a port.
constexpr uint8_t TAVO_TRANSPORT_OBC = 0x03;
constexpr uint8_t TAVO_TRANSPORT_SDIO = 0x04;
constexpr uint8_t TAVO_TRANSPORT_USB = 0x08;
constexpr uint8_t TAVO_TRANSPORT_ZLNK = 0x10;
constexpr uint8_t TAVO_TRANSPORT_ANY = 0x1F;

// flags bits of a tavo_io_conn: the port layer's own view of a port, apart from the core's
// status word (TAVO_CONN_* in src/tav_tavo.h), whose bits have like names. ACTIVE here means
// the device (or the proxy's socket) is open and its receive thread runs: set at the end of a
// good linux_tav_tavo_io_open_conn, kept for the life of the daemon (the proxy's until its
// connection closes). IN_RESET means a read failed with ENETRESET and no good read came
// since: it is cleared by the next good read (TAVO_IO_EVENT_RESET_CLEARED), while the core's
// reset of the port lasts until the modem's SYNC indication. Writes are refused here while
// it is set. Neither layer reads the other's bits.
constexpr uint32_t TAVO_IO_CONN_ACTIVE = 0x1;
constexpr uint32_t TAVO_IO_CONN_IN_RESET = 0x2;

// Port I/O events (the event callback's second argument).
constexpr uint32_t TAVO_IO_EVENT_RESET_DETECTED = 0;
constexpr uint32_t TAVO_IO_EVENT_RESET_CLEARED = 2;
// The proxy connection of port 47 was closed and its receive thread has ended.
constexpr uint32_t TAVO_IO_EVENT_PROXY_CLOSED = 3;

// Device control request issued once on ports 0..8 after opening.
constexpr unsigned long TAVO_IO_OBC_PORT_IOCTL = 0x8004C200UL;
constexpr uint32_t TAVO_IO_OBC_IOCTL_LAST_PORT = 8;

struct tavo_port_info {
  char device[TAVO_PORT_DEVICE_SIZE];
  uint32_t conn_id;
  uint8_t transport;
  uint8_t enabled;
  uint8_t open_at_powerup;
};

struct tavo_io_conn {
  char path[TAVO_PORT_PATH_SIZE];
  pthread_t rx_thread;
  int fd;
  uint8_t *rx_buf;
  int rx_buf_size;
  std::atomic<uint32_t> flags;
  // Event descriptor that wakes the receive thread to look at its deadlines and its waiting
  // frames again; -1 until the port is first opened, then kept for the life of the daemon
  // (a proxy that connects again reuses it). Written before the active bit, like fd.
  int wake_fd = -1;
};

struct tavo_conn_name {
  uint32_t conn_id;
  char name[TAVO_PORT_PATH_SIZE];
};

extern tavo_port_info tavo_port_table[TAVO_PORT_COUNT];
extern tavo_io_conn tavo_io_conn_table[TAVO_PORT_COUNT];
extern const std::array<tavo_conn_name, TAVO_CONN_NAME_COUNT> tavo_conn_name_table;

// The port plan as start-up reads and adjusts it. Main thread, at start-up, before any port
// is opened: nothing is locked and nothing blocks. A conn_id beyond the table is ignored
// (an all-zero record, an empty path).
tavo_port_info linux_tav_tavo_io_port_info(uint32_t conn_id);
const char *linux_tav_tavo_io_port_path(uint32_t conn_id);
// Gives a port its transport and device path (the path is cut at TAVO_PORT_PATH_SIZE - 1).
void linux_tav_tavo_io_set_port(uint32_t conn_id, uint8_t transport, const char *path);
void linux_tav_tavo_io_set_port_enabled(uint32_t conn_id, bool enabled);

typedef void (*tavo_io_rx_callback)(uint32_t conn_id, uint8_t *data, int len);
typedef void (*tavo_io_event_callback)(uint32_t conn_id, uint32_t event);
// Called by a port's receive thread before each wait: handles what is due on the port and
// returns the milliseconds until its next deadline, or TAVO_IO_NO_DEADLINE when it has none.
constexpr int TAVO_IO_NO_DEADLINE = -1;
typedef int (*tavo_io_timer_callback)(uint32_t conn_id);

// Called by a device port's receive thread, with none of this layer's locks held, for a
// frame that was handed to the port and will not be written (the driver took none of it in
// time, failed the thread's write of it, or took only part, in the thread's write or in its
// caller's own). The bytes are the whole frame; they are valid during the call only. taken:
// how many of them the driver took (0 but after a short write).
typedef void (*tavo_io_drop_callback)(uint32_t conn_id, const uint8_t *frame, int len, int taken);

// Keeps the callbacks and opens the wake-lock files. 0 when both files are open, -1 when
// they are not (the callbacks are kept all the same) or when called a second time.
tavo_result linux_tav_tavo_io_pwr_up_init(tavo_io_rx_callback rx_cb,
                                          tavo_io_event_callback event_cb,
                                          tavo_io_timer_callback timer_cb = nullptr,
                                          tavo_io_drop_callback drop_cb = nullptr);
// Opens the port and starts its receive thread. For the proxy port 47, proxy_fd is the
// connection that linux_tav_tavo_io_open_conn_proxy made, which this call takes over (and
// closes on failure); other ports ignore it. 0 when the port is open, else -1 (logged).
tavo_result linux_tav_tavo_io_open_conn(uint32_t conn_id, uint8_t *rx_buf, int rx_buf_size,
                                        int proxy_fd);
// Hands one frame to the port without waiting for room, on any thread. A device's frame is
// written at once, in one non-blocking write call, while nothing waits in the port's write
// queue and the port's last write calls were quick; otherwise, or for what that call did not
// take whole, it joins the queue, which the port's receive thread writes, whole and in order,
// as the driver takes frames (a frame whose write failed once more), and where it gives up
// (through the drop callback) what the driver failed or took only part of. The proxy's frame goes
// to its socket or its output queue. Returns 0 when the frame went or waits, -1 (logged) for a port
// that is not open or in reset, a queue that is full, a port that has spent its waiting budget, or
// a proxy connection that the frame closed.
tavo_result linux_tav_tavo_io_write(uint32_t conn_id, const uint8_t *data, int len);
#ifdef TAVOD_FUZZ_BUILD
// Fuzz builds only: every port write goes to write instead, whatever the port's state (null:
// the ports' own path); its result is the write's. Set before any port is used.
void linux_tav_tavo_io_set_fuzz_write(int (*write)(uint32_t conn_id, const uint8_t *data, int len));
#endif
// Wakes the port's receive thread so that it asks the timer callback again (a deadline came
// up while it waited without one). Does nothing for a port that is not open; never blocks.
void linux_tav_tavo_io_wake_rx(uint32_t conn_id);

// How long a port's frames may wait for its driver in one go (the whole of its waiting
// budget), and a frame for the proxy in its output queue.
constexpr int TAVO_IO_WRITE_TIMEOUT_MS = 2000;
// TAVO_IO_WRITE_TIMEOUT_MS unless the platform shortens it for tests. Any thread.
int linux_tav_tavo_io_write_timeout_ms();

// Descriptors of ports and of the proxy connection are kept at or above this number, out of
// the range that client connections use.
constexpr int TAVO_IO_FD_FLOOR = 64;
// Moves fd to the lowest free number at or above TAVO_IO_FD_FLOOR and closes the original;
// returns the new descriptor, or fd itself when it is already there or nothing is free above.
int linux_tav_tavo_io_lift_fd(int fd);

// Connects to the proxy daemon's server socket, up to tries attempts one second apart; a
// peer that is not root, the daemon's own uid or the one the vendor property names counts
// as a failed attempt. Returns the connected descriptor (the caller owns it) or TAV_NO_FD.
int linux_tav_tavo_io_open_conn_proxy(const char *server_path, int tries);
// Sends a frame to the proxy without waiting: what the socket does not take at once waits,
// whole, in the connection's output queue for the main loop. Returns 0 when the frame went
// or waits; -1 with errno set when there is no connection, or when the frame closed it (the
// queue is full, its oldest frame waited the write time-out, or the send failed: logged with
// the reason).
tavo_result linux_tav_tavo_io_send_proxy(const uint8_t *data, int len);
// Closes the proxy connection, any thread; logged with reason. Its receive thread then ends
// it and the next frame for port 47 connects again.
void linux_tav_tavo_io_close_proxy(const char *reason);
// Called when frames begin to wait for the proxy, on the thread that queued them.
void linux_tav_tavo_io_set_proxy_wake(void (*wake)());
// Main loop: the proxy descriptor to watch for room, or TAV_NO_FD when no frame waits; *due_ms is
// when the oldest waiting frame closes the connection (monotonic milliseconds, -1: none).
int linux_tav_tavo_io_proxy_watch(long long *due_ms);
// Main loop: sends what waits when the socket was writable, and closes a connection whose
// oldest frame is overdue.
void linux_tav_tavo_io_proxy_service(bool writable);

// What the state dump shows of a port's I/O: its name and transport from the port table,
// whether it is open and on which descriptor, and the last failed operation on it.
constexpr uint32_t TAVO_IO_OP_NONE = 0;
constexpr uint32_t TAVO_IO_OP_POLL = 1;
constexpr uint32_t TAVO_IO_OP_READ = 2;
constexpr uint32_t TAVO_IO_OP_WRITE = 3;
struct linux_tav_tavo_io_port_view {
  const char *name;  // the port table's device name; lives as long as the process
  uint8_t transport;
  bool open;
  int fd;                  // -1 unless open
  uint32_t last_error_op;  // TAVO_IO_OP_*
  int last_error;          // its error number; 0 for an end of file or a short write
};
void linux_tav_tavo_io_get_port(uint32_t conn_id, linux_tav_tavo_io_port_view *out);

// Condition record of the exported wait helper; its layout is part of the interface.
struct tav_linux_sig_info {
  int sig_received;
  pthread_mutex_t mutex;
  pthread_cond_t cond;
};

constexpr int TAV_LINUX_WAIT_TIMED_OUT = -3;

extern "C" {
TAV_EXPORT int tav_linux_get_conn_id_by_name(const char *name);
// The caller holds info->mutex; it is always released on return.
TAV_EXPORT int tav_linux_wait_for_sig_with_timeout(tav_linux_sig_info *info, int timeout_ms);
}
