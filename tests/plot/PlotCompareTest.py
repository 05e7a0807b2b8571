"""Two runs side by side (vel_plot --compare): the timelines aligned at their first hint, and the
figures of a capture comparison drawn as bars, read back through the geometry and the pixels."""

import json
import os
import re
import subprocess
import sys
import unittest

from plot_support import PLOTTER, WORK, Picture

HINT_COLOUR = "#5aa9e6"  # the low-rate hint's, as the single picture draws it


def written(name, text):
    path = os.path.join(WORK, name)
    with open(path, "w") as stream:
        stream.write(text)
    return path


def run_trace(name, hint_s, end_s, rate=30.0):
    """A replay's trace: one session at rate from the start, the low-rate hint from hint_s (none
    when hint_s is None) to the end of the run at end_s."""
    events = [{"ph": "M", "name": "process_name", "pid": 1, "args": {"name": "replay %s" % name}},
              {"ph": "C", "name": "fps session 1", "ts": 0, "pid": 1, "args": {"fps": rate}},
              {"ph": "C", "name": "fps session 1", "ts": int(end_s * 1e6), "pid": 1, "args": {"fps": rate}}]
    if hint_s is not None:
        events.append({"ph": "X", "name": "0x1502 low frame rate", "cat": "hint", "ts": int(hint_s * 1e6),
                       "dur": int((end_s - hint_s) * 1e6), "pid": 1, "tid": 4,
                       "args": {"hint": 0x1502, "handle": 1, "held": True}})
    return written(name, json.dumps({"traceEvents": events, "otherData": {"tool": "vel_replay", "clock": "virtual"}}))


def figure(name, before, after, difference, interval, p, verdict, **more):
    return dict(figure=name, before=before, after=after, difference=difference, interval=interval, p=p,
                verdict=verdict, **more)


SUMMARY = {"verdict": "differs", "before_runs": 6, "after_runs": 6, "figures": 5, "beyond_noise": 1,
           "method": "the difference of medians with a 95% bootstrap interval", "smallest_p": 0.002}


def records(*lines):
    return "".join(json.dumps(line) + "\n" for line in lines)


def compare(before, after, out, figures=None, geometry=None, stdin=None, extra=()):
    command = [sys.executable, PLOTTER, "--compare", before, after, "--out", out] + list(extra)
    if figures:
        command += ["--figures", figures]
    if geometry:
        command += ["--geometry", geometry]
    return subprocess.run(command, capture_output=True, text=True, timeout=300, stdin=stdin)


class ComparePicture:
    """A picture of --compare with its geometry."""

    def __init__(self, test, name, before, after, figures=None):
        self.png = os.path.join(WORK, name + ".png")
        self.json = os.path.join(WORK, name + ".json")
        result = compare(before, after, self.png, figures, self.json)
        test.assertEqual(0, result.returncode, result.stderr)
        self.picture = Picture(self.png, self.json)
        self.geometry = self.picture.geometry

    def side(self, name):
        return next(side for side in self.geometry["sides"] if side["side"] == name)

    @staticmethod
    def x_of(side, seconds):
        (s0, s1), (p0, p1) = side["x seconds"], side["x pixels"]
        return p0 + (seconds - s0) * (p1 - p0) / (s1 - s0)


