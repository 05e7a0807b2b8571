"""The picture of small hand-made traces, checked pixel by pixel where the answer is known."""

import json
import os
import unittest
import xml.etree.ElementTree as ElementTree

from plot_support import TRACES, WORK, Picture, gaps, plot

CAPTURE = os.path.join(TRACES, "capture_two_processes.json")


class CaptureWithTwoProcessesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.png = os.path.join(WORK, "capture_two_processes.png")
        geometry = os.path.join(WORK, "capture_two_processes.geometry.json")
        result = plot(CAPTURE, cls.png, geometry)
        if result.returncode != 0:
            raise AssertionError("plotter failed: %s" % result.stderr)
        cls.picture = Picture(cls.png, geometry)

    def test_each_process_gets_a_panel_in_pid_order(self):
        panels = self.picture.geometry["processes"]
        self.assertEqual([812, 2301], [panel["pid"] for panel in panels])
        first, second = (panel["axes"]["events"] for panel in panels)
        self.assertLess(first[3], second[1], "the second panel starts below the first one")
        width, height = self.picture.size
        self.assertEqual(self.picture.geometry["size"], [width, height])

    def test_the_hint_band_is_where_each_hint_was_in_force(self):
        # (pid, row, slices in seconds, colour key, held)
        cases = [
            ("low hint held twice", 812, "hint", [(1.5, 4.0), (7.0, 9.0)], "5378", True),
            ("low hint answered with handle 0", 812, "hint", [(5.0, 6.0)], "5378", False),
            ("2160p hint", 2301, "hint", [(2.0, 6.0)], "5381", True),
        ]
        for name, pid, row, periods, colour_key, held in cases:
            with self.subTest(name):
                panel = self.picture.process(pid)
                colour = panel["hint id colours"][colour_key]
                y = panel["rows"][row]
                for start, end in periods:
                    for at in (start + 0.1, (start + end) / 2, end - 0.1):
                        x = self.picture.x(at)
                        # A hatched slice shows its colour within a few pixels; a label's glyphs
                        # leave the colour of a held one around them.
                        self.assertTrue(self.picture.has_colour(x, y, colour, radius=3),
                                        "%s: no %s at %.2fs" % (name, colour, at))
                    # Labels start at the left: the right end shows whether the row is filled
                    # (held) or hatched on white (not held).
                    share = self.picture.colour_share(self.picture.x(end - 0.15), y, colour)
                    if held:
                        self.assertGreater(share, 0.95, name)
                    else:
                        self.assertTrue(0.05 < share < 0.7, "%s: %.2f of the row" % (name, share))

    def test_the_band_is_empty_where_no_hint_was_in_force(self):
        cases = [
            ("pid 812", 812, [(1.5, 4.0), (5.0, 6.0), (7.0, 9.0)]),
            ("pid 2301", 2301, [(2.0, 6.0)]),
        ]
        for name, pid, periods in cases:
            with self.subTest(name):
                y = self.picture.process(pid)["rows"]["hint"]
                for start, end in gaps(periods, 0.0, 10.0):
                    if (end - start) * self.picture.px_per_second() < 10:
                        continue
                    for at in (start + 0.1, end - 0.1):
                        self.assertTrue(self.picture.is_background(self.picture.x(at), y),
                                        "%s: the band is drawn at %.2fs" % (name, at))

    def test_a_lock_is_drawn_in_its_own_row(self):
        panel = self.picture.process(2301)
        lock_y, hint_y = panel["rows"]["lock"], panel["rows"]["hint"]
        colour = panel["lock colours"]["lock decoder 0x41c04000"]
        for at, in_lock in ((3.1, True), (4.9, True), (2.5, False), (5.5, False), (8.0, False)):
            with self.subTest(at=at):
                x = self.picture.x(at)
                self.assertEqual(in_lock, self.picture.has_colour(x, lock_y, colour))
        # The lock does not spill into the hint row: the hint there is the 2160p one.
        self.assertFalse(self.picture.has_colour(self.picture.x(4.0), hint_y, colour))

    def test_rates_start_at_the_first_reported_rate_and_break_at_a_gap(self):
        # (pid, session, time, rate or None where no line may be)
        cases = [
            ("30 fps while the hint is held", 812, "3", 3.0, 30.0),
            ("25 fps after the gap", 812, "3", 8.5, 25.0),
            ("nothing before the first rate", 812, "3", 1.2, None),
            ("nothing during the gap", 812, "3", 6.5, None),
            ("second session", 812, "4", 6.0, 12.0),
            ("nothing after the removal", 812, "4", 8.5, None),
            ("nothing once enrolled again until a rate comes", 812, "4", 9.5, None),
            ("240 then 200", 2301, "11", 4.0, 240.0),
            ("200 to the end", 2301, "11", 8.0, 200.0),
        ]
        for name, pid, session, at, rate in cases:
            with self.subTest(name):
                panel = self.picture.process(pid)
                colour = panel["session colours"][session]
                x = self.picture.x(at)
                if rate is not None:
                    y = self.picture.rate_y(pid, rate)
                    self.assertTrue(self.picture.has_colour(x, y, colour, radius=6),
                                    "%s: no line at %.1f fps" % (name, rate))
                else:
                    top, bottom = panel["axes"]["rate"][1] + 3, panel["axes"]["rate"][3] - 3
                    column = self.picture.pixels[int(top):int(bottom), int(x)]
                    target = [int(colour[i:i + 2], 16) for i in (1, 3, 5)]
                    self.assertFalse((abs(column - target).sum(axis=1) <= 40).any(),
                                     "%s: a line is drawn at %.1fs" % (name, at))

    def test_warnings_errors_boosts_and_the_creation_are_markers_in_their_rows(self):
        cases = [
            ("creation", 812, "instance", "controller", 0.0),
            ("error", 812, "error", "error", 4.5),
            ("warning", 812, "warning", "warning", 8.0),
            ("boost", 2301, "boost", "boost", 2.5),
            ("refused boost", 2301, "boost refused", "boost", 5.5),
        ]
        for name, pid, kind, row, at in cases:
            with self.subTest(name):
                panel = self.picture.process(pid)
                colour = panel["marker colours"][kind]
                y = panel["rows"][row]
                self.assertTrue(self.picture.has_colour(self.picture.x(at), y, colour, radius=3))
                self.assertFalse(self.picture.has_colour(self.picture.x(at + 1.0), y, colour, radius=3))

    def test_sessions_span_their_slices(self):
        cases = [("session 3", 812, "3", 1.0, 10.0), ("session 4", 812, "4", 4.0, 8.0),
                 ("session 4 again", 812, "4", 9.0, 10.0),
                 ("session 11", 2301, "11", 2.0, 10.0)]
        for name, pid, session, start, end in cases:
            with self.subTest(name):
                panel = self.picture.process(pid)
                y = panel["session rows"][session]
                self.assertFalse(self.picture.is_background(self.picture.x((start + end) / 2), y))
                if start > 0.5:
                    self.assertTrue(self.picture.is_background(self.picture.x(start - 0.4), y))


