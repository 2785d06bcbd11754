# Cross build for 32-bit ARM Linux (the handset's processor) with Debian's cross compiler and
# multiarch armhf libraries (libc6:armhf, libgtest-dev:armhf, libfuse3-dev:armhf, ...):
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
#
# Programs built here run on an x86-64 host under qemu-arm (user-mode emulation): CTest and
# GoogleTest's test discovery start them through it. The multiarch C library in
# /lib/arm-linux-gnueabihf is the one they load, so qemu-arm needs no -L.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(TAVOD_CROSS_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${TAVOD_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TAVOD_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${TAVOD_CROSS_TRIPLE})

# Libraries, headers and package files of the target only; programs of the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_ROOT_PATH / /usr)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${TAVOD_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)

find_program(TAVOD_QEMU_ARM qemu-arm)
if (TAVOD_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TAVOD_QEMU_ARM})
endif()
