// Helpers of the proxy connection and of the exported wait routine, for the port I/O layer and
// unit tests.
#pragma once

#include <stddef.h>
#include <sys/time.h>
#include <time.h>

// Absolute wall-clock deadline timeout_ms milliseconds after now (a negative limit counts
// as 0), its nanoseconds normalised below one second.
timespec tav_linux_sig_deadline(const timeval &now, int timeout_ms);

// Builds the path of the daemon's own client socket for process id pid: the platform path
// "/dev/socket/tavo_radio/proxy_tavo_client_socket" with the pid right-aligned in 7
// characters, mapped to this machine and cut to fit a UNIX-domain address (107 characters).
// The result is also cut to size - 1 characters; it is always NUL-terminated.
void tav_linux_proxy_client_path(int pid, char *buf, size_t size);

// The proxy connection in use, between the port layer's open and receive paths and the
// output queue. Install makes fd (owned by the port's receive thread) the connection that
// frames go to, with an empty queue.
void tav_linux_proxy_install(int fd);
// Whether the connection was closed for a reason and waits for its receive thread to end it.
bool tav_linux_proxy_closing();
// The descriptor of the connection in use, -1 when there is none.
int tav_linux_proxy_fd();
// The receive thread ends the connection: logs reason unless it was closed already, drops
// what waits, and closes the descriptor.
void tav_linux_proxy_finish(const char *reason);
// Start-up: removes, with a log line each, the client socket files that earlier daemon
// processes left beside the one this process uses: files named by the prefix and another
// pid, that are sockets and belong to this user. Returns how many were removed.
int linux_tav_tavo_io_remove_stale_proxy_sockets();
