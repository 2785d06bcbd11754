// Android build: the real liblog and libcutils provide the properties and the log; the
// diagnostic library is looked up at run time, and platform paths are used as they stand.
#include <dlfcn.h>

#include <cstdio>

#include "platform/tav_diag.h"
#include "platform/tav_platform.h"

namespace {

typedef int (*tav_diag_init_fn)(int);
typedef void (*tav_diag_send_fn)(const tav_diag_msg_desc *, const char *);

tav_diag_send_fn tav_android_diag_send = nullptr;

}  // namespace

int diag_service_init(int arg) {
  void *lib = dlopen("libdiag.so", RTLD_NOW);
  if (lib == nullptr) return 0;
  auto init = reinterpret_cast<tav_diag_init_fn>(dlsym(lib, "diag_service_init"));
  auto send = reinterpret_cast<tav_diag_send_fn>(dlsym(lib, "diag_service_send"));
  if (init == nullptr || send == nullptr) return 0;
  tav_android_diag_send = send;
  return init(arg);
}

void diag_service_send(const tav_diag_msg_desc *desc, const char *text) {
  if (tav_android_diag_send != nullptr) tav_android_diag_send(desc, text);
}

const char *tav_platform_path(const char *path, char *buf, size_t size) {
  if (size == 0) return buf;
  std::snprintf(buf, size, "%s", path != nullptr ? path : "");
  return buf;
}

int tav_platform_ctl_txn_timeout_ms(int default_ms) { return default_ms; }
int tav_platform_port_write_timeout_ms(int default_ms) { return default_ms; }
