#!/usr/bin/env bash
# Checks that the given host binaries need nothing of the C library newer than GLIBC_2.17,
# the oldest C library the platform's build host links against: for every undefined dynamic
# symbol a binary takes at a GLIBC_ version above 2.17, the machine's C library (libc.so.6,
# and libm, libpthread, libdl and librt beside it) must also export that symbol at 2.17 or
# below. __libc_start_main@GLIBC_2.34, also exported as GLIBC_2.2.5, passes; close_range,
# which first came in 2.34, fails: the host build with the older library would not link.
#
# Set aside: names that the newer C library's own headers put in place of an older one, which
# a build against the older headers never asks for: stat and its kin (the older headers call
# __xstat and the like), fcntl64 (fcntl), and pthread_cond_clockwait, which the C++
# library's headers choose where the C library they were configured for has it.
#
# Usage: scripts/check-glibc-symbols.sh [--libc <libc.so.6>] <binary>...
#        scripts/check-glibc-symbols.sh --self-test
# The self-test builds three small programs with the C compiler ($CC, default cc): one that
# starts and prints (passes), one that calls close_range and one that calls sigabbrev_np
# (each must fail, naming the function). On a C library older than those functions it says
# so and passes.
set -euo pipefail

if [ "${1:-}" = --self-test ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  cc=${CC:-cc}
  self=$0
  printf '#include <stdio.h>\nint main(void) { puts("x"); return 0; }\n' >"$work/plain.c"
  printf '#define _GNU_SOURCE\n#include <unistd.h>\nint main(void) { return close_range(3, ~0U, 0); }\n' \
    >"$work/close_range.c"
  printf '#define _GNU_SOURCE\n#include <string.h>\n#include <stdio.h>\nint main(void) { puts(sigabbrev_np(15)); return 0; }\n' \
    >"$work/sigabbrev_np.c"
  "$cc" -o "$work/plain" "$work/plain.c"
  if ! "$self" "$work/plain" >"$work/plain.log" 2>&1; then
    echo "check-glibc-symbols: self-test: a plain program was rejected:"
    cat "$work/plain.log"
    exit 1
  fi
  failed=0
  for fn in close_range sigabbrev_np; do
    if ! "$cc" -Werror=implicit-function-declaration -o "$work/$fn" "$work/$fn.c" 2>/dev/null; then
      echo "check-glibc-symbols: self-test: this C library has no $fn; case left out"
      continue
    fi
    if "$self" "$work/$fn" >"$work/$fn.log" 2>&1; then
      echo "check-glibc-symbols: self-test: a program calling $fn was accepted"
      failed=1
    elif ! grep -q "needs $fn@GLIBC_" "$work/$fn.log"; then
      echo "check-glibc-symbols: self-test: a program calling $fn failed, but not for $fn:"
      cat "$work/$fn.log"
      failed=1
    else
      echo "check-glibc-symbols: self-test: rejected: $(sed "s/^check-glibc-symbols: //" "$work/$fn.log")"
    fi
  done
  exit "$failed"
fi

libc=""
if [ "${1:-}" = --libc ]; then
  libc=$2
  shift 2
fi
[ $# -gt 0 ] || { echo "usage: $0 [--libc <libc.so.6>] <binary>..." >&2; exit 2; }
if [ -z "$libc" ]; then
  libc=$(${CC:-cc} -print-file-name=libc.so.6)
  # The compiler may name the folder it links from rather than the file itself.
  [ "$libc" != libc.so.6 ] || libc=$(ldconfig -p | awk '$1 == "libc.so.6" { print $NF; exit }')
fi
[ -f "$libc" ] || { echo "check-glibc-symbols: no C library at \"$libc\"" >&2; exit 2; }
libdir=$(dirname "$(readlink -f "$libc")")

# "name version" for each symbol the C libraries export at a version of 2.17 or below.
old=$(mktemp)
trap 'rm -f "$old"' EXIT
for lib in "$libc" "$libdir"/libm.so.6 "$libdir"/libpthread.so.0 "$libdir"/libdl.so.2 \
  "$libdir"/librt.so.1; do
  [ -f "$lib" ] || continue
  objdump -T "$lib" | awk '$NF != "" && $(NF-1) ~ /^\(?GLIBC_[0-9.]+\)?$/ {
    v = $(NF-1); gsub(/[()]/, "", v); print $NF, v }'
done | awk '{
  split(substr($2, 7), p, ".")
  if (p[1] < 2 || (p[1] == 2 && p[2] + 0 <= 17)) print $1
}' | sort -u >"$old"

header_names=" stat stat64 fstat fstat64 lstat lstat64 fstatat fstatat64 mknod mknodat fcntl64
  pthread_cond_clockwait "

bad=0
for bin in "$@"; do
  while read -r sym ver; do
    [ "${header_names#* "$sym"[[:space:]]}" = "$header_names" ] || continue
    if ! grep -qxF -- "$sym" "$old"; then
      echo "check-glibc-symbols: $bin needs $sym@$ver, which GLIBC_2.17 does not have"
      bad=1
    fi
  done < <(objdump -T "$bin" | awk '/\*UND\*/ && $(NF-1) ~ /^\(?GLIBC_[0-9.]+\)?$/ {
      v = $(NF-1); gsub(/[()]/, "", v)
      split(substr(v, 7), p, ".")
      if (p[1] > 2 || (p[1] == 2 && p[2] + 0 > 17)) print $NF, v }' | sort -u)
done
[ "$bad" -eq 0 ] || exit 1
echo "check-glibc-symbols: $# binaries need nothing newer than GLIBC_2.17"
