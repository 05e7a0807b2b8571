#!/usr/bin/env bash
# The main job: builds the library, the host stand-ins and the tools, then plays one bundled
# scenario through them, writes its trace into the build directory and draws its picture there.
# `bash scripts/replay.sh --help` says how to use it.
set -euo pipefail
cd "$(dirname "$0")/.."
prog=scripts/replay.sh
source scripts/common.sh

build=${BUILD_DIR:-build}
usage() {
    say "Usage: $prog [SCENARIO] [VEL_REPLAY OPTIONS...]" \
        "Builds vel_replay and vel_logcat (with the library and the host stand-ins) in the build folder," \
        "plays SCENARIO through vel_replay (default examples/uhd_240fps.scn; - reads standard input)," \
        "writes the run's trace to BUILD_DIR/NAME.trace.json and draws its picture beside it," \
        "BUILD_DIR/NAME.png." \
        "" \
        "The options go to vel_replay as given, before or after the scenario (see vel_replay --help):" \
        "--trace FILE replaces the script's own trace (the picture goes beside it), --logcat FILE," \
        "--client-dir DIR, --keep-going, --no-summary." \
        "" \
        "Environment:" \
        "  BUILD_DIR=DIR          the build folder (default: build; now: $build)" \
        "  VEL_REPLAY_NO_BUILD=1  play with the vel_replay already built there; install and build nothing" \
        "" \
        "Exit status: vel_replay's: 0 every expectation held, 1 an expectation failed, 2 bad input," \
        "a usage error or an output that cannot be written, 3 the run failed. The picture does not" \
        "change it. When standard output is closed early (| head), the timeline is cut, the trace is" \
        "whole and the picture is drawn."
}

# The script's own options only: its usage, and a user's --trace, which replaces the script's
# own. No option's value can look like an option (the tool refuses that), so a word before --
# that is one of these is that option. The scenario is the tool's to find (below).
args=("$@")
trace=""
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
    esac
done

if [ -z "${VEL_REPLAY_NO_BUILD:-}" ]; then
    bash scripts/install-deps.sh
    mkdir -p "$build"
    quietly "$build/replay-script-build.log" \
        cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEL_BUILD_TOOLS=ON
    # vel_logcat too: the README's commands after this one use both tools; and the library's rules
    # the plotter draws by, which the build writes for its launcher.
    quietly "$build/replay-script-build.log" cmake --build "$build" --target vel_replay vel_logcat \
        vel_plot_rules_module
fi

# The scenario, as vel_replay reads its command line: it knows which of its options take a value.
# A usage mistake is told by the tool, in its words.
operands=$build/replay-script-operands
"$build/tools/replay/vel_replay" --operands "${args[@]}" >"$operands" || exit $?
mapfile -d '' -t scenarios <"$operands"
rm -f -- "$operands"
scenario=${scenarios[0]:-}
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
before=$(signature "$trace")
status=0
if [ -t 1 ]; then
    "$build/tools/replay/vel_replay" "${args[@]}" || status=$?
else
    # A reader that stops early (| head) must cut the timeline only: the tool plays on into a
    # drain, so that the trace is whole and the picture is still drawn.
    drain() { cat 2>/dev/null || cat >/dev/null; }
    set +e
    "$build/tools/replay/vel_replay" "${args[@]}" | drain
    status=${PIPESTATUS[0]}
    set -e
fi
# --- the picture of the run, next to the trace this run wrote (tools/plot); exit status untouched ---
picture=${trace%.json}
picture=${picture%.trace}.png
lines=()
if [ -s "$trace" ] && [ "$(signature "$trace")" != "$before" ]; then
    lines+=("trace: $(printable "$trace") (open it in the Perfetto UI, https://ui.perfetto.dev)")
    if "$build/tools/plot/vel_plot" "$trace" --out "$picture" >/dev/null; then lines+=("picture: $(printable "$picture")"); fi
fi
# --- end of the picture ---
# Written last: when standard output is closed, this is where the script ends, everything done.
if [ ${#lines[@]} -gt 0 ]; then say "${lines[@]}"; fi
exit $status
