#!/usr/bin/python3
"""Drives one program of the project through the rows of the command-line conventions
(docs/conventions.md): --help, --version, an unknown option, an empty option value, an option given
twice, -- ending the options, a number that is not one, - for standard input (closed, or a
directory), a standard output that cannot be written (> /dev/full), one closed before the start
(>&-) and one closed early (| head -1).

  conventions.py --source DIR --build DIR --version X.Y.Z --program NAME [--covered NAME...]

A row that relies on another program's own behaviour (a script handing an option to its tool) runs
only when that program is among --covered, the programs the suite checks as well."""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile

ENOSPC = os.strerror(28)
EBADF = os.strerror(9)
EISDIR = os.strerror(21)
TIMEOUT = 120


class Row:
    """One line of the table: how the program is run and what must come out.

    argv holds placeholders: {source}, {build}, {work}. out is "pipe", "full" (/dev/full), "closed"
    (no standard output at all) or "head" (a pipe closed after the first line); stdin is bytes, a
    ("file", path), ("closed",) or None (/dev/null). status is one exit status or a tuple of them; a negative
    one is a signal. stderr is the whole expected text, stderr_has a part of it; stdout_has is a
    list of parts of standard output, stdout_once parts it holds exactly once; after names checks
    of the files the run left."""

    def __init__(self, name, argv, out="pipe", stdin=None, env=None, status=0, stdout_has=(), stderr=None,
                 stderr_has=(), stdout_empty=False, after=(), needs=None, stdout_once=()):
        self.name, self.argv, self.out, self.stdin, self.env = name, argv, out, stdin, env or {}
        self.status = status if isinstance(status, tuple) else (status,)
        self.stdout_has, self.stderr, self.stderr_has = list(stdout_has), stderr, list(stderr_has)
        self.stdout_empty, self.after, self.needs = stdout_empty, list(after), needs
        self.stdout_once = list(stdout_once)


def usage_error(prog, why):
    return f"{prog}: error: {why}\nRun '{prog} --help' for usage.\n"


def unknown(prog):
    return usage_error(prog, "unknown option '--bogus'")


def empty(prog, option):
    return usage_error(prog, f"option '{option}' needs a non-empty value")


def full(prog):
    return f"{prog}: error: cannot write standard output: {ENOSPC}\n"


def closed(prog):
    return f"{prog}: error: cannot write standard output: {EBADF}\n"


def twice(prog, option):
    return usage_error(prog, f"option '{option}' is given more than once")


SIGPIPE_END = (0, -signal.SIGPIPE)  # finished before the reader left, or ended by SIGPIPE, silently
SCENARIO = "{source}/examples/uhd_240fps.scn"
CAPTURE = "{source}/examples/captures/two_processes.txt"
BAD_SCENARIO = b"client full\nthis is no command\n"


def script_rows(prog, env_words, value_option=None, never_next=None):
    """What every script shares: its usage without building anything, a named bad option, a failed
    write of its usage, a reader that leaves early."""
    run = ["bash", "{source}/" + prog]
    rows = [
        Row("--help prints the usage and the environment, builds nothing", run + ["--help"],
            env={"BUILD_DIR": "{work}/no-build"}, stdout_has=["Usage: " + prog, "Exit status"] + env_words,
            stderr="", after=["nothing_built"]),
        Row("-h is --help", run + ["-h"], env={"BUILD_DIR": "{work}/no-build"}, stdout_has=["Usage: " + prog],
            stderr="", after=["nothing_built"]),
        Row("--help > /dev/full is a failed write", run + ["--help"], out="full", status=2, stderr=full(prog)),
        Row("--help with standard output closed is a failed write, no shell error", run + ["--help"], out="closed",
            status=2, stderr=closed(prog), env={"BUILD_DIR": "{work}/no-build"}, after=["nothing_built"]),
        Row("--help | head -1 ends silently", run + ["--help"], out="head", status=SIGPIPE_END, stderr=""),
    ]
    if value_option:
        rows.append(Row(f"an empty {value_option}= is refused", run + [value_option + "="], status=2,
                        stderr=empty(prog, value_option), env={"BUILD_DIR": "{work}/no-build"}))
    if never_next:
        rows.append(Row(f"{never_next} never takes the next option as its value", run + [never_next, "--no-summary"],
                        status=2, stderr=empty(prog, never_next), env={"BUILD_DIR": "{work}/no-build"}))
    return rows


