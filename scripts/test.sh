#!/usr/bin/env bash
# Builds the library, the host stand-ins, the tools, the tests and the benchmarks (built only, so
# that they cannot rot unseen) and runs every test. The fuzzer needs clang's libFuzzer and a build
# of its own: .ci/steps/20-fuzz.sh builds and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEL_BUILD_BENCHMARKS=ON "$@"
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