class AlignmentTest(unittest.TestCase):
    def test_the_first_hints_fall_on_one_pixel_column(self):
        cases = [
            # (name, before's first hint and end, after's), in seconds
            ("the after run's hint comes later", (1.0, 20.0), (6.0, 20.0)),
            ("the after run is the longer", (2.0, 10.0), (0.5, 40.0)),
            ("the same times", (3.0, 12.0), (3.0, 12.0)),
        ]
        for name, (b_hint, b_end), (a_hint, a_end) in cases:
            with self.subTest(name):
                slug = re.sub(r"\W+", "_", name)
                drawn = ComparePicture(self, "align_" + slug, run_trace(slug + "_b.json", b_hint, b_end),
                                       run_trace(slug + "_a.json", a_hint, a_end))
                before, after = drawn.side("before"), drawn.side("after")
                self.assertEqual([b_hint, a_hint], [before["first hint s"], after["first hint s"]])
                columns = [drawn.x_of(side, side["first hint s"]) for side in (before, after)]
                self.assertAlmostEqual(columns[0], columns[1], delta=0.5)
                # Equal spans about the hint: a time after it is one column in both.
                self.assertAlmostEqual(before["x seconds"][1] - b_hint, after["x seconds"][1] - a_hint, places=6)
                for ours, theirs in zip(before["x pixels"], after["x pixels"]):
                    self.assertAlmostEqual(ours, theirs, delta=0.01)
                # Each run's whole time is on its axis.
                for side, end in ((before, b_end), (after, a_end)):
                    self.assertLessEqual(side["x seconds"][0], 0.0)
                    self.assertGreaterEqual(side["x seconds"][1], end)
                # Read the pixels: the hint band starts at that column in both panels.
                for side in (before, after):
                    row = side["processes"][0]["rows"]["hint"]
                    self.assertTrue(drawn.picture.has_colour(columns[0] + 4, row, HINT_COLOUR, radius=1),
                                    side["side"])
                    self.assertFalse(drawn.picture.has_colour(columns[0] - 4, row, HINT_COLOUR, radius=1),
                                     side["side"])
                    self.assertEqual("time from the first hint (s)", side["axis label"])

    def test_a_run_without_a_hint_is_aligned_at_its_start_and_says_so(self):
        drawn = ComparePicture(self, "align_no_hint", run_trace("nohint_b.json", None, 10.0),
                               run_trace("nohint_a.json", 4.0, 10.0))
        before, after = drawn.side("before"), drawn.side("after")
        self.assertIsNone(before["first hint s"])
        self.assertEqual(0.0, before["origin s"])
        self.assertRegex(before["heading"], r"^before: .*nohint_b\.json, no hint: aligned at the start")
        self.assertRegex(after["heading"], r"^after: .*nohint_a\.json, first hint at 4 s of its virtual time$")
        self.assertAlmostEqual(drawn.x_of(before, 0.0), drawn.x_of(after, 4.0), delta=0.5)

    def test_each_side_draws_its_panels_as_the_single_picture_does(self):
        """The two sides are the single picture's panels: the same legend texts and colours."""
        before, after = run_trace("same_b.json", 1.0, 20.0), run_trace("same_a.json", 1.0, 20.0, rate=60.0)
        drawn = ComparePicture(self, "same_panels", before, after)
        for name, trace in (("before", before), ("after", after)):
            single = os.path.join(WORK, "single_%s" % name)
            result = subprocess.run([sys.executable, PLOTTER, trace, "--out", single + ".png",
                                     "--geometry", single + ".json"], capture_output=True, text=True)
            self.assertEqual(0, result.returncode, result.stderr)
            with open(single + ".json") as stream:
                alone = json.load(stream)["processes"][0]
            side = drawn.side(name)["processes"][0]
            for key in ("title", "legend", "session colours", "hint colours", "rate y"):
                self.assertEqual(alone[key], side[key], "%s: %s" % (name, key))


FIGURES = [
    # (figure record, colour of its difference's bar)
    (figure("hint 0x1502 in force (share)", 0.93, 0.88, -0.05, [-0.07, -0.03], 0.003, "beyond noise"), "#d62728"),
    (figure("sessions", 1.0, 3.0, 2.0, [0.0, 4.0], 0.4, "within noise"), "#7f7f7f"),
    (figure("contradictions", 0.0, 5.0, 5.0, None, None, "no noise measured"), "#c7c7c7"),
    # A figure from a newer record: keys the plotter does not know are passed over.
    (figure("cpu 4 mean frequency under 0x1505 (kHz)", 1.2e6, 1.8e6, 6e5, [4e5, 8e5], 0.001, "beyond noise",
            unit="kHz", runs=[6, 6]), "#d62728"),
    (figure("mean rate", None, 30.0, None, None, None, "no noise measured"), "#c7c7c7"),
]


class FigureBarsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.figures = written("figures.jsonl", records(*[record for record, _ in FIGURES], SUMMARY))
        cls.drawn = ComparePicture(cls(), "bars", run_trace("bars_b.json", 1.0, 10.0),
                                   run_trace("bars_a.json", 2.0, 10.0), cls.figures)

    def bar_columns(self, drawn, value):
        """The pixel columns a bar from zero to value spans on its figure's axis."""
        left, _, right, _ = drawn["axes"]
        low, high = drawn["x range"]
        return sorted(left + (v - low) * (right - left) / (high - low) for v in (0.0, value))

    def test_each_bar_spans_zero_to_its_value_in_its_verdicts_colour(self):
        geometry = self.drawn.geometry
        self.assertEqual([record["figure"] for record, _ in FIGURES], [f["figure"] for f in geometry["figures"]])
        for (record, difference_colour), drawn in zip(FIGURES, geometry["figures"]):
            with self.subTest(record["figure"]):
                self.assertEqual(difference_colour, drawn["colours"]["difference"])
                for row in ("before", "after", "difference"):
                    bar = drawn["bars"][row]
                    if record[row] is None:
                        self.assertIsNone(bar, "a value the record lacks has no bar")
                        continue
                    expected = self.bar_columns(drawn, record[row])
                    self.assertAlmostEqual(expected[0], bar[0], delta=0.5)
                    self.assertAlmostEqual(expected[1], bar[2], delta=0.5)
                    self.assertLess(abs(bar[3] - drawn["rows"][row]) + abs(bar[1] - drawn["rows"][row]),
                                    bar[3] - bar[1] + 0.5, "the bar is on its row")
                    if bar[2] - bar[0] >= 6:
                        # Clear of the interval's whisker along the row's middle.
                        inside = ((bar[0] + bar[2]) / 2, bar[1] + 3)
                        self.assertGreater(self.drawn.picture.colour_share(*inside, drawn["colours"][row], radius=1),
                                           0.9, row)
                # Every value and the interval are on the axis.
                values = [v for v in (record["before"], record["after"], record["difference"]) if v is not None]
                low, high = drawn["x range"]
                for value in values + list(record["interval"] or []) + [0.0]:
                    self.assertTrue(low < value < high, value)

    def test_an_interval_is_a_whisker_at_its_ends_and_none_is_drawn_without_noise(self):
        for (record, _), drawn in zip(FIGURES, self.drawn.geometry["figures"]):
            with self.subTest(record["figure"]):
                if record["interval"] is None:
                    self.assertIsNone(drawn["interval pixels"])
                    self.assertIsNone(drawn["interval"])
                    continue
                ends = [self.bar_columns(drawn, end)[0 if end < 0 else 1] if end else drawn["zero pixel"]
                        for end in record["interval"]]
                for expected, got in zip(ends, drawn["interval pixels"]):
                    self.assertAlmostEqual(expected, got, delta=0.5)
                row = drawn["rows"]["difference"]
                for x in drawn["interval pixels"]:
                    self.assertTrue(self.drawn.picture.has_colour(x, row, "#111111", radius=1, tolerance=90), x)
                    # A cap across each end, above and below the difference's row.
                    for dy in (-5, 5):
                        self.assertTrue(self.drawn.picture.has_colour(x, row + dy, "#111111", radius=1, tolerance=90),
                                        (x, dy))

    def test_the_bars_scale_is_written_small_under_short_ticks(self):
        """Under each figure's axis: tick marks of 2 points (3 pixels), then numbers in the small
        text beside the bars (8 pixels high), so that a row of bars keeps its height."""
        pixels = self.drawn.picture.pixels
        for drawn in self.drawn.geometry["figures"]:
            with self.subTest(drawn["figure"]):
                left, _, right, bottom = (int(v) for v in drawn["axes"])
                dark = [y for y in range(bottom + 1, min(bottom + 25, len(pixels)))
                        if (pixels[y, left + 2:right - 2] < 120).all(axis=1).any()]
                runs = []
                for y in dark:
                    if runs and y == runs[-1][-1] + 1:
                        runs[-1].append(y)
                    else:
                        runs.append([y])
                self.assertEqual(2, len(runs), "the ticks, then the numbers")
                self.assertLessEqual(len(runs[0]), 3, "tick marks")
                self.assertLessEqual(len(runs[1]), 8, "numbers")
                self.assertGreaterEqual(len(runs[1]), 5, "numbers")

    def test_the_three_rows_fill_each_axis_alike(self):
        """Each figure's axis holds the three rows at fixed places, a bar 0.6 of a row high with
        room above and below, the same whatever the values."""
        for drawn in self.drawn.geometry["figures"]:
            with self.subTest(drawn["figure"]):
                top, bottom = drawn["axes"][1], drawn["axes"][3]
                row = (bottom - top) / 3.2  # from 0.6 below the difference's row to 0.6 above the before one
                for name, at in (("before", 2), ("after", 1), ("difference", 0)):
                    self.assertAlmostEqual(bottom - (at + 0.6) * row, drawn["rows"][name], delta=0.5, msg=name)
                    bar = drawn["bars"][name]
                    if bar is not None:
                        self.assertAlmostEqual(0.6 * row, bar[3] - bar[1], delta=0.5, msg=name)

    def test_zero_is_a_line_across_each_figures_axis(self):
        for drawn in self.drawn.geometry["figures"]:
            with self.subTest(drawn["figure"]):
                top, bottom = drawn["axes"][1], drawn["axes"][3]
                # Above the before bar and below the difference bar, only the zero line is there.
                for y in (top + 3, bottom - 3):
                    self.assertTrue(self.drawn.picture.has_colour(drawn["zero pixel"], y, "#444444", radius=1,
                                                                  tolerance=60), y)
                    self.assertFalse(self.drawn.picture.has_colour(drawn["zero pixel"] + 6, y, "#444444", radius=1,
                                                                   tolerance=60), y)

    def test_the_numbers_and_the_method_are_written_beside_the_bars(self):
        texts = [f["text"] for f in self.drawn.geometry["figures"]]
        self.assertEqual("before 0.93, after 0.88\ndifference -0.05 [-0.07, -0.03]\nbeyond noise (p 0.003)", texts[0])
        self.assertEqual("before 0, after 5\ndifference 5\nno noise measured", texts[2])
        self.assertEqual("before none, after 30\ndifference none\nno noise measured", texts[4])
        self.assertEqual(SUMMARY, self.drawn.geometry["summary"])
        self.assertEqual([SUMMARY["method"], "figures beyond noise: 1 of 5"], self.drawn.geometry["method"])
        self.assertEqual(len(FIGURES), self.drawn.geometry["figures read"])
        self.assertEqual([], self.drawn.geometry["note"])


