"""The picture of one bundled example, read back against its trace: a scenario played by
vel_replay --trace, or a capture read by vel_logcat --trace, every process's panel.

The scenario comes from VEL_PLOT_SCENARIO, the tool from VEL_REPLAY (with VEL_CLIENT_DIR); a
capture from VEL_PLOT_CAPTURE, the tool from VEL_LOGCAT. Where
the run held a hint is taken from the trace's "hint in force" counter, not from the slices the
plotter draws, so a band in the wrong place or of the wrong hint fails. A capture from a device trace
holds the device's counters too: each panel's device axes are read back against them."""

import math
import os
import subprocess
import unittest

from plot_support import (WORK, Picture, device_series, events, gaps, held_periods, is_device_counter, load_trace,
                          plot)

SCENARIO = os.environ.get("VEL_PLOT_SCENARIO", "")
CAPTURE = os.environ.get("VEL_PLOT_CAPTURE", "")
NAME = os.path.splitext(os.path.basename(SCENARIO or CAPTURE))[0]
# Periods and gaps narrower than this many pixels are left out of the colour checks: the band's
# edges are antialiased.
MIN_PX = 8


class ExamplePlotTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not SCENARIO and not CAPTURE:
            raise AssertionError("VEL_PLOT_SCENARIO or VEL_PLOT_CAPTURE must name the example to plot")
        cls.trace_path = os.path.join(WORK, NAME + ".trace.json")
        cls.png = os.path.join(WORK, NAME + ".png")
        geometry = os.path.join(WORK, NAME + ".geometry.json")
        for stale in (cls.trace_path, cls.png, geometry):
            if os.path.exists(stale):
                os.remove(stale)
        if SCENARIO:
            command = [os.environ["VEL_REPLAY"], "--client-dir", os.environ["VEL_CLIENT_DIR"], "--no-summary",
                       "--trace", cls.trace_path, SCENARIO]
        else:
            command = [os.environ["VEL_LOGCAT"], "--no-summary", "--no-timeline", "--trace", cls.trace_path,
                       CAPTURE]
        tool = subprocess.run(command, capture_output=True, text=True, timeout=120)
        if tool.returncode != 0:
            raise AssertionError("%s failed: %s" % (os.path.basename(command[0]), tool.stderr))
        result = plot(cls.trace_path, cls.png, geometry)
        if result.returncode != 0 or result.stderr:
            raise AssertionError("plotter failed (%d): %s" % (result.returncode, result.stderr))
        cls.trace = load_trace(cls.trace_path)
        cls.picture = Picture(cls.png, geometry)
        # The device's counters are drawn under every panel, not as a panel of their own.
        cls.pids = sorted({e["pid"] for e in cls.trace["traceEvents"]
                           if e.get("ph") != "M" and not is_device_counter(e)})
        if not cls.pids:
            raise AssertionError("%s: the trace holds no process" % NAME)
        cls.end = max(e["ts"] + e.get("dur", 0) for e in cls.trace["traceEvents"] if "ts" in e) / 1e6

    def test_the_picture_has_its_size_and_is_not_blank(self):
        for pid in self.pids:
            with self.subTest(pid=pid):
                self.check_the_picture_has_its_size_and_is_not_blank(pid)

    def check_the_picture_has_its_size_and_is_not_blank(self, pid):
        panel = self.picture.process(pid)
        width, height = self.picture.size
        self.assertEqual(self.picture.geometry["size"], [width, height])
        self.assertGreaterEqual(width, 1000)
        self.assertGreaterEqual(height, 500)
        left, top, right, bottom = (int(v) for v in panel["axes"]["rate"])
        inside = self.picture.pixels[top + 2:bottom - 2, left + 2:right - 2]
        colours = {tuple(p) for p in inside.reshape(-1, 3)[::7]}
        self.assertGreater(len(colours), 5, "the rate axis holds more than a background")

    def test_the_hint_band_is_where_the_run_held_a_hint(self):
        for pid in self.pids:
            with self.subTest(pid=pid):
                self.check_the_hint_band_is_where_the_run_held_a_hint(pid)

    def check_the_hint_band_is_where_the_run_held_a_hint(self, pid):
        panel = self.picture.process(pid)
        # mCurrentHintId holds a lock's opcode while a lock is in force; the lock has a row of its own.
        opcodes = {event["args"]["opcode"] for event in events(self.trace, pid, ph="X", cat="lock")}
        periods = [p for p in held_periods(self.trace, pid) if p[2] not in opcodes]
        colours = panel["hint id colours"]
        y = panel["rows"]["hint"]
        pps = self.picture.px_per_second()
        for start, end, hint in periods:
            if (end - start) * pps < MIN_PX:
                continue
            for at in (start + 3 / pps, (start + end) / 2, end - 3 / pps):
                self.assertTrue(self.picture.has_colour(self.picture.x(at), y, colours[str(hint)], radius=3),
                                "%s: no hint %#x in the band at %.3fs" % (NAME, hint, at))
        held = sorted((start, end) for start, end, _ in periods)
        for start, end in gaps(held, 0.0, self.end):
            if (end - start) * pps < 2 * MIN_PX:
                continue
            for at in (start + MIN_PX / pps, (start + end) / 2, end - MIN_PX / pps):
                self.assertTrue(self.picture.is_background(self.picture.x(at), y),
                                "%s: the band is drawn at %.3fs, where no hint was held" % (NAME, at))

    def test_the_lock_row_is_where_the_run_held_a_lock(self):
        for pid in self.pids:
            with self.subTest(pid=pid):
                self.check_the_lock_row_is_where_the_run_held_a_lock(pid)

    def check_the_lock_row_is_where_the_run_held_a_lock(self, pid):
        panel = self.picture.process(pid)
        colours = {event["args"]["opcode"]: panel["lock colours"][event["name"]]
                   for event in events(self.trace, pid, ph="X", cat="lock")}
        periods = [p for p in held_periods(self.trace, pid) if p[2] in colours]
        pps = self.picture.px_per_second()
        y = panel["rows"]["lock"]
        for start, end, opcode in periods:
            if (end - start) * pps < MIN_PX:
                continue
            self.assertTrue(self.picture.has_colour(self.picture.x(end - 3 / pps), y, colours[opcode], radius=2),
                            "%s: lock %#x not drawn" % (NAME, opcode))
        for start, end in gaps(sorted((s, e) for s, e, _ in periods), 0.0, self.end):
            if (end - start) * pps >= 2 * MIN_PX:
                self.assertTrue(self.picture.is_background(self.picture.x((start + end) / 2), y),
                                "%s: the lock row is drawn at %.3fs" % (NAME, (start + end) / 2))

    def test_each_rate_is_drawn_at_its_height(self):
        for pid in self.pids:
            with self.subTest(pid=pid):
                self.check_each_rate_is_drawn_at_its_height(pid)

    def check_each_rate_is_drawn_at_its_height(self, pid):
        panel = self.picture.process(pid)
        pps = self.picture.px_per_second()
        samples = {}
        for event in self.trace["traceEvents"]:
            if (event.get("ph") == "C" and event.get("pid") == pid
                    and event.get("name", "").startswith("fps session ")):
                samples.setdefault(event["name"].split()[-1], []).append((event["ts"] / 1e6,
                                                                          event["args"]["fps"]))
        self.assertTrue(samples, "every bundled example reports a rate")
        checked = 0
        for session, series in samples.items():
            colour = panel["session colours"][session]
            series.sort(key=lambda sample: sample[0])
            for (at, fps), (until, _) in zip(series, series[1:] + [(self.end, None)]):
                # -1 is the trace's "no rate" (its counters have no gaps), which the plotter leaves out.
                if fps is None or fps == -1 or not math.isfinite(fps) or (until - at) * pps < 2 * MIN_PX:
                    continue
                x = self.picture.x(at + 4 / pps)
                self.assertTrue(self.picture.has_colour(x, self.picture.rate_y(pid, fps), colour, radius=6),
                                "%s: session %s at %.1f fps not drawn at %.3fs" % (NAME, session, fps, at))
                checked += 1
        self.assertGreater(checked, 0)

    def test_warnings_errors_and_boosts_are_marked_at_their_time(self):
        for pid in self.pids:
            with self.subTest(pid=pid):
                self.check_warnings_errors_and_boosts_are_marked_at_their_time(pid)

    def check_warnings_errors_and_boosts_are_marked_at_their_time(self, pid):
        panel = self.picture.process(pid)
        kinds = {"warning": "warning", "error": "error", "boost": "boost"}
        for cat, row in kinds.items():
            for event in events(self.trace, pid, ph="i", cat=cat):
                kind = "boost refused" if event["args"].get("refused") else cat
                colour = panel["marker colours"][kind]
                x = self.picture.x(event["ts"] / 1e6)
                # A group closer than a marker's width is one marker at its middle.
                self.assertTrue(self.picture.has_colour(x, panel["rows"][row], colour, radius=6),
                                "%s: no %s marker at %.3fs" % (NAME, cat, event["ts"] / 1e6))

    def test_each_session_is_drawn_from_enrolment_to_removal(self):
        for pid in self.pids:
            with self.subTest(pid=pid):
                self.check_each_session_is_drawn_from_enrolment_to_removal(pid)

    def check_each_session_is_drawn_from_enrolment_to_removal(self, pid):
        panel = self.picture.process(pid)
        pps = self.picture.px_per_second()
        for event in events(self.trace, pid, ph="X", cat="session"):
            y = panel["session rows"][str(event["args"]["id"])]
            start, end = event["ts"] / 1e6, (event["ts"] + event["dur"]) / 1e6
            if (end - start) * pps >= MIN_PX:
                self.assertFalse(self.picture.is_background(self.picture.x(end - 4 / pps), y))

    def test_the_device_counters_are_drawn_at_their_height_under_each_panel(self):
        series = device_series(self.trace)
        if not series:
            # Without device counters the picture has no device axes at all.
            self.assertNotIn("device", self.picture.geometry, "%s holds no device counter" % NAME)
            return
        device = self.picture.geometry["device"]
        self.assertEqual(self.pids, [block["pid"] for block in device["panels"]])
        pps = self.picture.px_per_second()
        for block in device["panels"]:
            checked = 0
            for (part, key), samples in series.items():
                colour = self.picture.device_colour(part, key)
                for (at, value), (until, _) in zip(samples, samples[1:] + [(self.end, None)]):
                    if (until - at) * pps < 2 * MIN_PX:
                        continue
                    x = self.picture.x(at + 4 / pps)
                    y = self.picture.device_y(block, part, value)
                    self.assertTrue(self.picture.has_colour(x, y, colour, radius=3),
                                    "%s: %s %s at %g not drawn at %.3fs under pid %s"
                                    % (NAME, part, key, value, at, block["pid"]))
                    checked += 1
            self.assertGreater(checked, 0)


if __name__ == "__main__":
    unittest.main()
