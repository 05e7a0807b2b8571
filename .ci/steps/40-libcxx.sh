#!/usr/bin/env bash
# clang with libc++, the device's C++ library: the library, the stand-ins and the whole suite.
set -euo pipefail
cd "$(dirname "$0")/../.."
prog=.ci/steps/40-libcxx.sh
source scripts/common.sh

bash scripts/install-deps.sh libc++-dev libc++abi-dev
# The tools are host programs that add nothing to what this build checks.
mkdir -p build-clang-libcxx
configure build-clang-libcxx/configure.log cmake --preset clang-libcxx -DVEL_BUILD_TOOLS=OFF
cmake --build --preset clang-libcxx
ctest --preset clang-libcxx -j "$(nproc)"
