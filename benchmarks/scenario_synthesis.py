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

Captures the library itself writes (vel_replay --logcat of generated scenarios): AT_ONCE sessions
enrolled together, their rates changing and each stopped in turn; varied runs of the observers
alone (video after video, each stopped without a line) at a few sizes up to LINES controller
lines; and HISTORIES random histories through the observers and direct calls of every exported
operation, half with a head cut, each synthesised and played again with vel_replay: the count
refused (and of those, how many the check flags) and the count written that does not give the
capture's lines back exactly (texts, priorities, order, relative times). Each run's peak memory
(RSS) is given beside its time.

  benchmarks/scenario_synthesis.py [--logcat build/tools/logcat/vel_logcat] [--mb 200] [--sessions 2000]
      [--replay build/tools/replay/vel_replay] [--at-once 4000] [--lines 1000000] [--histories 400]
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
    """Runs command; its wall time, its result and its peak resident memory in KiB, measured by
    /usr/bin/time in a child of its own (a child of this script would count the script's own)."""
    with tempfile.NamedTemporaryFile() as rss:
        start = time.perf_counter()
        result = subprocess.run(["/usr/bin/time", "-o", rss.name, "-f", "%M"] + command, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, check=False)
        elapsed = time.perf_counter() - start
        said = open(rss.name).read().split()
    return elapsed, result, int(said[-1]) if said and said[-1].isdigit() else 0


def compare(args, name, capture, folder):
    """Median times of --check and --scenario on one capture; the failures seen."""
    scenario = os.path.join(folder, "found.scn")
    check = [args.logcat, "--check", "--no-timeline", "--no-summary", capture]
    synth = [args.logcat, "--scenario", scenario, capture]
    check_times, synth_times, failures, said = [], [], [], ""
    check_rss, synth_rss = 0, 0
    for _ in range(args.runs):
        check_time, _, rss = timed(check)
        check_rss = max(check_rss, rss)
        synth_time, result, rss = timed(synth)
        synth_rss = max(synth_rss, rss)
        check_times.append(check_time)
        synth_times.append(synth_time)
        said = result.stdout.decode(errors="replace").strip()
        if result.returncode != 0:
            failures.append(f"{name}: --scenario exit {result.returncode}: "
                            f"{result.stderr.decode(errors='replace').strip()}")
    lines = re.search(r"for (\d+) controller lines", said)
    count = int(lines.group(1)) if lines else 0
    check_s, synth_s = statistics.median(check_times), statistics.median(synth_times)
    if not lines:
        print(f"{name}: refused after {synth_s:.3f} s (--check {check_s:.3f} s); RSS --scenario {synth_rss // 1024} MiB")
        return failures, synth_s
    print(f"{name}: {count} controller lines; --check median {check_s:.3f} s, --scenario median {synth_s:.3f} s "
          f"over {args.runs} interleaved runs: ratio {synth_s / check_s:.2f} (target <= 10), "
          f"{synth_s / max(1, count) * 1e6:.2f} us per controller line; RSS --check {check_rss // 1024} MiB, "
          f"--scenario {synth_rss // 1024} MiB")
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
    elapsed, result, _ = timed([args.logcat, "--scenario", scenario, "--minimal", "--keep", str(last), capture])
    said = result.stdout.decode(errors="replace")
    reduced = re.search(r"reduced to (\d+) of (\d+) steps .*\((\d+) plays\)", said)
    if result.returncode != 0 or not reduced:
        return [f"--minimal exit {result.returncode}: {result.stderr.decode(errors='replace').strip()}"]
    lines = re.search(r"for (\d+) controller lines", said).group(1)
    print(f"--minimal --keep {last} on {lines} controller lines: {elapsed:.3f} s, {reduced.group(2)} steps reduced "
          f"to {reduced.group(1)} in {reduced.group(3)} plays")
    return []


RATES = ["30", "29.97", "24", "60", "120", "240", "23", "45", "46", "15", "0", "-1"]


