#!/usr/bin/env bash
# The main job: builds the library, the host stand-ins and the replay tool, then plays one bundled
# scenario through them and writes its trace into the build directory.
# Usage: bash scripts/replay.sh [SCENARIO] [TOOL OPTIONS...]   (default examples/uhd_240fps.scn)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target vel_replay >/dev/null

scenario=${1:-examples/uhd_240fps.scn}
[ $# -gt 0 ] && shift
trace="$build/$(basename "$scenario" .scn).trace.json"
rm -f "$trace"  # a scenario refused as bad input writes none; never point at an older one
status=0
"$build/tools/replay/vel_replay" --trace "$trace" "$@" "$scenario" || status=$?
[ -s "$trace" ] && echo "trace: $trace (open it in the Perfetto UI, https://ui.perfetto.dev)"
# --- the picture of the run, next to the trace (tools/plot); it leaves the exit status alone ---
picture="${trace%.trace.json}.png"
rm -f "$picture"
[ -s "$trace" ] && tools/plot/vel_plot.py "$trace" --out "$picture" && echo "picture: $picture"
# --- end of the picture ---
exit $status
