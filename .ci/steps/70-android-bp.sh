#!/usr/bin/env bash
# Android.bp and CMake list the same sources and version script; the check first proves on edited
# copies that it catches a drift.
set -euo pipefail
cd "$(dirname "$0")/../.."

python3 .ci/check-android-bp.py --self-test
python3 .ci/check-android-bp.py
