"""Where the picture writes its texts, read back from the pixels: the time axis's labels under the
last axis of each block alone, and a slice's label boxed in white only where it sits on a hatch."""

import json
import os
import unittest

from plot_support import TRACES, WORK, Picture, hex_rgb, plot

CAPTURE = os.path.join(TRACES, "capture_two_processes.json")
HINT_EFFECT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "captures",
                           "hint_effect.pftrace")


def written(name, events, other=None):
    path = os.path.join(WORK, name)
    with open(path, "w") as stream:
        json.dump({"traceEvents": events, "otherData": other or {"tool": "vel_replay", "clock": "virtual"}}, stream)
    return path


def process(pid=1):
    """One process with a rate, a session slice and a hint answered with handle 0, each long enough
    for its label, from 1 s to 9 s of a 10 s run."""
    return [{"ph": "M", "name": "process_name", "pid": pid, "args": {"name": "replay layout.scn"}},
            {"ph": "C", "name": "fps session 1", "ts": 0, "pid": pid, "args": {"fps": 30.0}},
            {"ph": "C", "name": "fps session 1", "ts": 10_000_000, "pid": pid, "args": {"fps": 30.0}},
            {"ph": "X", "name": "session 1 1920x1080", "cat": "session", "ts": 1_000_000, "dur": 8_000_000,
             "pid": pid, "tid": 100, "args": {"id": 1, "kind": 1}},
            {"ph": "X", "name": "0x1502 low frame rate", "cat": "hint", "ts": 1_000_000, "dur": 8_000_000,
             "pid": pid, "tid": 4, "args": {"hint": 0x1502, "handle": 0, "held": False}}]


def device_counters():
    return [{"ph": "C", "name": "cpu 0 frequency", "ts": ts, "pid": 0, "args": {"kHz": khz}}
            for ts, khz in ((0, 300_000), (2_000_000, 1_800_000), (9_000_000, 600_000))] + \
           [{"ph": "C", "name": "vdd power", "ts": ts, "pid": 0, "args": {"uW": uw}}
            for ts, uw in ((0, 100_000), (5_000_000, 400_000))]


def share_of(pixels, colour, tolerance=60):
    return float((abs(pixels - hex_rgb(colour)).sum(axis=2) <= tolerance).mean())


def drawn(name, trace):
    png, geometry = os.path.join(WORK, name + ".png"), os.path.join(WORK, name + ".json")
    result = plot(trace, png, geometry)
    if result.returncode != 0:
        raise AssertionError("%s: %s" % (name, result.stderr))
    return Picture(png, geometry)


def blocks(picture):
    """Each block's axes boxes top to bottom: a panel's hint, device, rate, session and event axes,
    or the device's axes alone."""
    device = {panel["pid"]: list(panel["axes"].values())
              for panel in picture.geometry.get("device", {}).get("panels", [])}
    found = [sorted(list(p["axes"].values()) + device.pop(p["pid"], []), key=lambda box: box[1])
             for p in picture.geometry["processes"]]
    return found + [sorted(boxes, key=lambda box: box[1]) for boxes in device.values()]


class TimeAxisLabelsTest(unittest.TestCase):
    def dark_rows(self, picture, box, top, bottom):
        """The rows from top to bottom under box's width that hold a dark pixel (text or a line)."""
        strip = picture.pixels[int(top):int(bottom) + 1, int(box[0]) + 2:int(box[2]) - 2]
        return int(((strip < 100).all(axis=2)).any(axis=1).sum())

    def test_only_the_last_axis_of_each_block_has_time_labels(self):
        cases = [
            ("two processes", CAPTURE, 2),
            ("a process with the device's axes", written("layout_device.trace.json", process() + device_counters()), 1),
            ("the device's axes alone", HINT_EFFECT, 1),
        ]
        for name, trace, count in cases:
            with self.subTest(name):
                picture = drawn("layout_ticks_" + name.replace(" ", "_").replace("'", ""), trace)
                found = blocks(picture)
                self.assertEqual(count, len(found))
                for boxes in found:
                    for upper, lower in zip(boxes, boxes[1:]):
                        # Past the tick marks (3.5 points) the gap between two axes is empty.
                        self.assertGreaterEqual(lower[1] - upper[3], 8, "a gap to look into")
                        self.assertEqual(0, self.dark_rows(picture, upper, upper[3] + 7, lower[1] - 2),
                                         "text between two axes of one block")
                    last = boxes[-1]
                    self.assertGreater(self.dark_rows(picture, last, last[3] + 7, last[3] + 20), 4,
                                       "the time labels under the block's last axis")


