#!/usr/bin/env bash
# Source-based coverage of the daemon's own code (util/, src/, frontend/, platform/) over the whole
# suite, the end-to-end daemons included: a clang build with TAVOD_COVERAGE in
# build-coverage/, every test run with each process writing its own profile, then a per-file
# text summary (build-coverage/coverage.txt) and an HTML report (build-coverage/html/).
# A reading aid, not a gate: no figure here is a target.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
out=build-coverage
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVOD_COVERAGE=ON -DTAVOD_FUZZ=OFF \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang
cmake --build "$out" -j "$JOBS"
rm -rf "$out/profiles" "$out/html"
mkdir -p "$out/profiles"
# %p: one file per process; %c: counters kept in the file as they change, since SIGTERM ends
# the daemons without the runtime's write at exit; %m: one per instrumented binary.
(cd "$out" && LLVM_PROFILE_FILE="$PWD/profiles/%c%p-%m.profraw" \
  ctest --output-on-failure --timeout 600 -j "$JOBS")
llvm-profdata merge -sparse -o "$out/tavod.profdata" "$out"/profiles/*.profraw
# The daemon and every test executable that links its code.
objects=("$out/tavod")
while IFS= read -r exe; do objects+=(-object "$exe"); done < <(
  find "$out/tests" -type f -perm -u+x -name 'test_*' | sort)
ignore='(^|/)(tests|tools|fuzz|bench|client|build-coverage)/|/usr/'
llvm-cov report "${objects[@]}" -instr-profile="$out/tavod.profdata" \
  -ignore-filename-regex="$ignore" | tee "$out/coverage.txt"
llvm-cov show "${objects[@]}" -instr-profile="$out/tavod.profdata" \
  -ignore-filename-regex="$ignore" -format=html -show-branches=count -output-dir="$out/html" >/dev/null
echo "summary: $out/coverage.txt  report: $out/html/index.html"
