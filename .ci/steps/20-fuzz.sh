#!/usr/bin/env bash
# Builds the session-sequence, capture-reader, capture-source and line-scanner fuzzers with clang and
# runs each time-boxed from its kept seed corpus.
# A crash fails the step; its input is left in build-fuzz/artifacts/ and belongs in
# fuzzers/regressions/, which SequenceReplayTest replays as a regular test.
set -euo pipefail
cd "$(dirname "$0")/../.."

bash scripts/install-deps.sh clang libclang-rt-14-dev

seconds=${VEL_FUZZ_SECONDS:-20}
dir=build-fuzz
time {
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
        -DVEL_BUILD_FUZZERS=ON -DVEL_BUILD_TESTS=OFF -DVEL_BUILD_TOOLS=OFF >/dev/null
    cmake --build "$dir" -j "$(nproc)" --target session_sequence_fuzzer capture_reader_fuzzer \
        capture_source_fuzzer line_scanner_fuzzer
}
mkdir -p "$dir/work-corpus" "$dir/artifacts"
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
# New inputs go to the working corpus only; the kept corpus stays as committed.
time "$dir/fuzzers/session_sequence_fuzzer" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$dir/artifacts/" "$dir/work-corpus" fuzzers/corpus 2>&1 | tail -n 40

# The device-log reader: capture bytes through the scanner, parser, reconstruction and check.
capture_seconds=${VEL_CAPTURE_FUZZ_SECONDS:-10}
mkdir -p "$dir/capture-work-corpus"
time "$dir/fuzzers/capture_reader_fuzzer" -max_total_time="$capture_seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$dir/artifacts/" "$dir/capture-work-corpus" fuzzers/capture-corpus 2>&1 | tail -n 8

# The capture sources: format detection, gzip, xz, bzip2, zip and UTF-16, as a file and as a pipe,
# in bounded memory (an inflating input is stopped by the fuzzer's own byte limit).
source_seconds=${VEL_SOURCE_FUZZ_SECONDS:-10}
mkdir -p "$dir/source-work-corpus"
time "$dir/fuzzers/capture_source_fuzzer" -max_total_time="$source_seconds" -timeout=10 -rss_limit_mb=512 \
    -print_final_stats=1 -artifact_prefix="$dir/artifacts/" "$dir/source-work-corpus" fuzzers/capture-source-corpus \
    2>&1 | tail -n 8

# The line scanner against a plain reader of the same bytes, at small block sizes.
scanner_seconds=${VEL_SCANNER_FUZZ_SECONDS:-10}
mkdir -p "$dir/scanner-work-corpus"
time "$dir/fuzzers/line_scanner_fuzzer" -max_total_time="$scanner_seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$dir/artifacts/" "$dir/scanner-work-corpus" fuzzers/line-scanner-corpus 2>&1 | tail -n 8