def videos_scenario(path, videos, at_once, seed):
    """Video after video through the observers: each created and started, its rate and the others'
    changing, and stopped (a removal writes nothing) once at_once are running."""
    rng = random.Random(seed)
    live = []
    with open(path, "w") as out:
        out.write("client full\nloglevel 0x3\n")
        for video in range(1, videos + 1):
            name = f"v{video}"
            out.write(f'+{rng.randint(1, 50)}ms {name} = Create("c2.vel.codec", {rng.choice((1, 1, 1, 2))}, {video}, true)\n')
            out.write(f"+{rng.randint(1, 50)}ms {name}.onStarted({rng.choice(('3840, 2160', '1920, 1080'))}, false, "
                      f"{'true' if rng.random() < 0.25 else 'false'})\n")
            live.append(name)
            for _ in range(rng.randint(1, 6)):
                out.write(f"+{rng.randint(1, 500)}ms {rng.choice(live)}.onFPSChange({rng.choice(RATES)})\n")
            while len(live) >= at_once:
                out.write(f"+{rng.randint(1, 100)}ms {live.pop(rng.randrange(len(live)))}.onStopped()\n")
            if at_once > 1 and video % at_once == 0:
                for _ in range(at_once):  # a crowd of updates while all of them run
                    out.write(f"+{rng.randint(1, 20)}ms {rng.choice(live)}.onFPSChange({rng.choice(RATES)})\n")


def history_scenario(rng):
    """A random history through the observers and direct calls of every exported operation."""
    ident = lambda: "3000000000" if rng.random() < 0.15 else str(rng.randint(0, 4))  # noqa: E731
    direct = [lambda: "init()", lambda: f"acquire(0, {rng.randint(0, 3)})", lambda: "release()",
              lambda: "schedBoost(2500)", lambda: f"powerHint({rng.choice(('0x1502', '0x1505', '-1', '0x1503', '7'))})",
              lambda: f"AddSession({ident()}, false, {rng.choice(('true', 'false'))}, {rng.choice((1, 2))}, "
                      f"{rng.choice(('3840, 2160', '1920, 1080'))})",
              lambda: f"RemoveSession({ident()})", lambda: f"updateSessionStats({ident()}, {rng.choice(RATES)})",
              lambda: "PowerHintEvaluator()"]
    lines = [f"client {rng.choice(['full'] * 7 + ['no_lock_acq', 'no_lock_rel', 'no_hint', 'none', 'empty'])}",
             f"loglevel {rng.choice(['0x3'] * 3 + ['0x1', '0x2', '0'])}"]
    created = set()
    for _ in range(rng.randint(8, 52)):
        at, name, what = f"+{rng.randint(0, 199)}ms ", f"o{rng.randint(0, 2)}", rng.random()
        if what < 0.25:
            lines.append(at + "controller." + rng.choice(direct)())
        elif what < 0.35 or name not in created:
            lines.append(at + f'{name} = Create("c2.vel.codec", {rng.choice((1, 1, 1, 2))}, {ident()}, true)')
            created.add(name)
        elif what < 0.5:
            lines.append(at + f"{name}.onStarted({rng.choice(('3840, 2160', '1920, 1080'))}, false, "
                              f"{rng.choice(('true', 'false', 'false', 'false'))})")
        elif what < 0.85:
            lines.append(at + f"{name}.onFPSChange({rng.choice(RATES)})")
        else:
            lines.append(at + f"{name}.{rng.choice(('onStopped()', 'onReleased()', 'onError()', 'onTripped()'))}")
    return "\n".join(lines) + "\n"


def relative(path):
    """The controller lines of a capture the replay wrote: (microseconds after the first, the rest)."""
    lines = []
    with open(path, errors="surrogateescape") as capture:
        for line in capture:
            stamp_text, rest = line[:18], line[31:]
            day, clock = int(stamp_text[3:5]), stamp_text[6:].split(":")
            us = round((((day * 24 + int(clock[0])) * 60 + int(clock[1])) * 60 + float(clock[2])) * 1e6)
            lines.append((us, rest))
    return [(us - lines[0][0], rest) for us, rest in lines] if lines else []


