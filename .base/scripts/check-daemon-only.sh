#!/usr/bin/env bash
# The daemon-only configuration, as a device build needs it: no tests, no tools, and nothing
# but a C++ toolchain and the C library. Finding GoogleTest, Google Benchmark or pkg-config
# (through which libfuse3 is found) is disabled, so a configuration that still reaches for
# one fails here; the built tavod must need only the C and C++ runtime libraries.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build-daemon}
JOBS=${JOBS:-$(nproc)}

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc \
  -DTAVOD_TESTS=OFF -DTAVOD_TOOLS=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON
cmake --build "$BUILD" -j "$JOBS" --target tavod

needed=$(readelf -d "$BUILD/tavod" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
status=0
for lib in $needed; do
  case $lib in
    libc.so.*|libm.so.*|libstdc++.so.*|libgcc_s.so.*|ld-linux*) ;;
    *) echo "daemon-only tavod needs $lib" >&2; status=1 ;;
  esac
done
[ "$status" -eq 0 ] && echo "daemon-only tavod needs:" $needed
exit "$status"
