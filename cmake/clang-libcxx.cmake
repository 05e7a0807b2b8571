# clang with LLVM's C++ library (Debian's libc++-dev and libc++abi-dev), the standard library of
# the device toolchain. Every C++ object and link uses libc++, GoogleTest included.
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_FLAGS_INIT -stdlib=libc++)
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT -stdlib=libc++)
endforeach()

# The packaged libgtest is built against libstdc++.
set(VEL_GTEST_FROM_SOURCE ON CACHE BOOL "Build GoogleTest from source with this build's toolchain")
