#!/usr/bin/env bash
# Builds and runs the whole test suite under AddressSanitizer + UndefinedBehaviorSanitizer and,
# in a build directory of its own, under ThreadSanitizer: the presets asan-ubsan and tsan. Any
# sanitizer report fails the step. Debug (-O0) keeps the compile short.
set -euo pipefail
cd "$(dirname "$0")/../.."
prog=.ci/steps/10-sanitizers.sh
source scripts/common.sh

bash scripts/install-deps.sh  # the host build's packages, so the step also runs on its own

jobs=$(nproc)
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:abort_on_error=1:second_deadlock_stack=1

run_sanitized() {
    local preset=$1 start=$SECONDS
    mkdir -p "build-$preset"
    configure "build-$preset/configure.log" cmake --preset "$preset" -DCMAKE_BUILD_TYPE=Debug
    ${RUNNER:-} cmake --build --preset "$preset" -j "$jobs"  # test discovery runs the executables
    ${RUNNER:-} ctest --preset "$preset" -j "$jobs"
    echo "== sanitizers: $preset build and suite took $((SECONDS - start)) s"
}

run_sanitized asan-ubsan
# The thread checker needs a fixed memory layout; kernels with wide address randomisation break it.
RUNNER=""
if setarch "$(uname -m)" -R true 2>/dev/null; then RUNNER="setarch $(uname -m) -R"; fi
run_sanitized tsan
