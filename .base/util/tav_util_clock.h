// The one monotonic clock of the tree: milliseconds since an arbitrary start, for deadlines,
// time-outs and ages. Never goes back; unaffected by changes of the wall clock.
#pragma once

#include <time.h>

#include <cstdint>

inline int64_t tav_util_now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
