#!/usr/bin/env python3
"""Counts the instructions of one iteration of each single-threaded benchmark and its floor.

Each benchmark runs twice under callgrind with fixed iteration counts, counting only inside the
benchmark's own function (its set-up and timed loop, with all they call), so that the harness's
timers and report, whose work varies with the times they print, stay out. The difference of the
two totals over the difference of the counts is one iteration, set-up cancelled. Unlike times,
these counts repeat exactly from run to run, so they show where a ratio comes from. A figure with
a fraction is an exact mean: the flipping update alternates a release and an apply.

  benchmarks/instructions.py [--binary build/benchmarks/vel_benchmarks] [--iterations 1000 3000]
  (runs under valgrind: bash scripts/install-deps.sh valgrind installs it)"""

import os
import re
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

import benchcli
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
    parser = benchcli.Parser(__file__, __doc__)
    parser.add_argument("--binary", default="build/benchmarks/vel_benchmarks", metavar="PATH",
                        help="the benchmark binary")
    parser.add_argument("--iterations", type=int, nargs=2, default=(1000, 3000), metavar=("FEW", "MANY"),
                        help="the two fixed iteration counts (their difference even)")
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)),
                        help="runs under callgrind at once (the counts do not depend on it; default: every CPU)")
    return parser.parse_args()


class RunFailed(Exception):
    """One run under callgrind went wrong: the message, and what the run wrote to standard error."""

    def __init__(self, message, detail=""):
        super().__init__(message)
        self.detail = detail


def total_instructions(binary, name, iterations, out):
    command = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", f"--toggle-collect={COUNTED}", binary,
               f"--benchmark_filter=^{re.escape(name)}/iterations:", f"--iterations={iterations}"]
    try:
        done = subprocess.run(command, check=False, capture_output=True, text=True)
    except OSError as error:
        raise RunFailed(f"cannot run valgrind: {error.strerror} (bash scripts/install-deps.sh valgrind installs it)")
    if done.returncode != 0 or "iterations:" not in done.stdout:
        raise RunFailed(f"{name} did not run under callgrind", done.stderr[-2000:])
    with open(out, encoding="utf-8") as handle:
        match = re.search(r"^summary:\s+(\d+)", handle.read(), re.M)
    if match is None:
        raise RunFailed(f"no summary in the callgrind output for {name}")
    if int(match.group(1)) == 0:
        raise RunFailed(f"nothing counted for {name}: no function of the binary matches {COUNTED}")
    return int(match.group(1))


def main():
    args = parse_args()
    few, many = args.iterations
    if few <= 0 or many <= few:
        sys.exit("--iterations needs 0 < FEW < MANY")
    if (many - few) % 2:
        # The flipping update alternates two paths; an odd difference counts one of them once more.
        sys.exit("--iterations needs an even MANY - FEW, so that every pair of paths is whole")
    if args.jobs <= 0:
        sys.exit("--jobs needs a positive number")
    if not os.access(args.binary, os.X_OK):
        sys.exit(f"{args.binary} is not an executable")
    names = list(dict.fromkeys(name for _, op, floor in PAIRS for name in (op, floor)))
    with tempfile.TemporaryDirectory() as directory, ThreadPoolExecutor(args.jobs) as pool:
        runs = {(name, n): pool.submit(total_instructions, args.binary, name, n,
                                       os.path.join(directory, f"callgrind.{index}.{n}.out"))
                for index, name in enumerate(names) for n in (few, many)}
        try:
            per_iteration = {name: (runs[name, many].result() - runs[name, few].result()) / (many - few)
                             for name in names}
        except RunFailed as failure:
            pool.shutdown(cancel_futures=True)
            sys.stderr.write(failure.detail)
            sys.exit(f"{failure}")
    print(f"{'operation':<16} {'size/floor':<24} {'instr':>8} {'floor':>8} {'ratio':>7}")
    for label, name, floor in PAIRS:
        op, base = per_iteration[name], per_iteration[floor]
        size = name.rpartition("/")[2] if "/" in name else f"/{floor}"
        print(f"{label:<16} {size:<24} {op:>8.1f} {base:>8.1f} {op / base:>7.2f}")


if __name__ == "__main__":
    sys.exit(benchcli.run("benchmarks/instructions.py", main))
