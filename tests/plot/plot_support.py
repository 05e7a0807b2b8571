"""Runs the plotter as a user does and reads its picture back through the geometry it reports."""

import json
import os
import re
import subprocess
import sys
import tempfile

import matplotlib.image

HERE = os.path.dirname(os.path.abspath(__file__))
PLOTTER = os.environ.get("VEL_PLOTTER",
                         os.path.join(HERE, "..", "..", "tools", "plot", "vel_plot.py"))
WORK = os.environ.get("VEL_PLOT_WORK") or tempfile.mkdtemp(prefix="vel_plot_test.")
TRACES = os.path.join(HERE, "traces")

sys.path.insert(0, os.path.dirname(PLOTTER))


def plot(trace, out, geometry=None, extra=()):
    """Runs the plotter with the interpreter running the tests; returns the finished process."""
    command = [sys.executable, PLOTTER, trace, "--out", out]
    if geometry:
        command += ["--geometry", geometry]
    command += list(extra)
    return subprocess.run(command, capture_output=True, text=True, timeout=300)


def hex_rgb(colour):
    colour = colour.lstrip("#")
    return tuple(int(colour[i:i + 2], 16) for i in (0, 2, 4))


class Picture:
    """A PNG the plotter wrote, with the pixel geometry it wrote beside it."""

    def __init__(self, png, geometry):
        self.pixels = (matplotlib.image.imread(png)[:, :, :3] * 255).round().astype(int)
        with open(geometry) as stream:
            self.geometry = json.load(stream)
        if "x seconds" in self.geometry:  # a picture of one trace: one time axis
            (self.x0s, self.x1s), (self.x0p, self.x1p) = self.geometry["x seconds"], self.geometry["x pixels"]

    @property
    def size(self):
        return self.pixels.shape[1], self.pixels.shape[0]

    def process(self, pid):
        for entry in self.geometry["processes"]:
            if entry["pid"] == pid:
                return entry
        raise KeyError("no panel for pid %s" % pid)

    def x(self, seconds):
        return self.x0p + (seconds - self.x0s) * (self.x1p - self.x0p) / (self.x1s - self.x0s)

    def px_per_second(self):
        return (self.x1p - self.x0p) / (self.x1s - self.x0s)

    def rate_y(self, pid, value):
        entry = self.process(pid)
        low, high = entry["rate y"]
        top, bottom = entry["axes"]["rate"][1], entry["axes"]["rate"][3]
        return bottom - (value - low) * (bottom - top) / (high - low)

    def device_y(self, block, part, value):
        """The row of value (kHz for "frequency", microwatts for "power") in one block of the
        device's axes."""
        device = self.geometry["device"]
        low, high = device["frequency y kHz" if part == "frequency" else "power y uW"]
        top, bottom = block["axes"][part][1], block["axes"][part][3]
        return bottom - (value - low) * (bottom - top) / (high - low)

    def device_colour(self, part, key):
        device = self.geometry["device"]
        return device["cpu colours" if part == "frequency" else "rail colours"][key]

    def columns_with(self, row, left, right, colour, tolerance=40):
        """The pixel columns between left and right whose pixel in row is close to colour."""
        strip = self.pixels[int(round(row)), int(left):int(right) + 1]
        close = abs(strip - hex_rgb(colour)).sum(axis=1) <= tolerance
        return [int(left) + index for index, hit in enumerate(close) if hit]

    def window(self, x, y, radius=2):
        col, row = int(x), int(y)
        return self.pixels[max(0, row - radius):row + radius + 1, max(0, col - radius):col + radius + 1]

    def has_colour(self, x, y, colour, radius=2, tolerance=40):
        """Whether any pixel within radius of (x, y) is close to colour (antialiasing blends)."""
        target = hex_rgb(colour)
        patch = self.window(x, y, radius)
        distance = abs(patch - target).sum(axis=2)
        return bool((distance <= tolerance).any())

    def colour_share(self, x, y, colour, radius=4, tolerance=40):
        """The share of pixels within radius of (x, y) that are close to colour."""
        patch = self.window(x, y, radius)
        distance = abs(patch - hex_rgb(colour)).sum(axis=2)
        return float((distance <= tolerance).mean())

    def is_background(self, x, y, radius=2):
        patch = self.window(x, y, radius)
        return bool((patch >= 245).all())


def load_trace(path):
    """The small traces of the tests, read whole: the checks compare the picture with them."""
    with open(path) as stream:
        return json.load(stream)


def events(trace, pid, **match):
    for event in trace["traceEvents"]:
        if event.get("pid") == pid and all(event.get(k) == v for k, v in match.items()):
            yield event


def held_periods(trace, pid):
    """Periods the "hint in force" counter held one id, (start, end, id) in seconds; the end of
    the run closes an open one."""
    end = max(e["ts"] + e.get("dur", 0) for e in trace["traceEvents"] if "ts" in e)
    samples = sorted(((e["ts"], int(e["args"]["mCurrentHintId"]))
                      for e in events(trace, pid, ph="C", name="hint in force")),
                     key=lambda sample: sample[0])
    periods = []
    for (ts, held), (until, _) in zip(samples, samples[1:] + [(end, None)]):
        if held != -1 and until > ts:
            if periods and periods[-1][2] == held and periods[-1][1] == ts:
                periods[-1] = (periods[-1][0], until / 1e6, held)
            else:
                periods.append((ts / 1e6, until / 1e6, held))
    return periods


def gaps(periods, start, end):
    """The complement of sorted periods within [start, end]."""
    out, at = [], start
    for s, e in periods:
        if s > at:
            out.append((at, s))
        at = max(at, e)
    if end > at:
        out.append((at, end))
    return out


CPU_COUNTER = re.compile(r"cpu ([0-9]+) frequency\Z")


def device_series(trace):
    """The device's counters as vel_logcat writes them: {("frequency", cpu) or ("power", rail):
    [(seconds, kHz or microwatts)]} in time order."""
    series = {}
    for event in trace["traceEvents"]:
        if event.get("pid") != 0 or event.get("ph") != "C":
            continue
        name = event.get("name", "")
        cpu = CPU_COUNTER.match(name)
        if cpu:
            key, value = ("frequency", cpu.group(1)), event["args"]["kHz"]
        elif name.endswith(" power"):
            key, value = ("power", name[:-len(" power")]), event["args"]["uW"]
        else:
            continue
        series.setdefault(key, []).append((event["ts"] / 1e6, value))
    for samples in series.values():
        samples.sort(key=lambda sample: sample[0])
    return series


def is_device_counter(event):
    return (event.get("pid") == 0 and event.get("ph") == "C"
            and bool(CPU_COUNTER.match(event.get("name", "")) or event.get("name", "").endswith(" power")))
