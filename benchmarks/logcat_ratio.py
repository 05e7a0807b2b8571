#!/usr/bin/env python3
"""Times vel_logcat against `grep -F -c VelPerfCtrl` on the same generated capture, in the same run,
and measures vel_logcat's peak memory at two capture sizes.

Every run also compares the number of controller lines vel_logcat read with grep's count of lines
holding the tag (every such line in the capture is one of the controller's messages): a difference
is a lost (or invented) line, printed as FAILED, and the script exits with status 1.

The capture looks like a device log: threadtime lines of many tags and processes, about 1% of them
the controller's (enrolments, rate updates, hints). The ratio is the median vel_logcat time over
the median grep time, the runs interleaved; the target is at most 2.0. Peak memory (max RSS, from
getrusage of the child) should not grow with the capture's size.

With --check it also times `vel_logcat --check` on the same capture (1% controller lines, target at
most 2.0x grep) and on one of the same size with 50% controller lines (target at most 20x grep), and
gives the check's cost per controller line over the plain read, with its peak memory.

Those captures repeat one session's few lines, so the check meets the same states again and again.
With --varied it also times `vel_logcat --check` on a capture of the same size at 50% controller
lines made of random runs of the library played by vel_replay (several sessions, rates across both
ranges, -1 and removals, now and then a direct call of one of the controller's operations; debug
class 1 or 2 hidden in some runs, some cut mid-run; each run a process of its own): what a
device's log asks of the check. Every line of it was written by the library, so any
contradiction is a FAILED too. The check's peak memory is also measured on such a capture of
--small-mb, which holds as many times fewer processes, and the stricter --observers-only check is
timed once on the big one.

  benchmarks/logcat_ratio.py [--logcat build/tools/logcat/vel_logcat] [--mb 200] [--small-mb 50] [--check]
                             [--varied [--replay build/tools/replay/vel_replay]]
"""
import argparse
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
               "[SurfaceView[com.example.player]#1(BLAST Consumer)1](id:9b00000001,api:3,p:2480,c:2480) connect",
               "setting surface generation to 3181582", "uid=1046(mediacodec) HwBinder:1834_2 identical 3 lines",
               "Displayed com.example.player/.MainActivity: +1s402ms", "onConfigure: width 1920 height 1080",
               "Process com.example.camera (pid 4410) has died: fg  TOP"]


def library_lines(pid, session):
    """One session's life as the controller writes it, repeated as long as needed."""
    yield "D", f"PerfController: Enrolling session - {session} for perfController analysis"
    while True:
        yield "D", f"PerfController: Updated session ({session}) fps info to 30.000000"
        yield "D", "Power hint is set successfully with Hint ID - 5378"
        yield "D", f"PerfController: Updated session ({session}) fps info to 120.000000"
        yield "D", "Perf Lock is released for HintID - 5378"


def generate(path, size_bytes, seed=1, share=0.01):
    rng = random.Random(seed)
    library = library_lines(1834, 11)
    written = 0
    t = 0
    with open(path, "w") as out:
        out.write("--------- beginning of main\n")
        chunk = []
        while written < size_bytes:
            t += rng.randint(1, 40)
            ms, s = t % 1000, 21 * 3600 + t // 1000  # from 12-22 21:00, in time order
            stamp = f"12-{22 + s // 86400:02d} {s // 3600 % 24:02d}:{s // 60 % 60:02d}:{s % 60:02d}.{ms:03d}"
            if rng.random() < share:
                priority, text = next(library)
                line = f"{stamp}  1834  1851 {priority} VelPerfCtrl: {text}\n"
            else:
                pid = rng.choice((612, 903, 1834, 2210, 4410))
                tag = rng.choice(OTHER_TAGS)
                line = f"{stamp} {pid:5d} {pid + rng.randint(0, 40):5d} {rng.choice('VDIWE')} {tag:<8s}: " \
                       f"{rng.choice(OTHER_TEXTS)}\n"
            chunk.append(line)
            written += len(line)
            if len(chunk) >= 10000:
                out.write("".join(chunk))
                chunk = []
        out.write("".join(chunk))