def python_rows(prog, value_option, number_option=None, dashes=True):
    """A benchmark's rows; number_option is one of its numeric options, with a value that is fine."""
    run = ["{source}/" + prog]
    rows = [
        Row("--help lists every option with its default and the exit status", run + ["--help"],
            stdout_has=["usage: " + prog, "(default:", "exit status"], stderr=""),
        Row("an unknown option is named", run + ["--bogus"], status=2, stderr=unknown(prog)),
        Row(f"an empty {value_option}= is refused", run + [value_option + "="], status=2,
            stderr=empty(prog, value_option)),
        Row(f"{value_option} never takes the next option as its value", run + [value_option, "--help"], status=2,
            stderr=empty(prog, value_option)),
        Row("--help > /dev/full is a failed write, no traceback", run + ["--help"], out="full", status=2,
            stderr=full(prog)),
        Row("--help with standard output closed is a failed write, no traceback", run + ["--help"], out="closed",
            status=2, stderr=closed(prog)),
        Row("--help | head -1 ends silently", run + ["--help"], out="head", status=SIGPIPE_END, stderr=""),
        Row(f"{value_option} given twice is refused", run + [value_option, "a", f"{value_option}=b"], status=2,
            stderr=twice(prog, value_option)),
    ]
    if dashes:
        rows.append(Row("-- ends the options: --help after it is no option", run + ["--", "--help"], status=2,
                        stderr=usage_error(prog, "unexpected argument '--help'"), stdout_empty=True))
    if number_option:
        option, good = number_option
        for value, why in [("0", "0 is not a positive number"), ("-1", "-1 is not a positive number"),
                           ("1e3x", "1e3x is not a"), ("", None)]:
            expected = empty(prog, option) if why is None else None
            rows.append(Row(f"{option} {value or 'with no value'}: what is wrong with it is said",
                            run + [f"{option}={value}"], status=2, stderr=expected,
                            stderr_has=[] if why is None else [f"{prog}: error: {option}: {why}"]))
        rows.append(Row(f"{option} given twice is refused, whatever the values", run + [option, good, option, good],
                        status=2, stderr=twice(prog, option)))
    return rows


def fixture_rows(prog, out, first=None):
    """A fixture generator's rows: it takes one operand, the file to write (or, with first, the folder
    it makes, whose first file is first), and no option but --help."""
    run = ["{source}/" + prog]
    unwritable = "cannot make the folder" if first else "cannot write"
    return [
        Row("--help prints the usage and writes no file", run + ["--help"],
            stdout_has=["usage: " + prog, "[DIR]" if first else "[OUT]", "(default:", "exit status"], stderr="",
            after=["absent:{work}/--help"]),
        Row("an unknown option is named and no file written", run + ["--bogus"], status=2, stderr=unknown(prog),
            after=["absent:{work}/--bogus"]),
        Row("a second operand is refused", run + ["a", "b"], status=2,
            stderr=usage_error(prog, "unexpected argument 'b'"), after=["absent:{work}/a", "absent:{work}/b"]),
        Row("--help > /dev/full is a failed write, no traceback", run + ["--help"], out="full", status=2,
            stderr=full(prog)),
        Row("--help with standard output closed is a failed write, no traceback", run + ["--help"], out="closed",
            status=2, stderr=closed(prog)),
        Row("an output that cannot be written is said in one line", run + ["{work}/none/" + out], status=2,
            stderr=f"{prog}: error: {{work}}/none/{out}: {unwritable}: {os.strerror(2)}\n"),
        Row("-- ends the options: what follows is the file to write", run + ["--", "--help"], stderr="",
            stdout_empty=True, after=["file:{work}/--help" + (f"/{first}" if first else "")]),
    ]


