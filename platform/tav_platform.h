// The handset platform interfaces that the daemon calls: system properties, the Android
// log, the diagnostic service and the mapping of platform paths. On a host build they are
// our own stand-ins (platform/host); on an Android build the real platform.
#pragma once

#include <cstddef>

struct tav_diag_msg_desc;

constexpr int PROPERTY_VALUE_MAX = 92;
constexpr int TAV_PLATFORM_PATH_MAX = 4096;

extern "C" {
int property_get(const char *key, char *value, const char *default_value);
int __android_log_print(int prio, const char *tag, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int diag_service_init(int arg);
void diag_service_send(const tav_diag_msg_desc *desc, const char *text);
}

// Maps an absolute platform path (a device, socket, sysfs or property file) to the path to
// use on this machine. Returns buf, which holds the mapped path, always NUL-terminated and
// cut to size - 1 characters.
const char *tav_platform_path(const char *path, char *buf, size_t size);

// A mapped path held in its own buffer.
struct tav_platform_mapped_path {
  explicit tav_platform_mapped_path(const char *path) { tav_platform_path(path, buf, sizeof buf); }
  const char *c_str() const { return buf; }
  char buf[TAV_PLATFORM_PATH_MAX];
};
