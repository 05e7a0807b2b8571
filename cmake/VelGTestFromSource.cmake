# GoogleTest compiled from Debian's source package by this build's own compiler and C++ library.
# The packaged libgtest is built by the host g++ against libstdc++, so it links neither into a
# libc++ build nor into a cross build. Including this file makes the targets GTest::gtest,
# GTest::gtest_main, GTest::gmock and GTest::gmock_main, and answers later
# find_package(GTest) calls with them.
set(VEL_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH
    "GoogleTest sources built when VEL_GTEST_FROM_SOURCE is ON")
if(NOT EXISTS ${VEL_GTEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "VEL_GTEST_FROM_SOURCE: no GoogleTest sources in ${VEL_GTEST_SOURCE_DIR} "
                      "(install the Debian package googletest, or set VEL_GTEST_SOURCE_DIR)")
endif()

set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${VEL_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/_deps/googletest EXCLUDE_FROM_ALL)

# find_package looks in the redirects directory before any module or system package, so every
# find_package(GTest) in the tree gets the targets above and never the host's libgtest.
file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/gtest-config.cmake
     "# GoogleTest is part of this build (VEL_GTEST_FROM_SOURCE).\n")
file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/gtest-config-version.cmake
     "set(PACKAGE_VERSION ${GOOGLETEST_VERSION})\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n")