def replay_script_rows():
    prog = "scripts/replay.sh"
    run = ["bash", "{source}/" + prog]
    built = {"VEL_REPLAY_NO_BUILD": "1", "BUILD_DIR": "{build}"}
    return script_rows(prog, ["BUILD_DIR", "VEL_REPLAY_NO_BUILD"], "--trace", "--trace") + [
        Row("- plays standard input, its trace named stdin", run + ["-", "--no-summary"], stdin=open_example(SCENARIO),
            env=built, stdout_has=["expect no call ... ok", "trace: {build}/stdin.trace.json"], stderr="",
            after=["trace:{build}/stdin.trace.json"]),
        Row("> /dev/full is a failed write", run + ["--trace", "{work}/full.trace.json", SCENARIO], out="full",
            env=built, status=2, stderr_has=[f"error: cannot write standard output: {ENOSPC}"]),
        Row("| head -1 cuts the timeline only: the trace is whole and the picture drawn",
            run + ["--trace", "{work}/head.trace.json", SCENARIO], out="head", env=built, status=SIGPIPE_END,
            stderr="", after=["trace:{work}/head.trace.json", "picture:{work}/head.png"]),
        Row("an unknown option is named by the tool", run + ["--bogus", SCENARIO], env=built, status=2,
            stderr=unknown("vel_replay"), needs="vel_replay"),
        Row("--version is the tool's", run + ["--version"], env=built, stdout_has=["vel_replay {version}\n"],
            stderr="", needs="vel_replay"),
        Row("the trace's and the picture's names are printed escaped: ESC, BEL, CR and LF cannot forge a line",
            run + ["--no-summary", "--trace", "{work}/t\x1b[2J\x07\r\npicture: forged.trace.json", SCENARIO], env=built,
            stdout_has=["trace: {work}/t\\x1b[2J\\x07\\x0d\\x0apicture: forged.trace.json (open it",
                        "picture: {work}/t\\x1b[2J\\x07\\x0d\\x0apicture: forged.png\n"], stderr="",
            after=["trace:{work}/t\x1b[2J\x07\r\npicture: forged.trace.json"]),
        Row("-- ends the options: the word after it is the scenario, even when it looks like an option",
            run + ["--no-summary", "--", "-"], stdin=open_example(SCENARIO), env=built,
            stdout_has=["expect no call ... ok", "trace: {build}/stdin.trace.json"], stderr="",
            after=["trace:{build}/stdin.trace.json"]),
        Row("an option's value is no scenario, whichever option takes it: the bundled one is played",
            run + ["--trace-format", "json", "--no-summary"], env=built,
            stdout_has=["expect no call ... ok", "trace: {build}/uhd_240fps.trace.json"], stderr="",
            after=["trace:{build}/uhd_240fps.trace.json", "absent:{build}/json.trace.json"]),
    ]


def logcat_script_rows():
    prog = "scripts/logcat.sh"
    run = ["bash", "{source}/" + prog]
    built = {"VEL_LOGCAT_NO_BUILD": "1", "BUILD_DIR": "{build}"}
    return script_rows(prog, ["BUILD_DIR", "VEL_LOGCAT_NO_BUILD"], "--trace", "--trace") + [
        Row("options alone read the bundled capture, a --trace replaces the script's own",
            run + ["--no-timeline", "--trace", "{work}/options.trace.json"], env=built,
            stdout_has=["read examples/captures/two_processes.txt", "trace: {work}/options.trace.json"], stderr="",
            after=["trace:{work}/options.trace.json", "absent:{build}/two_processes.trace.json"]),
        Row("- reads standard input, its trace named stdin", run + ["-", "--no-timeline"],
            stdin=open_example(CAPTURE), env=built, stdout_has=["trace: {build}/stdin.trace.json"],
            stderr="", after=["trace:{build}/stdin.trace.json"]),
        Row("--each reads each capture on its own and gets no trace of the script's", run + ["--each", "--check", CAPTURE, CAPTURE],
            env=built, stdout_has=["check: no contradiction"], stderr="",
            after=["absent:{build}/two_processes.trace.json"]),
        Row("> /dev/full is a failed write", run + ["--trace", "{work}/full.trace.json", CAPTURE], out="full",
            env=built, status=2, stderr_has=[f"error: cannot write standard output: {ENOSPC}"]),
        Row("an unknown option is named by the tool", run + ["--bogus", CAPTURE], env=built, status=2,
            stderr=unknown("vel_logcat"), needs="vel_logcat"),
        Row("-- ends the options: the word after it is the capture, its trace named after it",
            run + ["--no-timeline", "--no-summary", "--", "-"], stdin=open_example(CAPTURE), env=built,
            stdout_has=["trace: {build}/stdin.trace.json"], stderr="", after=["trace:{build}/stdin.trace.json"]),
        Row("an option's value is no capture, whichever option takes it: the trace is named after the capture",
            run + ["--max-bytes", "100000", "--no-timeline", CAPTURE], env=built,
            stdout_has=["read {source}/examples/captures/two_processes.txt", "trace: {build}/two_processes.trace.json"],
            stderr="", after=["trace:{build}/two_processes.trace.json", "absent:{build}/100000.trace.json"]),
        Row("the trace's name is printed escaped: ESC, BEL, CR and LF cannot forge a line",
            run + ["--no-timeline", "--no-summary", "--trace", "{work}/t\x1b[2J\x07\r\ncheck: forged.json", CAPTURE],
            env=built, stdout_has=["trace: {work}/t\\x1b[2J\\x07\\x0d\\x0acheck: forged.json (open it"], stderr="",
            after=["trace:{work}/t\x1b[2J\x07\r\ncheck: forged.json"]),
    ]


