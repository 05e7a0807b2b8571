#!/usr/bin/python3
"""Times the plotter on the hostile traces of its test, at the sizes that showed each fault, and
reports each one's exit status, first line of message, wall time and peak memory.

The rows are tests/plot/hostile_traces.py's; the test runs them small and checks what is drawn,
this runs them large and checks nothing: the figures are for reading. --plotter runs another
plotter (for example an older one, to compare), --timeout and --max-memory stop a run that would
take the machine with it."""

import os
import re
import resource
import shlex
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "plot"))

import benchcli  # noqa: E402
from hostile_traces import ROWS  # noqa: E402


def parse_args():
    parser = benchcli.Parser(__file__, __doc__)
    parser.add_argument("--plotter", default="build/tools/plot/vel_plot", metavar="COMMAND",
                        help="the plotter command, split like a shell would")
    parser.add_argument("--dir", metavar="DIR", help="folder for the traces (default: a temporary one, removed)")
    parser.add_argument("--timeout", type=float, default=300.0, metavar="SECONDS",
                        help="seconds before a run is stopped")
    parser.add_argument("--max-memory", type=int, default=8192, metavar="MIB",
                        help="address space a run may take, in MiB")
    parser.add_argument("--only", metavar="REGEX", help="run only the rows whose name matches this regular expression")
    args = parser.parse_args()
    if args.only:
        try:
            re.compile(args.only)
        except re.error as error:
            parser.error(f"--only: not a regular expression: {error}")
    try:
        args.plotter = shlex.split(args.plotter)
    except ValueError as error:
        parser.error(f"--plotter: {error}")
    if not args.plotter:
        parser.error("option '--plotter' needs a non-empty value")
    return args


def run_measured(command, timeout, max_memory):
    """(exit status or a word, the first line of standard error, seconds, max RSS in MiB)."""
    def limit():
        cap = max_memory << 20
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))

    start = time.monotonic()
    timed_out = False
    with tempfile.TemporaryFile() as errors:
        process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=errors, preexec_fn=limit)
        while True:
            pid, status, usage = os.wait4(process.pid, os.WNOHANG)
            if pid:
                break
            if time.monotonic() - start > timeout:
                timed_out = True
                process.kill()
                _, status, usage = os.wait4(process.pid, 0)
                break
            time.sleep(0.02)
        elapsed = time.monotonic() - start
        errors.seek(0)
        lines = errors.read().decode(errors="replace").splitlines()
    process.returncode = os.waitstatus_to_exitcode(status)
    result = "timeout" if timed_out else str(process.returncode)
    first = lines[-1] if lines and lines[0].startswith("Traceback") else (lines[0] if lines else "")
    return result, first, elapsed, usage.ru_maxrss / 1024.0


def main():
    args = parse_args()
    folder = args.dir or tempfile.mkdtemp(prefix="vel_plot_hostile.")
    os.makedirs(folder, exist_ok=True)
    print("%-46s %7s %9s %10s  %s" % ("trace", "status", "seconds", "max RSS", "message"))
    for name, build, _, size, _, _, _ in ROWS:
        if args.only and not re.search(args.only, name):
            continue
        stem = os.path.join(folder, re.sub(r"\W+", "_", name))
        trace = build(stem + ".json", size)
        status, message, seconds, rss = run_measured(args.plotter + [trace, "--out", stem + ".png"],
                                                     args.timeout, args.max_memory)
        message = message.replace(trace, "TRACE")
        print("%-46s %7s %9.2f %6.0f MiB  %s" % (name, status, seconds, rss, benchcli.printable(message[:90])),
              flush=True)
        for path in (trace, stem + ".png"):
            if os.path.exists(path) and not args.dir:
                os.remove(path)
    if not args.dir:
        os.rmdir(folder)


if __name__ == "__main__":
    sys.exit(benchcli.run("benchmarks/plot_hostile.py", main))
