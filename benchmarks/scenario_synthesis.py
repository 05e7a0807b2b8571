#!/usr/bin/env python3
"""Times vel_logcat --scenario against vel_logcat --check on the same captures, in the same run.

Two captures: a device-like one of many tags and processes, about 1% of its lines the controller's
(one session's rate going up and down, its hint applied and released), at two sizes so that the
cost per controller line shows whether the synthesis stays linear; and one of N sessions enrolled
one after another, each leaving unseen (a removal writes nothing) before the next one's hint. The
lines one operation writes share a time, as the replay writes them (a capture whose operations'
lines lie seconds apart has no history with the same times, and --scenario says so).

The synthesis time includes its confirmation: the scenario found is played through the library
before it is written. The ratio is the median --scenario time over the median --check time, the
runs interleaved; the target is at most 10. A synthesis that fails is printed as FAILED and the
script exits with status 1.

It also reduces a capture of about 1,000 controller lines with --minimal --keep LINE (its last
release) and gives the time and the size the reduction reaches.

  benchmarks/scenario_synthesis.py [--logcat build/tools/logcat/vel_logcat] [--mb 200] [--sessions 2000]
"""
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile
import time

import benchcli

OTHER_TAGS = ["ActivityManager", "CCodec", "MediaCodec", "BufferQueueProducer", "SurfaceFlinger", "chatty",
              "WindowManager", "InputDispatcher", "AudioFlinger", "ConnectivityService", "wificond", "vold"]
OTHER_TEXTS = ["Slow operation: 71ms so far, now at startProcess: done updating battery stats",
               "query failed after returning 12 values (BAD_INDEX)",
               "setting surface generation to 3181582", "uid=1046(mediacodec) HwBinder:1834_2 identical 3 lines",
               "Displayed com.example.player/.MainActivity: +1s402ms", "onConfigure: width 1920 height 1080"]


def stamp(ms):
    s = 21 * 3600 + ms // 1000
    return f"12-{22 + s // 86400:02d} {s // 3600 % 24:02d}:{s // 60 % 60:02d}:{s % 60:02d}.{ms % 1000:03d}"


def operations():
    """One session's life as the controller writes it: each item the lines of one operation."""
    yield [("D", "Perf Hint Init"), ("D", "Perf Control is enabled")]
    yield [("D", "PerfController: Enrolling session - 11 for perfController analysis")]
    while True:
        yield [("D", "PerfController: Updated session (11) fps info to 30.000000"),
               ("D", "Power hint is set successfully with Hint ID - 5378")]
        yield [("D", "PerfController: Updated session (11) fps info to 120.000000"),
               ("D", "Perf Lock is released for HintID - 5378")]


def generate_device(path, size_bytes, seed=1, share=0.01):
    rng = random.Random(seed)
    ops = operations()
    written, t = 0, 0
    with open(path, "w") as out:
        out.write("--------- beginning of main\n")
        chunk = []
        while written < size_bytes:
            t += rng.randint(1, 40)
            if rng.random() < share / 1.9:  # an operation writes 1.9 lines on average
                lines = [f"{stamp(t)}  1834  1851 {p} VelPerfCtrl: {text}\n" for p, text in next(ops)]
            else:
                pid = rng.choice((612, 903, 2210, 4410))
                lines = [f"{stamp(t)} {pid:5d} {pid + rng.randint(0, 40):5d} {rng.choice('VDIWE')} "
                         f"{rng.choice(OTHER_TAGS):<8s}: {rng.choice(OTHER_TEXTS)}\n"]
            chunk.extend(lines)
            written += sum(len(line) for line in lines)
            if len(chunk) >= 10000:
                out.write("".join(chunk))
                chunk = []
        out.write("".join(chunk))


def generate_sessions(path, sessions):
    t = 0
    with open(path, "w") as out:
        out.write("--------- beginning of main\n")

        def write(*texts):
            for text in texts:
                out.write(f"{stamp(t)}  1834  1851 D VelPerfCtrl: {text}\n")
        write("Perf Hint Init", "Perf Control is enabled")
        for i in range(1, sessions + 1):
            t += 50
            write(f"PerfController: Enrolling session - {i} for perfController analysis")
            t += 40
            write(f"PerfController: Updated session ({i}) fps info to 30.000000",
                  "Power hint is set successfully with Hint ID - 5378")
            t += 900
            write(f"PerfController: Updated session ({i}) fps info to 120.000000",
                  "Perf Lock is released for HintID - 5378")