def test_script_rows():
    prog = "scripts/test.sh"
    run = ["bash", "{source}/" + prog]
    return script_rows(prog, ["BUILD_DIR", "CMAKE_BUILD_PARALLEL_LEVEL", "VEL_APT_LOCK_TIMEOUT"]) + [
        Row("an unknown option is named before anything is built", run + ["--bogus"],
            env={"BUILD_DIR": "{work}/no-build"}, status=2, stderr=unknown(prog), after=["nothing_built"]),
        Row("--version is no option of the script's", run + ["--version"], env={"BUILD_DIR": "{work}/no-build"},
            status=2, stderr=usage_error(prog, "unknown option '--version'"), after=["nothing_built"]),
        Row("an empty -D is refused", run + ["-D"], env={"BUILD_DIR": "{work}/no-build"}, status=2,
            stderr=empty(prog, "-D"), after=["nothing_built"]),
        Row("-- ends the options: a word after it is no option, and no argument the script takes",
            run + ["--", "--help"], env={"BUILD_DIR": "{work}/no-build"}, status=2, stdout_empty=True,
            stderr=usage_error(prog, "unexpected argument '--help'"), after=["nothing_built"]),
    ]


def installer_rows():
    prog = "scripts/install-deps.sh"
    run = ["bash", "{source}/" + prog]
    return script_rows(prog, ["VEL_APT_LOCK_TIMEOUT"]) + [
        Row("an unknown option is named before anything is installed", run + ["--bogus"], status=2,
            stderr=unknown(prog)),
        Row("VEL_APT_LOCK_TIMEOUT that is no number is refused with what is wrong with it", run,
            env={"VEL_APT_LOCK_TIMEOUT": "1e3"}, status=2,
            stderr=f"{prog}: error: VEL_APT_LOCK_TIMEOUT: 1e3 is not a whole number (decimal digits only)\n"),
        Row("VEL_APT_LOCK_TIMEOUT past a billion seconds is refused", run,
            env={"VEL_APT_LOCK_TIMEOUT": "0018446744073709551616"}, status=2,
            stderr=f"{prog}: error: VEL_APT_LOCK_TIMEOUT: 18446744073709551616 is out of range (0 to 999999999)\n"),
        Row("-- ends the options: a word after it is a package name, and none starts with -",
            run + ["--", "--help"], status=2, stdout_empty=True, stderr=usage_error(prog, "'--help' is no package name")),
    ]


def build_at_rows():
    prog = "scripts/build-library-at.sh"
    run = ["bash", "{source}/" + prog]
    return script_rows(prog, ["CXX", "TMPDIR"]) + [
        Row("an unknown option is named before anything is built", run + ["--bogus", "HEAD", "{work}/out"],
            status=2, stderr=unknown(prog), after=["absent:{work}/out"]),
        Row("a missing folder is a usage error", run + ["HEAD"], status=2,
            stderr=usage_error(prog, "COMMIT and DIR are needed"), after=["absent:{work}/out"]),
        Row("a third operand is refused", run + ["HEAD", "{work}/out", "x"], status=2,
            stderr=usage_error(prog, "unexpected argument 'x'"), after=["absent:{work}/out"]),
        Row("a commit the tree does not know is named escaped, and nothing is built",
            run + ["no\x1b[2J\nsuch", "{work}/out"], status=2,
            stderr=f"{prog}: error: no\\x1b[2J\\x0asuch: no commit of this tree\n", after=["absent:{work}/out"]),
        Row("-- ends the options: a word after it is the commit, even when it looks like an option",
            run + ["--", "--help", "{work}/out"], status=2, stdout_empty=True,
            stderr=f"{prog}: error: --help: no commit of this tree\n", after=["absent:{work}/out"]),
    ]


