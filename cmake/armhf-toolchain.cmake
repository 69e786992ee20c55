# Cross build for 32-bit ARM hard float (Debian armhf: ARMv7-A, VFPv3-D16,
# Thumb-2; a Raspberry Pi 2/3/4/5 on a 32-bit OS) on a Debian 12 amd64 host,
# against the Debian multiarch armhf -dev packages that scripts/setup-armhf
# installs. Test programs run under user-mode qemu.
#
#   cmake -S . -B build/armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake
#
# The Pi 1 and Zero (ARMv6) cannot run Debian armhf code at all.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_AR /usr/bin/arm-linux-gnueabihf-ar CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/arm-linux-gnueabihf-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP /usr/bin/arm-linux-gnueabihf-strip CACHE FILEPATH "")
# The triplet wrapper looks only in the armhf .pc directories.
set(PKG_CONFIG_EXECUTABLE /usr/bin/arm-linux-gnueabihf-pkg-config CACHE FILEPATH "")

# add_test and gtest_discover_tests run target programs through this. No
# "-L /usr/arm-linux-gnueabihf": with libc6:armhf installed that would mix the
# cross toolchain's loader with the multiarch libc, and programs crash.
# ARMHF_QEMU_CPU=cortex-a7 (a Pi 2 class core) rejects newer instructions that
# qemu's default "max" CPU would accept.
find_program(ARMHF_QEMU NAMES qemu-arm qemu-arm-static PATHS /usr/bin NO_DEFAULT_PATH)
if(ARMHF_QEMU AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  if(ARMHF_QEMU_CPU)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${ARMHF_QEMU};-cpu;${ARMHF_QEMU_CPU}")
  else()
    set(CMAKE_CROSSCOMPILING_EMULATOR "${ARMHF_QEMU}")
  endif()
endif()

# The armhf libraries live in the host's root beside the amd64 ones, so there
# is no sysroot; the amd64 directories are hidden so that nothing of the wrong
# architecture can be picked up.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
list(APPEND CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu /usr/include/x86_64-linux-gnu)

# yaml-cpp's armhf -dev package is unpacked beside the system (see
# scripts/setup-armhf).
if(NOT DEFINED ARMHF_EXTRA_PREFIX)
  set(ARMHF_EXTRA_PREFIX /opt/armhf-extra/usr)
endif()
if(EXISTS "${ARMHF_EXTRA_PREFIX}/lib/arm-linux-gnueabihf/cmake")
  list(APPEND CMAKE_PREFIX_PATH "${ARMHF_EXTRA_PREFIX}")
endif()

# No run path into the build machine's directories: the programs are packaged
# as they are built, and every library they need at run time is in the armhf
# multiarch directory, where the loader (on the Pi and under qemu) looks.
set(CMAKE_SKIP_BUILD_RPATH ON)
