#!/usr/bin/env bash
# Builds the session-sequence, capture-reader, capture-source and line-scanner fuzzers with clang and
# runs each time-boxed from its kept seed corpus.
# A crash fails the step; its input is left in build-fuzz/artifacts/ and belongs in
# fuzzers/regressions/, which SequenceReplayTest replays as a regular test. Each fuzzer's own output
# goes to build-fuzz/NAME.log, whose tail is shown when it fails; the step prints one line per fuzzer.
set -euo pipefail
cd "$(dirname "$0")/../.."

bash scripts/install-deps.sh clang libclang-rt-14-dev

dir=build-fuzz
start=$SECONDS
mkdir -p "$dir"
if ! { cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
           -DVEL_BUILD_FUZZERS=ON -DVEL_BUILD_TESTS=OFF -DVEL_BUILD_TOOLS=OFF &&
       cmake --build "$dir" -j "$(nproc)" --target session_sequence_fuzzer capture_reader_fuzzer \
           capture_source_fuzzer line_scanner_fuzzer; } >"$dir/build.log" 2>&1; then
    echo "the fuzzers' build failed; the last lines of $dir/build.log:"
    tail -n 40 "$dir/build.log"
    exit 1
fi
echo "== fuzz: the four fuzzers built in $((SECONDS - start)) s"
mkdir -p "$dir/artifacts"
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1

# fuzz NAME SECONDS KEPT-CORPUS [LIBFUZZER-OPTION...]: new inputs go to a working corpus of its
# own; the kept corpus stays as committed.
fuzz() {
    local name=$1 seconds=$2 corpus=$3; shift 3
    local log=$dir/$name.log work=$dir/$name-work-corpus start=$SECONDS
    mkdir -p "$work"
    if ! "$dir/fuzzers/$name" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
            -artifact_prefix="$dir/artifacts/" "$@" "$work" "$corpus" >"$log" 2>&1; then
        echo "$name failed; the last lines of $log:"
        tail -n 40 "$log"
        exit 1
    fi
    local runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "== fuzz: $name ran ${runs:-an unknown number of} inputs in $((SECONDS - start)) s from $corpus, no crash"
}

# The session sequences against the model of the controller.
fuzz session_sequence_fuzzer "${VEL_FUZZ_SECONDS:-20}" fuzzers/corpus
# The device-log reader: capture bytes through the scanner, parser, reconstruction and check.
fuzz capture_reader_fuzzer "${VEL_CAPTURE_FUZZ_SECONDS:-10}" fuzzers/capture-corpus
# The capture sources: format detection, gzip, xz, bzip2, zip and UTF-16, as a file and as a pipe,
# in bounded memory (an inflating input is stopped by the fuzzer's own byte limit).
fuzz capture_source_fuzzer "${VEL_SOURCE_FUZZ_SECONDS:-10}" fuzzers/capture-source-corpus -rss_limit_mb=512
# The line scanner against a plain reader of the same bytes, at small block sizes.
fuzz line_scanner_fuzzer "${VEL_SCANNER_FUZZ_SECONDS:-10}" fuzzers/line-scanner-corpus