def scenario(rng, steps, level):
    """A random run of up to three observers, in the replay tool's scenario language."""
    out = ["client full", f"loglevel {level}"]
    created = []
    sizes = ["3840, 2160", "1920, 1080", "1280, 720", "2160, 3840"]
    for _ in range(steps):
        observer = f"o{rng.randrange(3)}"
        at = f"+{rng.randrange(200)}ms "
        if observer not in created:
            out.append(at + f'{observer} = Create("c2.vel.codec", {2 if rng.randrange(4) == 0 else 1}, '
                            f'{rng.randrange(4)}, true)')
            out.append(f"{observer}.onStarted({rng.choice(sizes)}, {rng.choice(['true', 'false'])}, "
                       f"{'true' if rng.randrange(4) == 0 else 'false'})")
            created.append(observer)
            continue
        if rng.randrange(20) == 0:
            out.append(at + "controller." + rng.choice([
                "init()", f"acquire(0, {rng.randrange(3)})", "release()", "schedBoost(2500)",
                f"powerHint({rng.choice(['-1', '0x1502', '0x1505', '0x1503'])})", "PowerHintEvaluator()",
                f"updateSessionStats({rng.randrange(4)}, {rng.choice([30, 240, -1])})",
                f"RemoveSession({rng.randrange(4)})"]))
            continue
        pick = rng.randrange(10)
        if pick < 6:
            out.append(at + f"{observer}.onFPSChange({rng.choice([30, 24, 60, 120, 240, 217, 44.5, -1, 265, 10, 239])})")
        elif pick < 7:
            out.append(at + f"{observer}.{rng.choice(['onStopped()', 'onReleased()', 'onError()', 'onTripped()'])}")
        elif pick < 8:
            out.append(at + f"destroy {observer}")
            created.remove(observer)
        else:
            out.append(at + f"{observer}.onFPSChange({rng.uniform(0, 300):.3f})")
    return "\n".join(out) + "\n"


REPLAYED = re.compile(r"^\d\d-\d\d (\d\d):(\d\d):(\d\d)\.(\d\d\d) +\d+ +\d+ (.*)$")


def generate_replayed(path, size_bytes, replay, folder, seed=3):
    """A capture of replayed runs, one process each, half its lines the controller's."""
    rng = random.Random(seed)
    written = run_index = 0
    base_ms = 0
    with open(path, "w") as out:
        out.write("--------- beginning of main\n")
        while written < size_bytes:
            level = rng.choice(["0x3", "0x3", "0x3", "0x1", "0x2"])
            script = os.path.join(folder, "run.scn")
            log = os.path.join(folder, "run.txt")
            with open(script, "w") as f:
                f.write(scenario(rng, 3000, level))
            result = subprocess.run([replay, "--no-summary", "--logcat", log, script], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE, text=True, check=False)
            if result.returncode != 0:
                raise RuntimeError(f"{replay} failed (status {result.returncode}): {result.stderr.strip()}")
            with open(log) as f:
                lines = f.read().splitlines()
            if rng.random() < 0.3:
                lines = lines[rng.randrange(len(lines)):]  # the capture begins mid-run
            pid = 2000 + run_index % 30000
            run_index += 1
            last_ms = base_ms
            chunk = []
            for line in lines:
                match = REPLAYED.match(line)
                if not match:
                    continue
                h, m, sec, ms, rest = match.groups()
                t = base_ms + ((int(h) * 60 + int(m)) * 60 + int(sec)) * 1000 + int(ms)
                last_ms = t
                s, ms = 21 * 3600 + t // 1000, t % 1000
                stamp = f"12-{22 + s // 86400:02d} {s // 3600 % 24:02d}:{s // 60 % 60:02d}:{s % 60:02d}.{ms:03d}"
                chunk.append(f"{stamp} {pid:5d} {pid:5d} {rest}\n")
                other = rng.choice((612, 903, 2210, 4410))
                chunk.append(f"{stamp} {other:5d} {other + rng.randint(0, 40):5d} {rng.choice('VDIWE')} "
                             f"{rng.choice(OTHER_TAGS):<8s}: {rng.choice(OTHER_TEXTS)}\n")
            text = "".join(chunk)
            out.write(text)
            written += len(text)
            base_ms = last_ms + 1000


