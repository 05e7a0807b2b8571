#!/usr/bin/env bash
# Builds the benchmarks and runs the whole suite once, very briefly, through the ratio script, so
# that neither rots. Figures from so short a run mean nothing and nothing checks them.
set -euo pipefail
cd "$(dirname "$0")/../.."

bash scripts/install-deps.sh  # the host build's packages, so the step also runs on its own

build=${BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEL_BUILD_BENCHMARKS=ON \
      -DVEL_BUILD_TESTS=OFF -DVEL_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" --target vel_benchmarks -j 6
python3 benchmarks/ratios.py --binary "$build/benchmarks/vel_benchmarks" --repetitions 1 --min-time 0.001
