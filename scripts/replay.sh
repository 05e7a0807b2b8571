#!/usr/bin/env bash
# The main job: builds the library, the host stand-ins and the replay tool, then plays one bundled
# scenario through them and writes its trace into the build directory.
# Usage: bash scripts/replay.sh [SCENARIO] [TOOL OPTIONS...]   (default examples/uhd_240fps.scn)
# The options go to vel_replay as given, in any order around the scenario; a --trace among them
# replaces the trace the script would write. VEL_REPLAY_NO_BUILD=1 plays with the tool already
# built in the build directory (BUILD_DIR, default build) instead of building first.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build}
if [ -z "${VEL_REPLAY_NO_BUILD:-}" ]; then
  bash scripts/install-deps.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEL_BUILD_TOOLS=ON >/dev/null
  cmake --build "$build" --target vel_replay >/dev/null
fi

# The scenario is the first word that is neither an option nor an option's value; a user's
# --trace is noted so that the script's own is left out.
args=("$@")
scenario=""
trace=""
for ((i = 0; i < ${#args[@]}; ++i)); do
  word=${args[$i]}
  case "$word" in
    --trace=*) trace=${word#--trace=} ;;
    --trace|--logcat|--client-dir)
      [ "$word" = --trace ] && trace=${args[$((i + 1))]:-}
      i=$((i + 1)) ;;
    -) [ -z "$scenario" ] && scenario=- ;;
    -*) ;;
    *) [ -z "$scenario" ] && scenario=$word ;;
  esac
done
if [ -z "$scenario" ]; then
  scenario=examples/uhd_240fps.scn
  args+=("$scenario")
fi
if [ -z "$trace" ]; then
  name=$(basename -- "$scenario" .scn)
  [ "$scenario" = - ] && name=stdin
  trace="$build/$name.trace.json"
  rm -f -- "$trace"  # a scenario refused as bad input writes none; never point at an older one
  args=(--trace "$trace" "${args[@]}")
fi
# Only a trace this run wrote is pointed at; a user's file left from before is not.
before=$(mktemp)
trap 'rm -f "$before"' EXIT
status=0
"$build/tools/replay/vel_replay" "${args[@]}" || status=$?
if [ -s "$trace" ] && [ "$trace" -nt "$before" ]; then
  echo "trace: $trace (open it in the Perfetto UI, https://ui.perfetto.dev)"
fi
# --- the picture of the run, next to the trace this run wrote (tools/plot); exit status untouched ---
picture=${trace%.json}
picture=${picture%.trace}.png
if [ -s "$trace" ] && [ "$trace" -nt "$before" ]; then
  tools/plot/vel_plot.py "$trace" --out "$picture" && echo "picture: $picture"
fi
# --- end of the picture ---
exit $status