def run(command):
    """Wall time and output of one run. The output goes to a pipe: GNU grep stops at the first match
    when its output is /dev/null, so that would time nothing."""
    start = time.perf_counter()
    result = subprocess.run(command, stdout=subprocess.PIPE, check=False)
    return time.perf_counter() - start, result.stdout.decode(errors="replace")


def controller_lines_read(output):
    """The count in vel_logcat's "read CAPTURE (...): N lines, M of the controller" line."""
    match = re.search(r"^read .*?: \d+ lines, (\d+) of the controller", output, re.MULTILINE)
    return int(match.group(1)) if match else None


def peak_rss(command):
    # Measured with /usr/bin/time in a child of its own, so earlier children do not mask it.
    result = subprocess.run(["/usr/bin/time", "-f", "%M"] + command, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, check=False)
    return int(result.stderr.strip().splitlines()[-1])


def main():
    parser = benchcli.Parser(__file__, __doc__)
    parser.add_argument("--logcat", default="build/tools/logcat/vel_logcat", metavar="PATH",
                        help="the vel_logcat to time")
    parser.add_argument("--tool", dest="logcat", help=argparse.SUPPRESS)  # the former name of --logcat
    parser.add_argument("--mb", type=int, default=200, help="size of the capture timed against grep, in MB")
    parser.add_argument("--small-mb", type=int, default=50,
                        help="size of the second capture, whose peak memory is compared, in MB")
    parser.add_argument("--runs", type=int, default=5, help="interleaved runs of each program; medians are shown")
    parser.add_argument("--check", action="store_true", help="also time --check at 1%% and 50%% controller lines")
    parser.add_argument("--varied", action="store_true",
                        help="also time --check on a capture of replayed random runs at 50%% controller lines")
    parser.add_argument("--replay", default="build/tools/replay/vel_replay", metavar="PATH",
                        help="the vel_replay that plays the runs of --varied")
    parser.add_argument("--dir", metavar="DIR", help="where to write the captures, removed afterwards "
                        "(default: a temporary folder)")
    args = parser.parse_args()

    try:
        work = tempfile.TemporaryDirectory(dir=args.dir)
    except OSError as error:
        sys.exit(f"--dir: cannot make a folder in {args.dir}: {error.strerror}")
    with work as folder:
        big = os.path.join(folder, "big.txt")
        small = os.path.join(folder, "small.txt")
        generate(big, args.mb * 1000 * 1000)
        generate(small, args.small_mb * 1000 * 1000)
        count = subprocess.run(["grep", "-F", "-c", "VelPerfCtrl", big], capture_output=True, text=True).stdout.strip()
        lines = sum(1 for _ in open(big, "rb"))
        print(f"capture: {os.path.getsize(big) / 1e6:.1f} MB, {lines} lines, {count} of the controller "
              f"({100.0 * int(count) / lines:.2f}%)")

        tool = [args.logcat, "--no-timeline", big]
        grep = ["grep", "-F", "-c", "VelPerfCtrl", big]
        run(grep)  # the file into the page cache
        tool_times, grep_times, mismatches = [], [], []
        for _ in range(args.runs):
            tool_time, tool_output = run(tool)
            grep_time, grep_output = run(grep)
            tool_times.append(tool_time)
            grep_times.append(grep_time)
            read, counted = controller_lines_read(tool_output), int(grep_output.strip() or -1)
            if read != counted:
                mismatches.append(f"vel_logcat read {read} controller lines, grep -F -c counts {counted}")
        print(f"controller lines: grep -F -c {count}, vel_logcat read "
              f"{'the same in every run' if not mismatches else 'a different number'}")
        for mismatch in mismatches:
            print(f"FAILED: {mismatch}")
        ratio = statistics.median(tool_times) / statistics.median(grep_times)
        print(f"vel_logcat median {statistics.median(tool_times):.3f} s, grep -F -c median "
              f"{statistics.median(grep_times):.3f} s over {args.runs} interleaved runs: ratio {ratio:.2f} "
              f"(target <= 2.0)")
        rss_small = peak_rss([args.logcat, "--no-timeline", small])
        rss_big = peak_rss(tool)
        print(f"vel_logcat max RSS: {rss_small} KiB at {args.small_mb} MB, {rss_big} KiB at {args.mb} MB")
        if args.check:
            dense = os.path.join(folder, "dense.txt")
            generate(dense, args.mb * 1000 * 1000, share=0.5)
            for share, path, target in (("1%", big, 2.0), ("50%", dense, 20.0)):
                mismatches += check_times(args, share, path, target)
        if args.varied:
            replayed = os.path.join(folder, "replayed.txt")
            try:
                generate_replayed(replayed, args.mb * 1000 * 1000, args.replay, folder)
            except (OSError, RuntimeError) as error:
                print(f"logcat_ratio.py: error: cannot play the runs of --varied: {error}", file=sys.stderr)
                return 2
            mismatches += check_times(args, "50% (replayed runs)", replayed, 20.0, sound=True)
            fewer = os.path.join(folder, "replayed_small.txt")
            generate_replayed(fewer, args.small_mb * 1000 * 1000, args.replay, folder)
            processes = {path: len(set(re.findall(r"^\S+ \S+ +(\d+) .*VelPerfCtrl", open(path).read(), re.MULTILINE)))
                         for path in (fewer, replayed)}
            print(f"--check max RSS on replayed runs: {peak_rss([args.logcat, '--no-timeline', '--check', fewer])} KiB "
                  f"at {args.small_mb} MB ({processes[fewer]} pids with the controller), "
                  f"{peak_rss([args.logcat, '--no-timeline', '--check', replayed])} KiB at {args.mb} MB "
                  f"({processes[replayed]} pids)")
            observers_only_time(args, replayed)
    return 1 if mismatches else 0


