# Cross build for 64-bit ARM Linux (the processor of devices with 64-bit user space only) with
# Debian's cross compiler and multiarch arm64 libraries (libc6:arm64, libgtest-dev:arm64,
# libfuse3-dev:arm64, ...); the tests run under qemu-aarch64 (cmake/cross-linux.cmake).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TAVOD_CROSS_TRIPLE aarch64-linux-gnu)
set(TAVOD_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