def tool_rows(name, command, good_args, value_option, stdin_args, stdin_data, stdin_says, quiet=False):
    """The three tools: a version line, usage errors in the shared form, - and failed writes. A quiet
    tool writes nothing to standard output when it works (the plotter): its failed writes are those
    of --help."""
    writing = ["--help"] if quiet else good_args
    return [
        Row("--help prints the usage", command + ["--help"], stdout_has=["Usage"], stderr=""),
        Row("--version is one line", command + ["--version"], stdout_has=["{name} {version}\n"], stderr=""),
        Row("an unknown option is named", command + ["--bogus"] + good_args, status=2, stderr=unknown(name)),
        Row("an unknown option alone is named", command + ["--bogus"], status=2, stderr=unknown(name)),
        Row(f"an empty {value_option}= is refused", command + [value_option + "="] + good_args, status=2,
            stderr=empty(name, value_option)),
        Row(f"{value_option} never takes the next option as its value",
            command + [value_option, "--help"] + good_args, status=2, stderr=empty(name, value_option)),
        Row("- reads standard input, named <stdin>", command + stdin_args, stdin=stdin_data, status=(0, 2),
            stderr_has=stdin_says),
        Row("> /dev/full is a failed write", command + writing, out="full", status=2, stderr=full(name)),
        Row("--help > /dev/full is a failed write", command + ["--help"], out="full", status=2, stderr=full(name)),
        Row("--version > /dev/full is a failed write", command + ["--version"], out="full", status=2, stderr=full(name)),
        Row("--help with standard output closed is a failed write", command + ["--help"], out="closed", status=2,
            stderr=closed(name)),
        Row("--version with standard output closed is a failed write", command + ["--version"], out="closed",
            status=2, stderr=closed(name)),
        Row("| head -1 ends silently", command + writing, out="head", status=SIGPIPE_END, stderr=""),
    ]


def open_example(path):
    return ("file", path)


