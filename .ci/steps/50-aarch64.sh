#!/usr/bin/env bash
# Cross build for AArch64; the whole suite runs under qemu-aarch64, client loading included.
set -euo pipefail
cd "$(dirname "$0")/../.."

bash scripts/install-deps.sh g++-aarch64-linux-gnu qemu-user
cmake --preset aarch64 >/dev/null
cmake --build --preset aarch64
ctest --preset aarch64 -j "$(nproc)"