def replayed(args, scenario, capture):
    result = subprocess.run([args.replay, "--no-summary", "--logcat", capture, scenario],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=False)
    return result.returncode


def library_captures(args, folder):
    """Captures the library writes: sessions at once, and varied runs of the observers by size."""
    failures = []
    scenario = os.path.join(folder, "run.scn")
    capture = os.path.join(folder, "run.txt")
    cases = [(f"{args.at_once} sessions at once", args.at_once + args.at_once // 2, args.at_once)]
    for lines in sorted({3300, 100000, args.lines}):
        cases.append((f"varied runs of the observers, about {lines} lines", max(1, lines // 6), 1 + lines // 40000))
    for name, videos, at_once in cases:
        videos_scenario(scenario, videos, at_once, seed=len(name))
        if replayed(args, scenario, capture) != 0:
            failures.append(f"{name}: vel_replay could not write the capture")
            continue
        found, _ = compare(args, name, capture, folder)
        failures += found
    return failures


def histories(args, folder):
    """Random histories with direct calls, synthesised and played again: refused and wrong counts."""
    scenario, capture = os.path.join(folder, "history.scn"), os.path.join(folder, "history.txt")
    cut_capture, found = os.path.join(folder, "history.cut.txt"), os.path.join(folder, "found.scn")
    again = os.path.join(folder, "again.txt")
    tried = refused = flagged = wrong = 0
    failures = []
    start = time.perf_counter()
    for seed in range(1, args.histories + 1):
        rng = random.Random(seed)
        with open(scenario, "w") as out:
            out.write(history_scenario(rng))
        if replayed(args, scenario, capture) != 0:
            failures.append(f"history {seed}: vel_replay could not write the capture")
            continue
        with open(capture) as whole:
            lines = whole.readlines()
        if not lines:
            continue
        cut = rng.randrange(len(lines)) if rng.random() < 0.5 else 0
        with open(cut_capture, "w") as out:
            out.writelines(lines[cut:])
        tried += 1
        result = subprocess.run([args.logcat, "--scenario", found, cut_capture], capture_output=True, check=False)
        if result.returncode != 0:
            refused += 1
            flagged += b"the capture contradicts the policy" in result.stderr
            continue
        skipped = re.search(rb"the first (\d+) lines not reproduced", result.stdout)
        want = relative(cut_capture)
        if skipped:
            want = [(us - want[int(skipped.group(1))][0], rest) for us, rest in want[int(skipped.group(1)):]]
        if replayed(args, found, again) != 0 or relative(again) != want:
            wrong += 1
            failures.append(f"history {seed} (cut {cut}): the scenario written does not give the capture back")
    print(f"{tried} random histories with direct calls (half with a head cut) in {time.perf_counter() - start:.1f} s: "
          f"{refused} refused ({flagged} of them flagged by the check; target at most 1 in 40), "
          f"{wrong} written that do not give the capture back (target 0)")
    return failures


def main():
    parser = benchcli.Parser(__file__, __doc__)
    parser.add_argument("--logcat", default="build/tools/logcat/vel_logcat", metavar="PATH",
                        help="the vel_logcat to time")
    parser.add_argument("--mb", type=int, default=200, help="size of the device-like capture, in MB")
    parser.add_argument("--sessions", type=int, default=2000, help="sessions enrolled one after another")
    parser.add_argument("--runs", type=int, default=3, help="interleaved runs of each; medians are shown")
    parser.add_argument("--replay", default="build/tools/replay/vel_replay", metavar="PATH",
                        help="the vel_replay that writes the library's own captures")
    parser.add_argument("--at-once", type=int, default=4000, help="sessions enrolled at once")
    parser.add_argument("--lines", type=int, default=1000000,
                        help="controller lines of the largest varied run of the observers")
    parser.add_argument("--histories", type=int, default=400, help="random histories with direct calls")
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
        failures += library_captures(args, folder)
        failures += histories(args, folder)
    for failure in failures:
        print(f"FAILED: {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(benchcli.run("benchmarks/scenario_synthesis.py", main))
