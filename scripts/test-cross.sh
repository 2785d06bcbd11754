#!/usr/bin/env bash
# The 32-bit pass: cross-builds the whole tree for arm-linux-gnueabihf with the project's
# warnings (cmake/arm-linux-gnueabihf.cmake), runs the unit tests under qemu-arm, then runs
# the end-to-end suite of the native build with the armhf tavod under qemu-arm against the
# native emulated modem and test harness. Left out of that suite: the device control request
# test, since qemu-user passes no ioctl it does not know to the kernel. The export test reads
# the armhf tavod and the armhf baseline program.
#
# Needs the native build (BUILD_NATIVE, default build). Prints how long the pass took.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build-armhf}
BUILD_NATIVE=${BUILD_NATIVE:-build}
JOBS=${JOBS:-$(nproc)}
CTEST=(ctest --output-on-failure --no-tests=error --timeout 600 -j "$JOBS")
start=$SECONDS

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
cmake --build "$BUILD" -j "$JOBS"
machine=$(readelf -h "$BUILD/tavod" | sed -n 's/^ *Machine: *//p')
elf_class=$(readelf -h "$BUILD/tavod" | sed -n 's/^ *Class: *//p')
echo "tavod: $elf_class, $machine"
[ "$machine" = ARM ] && [ "$elf_class" = ELF32 ] || { echo "not a 32-bit ARM tavod" >&2; exit 1; }
built=$SECONDS

(cd "$BUILD" && "${CTEST[@]}" -L unit)
unit=$SECONDS

armhf_tavod=$(realpath "$BUILD/tavod")
armhf_baseline=$(realpath "$BUILD/tests/e2e/tavod_symbol_baseline")
(cd "$BUILD_NATIVE" &&
  TAVOD_TEST_BINARY=$armhf_tavod TAVOD_TEST_LAUNCHER=qemu-arm \
  TAVOD_TEST_SYMBOL_BASELINE=$armhf_baseline \
  "${CTEST[@]}" -L e2e -E 'issues_the_device_control_request')
end=$SECONDS

echo "32-bit pass: $((end - start)) s (cross build $((built - start)) s," \
  "unit tests under qemu-arm $((unit - built)) s, end-to-end with the armhf tavod $((end - unit)) s)"
