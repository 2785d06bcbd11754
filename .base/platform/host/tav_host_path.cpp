// Host stand-in: resolves the daemon's absolute platform paths under $TAVOD_ROOT.
#include <cstdio>
#include <cstdlib>

#include "platform/tav_platform.h"

const char *tav_platform_path(const char *path, char *buf, size_t size) {
  if (size == 0) return buf;
  if (path == nullptr) {
    buf[0] = '\0';
    return buf;
  }
  const char *root = std::getenv("TAVOD_ROOT");
  if (root != nullptr && root[0] != '\0' && path[0] == '/') {
    std::snprintf(buf, size, "%s%s", root, path);
  } else {
    std::snprintf(buf, size, "%s", path);
  }
  return buf;
}
