# What the cross builds for ARM Linux share, included by the toolchain file of each
# architecture once it has set TAVOD_CROSS_TRIPLE (the GNU triple of Debian's cross compiler
# and multiarch folder) and TAVOD_CROSS_QEMU (the qemu-user program for that processor):
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# Programs built here run on an x86-64 host under qemu-user (user-mode emulation): CTest and
# GoogleTest's test discovery start them through it. The multiarch C library in
# /lib/<triple> is the one they load, so qemu needs no -L.
set(CMAKE_SYSTEM_NAME Linux)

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

find_program(TAVOD_CROSS_EMULATOR ${TAVOD_CROSS_QEMU})
if (TAVOD_CROSS_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TAVOD_CROSS_EMULATOR})
endif()
