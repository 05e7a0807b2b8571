#!/usr/bin/env bash
# Android.bp as the Android build reads it: formatted as bpfmt formats it, analysed by Soong in a
# minimal vendor tree, described as CMake describes the library and its tests, the library built
# with the module's flags exporting exactly the listed symbols, and the tests compiled and linked
# for the device's ABI with theirs.
# The project is checked first, so that a fault of its own is reported once, by the stage that
# finds it; the self-test then proves on broken copies that each stage refuses what it should.
set -euo pipefail
cd "$(dirname "$0")/../.."

bash scripts/install-deps.sh blueprint-tools golang-go golang-android-soong-dev \
    golang-github-google-blueprint-dev golang-github-golang-protobuf-1-5-dev libc++-dev libc++abi-dev lld \
    libc6-dev-arm64-cross
# A failed write of the check's output is a failure of its own (status 2), never a silent pass.
status=0
python3 androidbuild/check.py --help >/dev/full 2>/dev/null || status=$?
if [ "$status" != 2 ]; then
    echo "android-bp: check.py --help > /dev/full exited with $status, not 2"
    exit 1
fi
# The check's summary, marked for the CI log; what Soong adds and each stage leaves out is in
# build-soong/report.txt.
python3 androidbuild/check.py | sed 's/^/== /'
log=build-soong/self-test.log
if ! python3 androidbuild/check.py --self-test >"$log" 2>&1; then
    echo "android-bp: the self-test failed; the last lines of $log:"
    tail -n 60 "$log"
    exit 1
fi
echo "== android-bp: $(grep -c ': refused by ' "$log") broken copies refused, each by the stage it breaks ($log)"
