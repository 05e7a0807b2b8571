"""Input the plotter cannot draw: a clear message naming the file, exit status 2, no picture."""

import os
import re
import subprocess
import sys
import unittest

from plot_support import PLOTTER, TRACES, WORK, plot

GOOD = os.path.join(TRACES, "capture_two_processes.json")
NO_RATES = os.path.join(TRACES, "no_rates.json")

METADATA_ONLY = ('{"traceEvents": [{"ph": "M", "pid": 1, "name": "process_name", '
                 '"args": {"name": "replay x.scn"}}], "otherData": {"tool": "vel_replay"}}')


def written(name, text):
    path = os.path.join(WORK, name)
    with open(path, "w") as stream:
        stream.write(text)
    return path


class BadInputTest(unittest.TestCase):
    def test_each_bad_input_is_refused_with_its_reason(self):
        a_file = written("plain_file", "not a directory\n")
        cases = [
            # (name, trace, picture, whose path the message names, the reason it gives)
            ("text that is not JSON", written("text.json", "hello\n"), "out.png", "trace",
             "not a trace: lexical error"),
            ("JSON cut short", written("short.json", '{"traceEvents": [{"ph": "C", "pid": 1,'),
             "out.png", "trace", "not a trace: .*premature EOF"),
            ("an empty file", written("empty.json", ""), "out.png", "trace", "not a trace: "),
            ("an object without events", written("object.json", "{}"), "out.png", "trace",
             "the run is empty"),
            ("an empty event list", written("no_events.json", '{"traceEvents": []}'), "out.png",
             "trace", "the run is empty"),
            ("names and nothing that happened", written("names.json", METADATA_ONLY), "out.png",
             "trace", "the run is empty"),
            ("a run with no rates", NO_RATES, "out.png", "trace", "the run reports no frame rate"),
            ("a missing trace", os.path.join(WORK, "missing.json"), "out.png", "trace",
             "cannot read the trace: No such file"),
            ("a directory as the trace", WORK, "out.png", "trace", "cannot read the trace: Is a directory"),
            ("a picture in a missing directory", GOOD, "/nonexistent/plot.png", "picture",
             "cannot write the picture: no directory /nonexistent"),
            ("a picture under a plain file", GOOD, os.path.join(a_file, "plot.png"), "picture",
             "cannot write the picture: no directory "),
            ("a picture that is a directory", GOOD, "dir.png", "picture",
             "cannot write the picture: it is a directory"),
            ("a directory nothing can be created in", GOOD, "/proc/vel_plot.png", "picture",
             "cannot write the picture: (permission denied|No such file or directory)$"),
            ("a format the plotter does not write", GOOD, "out.jpg", "picture",
             r"cannot tell the picture format: use a name ending in \.png or \.svg"),
            ("no extension at all", GOOD, "out", "picture", "cannot tell the picture format"),
        ]
        os.makedirs(os.path.join(WORK, "bad_dir.png"), exist_ok=True)
        for name, trace, picture, whose, reason in cases:
            with self.subTest(name):
                out = picture if os.path.isabs(picture) else os.path.join(WORK, "bad_" + picture)
                if os.path.isfile(out):
                    os.remove(out)
                result = plot(trace, out)
                self.assertEqual(2, result.returncode, result.stderr)
                named = trace if whose == "trace" else out
                self.assertRegex(result.stderr, "^vel_plot: %s: %s" % (re.escape(named), reason))
                self.assertEqual(1, len(result.stderr.splitlines()), "one line, no traceback")
                self.assertFalse(os.path.isfile(out), "no picture is left behind")

    def test_a_perfetto_trace_cut_inside_a_packet_names_that_packet(self):
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "captures",
                               "hint_effect.pftrace"), "rb") as stream:
            data = stream.read()
        # Where each packet starts, read from the framing: field 1, length-delimited, then its bytes.
        starts, at = [], 0
        while at < len(data):
            self.assertEqual(0x0A, data[at])
            starts.append(at)
            length, shift, at = 0, 0, at + 1
            while True:
                byte = data[at]
                at += 1
                length |= (byte & 0x7F) << shift
                shift += 7
                if byte < 0x80:
                    break
            at += length
        self.assertGreater(len(starts), 3)
        # The first packet is the one that tells the format, so the cuts are inside later ones.
        for number in range(2, len(starts) + 1):
            with self.subTest(packet=number):
                cut = os.path.join(WORK, "cut.pftrace")
                with open(cut, "wb") as stream:
                    stream.write(data[:starts[number - 1] + 3])
                out = os.path.join(WORK, "cut.png")
                result = plot(cut, out)
                self.assertEqual(2, result.returncode)
                self.assertEqual("vel_plot: %s: not a trace: packet %d: cut: the trace ends inside it\n"
                                 % (cut, number), result.stderr)
                self.assertFalse(os.path.exists(out))

    def test_an_unwritable_geometry_file_is_refused_before_drawing(self):
        out = os.path.join(WORK, "geometry_refused.png")
        result = plot(GOOD, out, geometry="/nonexistent/geometry.json")
        self.assertEqual(2, result.returncode)
        self.assertRegex(result.stderr, r"/nonexistent/geometry\.json: cannot write the geometry")
        self.assertFalse(os.path.exists(out))

    def test_a_missing_plotting_library_is_named_with_its_package(self):
        for module in ("matplotlib", "ijson"):
            with self.subTest(module):
                # A package of that name that cannot be imported stands for one not installed.
                shadow = os.path.join(WORK, "without_" + module)
                os.makedirs(os.path.join(shadow, module), exist_ok=True)
                with open(os.path.join(shadow, module, "__init__.py"), "w") as stream:
                    stream.write("raise ImportError('no module named %s', name=%r)\n" % (module, module))
                out = os.path.join(WORK, "without_%s.png" % module)
                env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [shadow, os.environ.get("PYTHONPATH")])))
                result = subprocess.run([sys.executable, PLOTTER, GOOD, "--out", out], capture_output=True,
                                        text=True, env=env)
                self.assertEqual(2, result.returncode, result.stderr)
                self.assertRegex(result.stderr, "^vel_plot: cannot draw without %s: install python3-%s"
                                 % (module, module))
                self.assertEqual(1, len(result.stderr.splitlines()), "one line, no traceback")
                self.assertFalse(os.path.exists(out))

    def test_missing_library_rules_are_named_before_anything_is_read(self):
        # The build writes the controller's rules for the plotter; run from the source tree without
        # them on the module path, it says where they come from instead of drawing without them.
        out = os.path.join(WORK, "without_rules.png")
        env = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
        result = subprocess.run([sys.executable, PLOTTER, GOOD, "--out", out], capture_output=True, text=True,
                                env=env)
        self.assertEqual(2, result.returncode, result.stderr)
        self.assertRegex(result.stderr, "^vel_plot: cannot draw without the library's rules: library_rules.py, "
                         "which the build writes into its tools/plot/rules")
        self.assertEqual(1, len(result.stderr.splitlines()), "one line, no traceback")
        self.assertFalse(os.path.exists(out))

    def test_usage_errors_name_the_mistake(self):
        cases = [
            # (name, arguments, the first line of the message)
            ("no --out", [GOOD], "the following arguments are required: --out"),
            ("no trace", ["--out", "x.png"], "the following arguments are required: TRACE"),
            ("an unknown option", [GOOD, "--out", "x.png", "--bogus"], "unknown option '--bogus'"),
            ("an unknown option alone", ["--bogus"], "unknown option '--bogus'"),
            ("an unknown option with a value", ["--bogus=1", GOOD], "unknown option '--bogus'"),
            ("an abbreviated option", [GOOD, "--ou", "x.png"], "unknown option '--ou'"),
            ("an empty --out", [GOOD, "--out="], "option '--out' needs a non-empty value"),
            ("an empty --geometry", [GOOD, "--out", "x.png", "--geometry="],
             "option '--geometry' needs a non-empty value"),
            ("--out with nothing after it", [GOOD, "--out"], "option '--out' needs a non-empty value"),
            ("a second trace", [GOOD, GOOD, "--out", "x.png"], "unexpected argument '%s'" % GOOD),
        ]
        for name, args, first in cases:
            with self.subTest(name):
                result = subprocess.run([sys.executable, PLOTTER] + args, capture_output=True, text=True,
                                        cwd=WORK)
                self.assertEqual(2, result.returncode)
                self.assertEqual("vel_plot: error: %s\nRun 'vel_plot --help' for usage.\n" % first,
                                 result.stderr)
                self.assertFalse(os.path.exists(os.path.join(WORK, "x.png")))


if __name__ == "__main__":
    unittest.main()
