#!/usr/bin/python3
"""vel_plot: draws the trace of a replay or of a device log as one picture, a panel per process.

    vel_plot TRACE --out FILE.png|FILE.svg [--geometry FILE.json] [--follow-symlinks]
    vel_plot --compare BEFORE AFTER [--figures FILE.json] --out FILE.png|FILE.svg [...]

Each panel shows, over the run's own time: the hint in force and any lock as a labelled band along
the top; each session's frame rate as a step line from its first reported rate, with the policy's
total beside the low and high hint ranges; the sessions from enrolment to removal; the controller's
creation, boosts, warnings and errors as markers. The busiest processes get a panel each; a note
names the rest. When the trace holds the device's counters (pid 0, which vel_logcat writes from a
device trace), each panel has under its hint band a line per CPU's frequency and one per power rail,
on the same time axis; a trace of those counters alone is drawn as those axes alone. With --compare,
two traces are drawn one above the other, aligned at their first hint, and the figures of a capture
comparison below them as bars (compare_picture.py). Exit status 0
when the picture is written, 2 for bad input or usage (unreadable or malformed trace, an empty run,
a run with neither a rate nor a device counter, an output that cannot be written or is the trace).
The build writes a launcher, build/tools/plot/vel_plot, that runs this file with the interpreter it
found; run from the source tree, this file uses the python3 of its first line.
"""

import argparse
import os
import re
import signal
import stat
import sys

# The modules sit beside this file; run from the source tree, they leave no bytecode there.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import comparison_record  # noqa: E402
import graphics  # noqa: E402
import picture  # noqa: E402
import trace_model  # noqa: E402
from graphics import MissingModule  # noqa: E402
from safe_output import (CommandLineError, UsageError, escaped, identity, print_error,  # noqa: E402
                         resolve_output, write_stdout)
from comparison_record import RecordError  # noqa: E402
from trace_model import TraceError  # noqa: E402

# Set by the launcher the build writes; run from the source tree, it comes from the project file.
VERSION = None

EXIT_BAD = 2
FORMATS = (".png", ".svg")


def fail(message):
    print_error("vel_plot: %s" % escaped(message))
    return EXIT_BAD


HELP = """Usage: vel_plot TRACE --out FILE.png|FILE.svg [--geometry FILE.json] [--follow-symlinks]
       vel_plot --compare BEFORE AFTER [--figures FILE.json] --out FILE.png|FILE.svg [--geometry FILE.json]
                [--follow-symlinks]
       vel_plot --help | --version

Draws the trace that vel_replay --trace or vel_logcat --trace wrote as one picture, a panel per
process (the %(panels)d with the most events; a note names the rest). When vel_logcat read a device
trace, each panel shows under its hint band each CPU's frequency and each power rail's power, at
most %(cpus)d CPUs and %(rails)d rails (the note names the rest).

With --compare, draws two runs side by side: the trace BEFORE a change above the trace AFTER it,
their time axes aligned at each run's first hint, and with --figures the figures of
vel_logcat --compare --json as bars (each side's median, the difference with its interval,
coloured by its verdict; at most %(figures)d, those beyond noise first, the note names the rest).

arguments:
  TRACE               the trace to draw (JSON or .pftrace); - reads it from standard input
  --compare           draw two traces, BEFORE and AFTER, side by side
  --figures FILE      with --compare: the record vel_logcat --compare --json wrote, drawn as bars
  --out FILE          the picture to write: FILE.png or FILE.svg (the extension chooses)
  --geometry FILE     also write the pixel positions of the axes and band rows, as JSON
  --follow-symlinks   write where a symbolic link at --out or --geometry points (refused otherwise)
  --help              show this help and exit
  --version           show the version and exit

A picture is written beside its name and renamed over it, so a failed write keeps the old one. A
trace nested deeper than %(depth)d levels is refused; texts longer than %(text)d characters are cut;
rates past %(rate)g fps, CPU frequencies past %(frequency)g kHz and rail powers past %(power)g uW are
drawn at that value and counted in the legend; so are device samples below zero (drawn there) and
device samples that are no number (a gap). CPU frequencies are in MHz, or GHz once one reaches
1 GHz; rail powers in mW, or W once one reaches 1 W.

exit status:
  0  the picture is written
  2  bad input or usage: an unreadable or malformed trace or figures record, a run with no events or with neither a
     frame rate nor a device counter, an output that cannot be written or that is the trace
     itself, a Python without matplotlib or ijson; one line on standard error says why, and no
     picture is written
"""



