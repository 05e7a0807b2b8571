"""What each panel says about the run beside the picture: its title, its legend, the rate axis's
reach, the session marks and the band labels, read from the geometry the plotter writes."""

import json
import os
import re
import unittest

from plot_support import WORK, plot

LOGCAT = {"tool": "vel_logcat", "clock": "capture"}
REPLAY = {"tool": "vel_replay", "clock": "virtual"}
S = 1000000  # microseconds in a second


def rate(ts, fps, sid=1, pid=1):
    return {"ph": "C", "pid": pid, "ts": ts, "name": "fps session %d" % sid, "args": {"fps": fps}}


def session(start, end, sid=1, seen=True, pid=1):
    return {"ph": "X", "pid": pid, "ts": start, "dur": end - start, "cat": "session", "name": "session %d" % sid,
            "args": {"id": sid, "enrolment seen": seen}}


def count(ts, value, pid=1):
    return {"ph": "C", "pid": pid, "ts": ts, "name": "sessions", "args": {"count": value}}


def hint(start, end, name, pid=1):
    return {"ph": "X", "pid": pid, "ts": start, "dur": end - start, "cat": "hint", "name": name, "args": {}}


def created(ts, pid=1):
    return {"ph": "i", "s": "t", "pid": pid, "tid": 1, "ts": ts, "cat": "instance", "name": "controller created",
            "args": {"bound": True, "why": "", "line": 1}}


def drawn(name, events, other=REPLAY):
    """The geometry of the picture of events: the first panel's entry and the whole."""
    stem = os.path.join(WORK, re.sub(r"\W+", "_", name))
    with open(stem + ".json", "w") as stream:
        json.dump({"traceEvents": events, "otherData": other}, stream)
    result = plot(stem + ".json", stem + ".png", stem + ".geometry.json")
    if result.returncode:
        raise AssertionError("%s: exit %d: %s" % (name, result.returncode, result.stderr))
    with open(stem + ".geometry.json") as stream:
        geometry = json.load(stream)
    return geometry["processes"][0], geometry


