# One entry point: `make test` installs what is missing, compiles the SELinux policy against
# the platform stand-in and the platform's real one (check-sepolicy), builds with g++, runs
# every test, then builds again with clang under AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test once more, then checks the other builds the daemon has: the daemon-only
# configuration, the Android flavour against Debian's Android libraries, and the 32-bit and
# 64-bit ARM passes under qemu-user. `make quick` builds and runs the tests not labelled slow.
JOBS ?= $(shell nproc)
CTEST = ctest --output-on-failure --timeout 600 -j $(JOBS)

.PHONY: test deps build build-asan build-tsan test-tsan quick clean bench
.PHONY: check-daemon-only check-android test-armhf test-aarch64 demo tidy format-check check-sepolicy

test: deps build build-asan
	./scripts/check-sepolicy.sh
	cd build && $(CTEST)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 $(CTEST)
	JOBS=$(JOBS) ./scripts/check-daemon-only.sh
	JOBS=$(JOBS) ./scripts/check-android-host.sh
	JOBS=$(JOBS) ./scripts/test-cross.sh armhf
	JOBS=$(JOBS) ./scripts/test-cross.sh aarch64

# The daemon alone (-DTAVOD_TESTS=OFF -DTAVOD_TOOLS=OFF), needing only a C++ toolchain.
check-daemon-only:
	JOBS=$(JOBS) ./scripts/check-daemon-only.sh

# The Android flavour, compiled and linked against Debian's liblog and libcutils.
check-android: deps build
	JOBS=$(JOBS) ./scripts/check-android-host.sh

# Cross builds for 32-bit and 64-bit ARM; unit and end-to-end tests with the cross-built
# binaries under qemu-arm and qemu-aarch64.
test-armhf: deps build
	JOBS=$(JOBS) ./scripts/test-cross.sh armhf

test-aarch64: deps build
	JOBS=$(JOBS) ./scripts/test-cross.sh aarch64

# tavod's SELinux policy compiled with checkpolicy against the platform stand-in in
# tests/sepolicy and against the platform's real policy (AOSP_SEPOLICY, by default
# ../shared/aosp-sepolicy where it exists), its contexts checked, and broken copies of it
# shown to fail.
check-sepolicy: deps
	./scripts/check-sepolicy.sh

deps:
	./scripts/setup-deps.sh

build:
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc
	cmake --build build -j $(JOBS)

build-asan:
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVOD_SANITIZE=address,undefined -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang
	cmake --build build-asan -j $(JOBS)

# ThreadSanitizer: the unit, emulated-modem and end-to-end tests (the fuzzers need the
# address sanitizer and are left out). Not part of `make test`.
build-tsan:
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVOD_SANITIZE=thread -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DTAVOD_FUZZ=OFF
	cmake --build build-tsan -j $(JOBS)

test-tsan: deps build-tsan
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 $(CTEST) -LE slow

