#!/usr/bin/env bash
# Cross build for AArch64; the whole suite runs under qemu-aarch64, client loading included.
set -euo pipefail
cd "$(dirname "$0")/../.."
prog=.ci/steps/50-aarch64.sh
source scripts/common.sh

bash scripts/install-deps.sh g++-aarch64-linux-gnu qemu-user
mkdir -p build-aarch64
configure build-aarch64/configure.log cmake --preset aarch64
cmake --build --preset aarch64
ctest --preset aarch64 -j "$(nproc)"
