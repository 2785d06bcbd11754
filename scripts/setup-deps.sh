#!/usr/bin/env bash
# Installs what building and testing tavod needs on a Debian machine, if it is missing: the
# native toolchains and libraries; Debian's host build of the Android log and utility
# libraries (the Android-flavour link check) and the Blueprint formatter (the Android.bp
# check); m4, checkpolicy, sefcontext_compile and python3 (the SELinux policy check); the ARM cross
# compilers, qemu-user and the armhf and arm64 libraries of the 32-bit and 64-bit passes
# (multiarch: dpkg's armhf and arm64 architectures are added).
set -euo pipefail
pkgs=(cmake ninja-build g++ clang libclang-rt-14-dev clang-tidy clang-format binutils pkg-config
      libgtest-dev libgmock-dev libbenchmark-dev libfuse3-dev fuse3
      android-liblog-dev android-libcutils-dev blueprint-tools
      checkpolicy m4 selinux-utils python3
      g++-arm-linux-gnueabihf qemu-user
      libc6:armhf libstdc++6:armhf libgtest-dev:armhf libgmock-dev:armhf
      libbenchmark-dev:armhf libfuse3-dev:armhf
      g++-aarch64-linux-gnu
      libc6:arm64 libstdc++6:arm64 libgtest-dev:arm64 libgmock-dev:arm64
      libbenchmark-dev:arm64 libfuse3-dev:arm64)
# make bench-count: the system-call and instruction counters.
pkgs+=(strace valgrind)
# make coverage: the profile merger and the report writer.
pkgs+=(llvm)
# The flight recorder's test: tshark decodes the dump with the project's dissector.
pkgs+=(tshark)
sudo_cmd=""
[ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
added_arch=0
for arch in armhf arm64; do
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    $sudo_cmd dpkg --add-architecture "$arch"
    added_arch=1
  fi
done
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ] || [ "$added_arch" -eq 1 ]; then
  echo "installing: ${missing[*]}"
  # tshark's package asks whether others may capture; they may not, and nobody is asked.
  echo "wireshark-common wireshark-common/install-setuid boolean false" |
    $sudo_cmd debconf-set-selections
  $sudo_cmd apt-get update -qq
  [ ${#missing[@]} -eq 0 ] ||
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi
