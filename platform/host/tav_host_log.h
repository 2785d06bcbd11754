// The host stand-ins' log lines: how the Android log and the diagnostic service stand-ins
// render a message, and where they write it. Shared by their platform calls and the log
// writer.
#pragma once

#include <cstddef>

struct tav_diag_msg_desc;

// "<priority letter>/<tag>: <text>" and a newline unless text ends in one, cut to size - 1
// bytes with a newline last. Returns the length.
size_t tav_host_android_log_line(int prio, const char *tag, const char *text, char *line, size_t size);
// "<level mask> <file>:<line> <subsystem id> <text>" and a newline unless text ends in one, cut
// the same way. Returns the length.
size_t tav_host_diag_service_line(const tav_diag_msg_desc *desc, const char *text, char *line,
                                  size_t size);
// The descriptor the Android log stand-in writes to (stderr).
int tav_host_android_log_fd();
// The file the diagnostic service stand-in writes to, or -1 before a successful init.
int tav_host_diag_service_fd();
