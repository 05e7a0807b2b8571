"""The plotter reads a Perfetto trace (.pftrace) as it reads the JSON trace of the same run: the
tools' own traces draw the same picture as their JSON twins (the geometry of every axis, row,
legend and colour), and a device's own trace draws its CPU frequencies and rails on the axes of the
JSON that vel_logcat writes from it. A trace is told by its content, whatever its name; a broken one
is refused with where it broke.

The pictures are the same pixel for pixel, but for a text capture's axis label: the JSON names the
capture's first time as the capture wrote it, the .pftrace holds it on the wall clock.
"""

import json
import os

import matplotlib.image
import shutil
import subprocess
import tempfile
import unittest

from plot_support import PLOTTER, WORK, plot

REPLAY = os.environ["VEL_REPLAY"]
LOGCAT = os.environ["VEL_LOGCAT"]
CLIENT_DIR = os.environ["VEL_CLIENT_DIR"]
EXAMPLES = os.environ["VEL_EXAMPLES"]
CAPTURES = os.path.join(EXAMPLES, "captures")

# (name, the command that writes a trace to the file its last word names)
RUNS = [("replay " + scenario, [REPLAY, "--no-summary", "--client-dir", CLIENT_DIR,
                                os.path.join(EXAMPLES, scenario + ".scn"), "--trace"])
        for scenario in ("uhd_240fps", "two_decoders", "locks_refused", "encoder_session")]
RUNS += [("capture " + capture, [LOGCAT, "--no-summary", "--no-timeline", os.path.join(CAPTURES, capture), "--trace"])
         for capture in ("hint_effect.pftrace", "two_processes.txt", "bugreport.zip")]
# Runs whose axis label is the same from both formats: a replay's, and a capture timed on the wall clock.
SAME_LABEL = {name for name, _ in RUNS if not name.endswith((".txt", ".zip"))}


def geometry_of(trace, stem):
    picture, geometry = os.path.join(WORK, stem + ".png"), os.path.join(WORK, stem + ".geometry.json")
    done = plot(trace, picture, geometry)
    if done.returncode != 0:
        raise AssertionError("vel_plot %s: exit %d: %s" % (trace, done.returncode, done.stderr))
    with open(geometry) as stream:
        data = json.load(stream)
    del data["picture"]
    return data


def same(a, b, path="geometry"):
    """Where a and b differ, or None: numbers to a millionth of a pixel, since a rate the JSON trace
    writes to a float's nine digits is a double in the .pftrace."""
    if isinstance(a, dict) and isinstance(b, dict):
        if a.keys() != b.keys():
            return "%s: keys %s != %s" % (path, sorted(a), sorted(b))
        return next((d for d in (same(a[k], b[k], "%s.%s" % (path, k)) for k in a) if d), None)
    if isinstance(a, list) and isinstance(b, list):
        if len(a) != len(b):
            return "%s: %d items != %d" % (path, len(a), len(b))
        return next((d for d in (same(x, y, "%s[%d]" % (path, i)) for i, (x, y) in enumerate(zip(a, b))) if d), None)
    if isinstance(a, float) or isinstance(b, float):
        ok = isinstance(a, (int, float)) and isinstance(b, (int, float)) and abs(a - b) <= 1e-6 * max(1.0, abs(a))
        return None if ok else "%s: %r != %r" % (path, a, b)
    return None if a == b else "%s: %r != %r" % (path, a, b)


def write(command, path):
    done = subprocess.run(command + [path], capture_output=True, text=True)
    if done.returncode not in (0, 1):
        raise AssertionError("%s: exit %d: %s" % (command[0], done.returncode, done.stderr))
    return path


