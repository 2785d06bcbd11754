// The client front end: listener sockets, the client table, the main loop, the send and
// close paths, start-up with the port plan, and the SIGUSR1 dump request.
#pragma once

#include <cstdint>

#include "src/tav_tavo.h"

constexpr int TAVO_LISTENER_COUNT = 4;
constexpr int TAVO_CLIENT_TABLE_SIZE = 51;   // descriptors 0..50
constexpr int TAVO_MAX_CLIENT_FD = 50;
constexpr int32_t TAVO_CLIENT_FREE = -2;
constexpr int32_t TAVO_CLIENT_UNMAPPED = -1;

// Sends one message to the connection bound to tavo_client_id. msg points at the 32-byte
// client header; the 8 bytes before it must be writable (the socket header goes there).
// Returns 0 when all of it was sent, else -1.
int linux_tav_tavo_if_send_to_client(int32_t tavo_client_id, uint8_t *msg, int len)
    TAV_REQUIRES(tavo_client_send_mutex);

// Start-up in its fixed order, then the main loop; never returns.
[[noreturn]] void linux_tav_tavo_if_main();

// Start-up pieces and the main loop (main thread).
void linux_tav_tavo_if_init_client_table();
void linux_tav_tavo_if_init_listeners();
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
