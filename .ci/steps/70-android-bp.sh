#!/usr/bin/env bash
# Android.bp as the Android build reads it: formatted as bpfmt formats it, analysed by Soong in a
# minimal vendor tree, described as CMake describes the library and its tests, the library built
# with the module's flags exporting exactly the listed symbols, and the tests compiling with theirs.
# The project is checked first, so that a fault of its own is reported once, by the stage that
# finds it; the self-test then proves on broken copies that each stage refuses what it should.
set -euo pipefail
cd "$(dirname "$0")/../.."

bash scripts/install-deps.sh blueprint-tools golang-go golang-android-soong-dev \
    golang-github-google-blueprint-dev golang-github-golang-protobuf-1-5-dev libc++-dev libc++abi-dev lld
python3 androidbuild/check.py
python3 androidbuild/check.py --self-test