class LegendTest(unittest.TestCase):
    def test_the_rate_axis_reaches_the_high_range_from_150_fps(self):
        cases = [
            # (name, highest rate, whether the axis reaches the top of the high range)
            ("149.5 fps stays below it", 149.5, False),
            ("exactly 150 fps reaches it", 150.0, True),
            ("30 fps stays below it", 30.0, False),
        ]
        for name, fps, reaches in cases:
            with self.subTest(name):
                panel, _ = drawn(name, [rate(0, 20.0), rate(S, fps), rate(2 * S, 20.0)])
                top = panel["rate y"][1]
                self.assertEqual(reaches, top >= 264.0, top)
                self.assertGreater(top, fps, "the highest rate is inside the axis")

    def test_the_title_names_the_process_and_for_a_device_log_its_pid(self):
        def named(name):
            return [{"ph": "M", "pid": 5, "name": "process_name", "args": {"name": name}}] if name else []

        cases = [
            # (name, process name, otherData, title)
            ("a replay", "replay x.scn", REPLAY, "replay x.scn"),
            ("a device log's named process", "media.codec", LOGCAT, "media.codec (pid 5)"),
            ("a device log's process known by pid", "pid 5", LOGCAT, "pid 5"),
            ("a process with no name", None, REPLAY, "pid 5"),
            ("a device log's process with no name", None, LOGCAT, "pid 5"),
        ]
        for name, process, other, title in cases:
            with self.subTest(name):
                panel, _ = drawn(name, named(process) + [rate(0, 30.0, pid=5)], other)
                self.assertEqual(title, panel["title"])

    def test_the_bands_and_hints_drawn_are_the_library_rules(self):
        # What the build wrote from the library's header, against the policy's values written out
        # here on purpose: the independent oracle of the generated module.
        import library_rules
        self.assertEqual((0x1502, 0x1505), (library_rules.HINT_LOW, library_rules.HINT_UHD_HIGH))
        self.assertEqual(((0.0, 45.0), (216.0, 264.0)), (library_rules.LOW_RANGE, library_rules.HIGH_RANGE))
        self.assertTrue(all(isinstance(end, float) for end in library_rules.LOW_RANGE + library_rules.HIGH_RANGE))
        self.assertEqual("VelPerfCtrl", library_rules.CONTROLLER_TAG)

    def test_the_legend_lists_what_the_panel_shows(self):
        cases = [
            # (name, events, legend texts expected in this order, legend texts that must not be there)
            ("no hint at all", [rate(0, 30.0)], ["no hint in force"], []),
            ("hints in order of their first slice", [rate(0, 30.0), hint(0, S, "0x1505 uhd"),
                                                     hint(2 * S, 3 * S, "0x1502 low"), hint(4 * S, 5 * S, "0x1505 uhd")],
             ["hint 0x1505 uhd, 2x", "hint 0x1502 low, 1x"], ["no hint in force"]),
            ("no sessions: no marks", [rate(0, 30.0)], [], ["enrolment", "removal"]),
            ("a session enrolled and removed", [rate(0, 30.0), session(0, S), rate(3 * S, 30.0, sid=2)],
             ["enrolment", "removal"], []),
            ("a session still enrolled at the end", [rate(0, 30.0), session(0, 2 * S)], ["enrolment"], ["removal"]),
            ("a session first seen mid-run and removed", [rate(0, 30.0), session(0, S, seen=False),
                                                          rate(2 * S, 30.0, sid=2)], ["removal"], ["enrolment"]),
            ("ten sessions: eight named, the rest together",
             [rate(i * S, 10.0, sid=i) for i in range(1, 11)],
             ["rate, session 1", "rate, session 8", "rate, 2 more sessions"], ["rate, session 9", "rate, session 10"]),
            ("a session that never reports a number", [rate(0, 30.0), rate(0, None, sid=2)], ["rate, session 1"],
             ["rate, session 2"]),
            ("a marker kind with its count", [rate(0, 30.0), created(0), created(S)], ["controller created (2)"], []),
        ]
        for name, events, present, absent in cases:
            with self.subTest(name):
                legend = drawn(name, events)[0]["legend"]
                at = [legend.index(text) for text in present if text in legend]
                self.assertEqual(len(present), len(at), "%s in %s" % (present, legend))
                self.assertEqual(sorted(at), at, "in order: %s" % legend)
                for text in absent:
                    self.assertNotIn(text, legend)
                self.assertEqual([], [text for text in legend if text.endswith(" (0)")], "a kind not drawn is listed")

    def test_a_crowd_of_sessions_from_a_device_log_is_drawn(self):
        # Twelve sessions, more than the lanes: one removed before its first rate, one enrolled
        # again, one that never reports a number, several that share a lane.
        events = [rate(0, 20.0)]
        for sid in range(1, 13):
            events.append(session(sid * S, sid * S + S // 2, sid=sid, seen=sid % 3 != 0))
            if sid != 5:
                events.append(rate(sid * S + (S if sid == 4 else S // 4), 10.0 + sid, sid=sid))
        events += [session(20 * S, 21 * S, sid=7), rate(20 * S + 1000, 30.0, sid=7), rate(22 * S, None, sid=13),
                   session(22 * S, 23 * S, sid=13)]
        panel, _ = drawn("crowd", events, LOGCAT)
        # Of the twelve with a rate line, 1 to 9 but 5 are named; 10, 11 and 12 are drawn in grey.
        self.assertEqual(1, panel["legend"].count("rate, 3 more sessions"), "one entry for the grey lines")
        self.assertNotIn("rate, session 5", panel["legend"])
        self.assertNotIn("rate, session 13", panel["legend"])

    def test_a_session_crowded_into_a_shared_lane_is_drawn_without_its_label(self):
        # Eight sessions fill the lanes; the ninth, started while all eight run, shares the lane
        # that frees first (session 1's) and gets no label, which would lie over session 1's.
        events = []
        for sid in range(1, 9):
            events += [session(sid * 10000, (4 + sid) * S, sid=sid), rate(sid * 10000, 30.0, sid=sid)]
        events += [session(3 * S, 6 * S, sid=9), rate(3 * S, 30.0, sid=9)]
        panel, _ = drawn("crowded_lane", events)
        self.assertEqual(panel["session rows"]["1"], panel["session rows"]["9"], "the lane that frees first")
        self.assertEqual(8, len(set(panel["session rows"].values())))
        labelled = [label["text"].split()[1] for label in panel["labels"] if label["axes"] == "sessions"]
        self.assertEqual([str(sid) for sid in range(1, 9)], labelled)

    def test_a_session_label_shows_its_size_and_an_encoder(self):
        def sized(sid, **args):
            event = session(0, 4 * S, sid=sid)
            event["args"].update(args)
            return event

        events = [sized(1, width=1920, height=1080, kind=1), sized(2, width=3840, height=2160, kind=2),
                  sized(3, kind="2"), sized(4, width=1920, kind=0)]
        events += [rate(0, 30.0, sid=sid) for sid in range(1, 5)]
        panel, _ = drawn("sized_labels", events)
        labels = sorted(label["text"] for label in panel["labels"] if label["axes"] == "sessions")
        self.assertEqual(["session 1 1920x1080", "session 2 3840x2160 encoder", "session 3", "session 4"], labels)

    def test_removal_marks_where_a_session_left_the_table(self):
        cases = [
            # (name, events, the removal times of lane 0 in seconds)
            ("a slice that ends before the run does", [rate(0, 30.0), session(0, S), rate(3 * S, 30.0, sid=2)], [1.0]),
            ("a slice ending with the run, the count falling then",
             [rate(0, 30.0), count(0, 1), session(0, 2 * S), count(2 * S, 0)], [2.0]),
            ("a slice ending with the run, the count unchanged",
             [rate(0, 30.0), count(0, 1), session(0, 2 * S), count(2 * S, 1)], []),
            ("a slice ending when the controller is created",
             [rate(0, 30.0), session(0, S), {"ph": "i", "pid": 1, "ts": S, "cat": "instance", "name": "created"},
              rate(3 * S, 30.0, sid=2)], []),
        ]
        for name, events, removals in cases:
            with self.subTest(name):
                marks = drawn(name, events)[0]["session marks"]
                self.assertEqual(removals, marks["0"]["removals"])
                self.assertEqual([0.0], marks["0"]["enrolments"])


class LabelTest(unittest.TestCase):
    def test_labels_in_a_row_never_overlap(self):
        cases = [
            # (name, hint slices, labels expected in the hint row, in order)
            ("two apart", [(0, 4 * S, "0x1502 low"), (6 * S, 10 * S, "0x1505 uhd")], ["0x1502 low", "0x1505 uhd"]),
            ("the second just after the first starts", [(0, 10 * S, "0x1502 low"), (S // 20, 10 * S, "0x1505 uhd")],
             ["0x1502 low"]),
        ]
        for name, slices, expected in cases:
            with self.subTest(name):
                events = [rate(0, 30.0), rate(10 * S, 30.0)] + [hint(s, e, n) for s, e, n in slices]
                labels = [label for label in drawn(name, events)[0]["labels"] if label["axes"] == "hint"]
                self.assertEqual(expected, [label["text"] for label in labels])
                spans = sorted(label["pixels"] for label in labels)
                for (_, end), (start, _) in zip(spans, spans[1:]):
                    self.assertLessEqual(end, start)


if __name__ == "__main__":
    unittest.main()