def programs():
    return {
        "scripts/test.sh": test_script_rows,
        "scripts/replay.sh": replay_script_rows,
        "scripts/logcat.sh": logcat_script_rows,
        "scripts/install-deps.sh": installer_rows,
        "scripts/build-library-at.sh": build_at_rows,
        "scripts/mutation.py": lambda: python_rows("scripts/mutation.py", "--tests", ("--jobs", "1")),
        "scripts/long-functions.py": lambda: python_rows("scripts/long-functions.py", "--ctags",
                                                         ("--min-lines", "150"), dashes=False) + [
            Row("-- ends the options: what follows is a path", ["{source}/scripts/long-functions.py", "--", "--help"],
                status=2, stdout_empty=True, stderr="scripts/long-functions.py: error: --help: no such file or folder\n"),
            Row("a ctags that cannot run is named", ["{source}/scripts/long-functions.py", "--ctags", "{work}/absent"],
                status=2, stdout_empty=True, stderr_has=["scripts/long-functions.py: error: {work}/absent: cannot run"]),
            Row("a path is the tree's, from any folder: its functions and its length are listed",
                ["{source}/scripts/long-functions.py", "--min-lines", "1", "--files", "1", "scripts/long-functions.py"],
                stderr="", stdout_has=["function scripts/long-functions.py:", " main\n", "the 1 largest files:\n",
                                       " scripts/long-functions.py\n"])],
        "abi/abi.sh": lambda: script_rows("abi/abi.sh", ["ABI_BUILD_DIR"]) + [
            Row("an unknown option is named before anything is built", ["bash", "{source}/abi/abi.sh", "--bogus"],
                status=2, stderr=unknown("abi/abi.sh"))],
        "benchmarks/ratios.py": lambda: python_rows("benchmarks/ratios.py", "--binary", ("--repetitions", "1"),
                                                    dashes=False) + [
            Row("-- ends the options: what follows goes to the benchmark binary",
                ["{source}/benchmarks/ratios.py", "--binary", "{work}/absent", "--", "--help"], status=2,
                stdout_empty=True, stderr_has=["benchmarks/ratios.py: error: cannot run {work}/absent"]),
            Row("--input - reads standard input, named <stdin>", ["{source}/benchmarks/ratios.py", "--input", "-"],
                stdin=b"not json", status=2, stderr_has=["benchmarks/ratios.py: error: <stdin> is not"]),
            Row("--input - with standard input closed says so", ["{source}/benchmarks/ratios.py", "--input", "-"],
                stdin=("closed",), status=2, stderr=f"benchmarks/ratios.py: error: <stdin>: {EBADF}\n"),
            Row("a name from the command line is printed escaped", ["{source}/benchmarks/ratios.py", "--input",
                "{work}/no\x1b[2J\nbenchmarks/ratios.py: error: forged"], status=2,
                stderr="benchmarks/ratios.py: error: {work}/no\\x1b[2J\\x0abenchmarks/ratios.py: error: forged: "
                       f"{os.strerror(2)}\n")],
        "benchmarks/instructions.py": lambda: python_rows("benchmarks/instructions.py", "--binary", ("--jobs", "1")),
        "benchmarks/logcat_ratio.py": lambda: python_rows("benchmarks/logcat_ratio.py", "--logcat", ("--runs", "1")) + [
            Row(f"a --dir that {what} is said in one line, before any capture is written",
                ["{source}/benchmarks/logcat_ratio.py", "--dir", folder], status=2,
                stderr=f"benchmarks/logcat_ratio.py: error: --dir: cannot make a folder in {folder}: "
                       f"{os.strerror(errno)}\n", stdout_empty=True)
            for what, folder, errno in [("does not exist", "{work}/none", 2), ("is a file", "{source}/README.md", 20)]],
        "benchmarks/plot_large.py": lambda: python_rows("benchmarks/plot_large.py", "--replay", ("--updates", "10")),
        "benchmarks/replay_scale.py": lambda: python_rows("benchmarks/replay_scale.py", "--replay", ("--runs", "1")),
        "benchmarks/trace_formats.py": lambda: python_rows("benchmarks/trace_formats.py", "--replay", ("--runs", "1")),
        "benchmarks/perfetto_read.py": lambda: python_rows("benchmarks/perfetto_read.py", "--logcat", ("--runs", "1")),
        "benchmarks/trace_processor_check.py": lambda: python_rows("benchmarks/trace_processor_check.py",
                                                                   "--trace-processor"),
        "benchmarks/scenario_synthesis.py": lambda: python_rows("benchmarks/scenario_synthesis.py", "--logcat",
                                                                ("--runs", "1")),
        "benchmarks/plot_hostile.py": lambda: python_rows("benchmarks/plot_hostile.py", "--plotter", ("--timeout", "1")),
        "benchmarks/replay_bad_input.py": lambda: python_rows("benchmarks/replay_bad_input.py", "--tool",
                                                              ("--timeout", "1")) + [
            Row("a message that begins with a file's name keeps it", ["{source}/benchmarks/replay_bad_input.py",
                "--tool", "replay_bad_input"], status=2, stderr="benchmarks/replay_bad_input.py: error: "
                "replay_bad_input: no such tool (build it, or name it with --tool)\n")],
        "benchmarks/persisted_logs.py": lambda: python_rows("benchmarks/persisted_logs.py", "--logcat", ("--runs", "1")),
        "benchmarks/differential.py": lambda: python_rows("benchmarks/differential.py", "--before", ("--jobs", "1")),
        "examples/captures/make_hint_effect_trace.py": lambda: fixture_rows(
            "examples/captures/make_hint_effect_trace.py", "hint_effect.pftrace"),
        "examples/captures/make_bugreport_zip.py": lambda: fixture_rows("examples/captures/make_bugreport_zip.py",
                                                                        "bugreport.zip"),
        "fuzzers/capture-source-corpus/make_corpus.py": lambda: fixture_rows(
            "fuzzers/capture-source-corpus/make_corpus.py", "corpus", first="text"),
        "vel_replay": lambda: tool_rows(
            "vel_replay", ["{build}/tools/replay/vel_replay"], ["--client-dir", "{build}/hoststubs", SCENARIO],
            "--trace", ["--client-dir", "{build}/hoststubs", "-"], BAD_SCENARIO, ["<stdin>:2:"]),
        "vel_logcat": lambda: tool_rows(
            "vel_logcat", ["{build}/tools/logcat/vel_logcat"], [CAPTURE], "--trace", ["-"],
            open_example(CAPTURE), []) + [
            Row("- is named <stdin> in what it read", ["{build}/tools/logcat/vel_logcat", "--no-timeline", "-"],
                stdin=open_example(CAPTURE), stdout_has=["read <stdin>"], stderr=""),
            Row("--help names each environment variable once", ["{build}/tools/logcat/vel_logcat", "--help"],
                stdout_once=["Environment:", "TMPDIR"], stderr="")],
        "vel_plot": lambda: tool_rows(
            "vel_plot", [plotter()], ["{source}/tests/plot/traces/capture_two_processes.json", "--out",
                                      "{work}/plot.png"], "--out",
            ["-", "--out", "{work}/stdin.png"], b"not json", ["<stdin>"], quiet=True) + [
            Row("- with standard input closed says so", [plotter(), "-", "--out", "{work}/stdin.png"],
                stdin=("closed",), status=2, stderr=f"vel_plot: <stdin>: cannot read the trace: {EBADF}\n",
                after=["absent:{work}/stdin.png"]),
            Row("- with a directory as standard input says so", [plotter(), "-", "--out", "{work}/stdin.png"],
                stdin=("dir", "{source}/docs"), status=2,
                stderr=f"vel_plot: <stdin>: cannot read the trace: {EISDIR}\n", after=["absent:{work}/stdin.png"]),
            Row("a directory as standard input is no matter when a file is read",
                [plotter(), "{source}/tests/plot/traces/capture_two_processes.json", "--out", "{work}/dir.png"],
                stdin=("dir", "{source}/docs"), stderr="", after=["picture:{work}/dir.png"]),
            Row("--out given twice is refused, neither picture written",
                [plotter(), "{source}/tests/plot/traces/capture_two_processes.json", "--out", "{work}/a.png",
                 "--out={work}/b.png"], status=2, stderr=twice("vel_plot", "--out"),
                after=["absent:{work}/a.png", "absent:{work}/b.png"]),
            Row("-- ends the options: what follows is the trace's name",
                [plotter(), "--out", "{work}/dashes.png", "--", "--help"], status=2, stdout_empty=True,
                stderr=f"vel_plot: --help: cannot read the trace: {os.strerror(2)}\n")],
    }