class SliceLabelBackgroundTest(unittest.TestCase):
    def test_a_label_is_boxed_in_white_only_on_a_hatch(self):
        picture = drawn("layout_labels", written("layout_labels.trace.json", process()))
        panel = picture.geometry["processes"][0]
        session_rows = sorted(set(panel["session rows"].values()))
        labels = {label["axes"]: label for label in panel["labels"]}
        self.assertEqual({"hint", "sessions"}, set(labels))
        cases = [
            # (label, its row in pixels, the colour under it, share of that colour inside the text's
            #  box: none where a white box covers the hatch, most where the filled bar shows)
            ("the session's, on its filled bar", labels["sessions"], session_rows[int(labels["sessions"]["y"])],
             panel["session colours"]["1"], "bar"),
            ("the hint's, on a hatch of a hint not held", labels["hint"], panel["rows"]["hint"],
             panel["hint colours"]["0x1502 low frame rate"], "box"),
        ]
        for name, label, row, colour, under in cases:
            with self.subTest(name):
                left, right = label["pixels"]
                # The text spans the label's width less the room kept after it.
                text = picture.pixels[int(row) - 3:int(row) + 4, int(left) + 2:int(right) - 14]
                beside = picture.pixels[int(row) - 3:int(row) + 4, int(right) + 2:int(right) + 40]
                if under == "box":
                    # The hatch's lines in the hint's colour beside the label, none through its box.
                    self.assertGreater(share_of(beside, colour), 0.05, "the hatch beside the label")
                    self.assertLess(share_of(text, colour), 0.01, "no hatch line shows through the box")
                else:
                    white = float(((text >= 250).all(axis=2)).mean())
                    self.assertLess(white, 0.02, "the bar shows around the glyphs, no white box")

class TouchingSlicesTest(unittest.TestCase):
    def test_slices_of_one_hint_that_touch_are_one_slice_with_one_label(self):
        hint = {"ph": "X", "name": "0x1502 low frame rate", "cat": "hint", "pid": 1, "tid": 4,
                "args": {"hint": 0x1502, "handle": 1, "held": True}}
        events = process()[:3] + [dict(hint, ts=4_000_000, dur=4_000_000), dict(hint, ts=1_000_000, dur=3_000_000)]
        picture = drawn("layout_touching", written("layout_touching.trace.json", events))
        panel = picture.geometry["processes"][0]
        self.assertEqual(["0x1502 low frame rate"], [label["text"] for label in panel["labels"] if label["axes"] == "hint"])
        self.assertIn("hint 0x1502 low frame rate, 2x", panel["legend"])


def marker(kind, text, ts):
    return {"ph": "i", "s": "t", "name": text, "cat": kind, "ts": ts, "pid": 1, "tid": 3}


class MessageLinesTest(unittest.TestCase):
    def test_the_texts_beside_the_panel_most_frequent_first_wrapped_and_bounded(self):
        many = [marker("warning", "warning %d" % n, 1000 * n + i) for n in range(1, 9) for i in range(n)]
        cases = [
            # (name, markers, the lines beside the panel)
            ("errors first, each kind by count",
             [marker("warning", "cold", 5), marker("error", "disk", 6), marker("error", "disk", 7)]
             + [marker("warning", "battery low", ts) for ts in (8, 9, 10)],
             ["E 2x disk", "W 3x battery low", "W 1x cold"]),
            ("white space folded", [marker("warning", "a  \n\t b", 5)], ["W 1x a b"]),
            ("wrapped at 50 characters, the rest indented", [marker("warning", "a" * 43 + " bb", 5)],
             ["W 1x " + "a" * 43, "    bb"]),
            ("a text of many lines cut after two",
             [marker("error", " ".join(["word"] * 30), 5)],
             ["E 1x word word word word word word word word word", "    word word word word word word word word..."]),
            ("six lines at most, the last counting the rest", many,
             ["W %dx warning %d" % (n, n) for n in (8, 7, 6, 5, 4)] + ["... and 3 more texts"]),
        ]
        for name, markers, expected in cases:
            with self.subTest(name):
                slug = name.split(",")[0].replace(" ", "_")
                picture = drawn("layout_messages_" + slug, written("layout_messages_%s.trace.json" % slug,
                                                                    process() + markers))
                self.assertEqual(expected, picture.geometry["processes"][0]["messages"])


if __name__ == "__main__":
    unittest.main()