class TextFromTheTraceTest(unittest.TestCase):
    def test_any_text_in_the_trace_is_drawn_as_it_stands(self):
        cases = [
            ("an unbalanced dollar", "cost $5"),
            ("what looks like a formula", r"$\frac{1}{0$"),
            ("backslashes and braces", r"C:\temp\{x}"),
            ("a line break", "first line\nsecond line"),
            ("text beyond the basic plane", "d\u00e9codeur \u00e0 240 i/s"),
            ("a very long text", "x" * 2000),
        ]
        for name, text in cases:
            with self.subTest(name):
                trace = os.path.join(WORK, "text.json")
                with open(trace, "w") as stream:
                    json.dump({"traceEvents": [
                        {"ph": "M", "pid": 1, "name": "process_name", "args": {"name": text}},
                        {"ph": "C", "pid": 1, "ts": 0, "name": "fps session 1", "args": {"fps": 30.0}},
                        {"ph": "i", "s": "t", "pid": 1, "ts": 10, "cat": "error", "name": text},
                        {"ph": "i", "s": "t", "pid": 1, "ts": 20, "cat": "warning", "name": text},
                        {"ph": "X", "pid": 1, "ts": 0, "dur": 1000000, "cat": "lock", "name": text,
                         "args": {}},
                        {"ph": "X", "pid": 1, "ts": 0, "dur": 1000000, "cat": "hint", "name": text,
                         "args": {"hint": 5378}},
                    ], "otherData": {"tool": "vel_logcat", "clock": "capture", "origin": text}}, stream)
                result = plot(trace, os.path.join(WORK, "text.png"))
                self.assertEqual(0, result.returncode, result.stderr)


class FormatTest(unittest.TestCase):
    def test_the_extension_chooses_the_format(self):
        cases = [("png", b"\x89PNG\r\n\x1a\n"), ("svg", None), ("SVG", None)]
        for extension, magic in cases:
            with self.subTest(extension):
                out = os.path.join(WORK, "format." + extension)
                result = plot(CAPTURE, out)
                self.assertEqual(0, result.returncode, result.stderr)
                if magic:
                    with open(out, "rb") as stream:
                        self.assertEqual(magic, stream.read(len(magic)))
                else:
                    root = ElementTree.parse(out).getroot()
                    self.assertTrue(root.tag.endswith("svg"))
                    self.assertGreater(len(list(root.iter())), 100)
                    # The same trace gives the same file: no random ids, no date.
                    again = os.path.join(WORK, "again." + extension)
                    self.assertEqual(0, plot(CAPTURE, again).returncode)
                    with open(out, "rb") as first, open(again, "rb") as second:
                        self.assertEqual(first.read(), second.read(), "two pictures of one trace differ")


if __name__ == "__main__":
    unittest.main()
