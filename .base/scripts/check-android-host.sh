#!/usr/bin/env bash
# The Android flavour of the daemon (platform/android over the real <log/log.h> and
# <cutils/properties.h>) compiled with clang and linked against Debian's host build of liblog
# and libcutils, then its exports checked by the end-to-end export test.
#
# Debian's libcutils is built without its property code, so property_get and the C library
# header <sys/system_properties.h> that <cutils/properties.h> includes come from
# tests/android_host (TAVOD_ANDROID_HOST_CHECK). Everything else resolves against the real
# libraries: __android_log_print must come from liblog.
#
# Needs the native build (BUILD_NATIVE, default build) for the export test.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build-android}
BUILD_NATIVE=${BUILD_NATIVE:-build}
JOBS=${JOBS:-$(nproc)}

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DANDROID=ON -DTAVOD_ANDROID_HOST_CHECK=ON -DTAVOD_TESTS=OFF -DTAVOD_TOOLS=OFF
cmake --build "$BUILD" -j "$JOBS" --target tavod

tavod=$BUILD/tavod
fail() { echo "android flavour: $*" >&2; exit 1; }
# Each listing is taken whole before it is searched: with pipefail, grep -q leaving a pipe
# early would make the listing tool's SIGPIPE fail the check.
dynamic=$(readelf -d "$tavod")
grep -q 'NEEDED.*\[liblog\.so' <<<"$dynamic" || fail "tavod does not need liblog"
undefined=$(nm -D --undefined-only "$tavod")
grep -qw __android_log_print <<<"$undefined" ||
  fail "__android_log_print is not taken from a shared library"
liblog=$(ldd "$tavod" | awk '$1 ~ /^liblog\.so/ {print $3}')
[ -n "$liblog" ] || fail "liblog is not found at run time"
defined=$(nm -D --defined-only "$liblog")
grep -qw __android_log_print <<<"$defined" ||
  fail "$liblog does not define __android_log_print"
echo "android flavour: __android_log_print from $liblog;" \
  "property_get from the host check's stand-in (Debian's libcutils has none)"

TAVOD_TEST_BINARY=$(realpath "$tavod") "$BUILD_NATIVE/tests/e2e/tavod_e2e_tests" \
  --gtest_filter='tavod_exports.*'