class ManyFiguresTest(unittest.TestCase):
    def test_past_the_bound_those_beyond_noise_are_drawn_and_the_rest_named(self):
        within = [figure("figure %02d" % i, 1.0, 1.0, 0.0, [0.0, 0.0], 1.0, "within noise") for i in range(30)]
        beyond = [figure("late %d" % i, 1.0, 2.0, 1.0, [0.5, 1.5], 0.001, "beyond noise") for i in range(3)]
        # The figures beyond noise come last in the record, after the bound is reached.
        path = written("many.jsonl", records(*(within[:10] + [beyond[0]] + within[10:] + beyond[1:]), SUMMARY))
        drawn = ComparePicture(self, "many", run_trace("many_b.json", 1.0, 5.0), run_trace("many_a.json", 1.0, 5.0),
                               path)
        names = [f["figure"] for f in drawn.geometry["figures"]]
        self.assertEqual(24, len(names))
        self.assertEqual(["figure %02d" % i for i in range(10)] + ["late 0"]
                         + ["figure %02d" % i for i in range(10, 21)] + ["late 1", "late 2"], names,
                         "the record's order, those beyond noise kept")
        self.assertEqual(33, drawn.geometry["figures read"])
        self.assertEqual(['9 more figures not drawn (the first 24 are, those beyond noise first): "figure 21", '
                          '"figure 22", "figure 23", "figure 24", and 5 more'], drawn.geometry["note"])


