#!/usr/bin/env bash
# Installs what building and testing tavod needs on a Debian machine, if it is missing.
set -euo pipefail
pkgs=(cmake ninja-build g++ clang libclang-rt-14-dev binutils pkg-config
      libgtest-dev libgmock-dev libbenchmark-dev libfuse3-dev fuse3)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi
