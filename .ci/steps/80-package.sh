#!/usr/bin/env bash
# The installed package as a host project consumes it: install into a prefix, move the prefix, then
# build and run examples/consumer from a copy outside the tree against that prefix alone, once
# through CMake and once through pkg-config; a prefix without the stand-ins must be refused, and so
# must a component the package does not have.
set -euo pipefail
cd "$(dirname "$0")/../.."

bash scripts/install-deps.sh pkgconf
root=$PWD
build=${PACKAGE_BUILD_DIR:-build-package}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package: $*" >&2; exit 1; }
# A build's output goes to a log, printed (its tail) only when the build fails.
logged() {
    local log=$1; shift
    if ! "$@" >"$log" 2>&1; then
        echo "package: failed: $*; the last lines of $log:" >&2
        tail -n 40 "$log" >&2
        exit 1
    fi
}

mkdir -p "$build"
log=$build/package-step.log
logged "$log" cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEL_BUILD_TESTS=OFF -DVEL_BUILD_TOOLS=OFF
logged "$log.build" cmake --build "$build"
logged "$log.install" cmake --install "$build" --prefix "$work/stage"
logged "$log.install" cmake --install "$build" --prefix "$work/library-only" --component library
# Whatever still names the staging prefix or the tree breaks once the prefix has moved.
mv "$work/stage" "$work/prefix"
prefix=$work/prefix
if grep -rlF -e "$work/stage" -e "$root" "$prefix/include" "$prefix/lib/cmake" "$prefix/lib/pkgconfig"; then
    fail "the files above name the staging prefix or the source tree"
fi
for library in "$prefix"/lib/*.so; do
    runpath=$(readelf -d "$library" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
    [ -z "$runpath" ] || [ "$runpath" = '$ORIGIN' ] || fail "$library has RUNPATH $runpath"
done

# Each installed header compiles on its own with nothing but the include directories its target
# gives: the library's for its headers, the stand-ins' as well for theirs.
include=$prefix/include/velcodec2_hooks
compile_alone() {
    local header=$1; shift
    echo "#include \"${header#"$include"/}\"" |
        ${CXX:-c++} -std=c++17 -fsyntax-only -Wall -Wextra -Werror "$@" -x c++ - ||
        fail "$header does not compile on its own"
}
for header in "$include"/vel/*.h "$include"/*.h; do compile_alone "$header" -I"$include"; done
for header in "$include"/host/*.h; do compile_alone "$header" -I"$include" -I"$include/host"; done

cp -r examples/consumer "$work/src"
logged "$log.consumer" cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
logged "$log.consumer" cmake --build "$work/build"
ctest --test-dir "$work/build" --output-on-failure

# It reached the library through the package only: no build file names the tree, the component sees
# the library's include directory alone, the test adds the stand-ins' one and names the client
# variant of the installed component, and both load the libraries from the prefix.
if grep -lF "$root" "$work/build/build.ninja" "$work/build/CMakeCache.txt" "$work/build/compile_commands.json"; then
    fail "the consumer's build names the source tree $root"
fi
python3 - "$work/build/compile_commands.json" "$include" <<'EOF'
import json, shlex, sys
commands, include = sys.argv[1], sys.argv[2]
expected = {"ToyDecoder.cpp": [include], "ToyDecoderTest.cpp": [include, include + "/host"]}
seen = {}
for entry in json.load(open(commands)):
    words = shlex.split(entry["command"])
    dirs = [words[i + 1] for i, word in enumerate(words) if word in ("-I", "-isystem")]
    dirs += [word[2:] for word in words if word.startswith("-I") and len(word) > 2]
    seen[entry["file"].rsplit("/", 1)[-1]] = dirs
if seen != expected:
    sys.exit(f"package: include directories {seen}, expected {expected}")
EOF
grep -qF "toy_decoder_test\" \"$prefix/lib/libvelperf_client_full.so\"" "$work/build/CTestTestfile.cmake" ||
    fail "the test does not take its client variant from the hoststubs component in $prefix"
for binary in libtoy_decoder.so toy_decoder_test; do
    # Captured first: grep -q would close the pipe at its first match while ldd still writes, and
    # pipefail would then fail a good tree.
    loaded=$(ldd "$work/build/$binary")
    for needed in libvelcodec2_hooks.so libvelcodec2_base.so liblog.so; do
        grep -qF "$needed => $prefix/lib/$needed" <<<"$loaded" || fail "$binary does not load $needed from $prefix/lib"
    done
done

# The same component and test through pkg-config, which sees only the prefix.
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig
libdir=$(pkg-config --variable=libdir velcodec2_hooks)
${CXX:-c++} -std=c++17 -Wall -Wextra -Werror "$work/src/ToyDecoder.cpp" "$work/src/ToyDecoderTest.cpp" \
    $(pkg-config --cflags --libs velcodec2_hooks-hoststubs) -Wl,-rpath,"$libdir" -o "$work/pc_test"
"$work/pc_test" "$(pkg-config --variable=clientdir velcodec2_hooks-hoststubs)/libvelperf_client_full.so" 2>/dev/null ||
    fail "the test built through pkg-config failed"

# Without the stand-ins, the package refuses and says which component is missing.
if cmake -S "$work/src" -B "$work/build-library-only" -G Ninja -DCMAKE_PREFIX_PATH="$work/library-only" \
         -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DTOY_BUILD_TESTS=OFF >"$work/refused.log" 2>&1; then
    fail "a prefix without the hoststubs component was accepted"
fi
refusal=$(tr -s ' \n' ' ' <"$work/refused.log")
if ! grep -qF "come from the package's hoststubs component" <<<"$refusal"; then
    cat "$work/refused.log"
    fail "no word of the missing component"
fi
# Both install components may be named to find_package; a component it does not have is refused.
mkdir "$work/components"
find_components() {
    printf 'cmake_minimum_required(VERSION 3.20)\nproject(components NONE)\n%s\n' \
        "find_package(velcodec2_hooks 1.0 CONFIG REQUIRED COMPONENTS $*)" >"$work/components/CMakeLists.txt"
    cmake -S "$work/components" -B "$work/components/build-$1" -DCMAKE_PREFIX_PATH="$prefix" \
          -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$work/components.log" 2>&1
}
find_components library hoststubs || { cat "$work/components.log"; fail "COMPONENTS library hoststubs refused"; }
if find_components no_such_component; then fail "an unknown component was accepted"; fi

echo "== package: installed, moved, consumed through CMake and pkg-config; a missing or unknown component refused"