def project_version():
    """The version the project file declares, for a run from the source tree."""
    if VERSION:
        return VERSION
    listfile = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "CMakeLists.txt")
    try:
        with open(listfile) as stream:
            found = re.search(r"project\(\s*\S+\s+VERSION\s+([0-9.]+)", stream.read())
    except OSError:
        found = None
    return found.group(1) if found else "unknown"


OPTIONS = ("--out", "--geometry", "--figures", "--follow-symlinks", "--compare")


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise CommandLineError(message)


VALUE_OPTIONS = ("--out", "--geometry", "--figures")


def parse_arguments(argv):
    words = argv[:argv.index("--")] if "--" in argv else argv
    for word in words:
        if word.startswith("-") and word != "-" and word.split("=", 1)[0] not in OPTIONS:
            raise CommandLineError("unknown option '%s'" % word.split("=", 1)[0])
    parser = _Parser(prog="vel_plot", add_help=False, allow_abbrev=False)
    parser.add_argument("trace", metavar="TRACE")
    parser.add_argument("--out", required=True)
    parser.add_argument("--geometry")
    parser.add_argument("--figures")
    parser.add_argument("--follow-symlinks", action="store_true")
    parser.add_argument("--compare", action="store_true")
    args, extra = parser.parse_known_args(argv)
    args.traces = [args.trace]
    if args.compare and extra and not (extra[0].startswith("-") and extra[0] != "-" and "--" not in argv):
        args.traces.append(extra.pop(0))
    for word in extra:
        if word.startswith("-") and word != "-":
            raise CommandLineError("unknown option '%s'" % word.split("=", 1)[0])
        raise CommandLineError("unexpected argument '%s'" % word)
    if args.compare and len(args.traces) < 2:
        raise CommandLineError("option '--compare' needs two traces: BEFORE AFTER")
    if args.figures is not None and not args.compare:
        raise CommandLineError("option '--figures' needs --compare")
    for option, value in (("--out", args.out), ("--geometry", args.geometry), ("--figures", args.figures)):
        if value == "":
            raise CommandLineError("option '%s' needs a non-empty value" % option)
    if "" in args.traces:
        raise CommandLineError("the trace needs a non-empty name (- reads standard input)")
    inputs = args.traces + ([args.figures] if args.figures else [])
    if inputs.count(trace_model.STDIN) > 1:
        raise CommandLineError("standard input can be read once: give - for one input only")
    return args


def input_identity(path):
    """Device and inode of the trace, when it is a file (standard input may be one too)."""
    try:
        info = os.fstat(0) if path == "-" else os.stat(path)
    except OSError:
        return None
    return identity(info) if stat.S_ISREG(info.st_mode) else None


class _HandedInput:
    """Standard input on another descriptor: read as it is, or failing as reading it fails."""

    def __init__(self, fd):
        self.buffer = self
        self.fd = fd
        self.pending = b""

    def peek(self, size=1):
        if not self.pending:
            self.pending = os.read(self.fd, max(size, 1 << 16))
        return self.pending

    def read(self, size=-1):
        if self.pending:
            data = self.pending if size < 0 else self.pending[:size]
            self.pending = self.pending[len(data):]
            return data
        if size >= 0:
            return os.read(self.fd, size)
        blocks = []
        while True:
            block = os.read(self.fd, 1 << 20)
            if not block:
                return b"".join(blocks)
            blocks.append(block)

    def readline(self, size=-1):
        while b"\n" not in self.pending and (size < 0 or len(self.pending) < size):
            block = os.read(self.fd, 1 << 16)
            if not block:
                break
            self.pending += block
        end = self.pending.find(b"\n") + 1 or len(self.pending)
        if size >= 0:
            end = min(end, size)
        line, self.pending = self.pending[:end], self.pending[end:]
        return line

    def fileno(self):
        return self.fd


