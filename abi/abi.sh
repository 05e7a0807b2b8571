#!/usr/bin/env bash
# Compares the ABI of the built libvelcodec2_hooks.so with the baseline kept next to this script,
# or records a new baseline on purpose.
#   bash abi/abi.sh          check: fails when an existing interface changed or disappeared
#   bash abi/abi.sh update   rewrite abi/libvelcodec2_hooks.abi from the current sources
# Both build the library the same way: host g++, RelWithDebInfo, source paths made relative, so
# the dump does not depend on where the tree is checked out.
set -euo pipefail
cd "$(dirname "$0")/.."

prog=abi/abi.sh
source scripts/common.sh

usage() {
    say "Usage: $prog [check|update]" \
        "Builds libvelcodec2_hooks.so (host g++, RelWithDebInfo, source paths made relative) and" \
        "compares its ABI with abi/libvelcodec2_hooks.abi (check, the default), or rewrites that" \
        "baseline from it (update). Installs abigail-tools when missing (as root)." \
        "" \
        "Environment:" \
        "  ABI_BUILD_DIR=DIR  the build folder (default: build-abi); its build log is DIR/abi-build.log" \
        "" \
        "Exit status: 0 the ABI matches (added symbols only print a note) or the baseline was" \
        "written, 1 the ABI differs or abidiff could not compare, 2 a usage error."
}
mode=${1:-check}
case "$mode" in
    check|update) ;;
    -h|--help) usage; exit 0 ;;
    -*) usage_error "unknown option '$mode'" ;;
    *) usage_error "unknown mode '$mode' (check or update)" ;;
esac
[ $# -le 1 ] || usage_error "unexpected argument '$2'"

bash scripts/install-deps.sh abigail-tools
baseline=abi/libvelcodec2_hooks.abi
build=${ABI_BUILD_DIR:-build-abi}
# The build's output goes to a log, printed (its tail) only when the build fails.
mkdir -p "$build"
log=$build/abi-build.log
logged() {
    if ! "$@" >"$log" 2>&1; then
        echo "abi: failed: $*; the last lines of $log:" >&2
        tail -n 40 "$log" >&2
        exit 1
    fi
}
logged cmake --no-warn-unused-cli -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ \
    -DCMAKE_CXX_FLAGS="-ffile-prefix-map=$PWD/=" -DVEL_SANITIZE= \
    -DVEL_BUILD_TESTS=OFF -DVEL_BUILD_TOOLS=OFF -DVEL_BUILD_BENCHMARKS=OFF -DVEL_BUILD_FUZZERS=OFF
logged cmake --build "$build" --target velcodec2_hooks
library=$build/libvelcodec2_hooks.so

if [ "$mode" = update ]; then
    abidw --no-corpus-path --no-comp-dir-path --type-id-style hash --out-file "$baseline" "$library"
    echo "abi: wrote $baseline; review 'git diff --stat $baseline' and commit it with the change"
    exit 0
fi

# abidiff's exit status is a bit set: 1 tool error, 2 usage error, 4 some change, 8 an
# incompatible change (a removed symbol). Added symbols are compatible, so they are left out of
# the verdict; any other change touches a type or function callers already depend on (the
# controller's fields are public), so it fails too.
report=$(mktemp)
trap 'rm -f "$report"' EXIT
status=0
abidiff --no-added-syms "$baseline" "$library" >"$report" 2>&1 || status=$?
if (( status & 3 )); then
    cat "$report"
    echo "abi: abidiff could not compare $library with $baseline (status $status)" >&2
    exit 1
fi
if (( status & 12 )); then
    cat "$report"
    echo "abi: the library's ABI differs from $baseline (status $status)." >&2
    echo "abi: if the change is intended, run 'bash abi/abi.sh update' and commit the new baseline." >&2
    exit 1
fi
status=0
abidiff "$baseline" "$library" >"$report" 2>&1 || status=$?
if (( status & 4 )); then
    cat "$report"
    echo "abi: compatible additions only; 'bash abi/abi.sh update' records them in the baseline"
else
    echo "abi: $library matches $baseline"
fi