def plotter():
    """The plotter's entry point: the one the build installs beside the other tools when there is one."""
    return os.environ.get("VEL_PLOT", "{build}/tools/plot/vel_plot")


def expand(text, places):
    for key, value in places.items():
        text = text.replace("{" + key + "}", value)
    return text


def run_row(row, places):
    argv = [expand(word, places) for word in row.argv]
    env = dict(os.environ, **{key: expand(value, places) for key, value in row.env.items()})
    stdin = subprocess.DEVNULL
    shut = []  # descriptors the program starts without
    if isinstance(row.stdin, bytes):
        stdin = subprocess.PIPE
    elif row.stdin == ("closed",):
        shut.append(0)
    elif isinstance(row.stdin, tuple) and row.stdin[0] == "dir":
        stdin = os.open(expand(row.stdin[1], places), os.O_RDONLY | os.O_DIRECTORY)
    elif isinstance(row.stdin, tuple):
        stdin = open(expand(row.stdin[1], places), "rb")
    out = {"pipe": subprocess.PIPE, "head": subprocess.PIPE, "closed": subprocess.DEVNULL}.get(row.out)
    if row.out == "full":
        out = open("/dev/full", "wb")
    if row.out == "closed":
        shut.append(1)

    def close_shut():
        for fd in shut:
            os.close(fd)

    process = subprocess.Popen(argv, stdin=stdin, stdout=out, stderr=subprocess.PIPE, env=env,
                               cwd=places["work"], restore_signals=True, preexec_fn=close_shut if shut else None)
    if isinstance(row.stdin, bytes):
        process.stdin.write(row.stdin)
        process.stdin.close()
    stdout = b""
    if row.out == "head":
        stdout = process.stdout.readline()
        process.stdout.close()  # the reader leaves, as head does after its line
    elif row.out == "pipe":
        stdout = process.stdout.read()
    stderr = process.stderr.read()
    status = process.wait(timeout=TIMEOUT)
    for handle in (stdin, out):
        if hasattr(handle, "close") and handle not in (subprocess.PIPE, subprocess.DEVNULL):
            handle.close()
        elif isinstance(handle, int) and handle >= 0 and handle not in (subprocess.PIPE, subprocess.DEVNULL):
            os.close(handle)
    return status, stdout.decode(errors="replace"), stderr.decode(errors="replace")


