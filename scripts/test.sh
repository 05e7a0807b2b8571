#!/usr/bin/env bash
# Builds the library, the host stand-ins, the tools, the tests and the benchmarks (built only, so
# that they cannot rot unseen) and runs every test. The fuzzer needs clang's libFuzzer and a build
# of its own: .ci/steps/20-fuzz.sh builds and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build=${BUILD_DIR:-build}
# Named, not left to the cache: a build folder configured once without tests or tools (as for an
# install) would otherwise build and run nothing, and pass.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEL_BUILD_TESTS=ON -DVEL_BUILD_TOOLS=ON \
      -DVEL_BUILD_BENCHMARKS=ON "$@"
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$(nproc)"
