#!/usr/bin/env bash
# Reads a device capture: builds the device-log reader, then reads the captures given with the
# options given and writes the trace into the build directory.
# `bash scripts/logcat.sh --help` says how to use it.
set -euo pipefail
cd "$(dirname "$0")/.."
prog=scripts/logcat.sh
source scripts/common.sh

build=${BUILD_DIR:-build}
default_capture=examples/captures/two_processes.txt
usage() {
    say "Usage: $prog [CAPTURE...] [VEL_LOGCAT OPTIONS...]" \
        "Builds vel_logcat in the build folder and reads the captures (logcat text, a bugreport, its" \
        "zip, a Perfetto trace, compressed or not; - reads standard input) as one log, writing the trace to" \
        "BUILD_DIR/NAME.trace.json, NAME from the first capture." \
        "With no capture it reads the bundled $default_capture, and with no option at all" \
        "it adds --check." \
        "" \
        "The options go to vel_logcat as given, before or after the captures (see vel_logcat --help):" \
        "--check, --trace FILE (replaces the script's own trace), --no-summary, --no-timeline." \
        "" \
        "Environment:" \
        "  BUILD_DIR=DIR          the build folder (default: build; now: $build)" \
        "  VEL_LOGCAT_NO_BUILD=1  read with the vel_logcat already built there; install and build nothing" \
        "" \
        "Exit status: vel_logcat's: 0 read (and with --check nothing contradicts the policy)," \
        "1 a contradiction, 2 a capture that cannot be read, a usage error or an output that cannot" \
        "be written."
}

# The script's own options only: its usage, and a user's --trace or --each, which leave out the
# script's trace. No option's value can look like an option (the tool refuses that), so a word
# before -- that is one of these is that option. The captures are the tool's to find (below).
args=("$@")
trace=""
each=""
for ((i = 0; i < ${#args[@]}; ++i)); do
    word=${args[$i]}
    case "$word" in
        --) break ;;
        -h|--help) usage; exit 0 ;;
        --trace=*)
            trace=${word#--trace=}
            [ -n "$trace" ] || usage_error "option '--trace' needs a non-empty value" ;;
        --trace)
            # Never the next option as the value of an empty one.
            trace=${args[$((i + 1))]:-}
            [ -n "$trace" ] && [[ $trace != -?* ]] || usage_error "option '--trace' needs a non-empty value"
            i=$((i + 1)) ;;
        --each) each=1 ;;
    esac
done

if [ -z "${VEL_LOGCAT_NO_BUILD:-}" ]; then
    bash scripts/install-deps.sh
    mkdir -p "$build"
    quietly "$build/logcat-script-build.log" \
        cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEL_BUILD_TOOLS=ON
    quietly "$build/logcat-script-build.log" cmake --build "$build" --target vel_logcat
fi

# The captures, as vel_logcat reads its command line: it knows which of its options take a value.
# A usage mistake is told by the tool, in its words.
operands=$build/logcat-script-operands
"$build/tools/logcat/vel_logcat" --operands "${args[@]}" >"$operands" || exit $?
mapfile -d '' -t captures <"$operands"
rm -f -- "$operands"
first=${captures[0]:-}

# Options alone still read the bundled capture; nothing at all reads it with the check.
if [ ${#args[@]} -eq 0 ]; then
    args=(--check)
fi
if [ -z "$first" ]; then
    first=$default_capture
    args+=("$first")
fi
# --each gives one result per capture and writes no trace, so none is added for it.
if [ -z "$trace" ] && [ -z "$each" ]; then
    name=$(basename -- "$first")
    [ "$first" = - ] && name=stdin
    trace="$build/${name%.*}.trace.json"
    rm -f -- "$trace"  # never point at a trace an earlier run left
    args=(--trace "$trace" "${args[@]}")
fi
# Only a trace this run wrote is pointed at; a user's file left from before is not.
before=$(signature "$trace")
status=0
"$build/tools/logcat/vel_logcat" "${args[@]}" || status=$?
if [ -n "$trace" ] && [ -s "$trace" ] && [ "$(signature "$trace")" != "$before" ]; then
    say "trace: $(printable "$trace") (open it in the Perfetto UI, https://ui.perfetto.dev)"
fi
exit $status