class PlotPftraceTest(unittest.TestCase):
    def test_a_tools_pftrace_draws_as_its_json_twin(self):
        for name, command in RUNS:
            with self.subTest(name):
                stem = name.replace(" ", "_").replace(".", "_")
                proto = write(command, os.path.join(WORK, stem + ".pftrace"))
                twin = write(command, os.path.join(WORK, stem + ".json"))
                with open(proto, "rb") as stream:
                    self.assertEqual(stream.read(1), b"\x0a")  # a Perfetto trace, not JSON
                from_proto = geometry_of(proto, stem + ".from_proto")
                self.assertTrue(from_proto["processes"] or from_proto.get("device"))
                self.assertIsNone(same(from_proto, geometry_of(twin, stem + ".from_json")))
                # The comparison sees a shift of a hundredth of a pixel, and a missing panel.
                pixels = from_proto["x pixels"]
                moved = dict(from_proto, **{"x pixels": [pixels[0] + 0.01] + pixels[1:]})
                self.assertIsNotNone(same(from_proto, moved))
                self.assertIsNotNone(same(from_proto, dict(from_proto, processes=from_proto["processes"][1:] + [{}])))
                if name in SAME_LABEL:
                    pixels = [matplotlib.image.imread(os.path.join(WORK, stem + part + ".png"))
                              for part in (".from_proto", ".from_json")]
                    self.assertTrue((pixels[0] == pixels[1]).all(), "the pictures differ")

    def test_a_devices_trace_draws_its_counters_on_the_axes_of_its_json(self):
        device = os.path.join(CAPTURES, "hint_effect.pftrace")
        twin = write([LOGCAT, "--no-summary", "--no-timeline", device, "--trace"],
                     os.path.join(WORK, "device_twin.json"))
        raw, from_json = geometry_of(device, "device_raw"), geometry_of(twin, "device_twin")
        # The device's trace holds the log's lines, not the controller's timeline (vel_logcat makes
        # that): its counters alone, over the same time, in the same units, colours and ranges.
        self.assertEqual(raw["processes"], [])
        self.assertEqual(raw["x seconds"], from_json["x seconds"])
        for key in ("cpus", "rails", "cpu colours", "rail colours", "frequency unit", "power unit",
                    "frequency y kHz", "power y uW", "legend"):
            with self.subTest(key):
                self.assertEqual(raw["device"][key], from_json["device"][key])
        self.assertEqual(raw["device"]["cpus"], [0, 4])
        self.assertEqual(raw["device"]["rails"], ["VDD_CPU_BIG"])

    def test_a_trace_is_told_by_its_content_not_its_name(self):
        command = RUNS[0][1]
        proto = write(command, os.path.join(WORK, "named.pftrace"))
        twin = write(command, os.path.join(WORK, "named.json"))
        swapped_proto = shutil.copy(proto, os.path.join(WORK, "a_perfetto_trace.json"))
        swapped_json = shutil.copy(twin, os.path.join(WORK, "a_json_trace.pftrace"))
        self.assertIsNone(same(geometry_of(swapped_proto, "swapped_proto"), geometry_of(swapped_json, "swapped_json")))

    def test_reading_a_pftrace_leaves_nothing_in_the_temporary_folder(self):
        # The schema's module the plotter may write for itself goes once it is imported.
        with tempfile.TemporaryDirectory() as scratch:
            done = subprocess.run([PLOTTER, os.path.join(CAPTURES, "hint_effect.pftrace"), "--out",
                                   os.path.join(WORK, "scratch.png")], env=dict(os.environ, TMPDIR=scratch),
                                  capture_output=True, text=True, timeout=300)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(os.listdir(scratch), [])

    def test_a_broken_pftrace_is_refused_with_where(self):
        proto = write(RUNS[0][1], os.path.join(WORK, "whole.pftrace"))
        with open(proto, "rb") as stream:
            whole = stream.read()
        first = 2 + whole[1]  # the first packet, written alone (its length takes one byte)
        cases = [
            ("cut inside a compressed batch", whole[:len(whole) - 7], "cut: the trace ends inside it"),
            ("a batch that is no deflate stream",
             whole[:first] + b"\x0a\x07\x92\x03\x04" + b"junk", "a compressed batch is corrupt"),
            ("a packet of a wrong wire type", whole[:first] + b"\x0a\x02\x58\x05", None),
            ("the clock alone: nothing to draw", whole[:first], None),
        ]
        for name, data, why in cases:
            with self.subTest(name):
                path = os.path.join(WORK, "broken.pftrace")
                with open(path, "wb") as stream:
                    stream.write(data)
                done = plot(path, os.path.join(WORK, "broken.png"))
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertTrue(done.stderr.startswith("vel_plot: "), done.stderr)
                self.assertNotIn("Traceback", done.stderr)
                if why:
                    self.assertRegex(done.stderr, r"not a trace: packet \d+: " + why)


if __name__ == "__main__":
    unittest.main()