class BadCompareInputTest(unittest.TestCase):
    def test_each_bad_input_is_refused_with_its_reason_and_no_picture(self):
        good = run_trace("bad_good.json", 1.0, 5.0)
        one = records(FIGURES[0][0])
        cases = [
            # (name, figures' text or None for a missing file, the message after "FIGURES")
            ("a missing file", None, ": cannot read the figures: No such file or directory"),
            ("an empty file", "", ": no figure to draw: not the record of vel_logcat --compare --json"),
            ("only the verdict", records(SUMMARY), ": no figure to draw"),
            ("a trace given as figures", '{"traceEvents": [\n{"ph": "C"}\n]}\n',
             r":1: not a comparison record: not JSON: Expecting .* at byte \d+"),
            ("a line that is not JSON", one + "hello\n",
             r":2: not a comparison record: not JSON: Expecting value at byte 1"),
            ("bytes that are not UTF-8", '{"figure": "\udcff"}\n', ":1: not a comparison record: not UTF-8"),
            ("a list, not an object", "[1, 2]\n", ":1: not a comparison record: not a JSON object"),
            ("neither a figure nor the verdict", '{"runs": 3}\n', ":1: not a comparison record: neither a figure nor"),
            ("a figure without its name", records(dict(FIGURES[0][0], figure=3)), ":1: .*'figure' is not a text"),
            ("a figure without before", records({k: v for k, v in FIGURES[0][0].items() if k != "before"}),
             ":1: .*'before' is not a number"),
            ("a value that is text", records(dict(FIGURES[0][0], after="1.0")), ":1: .*'after' is not a number"),
            ("a value that is true", records(dict(FIGURES[0][0], difference=True)),
             ":1: .*'difference' is not a number"),
            ("a value of 1e999", one.replace("0.88", "1e999"), ":1: .*'after' is not a number"),
            ("an interval of three", records(dict(FIGURES[0][0], interval=[1, 2, 3])),
             ":1: .*'interval' is not two numbers or null"),
            ("an interval reversed", records(dict(FIGURES[0][0], interval=[2, 1])),
             ":1: .*the interval's low end is above its high end"),
            ("a p-value that is text", records(dict(FIGURES[0][0], p="low")), ":1: .*'p' is not a number"),
            ("no verdict", records({k: v for k, v in FIGURES[0][0].items() if k != "verdict"}),
             ":1: .*'verdict' is not a text"),
            ("a line longer than 1 MiB", one + '{"figure": "%s"}\n' % ("x" * (1 << 20)),
             r":2: not a comparison record: a line longer than 1048576 bytes"),
        ]
        for name, text, reason in cases:
            with self.subTest(name):
                path = os.path.join(WORK, "bad_figures.jsonl")
                if os.path.exists(path):
                    os.remove(path)
                if text is not None:
                    with open(path, "w", encoding="utf-8", errors="surrogateescape") as stream:
                        stream.write(text)
                out = os.path.join(WORK, "bad_compare.png")
                result = compare(good, good, out, path)
                self.assertEqual(2, result.returncode, result.stderr)
                self.assertRegex(result.stderr, "^vel_plot: %s%s" % (re.escape(path), reason))
                self.assertEqual(1, len(result.stderr.splitlines()), "one line, no traceback")
                self.assertFalse(os.path.exists(out), "no picture is left behind")

    def test_a_bad_trace_on_either_side_is_named(self):
        good = run_trace("side_good.json", 1.0, 5.0)
        no_rate = written("side_no_rate.json", '{"traceEvents": [{"ph": "i", "s": "t", "name": "x", "cat": "command", '
                                               '"ts": 5, "pid": 1, "tid": 1}]}')
        missing = os.path.join(WORK, "side_missing.json")
        for before, after, named, reason in ((no_rate, good, no_rate, "the run reports no frame rate"),
                                             (good, no_rate, no_rate, "the run reports no frame rate"),
                                             (good, missing, missing, "cannot read the trace: No such file")):
            with self.subTest(before=os.path.basename(before), after=os.path.basename(after)):
                out = os.path.join(WORK, "side_bad.png")
                result = compare(before, after, out)
                self.assertEqual(2, result.returncode, result.stderr)
                self.assertRegex(result.stderr, "^vel_plot: %s: %s" % (re.escape(named), reason))
                self.assertFalse(os.path.exists(out))

    def test_usage_errors_name_the_mistake(self):
        good = run_trace("usage_good.json", 1.0, 5.0)
        figures = written("usage_figures.jsonl", records(FIGURES[0][0]))
        cases = [
            ("--compare with one trace", ["--compare", good, "--out", "x.png"],
             "option '--compare' needs two traces: BEFORE AFTER"),
            ("--compare with three traces", ["--compare", good, good, good, "--out", "x.png"],
             "unexpected argument '%s'" % good),
            ("--figures without --compare", [good, "--figures", figures, "--out", "x.png"],
             "option '--figures' needs --compare"),
            ("--figures given twice", ["--compare", good, good, "--figures", figures, "--figures", figures,
                                       "--out", "x.png"], "option '--figures' is given more than once"),
            ("an empty --figures", ["--compare", good, good, "--figures=", "--out", "x.png"],
             "option '--figures' needs a non-empty value"),
            ("--figures followed by an option", ["--compare", good, good, "--figures", "--out", "x.png"],
             "option '--figures' needs a non-empty value"),
            ("standard input twice", ["--compare", "-", "-", "--out", "x.png"],
             "standard input can be read once: give - for one input only"),
            ("standard input for a trace and the figures", ["--compare", "-", good, "--figures", "-", "--out", "x.png"],
             "standard input can be read once: give - for one input only"),
        ]
        for name, args, first in cases:
            with self.subTest(name):
                result = subprocess.run([sys.executable, PLOTTER] + args, capture_output=True, text=True, cwd=WORK)
                self.assertEqual(2, result.returncode)
                self.assertEqual("vel_plot: error: %s\nRun 'vel_plot --help' for usage.\n" % first, result.stderr)
                self.assertFalse(os.path.exists(os.path.join(WORK, "x.png")))

    def test_no_output_is_an_input(self):
        # A trace is told by its content, so one named .svg is read; the picture may be neither it
        # nor the figures.
        trace = run_trace("self_trace.svg", 1.0, 5.0)
        figures = written("self_figures.svg", records(FIGURES[0][0]))
        for out, whose in ((trace, "trace being read"), (figures, "figures being read")):
            with self.subTest(whose):
                before = os.stat(out).st_mtime_ns
                result = compare(trace, trace, out, figures)
                self.assertEqual(2, result.returncode)
                self.assertEqual("vel_plot: %s: cannot write the picture: it is the %s\n" % (out, whose), result.stderr)
                self.assertEqual(before, os.stat(out).st_mtime_ns)


