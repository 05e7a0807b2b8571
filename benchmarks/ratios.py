#!/usr/bin/env python3
"""Runs the benchmark binary and prints each operation's median time over its floor's.

Absolute times on a shared machine wander; the ratio of two figures taken in the same run, with
repetitions interleaved at random, holds still far better. The last line is the summary.

  benchmarks/ratios.py [--binary build/benchmarks/vel_benchmarks] [--runs 3] [-- BENCHMARK OPTIONS...]
  benchmarks/ratios.py --input report.json      (a report of vel_benchmarks --benchmark_format=json)"""

import errno
import json
import os
import statistics
import subprocess
import sys
from collections import defaultdict

import benchcli

# (label, operation family, floor family, target ratio or None). A family is the benchmark name
# without its last "/..." argument part; rows are matched on that argument.
PAIRS = [
    ("update steady", "update_steady", "update_floor", 1.3),
    ("update flipping", "update_flip", "update_floor", None),
    ("update threads", "update_threads/real_time", "update_threads_floor/real_time", None),
    ("add+remove", "add_remove", "add_remove_floor", None),
]
# The instance against a copy in the same binary (the target) and against the same copy made in a
# shared library of its own (what any exported accessor pays for crossing the library boundary).
INSTANCE = [("instance", "shared_ptr_copy", 1.2), ("instance", "shared_ptr_copy_remote", None)]


def parse_args():
    parser = benchcli.Parser(__file__, __doc__)
    parser.add_argument("--binary", default="build/benchmarks/vel_benchmarks", metavar="PATH",
                        help="the benchmark binary")
    parser.add_argument("--repetitions", type=int, default=15, help="repetitions of every benchmark per run")
    parser.add_argument("--runs", type=int, default=1, help="runs of the binary, pooled")
    parser.add_argument("--min-time", default="0.1", metavar="SECONDS",
                        help="seconds per repetition (--benchmark_min_time)")
    parser.add_argument("--input", action="append", metavar="REPORT",
                        help="read this JSON report instead of running (again for more; - reads standard input)")
    parser.add_argument("extra", nargs="*", help="more arguments for the binary, after --")
    return parser.parse_args()


def run_binary(args):
    command = [args.binary, "--benchmark_format=json", f"--benchmark_repetitions={args.repetitions}",
               "--benchmark_enable_random_interleaving=true", "--benchmark_report_aggregates_only=false",
               f"--benchmark_min_time={args.min_time}", *args.extra]
    try:
        done = subprocess.run(command, check=False, capture_output=True, text=True)
    except OSError as error:
        sys.exit(f"cannot run {args.binary}: {error.strerror}")
    if done.returncode != 0:
        sys.stderr.write(done.stderr)
        sys.exit(f"{args.binary} exited with {done.returncode}")
    return done.stdout


def load_report(text, origin):
    try:
        report = json.loads(text)
        entries = report["benchmarks"]
    except (json.JSONDecodeError, KeyError, TypeError) as error:
        sys.exit(f"{origin} is not a benchmark JSON report ({error})")
    return entries


def collect(args):
    """Per benchmark name, the per-repetition times in nanoseconds."""
    reports = []
    if args.input:
        for path in args.input:
            if path == "-":
                try:
                    if sys.stdin is None:  # closed before the interpreter started
                        raise OSError(errno.EBADF, os.strerror(errno.EBADF))
                    reports.append((sys.stdin.read(), "<stdin>"))
                except (OSError, UnicodeDecodeError) as error:
                    sys.exit(f"<stdin>: {getattr(error, 'strerror', None) or error}")
                continue
            try:
                with open(path, encoding="utf-8") as handle:
                    reports.append((handle.read(), path))
            except OSError as error:
                sys.exit(f"{path}: {error.strerror}")
    else:
        reports = [(run_binary(args), args.binary) for _ in range(args.runs)]

    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    times = defaultdict(list)
    for text, origin in reports:
        for entry in load_report(text, origin):
            if entry.get("run_type") != "iteration":
                continue
            if entry.get("error_occurred"):
                sys.exit(f"{entry.get('name')} failed: {entry.get('error_message')}")
            name = entry["run_name"]
            # Threaded runs are timed on the wall clock; the others on the CPU clock, which a
            # preempted run does not inflate.
            key = "real_time" if "/real_time" in name else "cpu_time"
            times[name].append(entry[key] * scale.get(entry.get("time_unit", "ns"), 1.0))
    if not times:
        sys.exit("the report holds no benchmark runs")
    return {name: statistics.median(values) for name, values in times.items()}, \
        {name: len(values) for name, values in times.items()}


def split(name):
    family, _, argument = name.rpartition("/")
    return family, argument


def main():
    args = parse_args()
    medians, counts = collect(args)
    rows = []
    worst = None  # (ratio, size) of steady-state update over its floor
    for label, op_family, floor_family, target in PAIRS:
        for name in sorted((n for n in medians if split(n)[0] == op_family),
                           key=lambda n: int(split(n)[1].split(":")[-1])):
            argument = split(name)[1]
            floor_name = f"{floor_family}/{argument}"
            if floor_name not in medians:
                sys.exit(f"{name} has no floor {floor_name} in the report")
            ratio = medians[name] / medians[floor_name]
            rows.append((label, argument, medians[name], medians[floor_name], ratio, target, counts[name]))
            if op_family == "update_steady" and (worst is None or ratio > worst[0]):
                worst = (ratio, argument.split(":")[-1])
    instance_ratios = []
    for op_name, floor_name, target in INSTANCE:
        for name in (op_name, floor_name):
            if name not in medians:
                sys.exit(f"{name} is missing from the report")
        ratio = medians[op_name] / medians[floor_name]
        instance_ratios.append(ratio)
        rows.append((f"{op_name}", f"/{floor_name}", medians[op_name], medians[floor_name], ratio, target,
                     counts[op_name]))
    if worst is None:
        sys.exit("update_steady is missing from the report")

    print(f"{'operation':<16} {'size/floor':<24} {'median ns':>10} {'floor ns':>10} {'ratio':>7} {'target':>7} {'reps':>5}")
    for label, argument, op_time, floor_time, ratio, target, count in rows:
        target_text = f"{target:.2f}" if target else "-"
        print(f"{label:<16} {argument:<24} {op_time:>10.2f} {floor_time:>10.2f} {ratio:>7.2f} {target_text:>7} {count:>5}")
    print(f"update/floor max ratio {worst[0]:.2f} at {worst[1]} sessions; instance/shared_ptr "
          f"{instance_ratios[0]:.2f} (/shared_ptr in a library {instance_ratios[1]:.2f})")


if __name__ == "__main__":
    sys.exit(benchcli.run("benchmarks/ratios.py", main))
