#!/usr/bin/env bash
# Reads a device capture: builds the device-log reader, then reads the captures given (a logcat
# threadtime text, a bugreport, its zip, gzip; - for standard input) with the options given, and
# writes the trace into the build directory.
# Usage: bash scripts/logcat.sh [CAPTURE...] [TOOL OPTIONS...]
#        (default: examples/captures/two_processes.txt --check)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEL_BUILD_TOOLS=ON >/dev/null
cmake --build "$build" --target vel_logcat >/dev/null

[ $# -eq 0 ] && set -- examples/captures/two_processes.txt --check
first=""
for arg in "$@"; do
    case "$arg" in -*) ;; *) first=$arg; break ;; esac
done
trace="$build/$(basename "${first:-capture}" | sed 's/\.[^.]*$//').trace.json"
rm -f "$trace"  # never point at a trace an earlier run left
status=0
"$build/tools/logcat/vel_logcat" --trace "$trace" "$@" || status=$?
[ -s "$trace" ] && echo "trace: $trace (open it in the Perfetto UI, https://ui.perfetto.dev)"
exit $status