class StandardInputTest(unittest.TestCase):
    def test_the_figures_or_one_trace_come_from_standard_input(self):
        before, after = run_trace("stdin_b.json", 1.0, 5.0), run_trace("stdin_a.json", 2.0, 5.0)
        figures = written("stdin_figures.jsonl", records(FIGURES[1][0], SUMMARY))
        for name, args, given in (("the figures", (before, after, "-"), figures),
                                  ("the after trace", (before, "-", figures), after)):
            with self.subTest(name):
                out, geometry = os.path.join(WORK, "stdin.svg"), os.path.join(WORK, "stdin.json")
                with open(given, "rb") as stream:
                    result = compare(args[0], args[1], out, args[2], geometry, stdin=stream)
                self.assertEqual(0, result.returncode, result.stderr)
                with open(geometry) as stream:
                    drawn = json.load(stream)
                self.assertEqual(["sessions"], [f["figure"] for f in drawn["figures"]])
                self.assertEqual("<stdin>" if given == after else after, drawn["sides"][1]["trace"])


    def test_standard_input_handed_over_on_another_descriptor_is_read_alike(self):
        """The launcher hands a standard input the interpreter cannot take over on a descriptor of
        its own: a trace and a record read from it are read as from standard input."""
        before, after = run_trace("handed_b.json", 1.0, 5.0), run_trace("handed_a.json", 2.0, 5.0)
        # Records of every length around the reader's block, so that a line is split across reads.
        long_name = "x" * 70000
        figures = written("handed_figures.jsonl", records(FIGURES[1][0], dict(FIGURES[0][0], figure=long_name),
                                                          SUMMARY))
        for name, args, given in (("the figures", (before, after, "-"), figures),
                                  ("the after trace", (before, "-", figures), after)):
            with self.subTest(name):
                out, geometry = os.path.join(WORK, "handed.svg"), os.path.join(WORK, "handed.json")
                with open(given, "rb") as stream, open(os.devnull, "rb") as null:
                    command = [sys.executable, PLOTTER, "--compare", args[0], args[1], "--out", out,
                               "--figures", args[2], "--geometry", geometry]
                    result = subprocess.run(command, capture_output=True, text=True, timeout=300, stdin=null,
                                            pass_fds=(stream.fileno(),),
                                            env=dict(os.environ, VEL_PLOT_STDIN_FD=str(stream.fileno())))
                self.assertEqual(0, result.returncode, result.stderr)
                with open(geometry) as stream:
                    drawn = json.load(stream)
                self.assertEqual(["sessions", long_name[:117] + "..."], [f["figure"] for f in drawn["figures"]])
                self.assertEqual(SUMMARY, drawn["summary"])
                self.assertEqual("<stdin>" if given == after else after, drawn["sides"][1]["trace"])

    def test_a_perfetto_trace_handed_over_is_told_by_its_first_bytes(self):
        trace = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "captures",
                             "hint_effect.pftrace")
        out, geometry = os.path.join(WORK, "handed_pftrace.svg"), os.path.join(WORK, "handed_pftrace.json")
        with open(trace, "rb") as stream, open(os.devnull, "rb") as null:
            result = subprocess.run([sys.executable, PLOTTER, "-", "--out", out, "--geometry", geometry],
                                    capture_output=True, text=True, timeout=300, stdin=null,
                                    pass_fds=(stream.fileno(),), env=dict(os.environ, VEL_PLOT_STDIN_FD=str(stream.fileno())))
        self.assertEqual(0, result.returncode, result.stderr)
        with open(geometry) as stream:
            self.assertTrue(json.load(stream)["device"]["cpus"])


if __name__ == "__main__":
    unittest.main()
