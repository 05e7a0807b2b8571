#!/usr/bin/env bash
# Builds and runs the whole test suite under AddressSanitizer + UndefinedBehaviorSanitizer and,
# in a build directory of its own, under ThreadSanitizer. Any sanitizer report fails the step.
# Debug (-O0) keeps the compile short; the tools are left out since no test needs them.
set -euo pipefail
cd "$(dirname "$0")/../.."

jobs=$(nproc)
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:abort_on_error=1:second_deadlock_stack=1

run_sanitized() {
    local name=$1 sanitizers=$2 dir=build-${1}
    echo "== sanitizer build: $name ($sanitizers)"
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVEL_BUILD_TOOLS=OFF \
        -DVEL_SANITIZE="$sanitizers" >/dev/null
    ${RUNNER:-} cmake --build "$dir" -j "$jobs"  # test discovery runs the executables
    ${RUNNER:-} ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

time run_sanitized asan address,undefined
# The thread checker needs a fixed memory layout; kernels with wide address randomisation break it.
RUNNER=""
if setarch "$(uname -m)" -R true 2>/dev/null; then RUNNER="setarch $(uname -m) -R"; fi
time run_sanitized tsan thread
