#!/usr/bin/env bash
# Builds what the demo needs and plays the road of one 2160p session through the host stand-ins.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target vel_demo >/dev/null
"$build/tools/demo/vel_demo" "$build/hoststubs/libvelperf_client_full.so"
