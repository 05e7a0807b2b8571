#!/usr/bin/python3
"""Compares the two trace formats on a long run: size and write time of the JSON trace and of the
Perfetto protobuf trace of the same replay.

Writes the plot benchmark's scenario of many rate updates (benchmarks/plot_large.py), plays it with
vel_replay three ways (no trace, --trace run.json, --trace run.pftrace), each --runs times, and
prints the fastest wall time of each, the trace's size, the time the trace adds over the run
without one, and the ratios. Nothing is checked: the figures are for reading."""

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import benchcli  # noqa: E402
from plot_large import write_scenario  # noqa: E402  (the same long run as the plot benchmark)


def parse_args():
    parser = benchcli.Parser(__file__, __doc__)
    parser.add_argument("--updates", type=int, default=300000, help="rate updates in the generated scenario")
    parser.add_argument("--replay", default="build/tools/replay/vel_replay", metavar="PATH",
                        help="the replay tool")
    parser.add_argument("--runs", type=int, default=3, help="runs of each; the fastest is shown")
    parser.add_argument("--dir", metavar="DIR", help="keep the scenario and the traces in DIR "
                        "(default: a temporary folder, removed afterwards)")
    return parser.parse_args()


def fastest(command, runs):
    best = None
    for _ in range(runs):
        started = time.perf_counter()
        subprocess.run(command, stdout=subprocess.DEVNULL, check=True)
        elapsed = time.perf_counter() - started
        best = elapsed if best is None else min(best, elapsed)
    return best


def main():
    args = parse_args()
    with benchcli.work_folder(args.dir, "vel_trace_formats.") as work:
        scenario = os.path.join(work, "long.scn")
        write_scenario(scenario, args.updates)
        bare = fastest([args.replay, scenario, "--no-summary"], args.runs)
        print(f"{'trace':8} {'updates':>8} {'wall s':>8} {'trace s':>8} {'MiB':>8}")
        print(f"{'none':8} {args.updates:8} {bare:8.2f} {'':>8} {'':>8}")
        figures = {}
        for name in ("run.json", "run.pftrace"):
            path = os.path.join(work, name)
            wall = fastest([args.replay, scenario, "--no-summary", "--trace", path], args.runs)
            size = os.path.getsize(path)
            figures[name] = (wall - bare, size)
            print(f"{name:8} {args.updates:8} {wall:8.2f} {wall - bare:8.2f} {size / 2**20:8.1f}")
        (json_time, json_size), (proto_time, proto_size) = figures["run.json"], figures["run.pftrace"]
        print(f"pftrace / json: size {proto_size / json_size:.3f}, "
              f"write time {proto_time / json_time if json_time > 0 else float('nan'):.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(benchcli.run("benchmarks/trace_formats.py", main))
