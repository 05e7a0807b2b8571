#!/usr/bin/python3
"""The Python programs' escaper (tools/plot/printable.py) against the C++ tools' one, on names made of
every kind of byte: each name is given as a capture to vel_logcat, which prints it in its "read"
line, and as a trace to vel_plot, which prints it in its message; both must print what printable()
gives for the same bytes.

  printable_agrees.py --source DIR --logcat PATH --plotter PATH"""

import argparse
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

# Bytes that stand for each case the escaper tells apart: printable ASCII, controls (ESC, BEL, CR,
# LF, DEL), whole UTF-8 characters of two to four bytes (C1 controls and U+2028 among them), and
# bytes that are no whole character (a lone continuation, a cut sequence, a lead past U+10FFFF,
# overlong and surrogate forms).
PIECES = [b"a", b"Z", b" ", b"~", b"\\", b"x1b", b"\x1b", b"\x07", b"\r", b"\n", b"\x7f", b"\x01",
          b"\xc3\xa9", b"\xc2\x85", b"\xe2\x80\xa8", b"\xe2\x82\xac", b"\xf0\x9f\x98\x80", b"\xf4\x8f\xbf\xbf",
          b"\x80", b"\xbf", b"\xc3", b"\xe2\x82", b"\xf0\x9f\x98", b"\xc0\x80", b"\xc1\xbf", b"\xf5\x80\x80\x80",
          b"\xff", b"\xfe", b"\xed\xa0\x80", b"\xe0\x80\x80"]


def names(rng, count):
    yield b"".join(PIECES)
    for _ in range(count):
        yield b"".join(rng.choice(PIECES) for _ in range(rng.randint(1, 12)))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--source", required=True)
    parser.add_argument("--logcat", required=True)
    parser.add_argument("--plotter", required=True)
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(args.source, "tools", "plot"))
    from printable import printable

    work = tempfile.mkdtemp(prefix="vel-printable.")
    capture = os.path.join(args.source, "examples", "captures", "two_processes.txt")
    failures = checked = 0
    try:
        for name in names(random.Random(26), 150):
            path = os.path.join(os.fsencode(work), b"n" + name)
            shutil.copyfile(capture, path)
            shown = printable(b"n" + name)
            read = subprocess.run([args.logcat, "--no-timeline", path], capture_output=True)
            found = re.search(rb"^read (.*) \(text\):", read.stdout, re.M)
            cpp = found.group(1) if found else read.stdout
            expected = (os.fsencode(work) + b"/").decode() + shown
            missing = b"/absent-" + name
            plot = subprocess.run([args.plotter, missing, "--out", os.path.join(work, "x.png")], capture_output=True)
            python = plot.stderr
            want_plot = ("vel_plot: " + printable(missing) + ": cannot read the trace: " + os.strerror(2) + "\n")
            checked += 1
            problems = []
            if cpp != expected.encode("utf-8", "surrogateescape"):
                problems.append(f"vel_logcat printed {cpp!r}, printable() gives {expected!r}")
            if python != want_plot.encode("utf-8", "surrogateescape"):
                problems.append(f"vel_plot printed {python!r}, printable() gives {want_plot!r}")
            if re.search(r"[\x00-\x1f\x7f]", shown):
                problems.append(f"printable() left a control byte in {shown!r}")
            for problem in problems:
                print(f"FAIL {name!r}: {problem}")
            failures += bool(problems)
            os.remove(path)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{checked - failures} of {checked} names printed alike")
    return 1 if failures or not checked else 0


if __name__ == "__main__":
    sys.exit(main())
