#!/bin/sh
# `make fuzz`: every fuzzer that the clang build (build-asan/) registers as a CTest test labelled
# "fuzz", run for FUZZ_SECONDS seconds each instead of CI's bounded run, with the same seeds,
# corpus and crash prefix. Fails when a fuzzer finds something (its reproducer is then at
# build-asan/fuzz/<name>-crash-*).
set -eu
seconds=${FUZZ_SECONDS:-600}
case $seconds in
  '' | *[!0-9]* | 0)
    echo "fuzz.sh: FUZZ_SECONDS must be a positive number of seconds, not '$seconds'" >&2
    exit 2
    ;;
esac
cd "$(dirname "$0")/../build-asan"
ctest -L fuzz --show-only=json-v1 > fuzz/fuzz-tests.json
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
python3 - "$seconds" fuzz/fuzz-tests.json <<'PY'
import json
import subprocess
import sys

seconds, listing = sys.argv[1], sys.argv[2]
with open(listing) as f:
    tests = json.load(f)["tests"]
if not tests:
    sys.exit("fuzz.sh: the build registers no fuzzer (is build-asan a clang build?)")
failed = []
for t in tests:
    # CI's bounds go; the time bound given here takes their place.
    cmd = [a for a in t["command"] if not a.startswith(("-runs=", "-max_total_time="))]
    cmd.insert(1, "-max_total_time=" + seconds)
    cwd = next((p["value"] for p in t.get("properties", []) if p["name"] == "WORKING_DIRECTORY"), ".")
    print("==> %s for %s s" % (t["name"], seconds), flush=True)
    if subprocess.call(cmd, cwd=cwd) != 0:
        failed.append(t["name"])
if failed:
    sys.exit("fuzz.sh: findings in " + ", ".join(failed))
print("fuzz.sh: %d fuzzers ran %s s each, no findings" % (len(tests), seconds))
PY
