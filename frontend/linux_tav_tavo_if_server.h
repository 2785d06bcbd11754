// The client front end: listener sockets, the client table, the main loop, the send and
// close paths, start-up with the port plan, and the SIGUSR1 dump request.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "src/tav_tavo.h"
#include "src/tav_tavo_conn.h"

constexpr int TAVO_LISTENER_COUNT = 4;
constexpr int TAVO_CLIENT_TABLE_SIZE = 51;  // descriptors 0..50
constexpr int TAVO_MAX_CLIENT_FD = 50;
constexpr int32_t TAVO_CLIENT_FREE = -2;
constexpr int32_t TAVO_CLIENT_UNMAPPED = -1;
// Client connections that one process (the peer's pid) may have open at once; its next one
// is refused at the handshake. One uid may besides hold only its share of the free client
// slots (tav_util_share_allows).
constexpr int TAVO_MAX_CONNS_PER_PROCESS = 16;
// Bytes of frames one connection may have waiting; a frame that would go beyond it closes
// the connection.
constexpr size_t TAVO_CLIENT_OUT_QUEUE_MAX = 512 * 1024;
// Bytes that all client connections together may have waiting. A frame that would go beyond
// it closes the connection furthest behind (the most bytes waiting) instead.
constexpr size_t TAVO_CLIENT_OUT_QUEUES_TOTAL_MAX = 4 * 1024 * 1024;

// Sends one message to the connection bound to tavo_client_id. msg points at the 32-byte
// client header; the 8 bytes before it must be writable (the socket header goes there).
// Returns 0 when all of it was sent, else -1. Any thread: takes the connection's send lock,
// then the client table's; sends to two connections never wait on each other.
int linux_tav_tavo_if_send_to_client(int32_t tavo_client_id, uint8_t *msg, int len);

// The routines through which the core reaches the front end, given to tav_tavo_pwr_up_init.
extern const tav_tavo_frontend_ops linux_tav_tavo_if_frontend_ops;

// What the state dump shows of the front end. Each client connection as the client table
// holds it, copied under the table's lock.
struct linux_tav_tavo_if_client_view {
  int fd;
  int group;               // listener: 0 radio, 1 audio, 2 bluetooth, 3 positioning
  int32_t tavo_client_id;  // TAVO_CLIENT_UNMAPPED until the first frame binds it
  int32_t issued_id;
  pid_t pid;  // the peer's credentials, taken at accept
  uid_t uid;
  size_t queued_bytes;   // waiting in the connection's output queue
  uint64_t sent_frames;  // frames handed to the socket or its queue
};
void linux_tav_tavo_if_get_clients(std::vector<linux_tav_tavo_if_client_view> *out);

// Totals since start.
struct linux_tav_tavo_if_totals {
  uint64_t accepted;
  uint64_t refused_no_path;     // unnamed or abstract client address
  uint64_t refused_no_file;     // the client's socket file could not be looked at
  uint64_t refused_not_socket;  // the file is not a socket
  uint64_t refused_not_owner;   // the file is not the peer's
  uint64_t refused_fd_range;    // descriptor beyond the client table
  uint64_t refused_id_send;     // the client id could not be sent
  uint64_t refused_no_fd;       // accept found no descriptor left
  uint64_t failed_sends;
  uint64_t closed_slow_frame;       // a frame not all in within its time
  uint64_t closed_full_queue;       // a frame that would overflow the output queue
  uint64_t closed_furthest_behind;  // failed to keep all output queues within their total
  uint64_t refused_process_conns;   // a process's connection beyond its limit
  uint64_t refused_process_ids;     // a grant beyond a process's ids of a service on a port
  uint64_t refused_uid_conns;       // a connection beyond its uid's share of the free slots
  uint64_t refused_uid_ids;         // a grant beyond its uid's share of the free ids
};
void linux_tav_tavo_if_get_totals(linux_tav_tavo_if_totals *out);

// Bytes waiting in all client output queues together.
size_t linux_tav_tavo_if_queued_total();

// The per-process limits and the per-uid shares, for the refusal record.
enum tavo_limit {
  TAVO_LIMIT_CONNECTIONS,
  TAVO_LIMIT_IDS,
  TAVO_LIMIT_UID_CONNECTIONS,
  TAVO_LIMIT_UID_IDS,
  TAVO_LIMIT_COUNT
};
// The credentials of the connection bound to tavo_client_id; false when no connection is.
// Any thread; takes the client table's lock.
bool linux_tav_tavo_if_client_owner(int32_t tavo_client_id, tav_tavo_client_owner *out);
// Records and counts one refusal of owner for limit: the process limits are recorded per pid,
// the uid shares per uid. Returns true when it is to be logged: the first of that pid (or uid)
// and limit within a minute. Any thread; takes the client table's lock.
bool linux_tav_tavo_if_note_refusal(const tav_tavo_client_owner &owner, tavo_limit limit);
// The processes with refusals on record and how many of each limit.
struct linux_tav_tavo_if_refusal_view {
  pid_t pid;
  uint64_t connections;
  uint64_t ids;
};
void linux_tav_tavo_if_get_refusals(std::vector<linux_tav_tavo_if_refusal_view> *out);

// Start-up in its fixed order, then the main loop; never returns.
[[noreturn]] void linux_tav_tavo_if_main();

// Start-up pieces and the main loop (main thread).
void linux_tav_tavo_if_init_client_table();
void linux_tav_tavo_if_init_listeners();
// Logs one line for each listener directory in which others may rename the socket files.
void linux_tav_tavo_if_check_listener_dirs();
[[noreturn]] void linux_tav_tavo_if_main_loop();
// One pass of the main loop: one select, the client pass, the listener pass.
void linux_tav_tavo_if_serve_once();
int linux_tav_tavo_if_get_listener_socket(const char *sock_path);
int linux_tav_tavo_if_recv_from_client(int fd);
void linux_tav_tavo_if_close_client(int fd);
void linux_tav_tavo_if_accept_client(int listener_index);

// Port plan and kernel settings applied at start-up.
void linux_tav_read_sysfs_config();
void linux_tav_tavo_if_configure_ports(const char *baseband, bool iwlan_enabled);
void linux_tav_tavo_if_configure_port_timeout(int mode);

// SIGUSR1: the handler only records the request; a thread of its own writes the dump.
void linux_tav_tavo_if_signal_handler(int sig);
void linux_tav_tavo_if_install_signal_handler();
void linux_tav_tavo_if_start_signal_thread();