def check_after(what, places):
    """Problems with a file the run must have left, or must not have touched."""
    kind, _, path = what.partition(":")
    path = expand(path, places)
    if kind == "nothing_built":
        return [f"{places['work']}/no-build was created: --help built something"] \
            if os.path.exists(os.path.join(places["work"], "no-build")) else []
    if kind == "absent":
        return [f"{path} was written"] if os.path.exists(path) else []
    if not os.path.isfile(path):
        return [f"{path} is missing"]
    if kind == "file":
        return [] if os.path.getsize(path) else [f"{path} is empty"]
    if kind == "trace":
        try:
            with open(path, encoding="utf-8") as handle:
                events = json.load(handle)["traceEvents"]
        except (ValueError, KeyError) as error:
            return [f"{path} is not a whole trace: {error}"]
        return [] if events else [f"{path} holds no events"]
    if kind == "picture":
        with open(path, "rb") as handle:
            return [] if handle.read(8) == b"\x89PNG\r\n\x1a\n" else [f"{path} is not a PNG picture"]
    return [f"unknown check {what}"]


def check(row, places):
    # A file the run must write, or must not, is taken away first, so that one from before counts for nothing.
    for what in row.after:
        path = expand(what.partition(":")[2], places)
        if path and os.path.isfile(path):
            os.remove(path)
    status, stdout, stderr = run_row(row, places)
    problems = []
    if status not in row.status:
        problems.append(f"exit status {status}, expected {' or '.join(map(str, row.status))}")
    if row.stderr is not None and stderr != expand(row.stderr, places):
        problems.append(f"standard error {stderr!r}, expected {expand(row.stderr, places)!r}")
    for part in row.stderr_has:
        if expand(part, places) not in stderr:
            problems.append(f"standard error {stderr!r} lacks {expand(part, places)!r}")
    if row.stdout_empty and stdout:
        problems.append(f"standard output {stdout[:300]!r}, expected none")
    for part in row.stdout_has:
        if expand(part, places) not in stdout:
            problems.append(f"standard output lacks {expand(part, places)!r}; it was:\n{stdout[-2000:]}")
    for part in row.stdout_once:
        count = stdout.count(expand(part, places))
        if count != 1:
            problems.append(f"standard output holds {expand(part, places)!r} {count} times, expected once")
    for what in row.after:
        problems += check_after(what, places)
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--version", required=True, dest="project_version")
    parser.add_argument("--program", required=True)
    parser.add_argument("--covered", nargs="*", default=[])
    args = parser.parse_args()
    table = programs()
    if args.program not in table:
        print(f"no rows for {args.program}; known: {', '.join(sorted(table))}", file=sys.stderr)
        return 2
    work = tempfile.mkdtemp(prefix="vel-conventions.")
    places = {"source": os.path.abspath(args.source), "build": os.path.abspath(args.build), "work": work,
              "version": args.project_version, "name": os.path.basename(args.program)}
    failures = ran = 0
    try:
        for row in table[args.program]():
            if row.needs and row.needs not in args.covered:
                print(f"skip {row.name} (relies on {row.needs}, which this suite does not cover yet)")
                continue
            ran += 1
            problems = check(row, places)
            shutil.rmtree(os.path.join(work, "no-build"), ignore_errors=True)
            print(("FAIL " if problems else "ok   ") + row.name)
            for problem in problems:
                print("       " + problem)
            failures += bool(problems)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{args.program}: {ran - failures} of {ran} rows hold")
    return 1 if failures or not ran else 0


if __name__ == "__main__":
    sys.exit(main())
