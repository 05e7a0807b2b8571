# Cross build for AArch64 Linux with Debian's cross toolchain (g++-aarch64-linux-gnu). Target
# programs run under user-mode emulation (qemu-user), so ctest, gtest_discover_tests and
# anything run through CMAKE_CROSSCOMPILING_EMULATOR work as on the host.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(VEL_TARGET_TRIPLE aarch64-linux-gnu)
set(VEL_TARGET_SYSROOT /usr/${VEL_TARGET_TRIPLE})
set(CMAKE_C_COMPILER ${VEL_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VEL_TARGET_TRIPLE}-g++)

# The target's binutils, named so checks that read the symbol table never pick the host's.
foreach(tool nm objdump readelf ar ranlib strip)
  string(TOUPPER ${tool} upper)
  find_program(CMAKE_${upper} NAMES ${VEL_TARGET_TRIPLE}-${tool} REQUIRED)
endforeach()

# -L makes the emulator resolve the dynamic loader, libc and libstdc++ in the target's tree;
# absolute paths that do not exist there (the build tree, the rpath) fall back to the real ones.
find_program(VEL_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static)
if(NOT VEL_QEMU_AARCH64)
  message(FATAL_ERROR "qemu-aarch64 not found: install the Debian package qemu-user")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${VEL_QEMU_AARCH64} -L ${VEL_TARGET_SYSROOT})

set(CMAKE_FIND_ROOT_PATH ${VEL_TARGET_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The packaged libgtest is built for the host.
set(VEL_GTEST_FROM_SOURCE ON CACHE BOOL "Build GoogleTest from source with this build's toolchain")
