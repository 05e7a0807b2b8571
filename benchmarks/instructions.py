#!/usr/bin/env python3
"""Counts the instructions of one iteration of each single-threaded benchmark and its floor.

Each benchmark runs twice under callgrind with fixed iteration counts, counting only inside the
benchmark's own function (its set-up and timed loop, with all they call), so that the harness's
timers and report, whose work varies with the times they print, stay out. The difference of the
two totals over the difference of the counts is one iteration, set-up cancelled. Unlike times,
these counts repeat exactly from run to run, so they show where a ratio comes from. A figure with
a fraction is an exact mean: the flipping update alternates a release and an apply."""

import argparse
import os
import re
import subprocess
import sys
import tempfile

from ratios import INSTANCE, PAIRS as TIMED_PAIRS

# (label, operation, floor): the pairs the ratio script times, at every table size; the
# multi-threaded benchmarks are left out, since callgrind runs threads one at a time.
SIZES = (1, 4, 16, 64)
PAIRS = [(label, f"{op}/sessions:{n}", f"{floor}/sessions:{n}")
         for label, op, floor, _ in TIMED_PAIRS if "/real_time" not in op for n in SIZES]
PAIRS += [(name, name, floor) for name, floor, _ in INSTANCE]


# Every benchmark function of the binary; the filter runs one of them per process.
COUNTED = "*::BM_*"


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--binary", default="build/benchmarks/vel_benchmarks", help="the benchmark binary")
    parser.add_argument("--iterations", type=int, nargs=2, default=(1000, 3000), metavar=("FEW", "MANY"),
                        help="the two fixed iteration counts")
    return parser.parse_args()


def total_instructions(binary, name, iterations, directory):
    out = os.path.join(directory, "callgrind.out")
    command = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", f"--toggle-collect={COUNTED}", binary,
               f"--benchmark_filter=^{re.escape(name)}/iterations:", f"--iterations={iterations}"]
    try:
        done = subprocess.run(command, check=False, capture_output=True, text=True)
    except OSError as error:
        sys.exit(f"instructions: cannot run valgrind: {error.strerror} "
                 "(bash scripts/install-deps.sh valgrind installs it)")
    if done.returncode != 0 or "iterations:" not in done.stdout:
        sys.stderr.write(done.stderr[-2000:])
        sys.exit(f"instructions: {name} did not run under callgrind")
    with open(out, encoding="utf-8") as handle:
        match = re.search(r"^summary:\s+(\d+)", handle.read(), re.M)
    if match is None:
        sys.exit(f"instructions: no summary in the callgrind output for {name}")
    if int(match.group(1)) == 0:
        sys.exit(f"instructions: nothing counted for {name}: no function of the binary matches {COUNTED}")
    return int(match.group(1))


def per_iteration(binary, name, counts, directory, cache):
    if name not in cache:
        few, many = counts
        cache[name] = (total_instructions(binary, name, many, directory) -
                       total_instructions(binary, name, few, directory)) / (many - few)
    return cache[name]


def main():
    args = parse_args()
    few, many = args.iterations
    if few <= 0 or many <= few:
        sys.exit("instructions: --iterations needs 0 < FEW < MANY")
    if not os.access(args.binary, os.X_OK):
        sys.exit(f"instructions: {args.binary} is not an executable")
    cache = {}
    with tempfile.TemporaryDirectory() as directory:
        print(f"{'operation':<16} {'size/floor':<24} {'instr':>8} {'floor':>8} {'ratio':>7}")
        for label, name, floor in PAIRS:
            op = per_iteration(args.binary, name, args.iterations, directory, cache)
            base = per_iteration(args.binary, floor, args.iterations, directory, cache)
            size = name.rpartition("/")[2] if "/" in name else f"/{floor}"
            print(f"{label:<16} {size:<24} {op:>8.1f} {base:>8.1f} {op / base:>7.2f}")


if __name__ == "__main__":
    main()
