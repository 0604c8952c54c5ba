# Cross build of the whole tree for the camera's processor (AArch64 Linux) with Debian's
# cross compiler and an arm64 Debian 12 sysroot that holds every library the tree links
# (scripts/aarch64_sysroot.sh makes it). Test programs run under qemu-user.
#
# The sysroot is $PELLUCOR_AARCH64_SYSROOT, else the cache folder the script fills by
# default. It is read from the environment on purpose, not from a -D value: CMake reads this
# file again for every try_compile without the cache, and a sysroot missing there would
# silently check the host's headers and libraries instead.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

if(DEFINED ENV{PELLUCOR_AARCH64_SYSROOT} AND NOT "$ENV{PELLUCOR_AARCH64_SYSROOT}" STREQUAL "")
  set(PELLUCOR_AARCH64_SYSROOT "$ENV{PELLUCOR_AARCH64_SYSROOT}")
elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(PELLUCOR_AARCH64_SYSROOT "$ENV{XDG_CACHE_HOME}/pellucor/aarch64-sysroot")
else()
  set(PELLUCOR_AARCH64_SYSROOT "$ENV{HOME}/.cache/pellucor/aarch64-sysroot")
endif()
if(NOT EXISTS "${PELLUCOR_AARCH64_SYSROOT}/.pellucor-packages")
  message(FATAL_ERROR "No arm64 sysroot at ${PELLUCOR_AARCH64_SYSROOT}: make it with "
                      "bash scripts/aarch64_sysroot.sh (or set PELLUCOR_AARCH64_SYSROOT)")
endif()

set(PELLUCOR_AARCH64_TRIPLE aarch64-linux-gnu)
set(CMAKE_SYSROOT "${PELLUCOR_AARCH64_SYSROOT}")
set(CMAKE_C_COMPILER ${PELLUCOR_AARCH64_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${PELLUCOR_AARCH64_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${PELLUCOR_AARCH64_TRIPLE})

# Headers, libraries and CMake packages of the target come from the sysroot only, so that
# nothing built for the host is linked in; programs (code generators, the emulator) are the
# host's.
set(CMAKE_FIND_ROOT_PATH "${PELLUCOR_AARCH64_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the sysroot's .pc files and prefixes the paths they name with it.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${PELLUCOR_AARCH64_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${PELLUCOR_AARCH64_SYSROOT}/usr/lib/${PELLUCOR_AARCH64_TRIPLE}/pkgconfig:${PELLUCOR_AARCH64_SYSROOT}/usr/share/pkgconfig:${PELLUCOR_AARCH64_SYSROOT}/usr/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The one emulator prefix: CTest puts it before every test program, and the tests hand it to
# every place that starts another program of the tree. The loader and the shared libraries
# are the sysroot's.
find_program(PELLUCOR_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static)
if(PELLUCOR_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${PELLUCOR_QEMU_AARCH64};-L;${PELLUCOR_AARCH64_SYSROOT}")
endif()