def observers_only_time(args, path):
    """One run of the stricter check, beside the default one's figures."""
    check = [args.logcat, "--no-timeline", "--check", "--observers-only", path]
    seconds, output = run(check)
    verdict = re.findall(r"^check: (?:no contradiction|\d+ contradictions?).*$", output, re.MULTILINE)
    # The runs call the controller directly now and then, which that mode does not allow: its verdict may
    # name contradictions.
    print(f"--check --observers-only on the same capture: {seconds:.3f} s, one run; max RSS {peak_rss(check)} KiB; "
          f"{verdict[-1] if verdict else 'no verdict'}")


def check_times(args, share, path, target, sound=False):
    """The check against grep on one capture, and its cost per controller line over the read."""
    count = int(subprocess.run(["grep", "-F", "-c", "VelPerfCtrl", path], capture_output=True,
                               text=True).stdout.strip())
    read = [args.logcat, "--no-timeline", path]
    check = [args.logcat, "--no-timeline", "--check", path]
    grep = ["grep", "-F", "-c", "VelPerfCtrl", path]
    run(grep)
    read_times, check_times_s, grep_times, mismatches = [], [], [], []
    for _ in range(args.runs):
        check_time, check_output = run(check)
        check_times_s.append(check_time)
        read_times.append(run(read)[0])
        grep_times.append(run(grep)[0])
        if sound and not re.search(r"^check: no contradiction$", check_output, re.MULTILINE):
            found = re.search(r"^check: (\d+) contradictions?$", check_output, re.MULTILINE)
            mismatches.append(f"vel_logcat --check found {found.group(1) if found else 'no verdict, or'} "
                              f"contradiction(s) in runs of the library itself at {share}")
        if controller_lines_read(check_output) != count:
            mismatches.append(f"vel_logcat --check read {controller_lines_read(check_output)} controller lines "
                              f"at {share}, grep -F -c counts {count}")
    check_s, read_s, grep_s = (statistics.median(t) for t in (check_times_s, read_times, grep_times))
    per_line = max(0.0, check_s - read_s) / max(1, count) * 1e6
    print(f"--check at {share} controller lines ({count} of them): median {check_s:.3f} s, read alone "
          f"{read_s:.3f} s, grep -F -c {grep_s:.3f} s: ratio {check_s / grep_s:.2f} (target <= {target}), "
          f"{per_line:.2f} us per controller line for the check; max RSS {peak_rss(check)} KiB")
    for mismatch in mismatches:
        print(f"FAILED: {mismatch}")
    return mismatches


if __name__ == "__main__":
    sys.exit(benchcli.run("benchmarks/logcat_ratio.py", main))
