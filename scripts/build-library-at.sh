#!/usr/bin/env bash
# Builds libvelcodec2_hooks.so as it was at a commit of this tree, and nothing else, into a folder:
# the old or new build that `vel_replay --compare OLD.so NEW.so ...` plays side by side.
set -euo pipefail
cd "$(dirname "$0")/.."
prog=scripts/build-library-at.sh
source scripts/common.sh

usage() {
    say "Usage: $prog COMMIT DIR" \
        "Builds the library of this tree at COMMIT (a commit, a branch, a tag: anything git names)" \
        "from a copy of that commit's files (git archive; the working tree is not touched), with" \
        "CMake and Ninja, RelWithDebInfo, the tests and tools left out, and copies" \
        "libvelcodec2_hooks.so into DIR (made when missing). The build folder is a temporary one" \
        "under TMPDIR, removed at the end." \
        "" \
        "  -h, --help  print this text and exit" \
        "" \
        "Environment:" \
        "  CXX=COMPILER  the compiler (default: c++); the tools that play the build must use the same" \
        "                standard library" \
        "  TMPDIR=DIR    where the temporary build folder goes (default: /tmp)" \
        "" \
        "Exit status: 0 built, 2 a usage error, a commit git does not know or a failed build."
}

args=()
dashes=""
for word in "$@"; do
    if [ -z "$dashes" ]; then
        case "$word" in
            --) dashes=1; continue ;;
            -h|--help) usage; exit 0 ;;
            -?*) usage_error "unknown option '$(printable "$word")'" ;;
        esac
    fi
    args+=("$word")
done
[ "${#args[@]}" -ge 2 ] || usage_error "COMMIT and DIR are needed"
[ "${#args[@]}" -eq 2 ] || usage_error "unexpected argument '$(printable "${args[2]}")'"
commit=${args[0]}
dir=${args[1]}

revision=$(git rev-parse --verify --quiet "$commit^{commit}") ||
    { echo "$prog: error: $(printable "$commit"): no commit of this tree" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/build-library-at.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src"
git archive "$revision" | tar -x -C "$work/src"
quietly "$work/configure.log" cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVEL_BUILD_TESTS=OFF -DVEL_BUILD_TOOLS=OFF -DVEL_BUILD_BENCHMARKS=OFF -DVEL_BUILD_FUZZERS=OFF
quietly "$work/build.log" cmake --build "$work/build" --target velcodec2_hooks
mkdir -p "$dir"
cp "$work/build/libvelcodec2_hooks.so" "$dir/libvelcodec2_hooks.so"
say "$(printable "$dir")/libvelcodec2_hooks.so: the library at ${revision:0:12}"
