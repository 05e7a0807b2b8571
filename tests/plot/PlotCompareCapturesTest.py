"""vel_plot --compare on what the tools write: six captures a side of one scenario, replayed through
the shipped library and through a build whose low range ends at 40 fps, compared by
vel_logcat --compare --json, and drawn beside the traces of one run a side. The tools are the
oracle: every figure of their record is drawn with its values, the one beyond noise in red, and each
side is aligned at the first hint its own trace holds."""

import json
import os
import subprocess
import sys
import unittest

from plot_support import PLOTTER, WORK, Picture

REPLAY = os.environ["VEL_REPLAY"]
LOGCAT = os.environ["VEL_LOGCAT"]
CHANGED = os.environ["VEL_CHANGED_LIBRARY"]
SCENARIO = os.path.join(os.environ["VEL_EXAMPLES"], "video_call_30fps.scn")
RUNS = 6


def replay(*args):
    result = subprocess.run([REPLAY, "--no-summary"] + list(args) + [SCENARIO], capture_output=True, text=True,
                            timeout=120)
    # 1: an expectation of the scenario failed, as the changed build makes some.
    if result.returncode not in (0, 1):
        raise AssertionError("vel_replay %s: %s" % (" ".join(args), result.stderr))


class CaptureComparisonPictureTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        captures = {"before": [], "after": []}
        cls.traces = {}
        for side, library in (("before", []), ("after", ["--library", CHANGED])):
            for run in range(RUNS):
                capture = os.path.join(WORK, "%s%d.txt" % (side, run))
                replay(*(library + ["--logcat", capture]))
                captures[side].append(capture)
            cls.traces[side] = os.path.join(WORK, "%s.trace.json" % side)
            replay(*(library + ["--trace", cls.traces[side]]))
        cls.figures = os.path.join(WORK, "figures.jsonl")
        with open(cls.figures, "w") as stream:
            cls.compared = subprocess.run([LOGCAT, "--compare", "--json"] + captures["before"] + ["--"]
                                          + captures["after"], stdout=stream, stderr=subprocess.PIPE, text=True)
        with open(cls.figures) as stream:
            cls.records = [json.loads(line) for line in stream]
        png, geometry = os.path.join(WORK, "compare.png"), os.path.join(WORK, "compare.json")
        cls.plotted = subprocess.run([sys.executable, PLOTTER, "--compare", cls.traces["before"], cls.traces["after"],
                                      "--figures", cls.figures, "--out", png, "--geometry", geometry],
                                     capture_output=True, text=True, timeout=300)
        cls.picture = Picture(png, geometry) if cls.plotted.returncode == 0 else None

    def test_every_figure_of_the_record_is_drawn_with_its_values(self):
        self.assertEqual(1, self.compared.returncode, "the planted change differs: " + self.compared.stderr)
        self.assertEqual(0, self.plotted.returncode, self.plotted.stderr)
        figures = [record for record in self.records if "figure" in record]
        self.assertGreaterEqual(len(figures), 4)
        drawn = self.picture.geometry["figures"]
        self.assertEqual([record["figure"] for record in figures], [f["figure"] for f in drawn])
        for record, bars in zip(figures, drawn):
            with self.subTest(record["figure"]):
                for key in ("before", "after", "difference", "interval", "verdict"):
                    self.assertEqual(record[key], bars[key], key)
                red = record["verdict"] == "beyond noise"
                self.assertEqual("#d62728" if red else "#7f7f7f", bars["colours"]["difference"])
        self.assertEqual(["hint 0x1502 in force (share)"],
                         [record["figure"] for record in figures if record["verdict"] == "beyond noise"])
        self.assertEqual(self.records[-1], self.picture.geometry["summary"])

    def test_each_side_is_aligned_at_the_first_hint_of_its_own_trace(self):
        self.assertEqual(0, self.plotted.returncode, self.plotted.stderr)
        for side in self.picture.geometry["sides"]:
            with open(self.traces[side["side"]]) as stream:
                events = json.load(stream)["traceEvents"]
            first = min(event["ts"] for event in events if event.get("cat") == "hint" and event.get("ph") == "X")
            self.assertEqual(first / 1e6, side["first hint s"], side["side"])
        before, after = self.picture.geometry["sides"]
        for ours, theirs in zip(before["x pixels"], after["x pixels"]):
            self.assertAlmostEqual(ours, theirs, delta=0.01)
        self.assertAlmostEqual(before["x seconds"][0] - before["first hint s"],
                               after["x seconds"][0] - after["first hint s"], places=6)


if __name__ == "__main__":
    unittest.main()
