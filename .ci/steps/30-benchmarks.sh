#!/usr/bin/env bash
# Runs the benchmark suite once, very briefly, through the ratio script, and counts its
# instructions with small iteration counts, so that neither script rots. Times from so short a run
# mean nothing and nothing checks them, so the ratios go to build/benchmarks-step.log only; the
# instruction counts are checked to repeat. The suite is built by scripts/test.sh in build/, which
# this step reuses (configuring it first when the step runs on its own).
set -euo pipefail
cd "$(dirname "$0")/../.."

bash scripts/install-deps.sh valgrind  # the host build's packages, and the instruction counter's

build=${BENCH_BUILD_DIR:-build}
log=$build/benchmarks-step.log
mkdir -p "$build"
logged() {
    if ! "$@" >>"$log" 2>&1; then
        echo "failed: $*; the last lines of $log:"
        tail -n 40 "$log"
        exit 1
    fi
}
: >"$log"
logged cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEL_BUILD_BENCHMARKS=ON
logged cmake --build "$build" --target vel_benchmarks
start=$SECONDS
logged python3 benchmarks/ratios.py --binary "$build/benchmarks/vel_benchmarks" --repetitions 1 --min-time 0.001
echo "== benchmarks: ratios.py ran the suite once in $((SECONDS - start)) s (figures in $log, not checked)"
counts() { python3 benchmarks/instructions.py --binary "$build/benchmarks/vel_benchmarks" --iterations "$@"; }
start=$SECONDS
first=$(counts 10 30)
printf '%s\n' "$first" >>"$log"
# An odd difference would count one of the flipping update's two paths once more: refused.
if counts 10 31 >>"$log" 2>&1; then
    echo "instructions.py accepted iteration counts 10 and 31, whose difference is odd" >&2
    exit 1
fi
# The counts are exact, so other iteration counts give the same table to the last digit.
second=$(counts 20 40)
if [ "$first" != "$second" ]; then
    echo "instruction counts differ between --iterations 10 30 and 20 40:" >&2
    diff <(printf '%s\n' "$first") <(printf '%s\n' "$second") >&2 || true
    exit 1
fi
echo "== benchmarks: instruction counts for --iterations 10 30 and 20 40 agree to the last digit," \
    "10 31 refused ($((SECONDS - start)) s)"
