#!/usr/bin/python3
"""Times the plotter on a long run and reports its peak memory.

Writes a scenario of many rate updates (several sessions whose total wanders in and out of both
hint ranges), plays it with vel_replay --trace, then plots that trace and prints the plot's wall
time and maximum resident set size beside the trace's size. With --input, plots a trace written
elsewhere instead (for example by vel_logcat --trace from a large capture). With --long-string,
plots the same trace again with one log message of that many MiB put first among its events, the
cost of one long string against that of the whole trace. Nothing is checked: the figures are for
reading.

  benchmarks/plot_large.py [--replay build/tools/replay/vel_replay] [--updates 300000] [--long-string 100]
  benchmarks/plot_large.py --input capture.trace.json [--plotter build/tools/plot/vel_plot]"""

import argparse
import os
import random
import subprocess
import sys
import tempfile
import time

import benchcli



def parse_args():
    parser = benchcli.Parser(__file__, __doc__)
    parser.add_argument("--updates", type=int, default=300000, help="rate updates in the generated scenario")
    parser.add_argument("--replay", default="build/tools/replay/vel_replay", metavar="PATH",
                        help="the vel_replay that plays the generated scenario")
    parser.add_argument("--plotter", default="build/tools/plot/vel_plot", metavar="PATH",
                        help="the plotter to time: the launcher a build writes, which finds the library's rules")
    parser.add_argument("--input", metavar="TRACE", help="plot this trace (of vel_replay or vel_logcat "
                        "--trace) instead of generating one; nothing is played")
    parser.add_argument("--trace", dest="input", help=argparse.SUPPRESS)  # the former name of --input
    parser.add_argument("--out", metavar="FILE", help="the picture, .png or .svg (default: beside the trace, .png)")
    parser.add_argument("--dir", metavar="DIR", help="keep the generated scenario and trace in DIR "
                        "(default: a temporary folder, where only the picture is left)")
    parser.add_argument("--work", dest="dir", help=argparse.SUPPRESS)  # the former name of --dir
    parser.add_argument("--long-string", type=int, metavar="MIB",
                        help="also plot the trace with one message of MIB MiB among its events (default: not)")
    return parser.parse_args()


def write_scenario(path, updates, seed=2160):
    """One 2160p decoder that alternates with two small ones; rates move every millisecond, so the
    hint goes from 0x1505 to none to 0x1502 and back every few hundred updates."""
    rng = random.Random(seed)
    with open(path, "w") as out:
        out.write("client full\nloglevel 0x3\n")
        out.write('uhd = Create("c2.vel.hevc.decoder", 1, 1, true)\n')
        out.write('a = Create("c2.vel.avc.decoder", 1, 2, true)\n')
        out.write('b = Create("c2.vel.avc.decoder", 1, 3, true)\n')
        done, phase = 0, 0
        while done < updates:
            length = rng.randint(200, 800)
            if phase % 2 == 0:  # the 2160p session alone, around the high range
                out.write("+1ms uhd.onStarted(3840, 2160, false, false)\n")
                for _ in range(min(length, updates - done)):
                    out.write("+1ms uhd.onFPSChange(%.1f)\n" % rng.uniform(200.0, 270.0))
                    done += 1
                out.write("+1ms uhd.onStopped()\n")
            else:  # two small sessions, around the low range
                out.write("+1ms a.onStarted(1280, 720, false, false)\n")
                out.write("+1ms b.onStarted(640, 480, false, false)\n")
                for index in range(min(length, updates - done)):
                    who = "a" if index % 2 == 0 else "b"
                    out.write("+1ms %s.onFPSChange(%.1f)\n" % (who, rng.uniform(10.0, 30.0)))
                    done += 1
                out.write("+1ms a.onStopped()\n+1ms b.onStopped()\n")
            phase += 1


def with_long_string(trace, path, mib):
    """Copies trace to path with one log message of mib MiB first among its events."""
    with open(trace, "rb") as source, open(path, "wb") as out:
        head = source.read(1 << 16)
        start = head.find(b"[", head.find(b'"traceEvents"'))
        if start < 0:
            sys.exit("%s: no event list in its first 64 KiB" % trace)
        out.write(head[:start + 1])
        out.write(b'{"ph": "i", "pid": 1, "ts": 0, "s": "p", "cat": "log", "name": "')
        line = b"0123456789abcdef" * (1 << 16)  # 1 MiB
        for _ in range(mib):
            out.write(line)
        out.write(b'"},')
        out.write(head[start + 1:])
        while True:
            block = source.read(1 << 20)
            if not block:
                break
            out.write(block)


def run_measured(command):
    """Runs command with its output discarded; returns (exit status, seconds, max RSS in MiB)."""
    start = time.monotonic()
    try:
        process = subprocess.Popen(command, stdout=subprocess.DEVNULL)
    except OSError as error:  # a build not made yet, or a path that is no program
        sys.exit("%s: cannot run it: %s" % (command[0], error.strerror))
    _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.monotonic() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    return process.returncode, elapsed, usage.ru_maxrss / 1024.0


def main():
    args = parse_args()
    trace = args.input
    generated = []  # the scenario and trace this run wrote; only the picture is left to look at
    if trace is None:
        work = args.dir or tempfile.mkdtemp(prefix="vel_plot_bench.")
        os.makedirs(work, exist_ok=True)
        scenario = os.path.join(work, "large.scn")
        trace = os.path.join(work, "large.trace.json")
        write_scenario(scenario, args.updates)
        generated = [scenario, trace]
        status, seconds, rss = run_measured([args.replay, "--no-summary", "--trace", trace, scenario])
        if status != 0:
            sys.exit("vel_replay exited with %d" % status)
        print("replay   %9d updates   %7.2f s   max RSS %7.1f MiB" % (args.updates, seconds, rss))
    out = args.out or os.path.splitext(trace)[0] + ".png"
    size = os.path.getsize(trace) / (1 << 20)
    status, seconds, rss = run_measured([args.plotter, trace, "--out", out])  # on its own interpreter
    if status != 0:
        remove(generated, args.dir)
        sys.exit("vel_plot exited with %d" % status)
    print("plot     %9.1f MiB trace  %7.2f s   max RSS %7.1f MiB   -> %s" % (size, seconds, rss, benchcli.printable(out)))
    if args.long_string:
        folder = args.dir or (os.path.dirname(generated[0]) if generated else tempfile.mkdtemp(prefix="vel_plot_bench."))
        long_trace = os.path.join(folder, "long_string.trace.json")
        with_long_string(trace, long_trace, args.long_string)
        generated.append(long_trace)
        long_out = os.path.splitext(out)[0] + ".long_string" + os.path.splitext(out)[1]
        status, seconds, rss = run_measured([args.plotter, long_trace, "--out", long_out])
        if status != 0:
            remove(generated, args.dir)
            sys.exit("vel_plot exited with %d on the trace with a long string" % status)
        print("plot     %9.1f MiB trace  %7.2f s   max RSS %7.1f MiB   -> %s (one string of %d MiB)"
              % (os.path.getsize(long_trace) / (1 << 20), seconds, rss, benchcli.printable(long_out), args.long_string))
    remove(generated, args.dir)


def remove(generated, keep):
    """Takes away the files this run wrote, unless --dir asked to keep them."""
    if not keep:
        for path in generated:
            os.remove(path)


if __name__ == "__main__":
    sys.exit(benchcli.run("benchmarks/plot_large.py", main))
