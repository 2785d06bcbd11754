// The handset platform interfaces that the daemon calls: system properties and the Android
// log through the platform's own headers, the diagnostic service and the mapping of platform
// paths. An Android build finds the real <cutils/properties.h> and <log/log.h>; a host build
// finds the stand-ins of platform/host/include under the same names.
#pragma once

#include <cutils/properties.h>
#include <log/log.h>

#include <cstddef>

struct tav_diag_msg_desc;

constexpr int TAV_PLATFORM_PATH_MAX = 4096;

// The diagnostic service, a closed platform library with no header of its own.
extern "C" {
int diag_service_init(int arg);
void diag_service_send(const tav_diag_msg_desc *desc, const char *text);
}

// Maps an absolute platform path (a device, socket, sysfs or property file) to the path to
// use on this machine. Returns buf, which holds the mapped path, always NUL-terminated and
// cut to size - 1 characters.
const char *tav_platform_path(const char *path, char *buf, size_t size);

// How long a control transaction waits for the modem's answer, in milliseconds: default_ms
// on a handset. The host build lets its test bed shorten it with $TAVOD_CTL_TXN_TIMEOUT_MS
// (1 up to default_ms); no device build reads that.
int tav_platform_ctl_txn_timeout_ms(int default_ms);

// How long a write to a modem device may wait for the driver to take the frame, in
// milliseconds: default_ms on a handset; the host build's test bed may shorten it with
// $TAVOD_PORT_WRITE_TIMEOUT_MS (1 up to default_ms).
int tav_platform_port_write_timeout_ms(int default_ms);

// A mapped path held in its own buffer.
struct tav_platform_mapped_path {
  explicit tav_platform_mapped_path(const char *path) { tav_platform_path(path, buf, sizeof buf); }
  const char *c_str() const { return buf; }
  char buf[TAV_PLATFORM_PATH_MAX];
};