def timed(command):
    start = time.perf_counter()
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    return time.perf_counter() - start, result


def compare(args, name, capture, folder):
    """Median times of --check and --scenario on one capture; the failures seen."""
    scenario = os.path.join(folder, "found.scn")
    check = [args.logcat, "--check", "--no-timeline", "--no-summary", capture]
    synth = [args.logcat, "--scenario", scenario, capture]
    check_times, synth_times, failures, said = [], [], [], ""
    for _ in range(args.runs):
        check_time, _ = timed(check)
        synth_time, result = timed(synth)
        check_times.append(check_time)
        synth_times.append(synth_time)
        said = result.stdout.decode(errors="replace").strip()
        if result.returncode != 0:
            failures.append(f"{name}: --scenario exit {result.returncode}: "
                            f"{result.stderr.decode(errors='replace').strip()}")
    lines = re.search(r"for (\d+) controller lines", said)
    count = int(lines.group(1)) if lines else 0
    check_s, synth_s = statistics.median(check_times), statistics.median(synth_times)
    print(f"{name}: {count} controller lines; --check median {check_s:.3f} s, --scenario median {synth_s:.3f} s "
          f"over {args.runs} interleaved runs: ratio {synth_s / check_s:.2f} (target <= 10), "
          f"{synth_s / max(1, count) * 1e6:.2f} us per controller line")
    return failures, synth_s / max(1, count)


def minimal(args, folder):
    """--minimal --keep on a capture of about 1,000 controller lines: its time and the size reached.
    The kept line is the last release, which needs its session's enrolment, a hint and the rate
    that gives it back: the rest of the run is for the reducer to take away."""
    capture = os.path.join(folder, "thousand.txt")
    ops, t = operations(), 0
    with open(capture, "w") as out:
        for _ in range(520):
            t += 37
            for priority, text in next(ops):
                out.write(f"{stamp(t)}  1834  1851 {priority} VelPerfCtrl: {text}\n")
    last = max(i for i, line in enumerate(open(capture), 1) if "Perf Lock is released" in line)
    scenario = os.path.join(folder, "minimal.scn")
    elapsed, result = timed([args.logcat, "--scenario", scenario, "--minimal", "--keep", str(last), capture])
    said = result.stdout.decode(errors="replace")
    reduced = re.search(r"reduced to (\d+) of (\d+) steps .*\((\d+) plays\)", said)
    if result.returncode != 0 or not reduced:
        return [f"--minimal exit {result.returncode}: {result.stderr.decode(errors='replace').strip()}"]
    lines = re.search(r"for (\d+) controller lines", said).group(1)
    print(f"--minimal --keep {last} on {lines} controller lines: {elapsed:.3f} s, {reduced.group(2)} steps reduced "
          f"to {reduced.group(1)} in {reduced.group(3)} plays")
    return []


def main():
    parser = benchcli.Parser(__file__, __doc__)
    parser.add_argument("--logcat", default="build/tools/logcat/vel_logcat", metavar="PATH",
                        help="the vel_logcat to time")
    parser.add_argument("--mb", type=int, default=200, help="size of the device-like capture, in MB")
    parser.add_argument("--sessions", type=int, default=2000, help="sessions enrolled one after another")
    parser.add_argument("--runs", type=int, default=3, help="interleaved runs of each; medians are shown")
    parser.add_argument("--dir", metavar="DIR", help="where to write the captures, removed afterwards "
                        "(default: a temporary folder)")
    args = parser.parse_args()

    failures = []
    with tempfile.TemporaryDirectory(dir=args.dir) as folder:
        per_line = []
        for mb in (max(1, args.mb // 2), args.mb):
            capture = os.path.join(folder, f"device_{mb}.txt")
            generate_device(capture, mb * 1000 * 1000)
            found, cost = compare(args, f"device-like capture, {mb} MB", capture, folder)
            failures += found
            per_line.append(cost)
            os.remove(capture)
        print(f"cost per controller line at {args.mb} MB over {max(1, args.mb // 2)} MB: "
              f"{per_line[1] / per_line[0]:.2f} (1.0 is linear)")
        capture = os.path.join(folder, "sessions.txt")
        generate_sessions(capture, args.sessions)
        found, _ = compare(args, f"{args.sessions} sessions one after another", capture, folder)
        failures += found
        failures += minimal(args, folder)
    for failure in failures:
        print(f"FAILED: {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(benchcli.run("benchmarks/scenario_synthesis.py", main))
