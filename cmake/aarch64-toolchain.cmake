# Cross build for AArch64 Linux with Debian's cross compiler (g++-aarch64-linux-gnu).
# Test programs run under qemu-user: CTest puts the emulator before every test
# program the build made, with the cross compiler's own sysroot for the loader
# and the shared C/C++ libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(PELLUCOR_AARCH64_TRIPLE aarch64-linux-gnu)
set(PELLUCOR_AARCH64_SYSROOT /usr/${PELLUCOR_AARCH64_TRIPLE})
set(CMAKE_C_COMPILER ${PELLUCOR_AARCH64_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${PELLUCOR_AARCH64_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${PELLUCOR_AARCH64_TRIPLE})

# Libraries and headers of the target come from the cross sysroot only, so that
# nothing built for the host is linked in; programs (and architecture-free CMake
# package files such as header-only libraries') still come from the host.
set(CMAKE_FIND_ROOT_PATH ${PELLUCOR_AARCH64_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(PELLUCOR_QEMU_AARCH64 qemu-aarch64 qemu-aarch64-static)
if(PELLUCOR_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PELLUCOR_QEMU_AARCH64} -L ${PELLUCOR_AARCH64_SYSROOT})
endif()
