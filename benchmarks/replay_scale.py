#!/usr/bin/env python3
"""Plays generated scenarios of growing size through vel_replay and prints wall time and max RSS.

Three families: many sessions enrolled at once and then stopped; the same sessions each given a
rate before they stop; and many rate updates over four sessions whose total crosses the low-rate
range, so hints are applied and released all along. With every rate known, each evaluation of the
policy visits the whole table (the library's own rule), so the "rated" family grows with the
square of the sessions in the library itself; the tool's part stays linear, as the first family
shows.
Each size runs without and with --trace. The growth columns divide each figure by the one of the
size before: with memory and time linear in the events, they stay near the size ratio (RSS less,
as the process has a fixed part). Targets are printed beside the figures; nothing fails.

  benchmarks/replay_scale.py [--replay build/tools/replay/vel_replay] [--runs 3]"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import benchcli

SESSIONS = [1000, 10000]  # both session families
UPDATES = [100000, 300000]
# (family, size, with trace) -> (limit MB, limit s or None)
TARGETS = {("sessions", 10000, False): (100, 1.0), ("sessions", 10000, True): (100, 1.0),
           ("updates", 300000, True): (300, None)}
RATES = [5, 10, 20, 30]  # four sessions: totals from 19 to 119, in and out of the low range


def sessions_scenario(count, rated=False):
    yield "client full\nloglevel 0x3\n"
    for i in range(count):
        yield f"d{i} = Create(\"c2.vel.avc.decoder\", 1, {i}, true)\n+1ms d{i}.onStarted(1280, 720, false, false)\n"
        if rated:
            yield f"+1ms d{i}.onFPSChange(30)\n"
    for i in range(count):
        yield f"+1ms d{i}.onStopped()\n"


def rated_scenario(count):
    return sessions_scenario(count, rated=True)


def updates_scenario(count):
    yield "client full\nloglevel 0x3\n"
    for i in range(4):
        yield f"d{i} = Create(\"c2.vel.avc.decoder\", 1, {i}, true)\nd{i}.onStarted(1280, 720, false, false)\n"
    for n in range(count):
        yield f"+1ms d{n % 4}.onFPSChange({RATES[(n // 4 + n) % len(RATES)]})\n"


def run(tool, client_dir, scenario, trace, folder):
    """Wall seconds and max RSS in MB of one run of the tool. /usr/bin/time measures the RSS: the
    rusage of a child forked from this interpreter would count the interpreter's own pages."""
    command = [tool, "--client-dir", client_dir, "--no-summary", scenario]
    if trace:
        command[1:1] = ["--trace", trace]
    figures = os.path.join(folder, "time.txt")
    start = time.monotonic()
    with open(os.devnull, "wb") as null:
        done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", figures] + command, stdout=null,
                              stderr=subprocess.PIPE)
    wall = time.monotonic() - start
    if done.returncode != 0:
        sys.exit(f"{' '.join(command)} exited {done.returncode}:\n{done.stderr.decode(errors='replace')}")
    with open(figures) as text:
        rss_kb = text.read().split()[-1]
    return wall, int(rss_kb) / 1024.0


def main():
    parser = benchcli.Parser(__file__, __doc__)
    parser.add_argument("--replay", default="build/tools/replay/vel_replay", metavar="PATH",
                        help="the vel_replay that plays the generated scenarios")
    parser.add_argument("--tool", dest="replay", help=argparse.SUPPRESS)  # the former name of --replay
    parser.add_argument("--client-dir", default="build/hoststubs", metavar="DIR",
                        help="the client stand-ins, as vel_replay --client-dir takes them")
    parser.add_argument("--runs", type=int, default=1, help="runs per size; the fastest and smallest are shown")
    args = parser.parse_args()

    rows = []
    with tempfile.TemporaryDirectory() as folder:
        trace = os.path.join(folder, "trace.json")
        for family, sizes, make in (("sessions", SESSIONS, sessions_scenario), ("rated", SESSIONS, rated_scenario),
                                    ("updates", UPDATES, updates_scenario)):
            for size in sizes:
                scenario = os.path.join(folder, f"{family}_{size}.scn")
                with open(scenario, "w") as out:
                    out.writelines(make(size))
                scenario_mb = os.path.getsize(scenario) / 1e6
                for with_trace in (False, True):
                    figures = [run(args.replay, args.client_dir, scenario, trace if with_trace else None, folder)
                               for _ in range(args.runs)]
                    wall = min(f[0] for f in figures)
                    rss = min(f[1] for f in figures)
                    trace_mb = os.path.getsize(trace) / 1e6 if with_trace else 0.0
                    rows.append((family, size, with_trace, scenario_mb, wall, rss, trace_mb))
                os.remove(scenario)

    print(f"{'family':9}{'size':>8} {'trace':6}{'input MB':>9}{'wall s':>9}{'max RSS MB':>11}{'trace MB':>9}"
          f"{'x size':>8}{'x time':>8}{'x RSS':>7}  target")
    previous = {}
    for family, size, with_trace, scenario_mb, wall, rss, trace_mb in rows:
        growth = ""
        key = (family, with_trace)
        if key in previous:
            size0, wall0, rss0 = previous[key]
            growth = f"{size / size0:8.1f}{wall / wall0:8.1f}{rss / rss0:7.1f}"
        else:
            growth = " " * 23
        previous[key] = (size, wall, rss)
        target = TARGETS.get((family, size, with_trace))
        verdict = ""
        if target:
            limit_mb, limit_s = target
            ok = rss < limit_mb and (limit_s is None or wall < limit_s)
            verdict = f"< {limit_mb} MB" + (f", < {limit_s:g} s" if limit_s else "") + (" met" if ok else " MISSED")
        print(f"{family:9}{size:8d} {'yes' if with_trace else 'no':6}{scenario_mb:9.1f}{wall:9.3f}{rss:11.1f}"
              f"{trace_mb:9.1f}{growth}  {verdict}")


if __name__ == "__main__":
    sys.exit(benchcli.run("benchmarks/replay_scale.py", main))
