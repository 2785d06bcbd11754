#!/usr/bin/env bash
# The ARM passes: cross-builds the whole tree for one ARM architecture with the project's
# warnings (cmake/<triple>.cmake), runs the unit tests under qemu-user, then runs the
# end-to-end suite of the native build with the cross-built tavod under qemu-user against the
# native emulated modem and test harness. Left out of that suite: the device control request
# test, since qemu-user passes no ioctl it does not know to the kernel. The export test reads
# the cross-built tavod and the cross-built baseline program.
#
#   scripts/test-cross.sh armhf     32-bit ARM (arm-linux-gnueabihf, qemu-arm)
#   scripts/test-cross.sh aarch64   64-bit ARM (aarch64-linux-gnu, qemu-aarch64)
#
# Needs the native build (BUILD_NATIVE, default build). Prints how long the pass took.
set -euo pipefail
cd "$(dirname "$0")/.."
ARCH=${1:-}
case "$ARCH" in
  armhf) triple=arm-linux-gnueabihf qemu=qemu-arm machine=ARM elf_class=ELF32 ;;
  aarch64) triple=aarch64-linux-gnu qemu=qemu-aarch64 machine=AArch64 elf_class=ELF64 ;;
  *) echo "usage: $0 armhf|aarch64" >&2; exit 2 ;;
esac
BUILD=${BUILD:-build-$ARCH}
BUILD_NATIVE=${BUILD_NATIVE:-build}
JOBS=${JOBS:-$(nproc)}
CTEST=(ctest --output-on-failure --no-tests=error --timeout 600 -j "$JOBS")
start=$SECONDS

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="cmake/$triple.cmake"
cmake --build "$BUILD" -j "$JOBS"
header=$(readelf -h "$BUILD/tavod")
got_machine=$(sed -n 's/^ *Machine: *//p' <<<"$header")
got_class=$(sed -n 's/^ *Class: *//p' <<<"$header")
echo "tavod: $got_class, $got_machine"
[ "$got_machine" = "$machine" ] && [ "$got_class" = "$elf_class" ] ||
  { echo "not a $elf_class $machine tavod" >&2; exit 1; }
built=$SECONDS

(cd "$BUILD" && "${CTEST[@]}" -L unit)
unit=$SECONDS

cross_tavod=$(realpath "$BUILD/tavod")
cross_baseline=$(realpath "$BUILD/tests/e2e/tavod_symbol_baseline")
(cd "$BUILD_NATIVE" &&
  TAVOD_TEST_BINARY=$cross_tavod TAVOD_TEST_LAUNCHER=$qemu \
  TAVOD_TEST_SYMBOL_BASELINE=$cross_baseline \
  "${CTEST[@]}" -L e2e -E 'issues_the_device_control_request')
end=$SECONDS

echo "$ARCH pass: $((end - start)) s (cross build $((built - start)) s," \
  "unit tests under $qemu $((unit - built)) s, end-to-end with the $ARCH tavod $((end - unit)) s)"
