"""vel_plot as a user runs it, through the launcher the build writes: the conventions every tool
shares (version, help, standard input, a failed write of standard output) and the interpreter the
build chose, whatever python3 comes first on PATH."""

import json
import os
import subprocess
import unittest

from plot_support import TRACES, WORK

LAUNCHER = os.environ.get("VEL_PLOT_LAUNCHER", "")
VERSION = os.environ.get("VEL_VERSION", "")
GOOD = os.path.join(TRACES, "capture_two_processes.json")


def run(args, **options):
    return subprocess.run([LAUNCHER] + args, capture_output=True, text=True, timeout=300, **options)


class CommandTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not (LAUNCHER and VERSION):
            raise AssertionError("VEL_PLOT_LAUNCHER and VEL_VERSION must name the built launcher")

    def test_version_and_help(self):
        result = run(["--version"])
        self.assertEqual((0, "vel_plot %s\n" % VERSION, ""), (result.returncode, result.stdout, result.stderr))
        result = run(["--help"])
        self.assertEqual(0, result.returncode)
        self.assertTrue(result.stdout.startswith("Usage: vel_plot TRACE --out FILE.png|FILE.svg"), result.stdout)
        self.assertRegex(result.stdout, r"(?m)^exit status:\n  0  the picture is written\n  2  bad input")
        self.assertRegex(result.stdout, r"- reads it from standard input")

    def test_standard_output_that_cannot_be_written(self):
        for args in (["--help"], ["--version"]):
            with self.subTest(" ".join(args)):
                with open("/dev/full", "w") as full:
                    result = subprocess.run([LAUNCHER] + args, stdout=full, stderr=subprocess.PIPE,
                                            text=True)
                self.assertEqual(2, result.returncode)
                self.assertEqual("vel_plot: error: cannot write standard output: No space left on device\n",
                                 result.stderr)

    def test_help_into_a_closed_pipe_ends_silently(self):
        result = subprocess.run("%s --help | head -c 5" % LAUNCHER, shell=True, capture_output=True,
                                text=True, executable="/bin/bash")
        self.assertEqual(("Usage", ""), (result.stdout, result.stderr))

    def test_standard_input_is_a_dash_named_stdin(self):
        out = os.path.join(WORK, "stdin.png")
        cases = [
            # (name, what standard input holds, exit status, message)
            ("a trace", open(GOOD, "rb").read(), 0, ""),
            ("nothing", b"", 2, "vel_plot: <stdin>: not a trace: parse error: premature EOF\n"),
            ("lists nested too deep", b'{"traceEvents": ' + b"[" * 5000, 2,
             "vel_plot: <stdin>: not a trace: nested deeper than 8 levels\n"),
        ]
        for name, data, status, message in cases:
            with self.subTest(name):
                if os.path.exists(out):
                    os.remove(out)
                result = subprocess.run([LAUNCHER, "-", "--out", out], input=data, capture_output=True)
                self.assertEqual((status, message), (result.returncode, result.stderr.decode()))
                self.assertEqual(status == 0, os.path.exists(out))
        # otherData comes from standard input too, after the events: a device log's title names
        # the pid beside the process name.
        trace = (b'{"traceEvents": [{"ph": "M", "pid": 5, "name": "process_name", "args": {"name": "media"}},'
                 b' {"ph": "C", "pid": 5, "ts": 0, "name": "fps session 1", "args": {"fps": 30.0}}],'
                 b' "otherData": {"tool": "vel_logcat", "clock": "capture"}}')
        geometry = os.path.join(WORK, "stdin.geometry.json")
        result = subprocess.run([LAUNCHER, "-", "--out", out, "--geometry", geometry], input=trace,
                                capture_output=True)
        self.assertEqual(0, result.returncode, result.stderr)
        with open(geometry) as stream:
            self.assertEqual("media (pid 5)", json.load(stream)["processes"][0]["title"])

    def test_names_from_the_command_line_are_printed_escaped(self):
        cases = [
            # (name, arguments, standard error)
            ("a trace name holding ESC and LF", ["a\x1b[2J\nvel_plot: forged.json", "--out", "x.png"],
             "vel_plot: a\\x1b[2J\\x0avel_plot: forged.json: cannot read the trace: No such file or directory\n"),
            ("a trace name that is not UTF-8", [b"\xff.json", "--out", "x.png"],
             "vel_plot: \\xff.json: cannot read the trace: No such file or directory\n"),
            ("an option holding BEL", ["--bo\x07gus"],
             "vel_plot: error: unknown option '--bo\\x07gus'\nRun 'vel_plot --help' for usage.\n"),
        ]
        for name, args, message in cases:
            with self.subTest(name):
                result = subprocess.run([LAUNCHER] + args, capture_output=True, cwd=WORK)
                self.assertEqual((2, message), (result.returncode, result.stderr.decode()))

    def test_a_python_on_path_without_matplotlib_is_not_used(self):
        # A python3 first on PATH that cannot draw, as a pyenv or conda one without matplotlib.
        shadow = os.path.join(WORK, "shadow_bin")
        os.makedirs(shadow, exist_ok=True)
        fake = os.path.join(shadow, "python3")
        with open(fake, "w") as stream:
            stream.write("#!/bin/sh\necho 'this python3 has no matplotlib' >&2\nexit 97\n")
        os.chmod(fake, 0o755)
        out = os.path.join(WORK, "shadowed.png")
        env = dict(os.environ, PATH=shadow + os.pathsep + os.environ.get("PATH", ""))
        result = run([GOOD, "--out", out], env=env)
        self.assertEqual(0, result.returncode, result.stderr)
        with open(out, "rb") as stream:
            self.assertEqual(b"\x89PNG", stream.read(4))


if __name__ == "__main__":
    unittest.main()
