#!/usr/bin/env bash
# Runs the benchmark suite once, very briefly, through the ratio script, and counts its
# instructions with small iteration counts, so that neither script rots. Figures from so short a
# run mean nothing and nothing checks them. The suite is built by scripts/test.sh in build/, which
# this step reuses (configuring it first when the step runs on its own).
set -euo pipefail
cd "$(dirname "$0")/../.."

bash scripts/install-deps.sh valgrind  # the host build's packages, and the instruction counter's

build=${BENCH_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEL_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" --target vel_benchmarks
python3 benchmarks/ratios.py --binary "$build/benchmarks/vel_benchmarks" --repetitions 1 --min-time 0.001
time python3 benchmarks/instructions.py --binary "$build/benchmarks/vel_benchmarks" --iterations 10 30
