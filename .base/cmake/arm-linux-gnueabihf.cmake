# Cross build for 32-bit ARM Linux (the handset's processor) with Debian's cross compiler and
# multiarch armhf libraries (libc6:armhf, libgtest-dev:armhf, libfuse3-dev:armhf, ...); the
# tests run under qemu-arm (cmake/cross-linux.cmake).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(TAVOD_CROSS_TRIPLE arm-linux-gnueabihf)
set(TAVOD_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