# clang-tidy (.clang-tidy) over the daemon's own sources and the client library's, with the
# clang build's compile commands; any finding fails. The Android-only sources are not in that
# build.
TIDY_SOURCES = $(wildcard util/*.cpp proto/*.cpp src/*.cpp frontend/*.cpp platform/*.cpp platform/host/*.cpp client/*.cpp)
tidy: deps build-asan
	printf '%s\n' $(TIDY_SOURCES) | xargs -P $(JOBS) -n 4 clang-tidy -p build-asan --quiet

# clang-format (.clang-format): every C++ file of the project stays in its format.
FORMAT_CHECKED = $(shell find util proto src frontend platform client tools tests bench fuzz -name '*.cpp' -o -name '*.h')
format-check: deps
	clang-format --dry-run --Werror $(FORMAT_CHECKED)

# The daemon's main job on this machine, as the first command on a fresh one: installs what
# is missing, builds, and runs the demo against the emulated modem.
demo: deps build
	./scripts/demo.sh

quick: build
	cd build && $(CTEST) -LE slow

# Every build folder: build and build-* (asan, tsan, daemon, android, armhf, aarch64).
clean:
	rm -rf build build-*

# Benchmarks of the decoders and of the real daemon with the emulated modem; not part of
# `make test`. The daemon runs are fixed in count, so the short minimum time bounds only
# the decoder runs.
bench: build
	./build/bench/bench_codec --benchmark_min_time=0.05
	./build/bench/bench_daemon --benchmark_min_time=0.05

# tavod beside the baseline relay in ROUNDS interleaved rounds, everything pinned to the
# processors in BENCH_CPUS; prints both medians and their ratio per figure and writes a plot.
# Not part of `make test` or CI.
ROUNDS ?= 10
BENCH_CPUS ?= 0-3
.PHONY: bench-compare
bench-compare: build
	taskset -c $(BENCH_CPUS) ./build/bench/bench_compare ./build/bench/bench_relay $(ROUNDS) build/bench-compare.svg

# Every fuzzer (fuzz/, built in build-asan/ with clang) for FUZZ_SECONDS seconds each, by hand:
# `make fuzz FUZZ_SECONDS=1800`. CI keeps the bounded runs registered as CTest tests (label
# fuzz). Not part of `make test`.
FUZZ_SECONDS ?= 600
.PHONY: fuzz
fuzz: deps build-asan
	FUZZ_SECONDS=$(FUZZ_SECONDS) ./scripts/fuzz.sh

# Source-based coverage (clang) of the daemon's code over the whole suite, end-to-end daemons
# included: build-coverage/coverage.txt and build-coverage/html/. Not part of `make test`.
.PHONY: coverage
coverage: deps
	JOBS=$(JOBS) ./scripts/coverage.sh

# System calls (strace) and user-space instructions (callgrind) per operation of tavod and of
# the baseline relay, counted rather than timed; prints the table and writes
# build/bench-count.md. Not part of `make test` or CI.
.PHONY: bench-count
bench-count: deps build
	./build/bench/bench_count ./build/bench/bench_relay build/bench-count.md

# The soak (tools/soak), not part of `make test` or CI: the release build's daemon against the
# emulated modem for DURATION (seconds, or with s/m/h: `make soak DURATION=2m`), then the ASan
# build's for a sixth of it (at least 2 min). Each run prints its figures and fails on a check.
# ASan keeps freed memory in a quarantine that would grow RSS for hundreds of MB: 1 MB keeps
# recent frees poisoned and RSS comparable; its allocator's first minute is left out. Each
# run ends with CRASH_PHASE (seconds, or with s/m/h; 0: none) of 20 SIGKILL-and-restart cycles.
DURATION ?= 30m
CRASH_PHASE ?= 60
.PHONY: soak
soak: deps build build-asan
	./build/tools/soak/tavod-soak --daemon build/tavod --duration $(DURATION) --crash-phase $(CRASH_PHASE) \
	  --label release
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:quarantine_size_mb=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ./build/tools/soak/tavod-soak --daemon build-asan/tavod --duration $(DURATION) --fraction 6 --warm-up 60 \
	  --crash-phase $(CRASH_PHASE) --label asan

# The fault sweep (tools/fault_sweep), not part of `make test` or CI: the release build's daemon
# against the emulated modem, one run of a fixed client session per failed system call (every
# call of the session up to FAULT_CAP positions per kind and thread, each errno of its kind),
# FAULT_JOBS at a time; prints the calls counted and the table, keeps each failure's root under
# FAULT_OUT. `make test` runs a slice of it (CTest label fault-sweep).
FAULT_CAP ?= 64
FAULT_JOBS ?= 8
FAULT_OUT ?= build/fault-sweep
.PHONY: fault-sweep
fault-sweep: deps build
	./build/tools/fault_sweep/tavod-fault-sweep --daemon build/tavod \
	  --preload build/tools/fault_sweep/libtavod_fault_inject.so --cap $(FAULT_CAP) \
	  --jobs $(FAULT_JOBS) --out $(FAULT_OUT)
