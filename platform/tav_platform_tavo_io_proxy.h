// Helpers of the proxy connection and of the exported wait routine, visible to unit tests.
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

// Start-up: removes, with a log line each, the client socket files that earlier daemon
// processes left beside the one this process uses: files named by the prefix and another
// pid, that are sockets and belong to this user. Returns how many were removed.
int linux_tav_tavo_io_remove_stale_proxy_sockets();
