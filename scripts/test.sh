#!/usr/bin/env bash
# Builds the library, the host stand-ins, the tools, the tests and the benchmarks (built only, so
# that they cannot rot unseen) and runs every test. The fuzzer needs clang's libFuzzer and a build
# of its own: .ci/steps/20-fuzz.sh builds and runs it. `bash scripts/test.sh --help` says more.
set -euo pipefail
cd "$(dirname "$0")/.."
prog=scripts/test.sh
source scripts/common.sh

build=${BUILD_DIR:-build}
usage() {
    say "Usage: $prog [-DNAME=VALUE | -UNAME]..." \
        "Installs the Debian packages the build needs (scripts/install-deps.sh; as root), configures" \
        "the build folder with CMake (Ninja, RelWithDebInfo, tests, tools and benchmarks on), builds" \
        "everything and runs every test with ctest. The benchmarks are built, not run; the fuzzers" \
        "are built by .ci/steps/20-fuzz.sh." \
        "" \
        "  -DNAME=VALUE, -UNAME  set or unset a CMake cache entry of the build folder" \
        "  -h, --help            print this text and exit" \
        "" \
        "Environment:" \
        "  BUILD_DIR=DIR                the build folder (default: build; now: $build)" \
        "  CXX=COMPILER                 the compiler of a new build folder (default: c++, g++ on Debian)" \
        "  CMAKE_BUILD_PARALLEL_LEVEL=N compile jobs (default: Ninja's, the cores plus two)" \
        "  VEL_APT_LOCK_TIMEOUT=SECONDS how long the installer waits for apt's locks (default: 600)" \
        "" \
        "Exit status: 0 every test passed, 1 a test failed, 2 a usage error or a failed install," \
        "configuration or build."
}

cmake_args=()
dashes=""
for word in "$@"; do
    [ -z "$dashes" ] || usage_error "unexpected argument '$word'"
    case "$word" in
        --) dashes=1 ;;
        -h|--help) usage; exit 0 ;;
        -D|-U) usage_error "option '$word' needs a non-empty value" ;;
        -D?*|-U?*) cmake_args+=("$word") ;;
        *) usage_error "unknown option '$word'" ;;
    esac
done

bash scripts/install-deps.sh || exit 2
# Named, not left to the cache: a build folder configured once without tests or tools (as for an
# install) would otherwise build and run nothing, and pass.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEL_BUILD_TESTS=ON -DVEL_BUILD_TOOLS=ON \
      -DVEL_BUILD_BENCHMARKS=ON ${cmake_args[@]+"${cmake_args[@]}"} || exit 2
cmake --build "$build" || exit 2
# One line per test: ctest's "Start N: NAME" lines only announce the line that follows. The
# bundled examples play first and alone: a wrong example fails a dozen suites that play it, and
# its own test, which names it, is then the first and only failure shown.
run_tests() {
    ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$(nproc)" "$@" |
        grep --line-buffered -v -E '^ +Start +[0-9]+: '
}
examples='^replay\.example\.'
run_tests -R "$examples" || exit 1
run_tests -E "$examples" || exit 1