def check_option_words(words):
    """An option's value is never the next option: "--out --help" lacks its value. A value given
    twice is refused rather than one of them dropped."""
    given = set()
    for index, word in enumerate(words):
        option = word.split("=", 1)[0]
        if option in VALUE_OPTIONS and (word == option or word.startswith(option + "=")):
            if option in given:
                raise CommandLineError("option '%s' is given more than once" % option)
            given.add(option)
        if word.endswith("=") and word[:-1] in VALUE_OPTIONS:
            raise CommandLineError("option '%s' needs a non-empty value" % word[:-1])
        if word in VALUE_OPTIONS:
            following = words[index + 1] if index + 1 < len(words) else ""
            if following == "" or (following.startswith("-") and following != "-"):
                raise CommandLineError("option '%s' needs a non-empty value" % word)


def outputs(args):
    """The picture's and the geometry's files once checked: none of them an input or each other."""
    taken = []
    for path in args.traces + ([args.figures] if args.figures else []):
        found = input_identity(path)
        if found:
            taken.append((found, "trace being read" if path in args.traces else "figures being read"))
    out = resolve_output(args.out, "picture", args.follow_symlinks, taken, FORMATS)
    geometry = None
    if args.geometry:
        if os.path.exists(out):
            taken.append((identity(os.stat(out)), "picture"))
        geometry = resolve_output(args.geometry, "geometry", args.follow_symlinks, taken)
        if os.path.abspath(geometry) == os.path.abspath(out):
            raise UsageError("%s: cannot write the geometry: it is the picture" % args.geometry)
        geometry = (geometry, args.geometry)
    return out, geometry


def run(args):
    """Reads every input, then draws: a bad input is told before anything is drawn."""
    out, geometry = outputs(args)
    traces = [trace_model.read(path) for path in args.traces]
    if not args.compare:
        picture.draw(traces[0], out, args.out, geometry)
        return
    import compare_picture

    comparison = comparison_record.read(args.figures) if args.figures else None
    compare_picture.draw(traces, comparison, out, args.out, geometry)


def main(argv=None):
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    # The launcher hands over a standard input the interpreter could not take (a directory).
    handed = os.environ.pop("VEL_PLOT_STDIN_FD", None)
    if handed:
        sys.stdin = _HandedInput(int(handed))
    argv = sys.argv[1:] if argv is None else argv
    try:
        words = argv[:argv.index("--")] if "--" in argv else argv
        check_option_words(words)
        if "--help" in words or "-h" in words:
            write_stdout(HELP % {"panels": picture.MAX_PANELS, "depth": trace_model.MAX_DEPTH,
                                 "text": trace_model.MAX_TEXT, "rate": trace_model.RATE_LIMIT,
                                 "cpus": trace_model.MAX_CPUS, "rails": trace_model.MAX_RAILS,
                                 "frequency": trace_model.FREQUENCY_LIMIT, "power": trace_model.POWER_LIMIT,
                                 "figures": comparison_record.MAX_FIGURES})
            return 0
        if "--version" in words:
            write_stdout("vel_plot %s\n" % project_version())
            return 0
        args = parse_arguments(argv)
    except CommandLineError as error:
        print_error("vel_plot: error: %s\nRun 'vel_plot --help' for usage." % escaped(str(error)))
        return EXIT_BAD
    except UsageError as error:
        return fail(str(error))
    if trace_model.ijson is None:
        return fail(str(graphics.missing(trace_model.IJSON_MISSING)))
    if trace_model.RULES_MISSING:
        return fail(trace_model.RULES_MISSING)
    try:
        run(args)
    except (TraceError, RecordError, UsageError, MissingModule) as error:
        return fail(str(error))
    return 0


if __name__ == "__main__":
    sys.exit(main())
