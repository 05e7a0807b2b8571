"""Long runs are thinned to the picture's resolution without losing what must be seen."""

import math
import os
import random
import unittest

from plot_support import WORK, Picture, plot

import trace_model
from trace_model import COLUMNS, Markers, Slices, StepSeries


def brute_columns(samples, width):
    """Per column of the given width: first, lowest, highest and last sample, as the series must
    keep them (first and last by time; at equal times the first and the last written)."""
    columns = {}
    for order, (ts, value) in enumerate(samples):
        columns.setdefault(ts // width, []).append((ts, order, value))
    out = {}
    for column, cell in columns.items():
        by_time = sorted(cell)
        known = [value for _, _, value in cell if not math.isnan(value)]
        out[column] = (by_time[0][2], min(known) if known else None, max(known) if known else None,
                       by_time[-1][2])
    return out


def same(a, b):
    return (a is None and b is None) or (a is not None and b is not None and
                                         (a == b or (math.isnan(a) and math.isnan(b))))


class StepSeriesTest(unittest.TestCase):
    def cases(self):
        rng = random.Random(1402)
        in_order = [(t * 997, rng.uniform(0, 300)) for t in range(50000)]
        shuffled = in_order[:]
        rng.shuffle(shuffled)
        gaps = [(t * 1000, math.nan if t % 7 == 0 else float(t % 50)) for t in range(30000)]
        return [
            ("samples in time order", in_order),
            ("samples out of time order", shuffled),
            ("gaps among the rates", gaps),
            ("times before the first one", [(t, float(t % 13)) for t in range(10000, -10000, -3)]),
            ("everything at one time", [(5, float(v)) for v in (30, 240, 1, 60)]),
            ("a jump of many doublings", [(0, 30.0), (1, 31.0), (10 ** 12, 29.0), (10 ** 12 + 1, 28.0)]),
            ("only gaps", [(t, math.nan) for t in range(0, 100000, 10)]),
        ]

    def test_each_column_keeps_its_first_lowest_highest_and_last_sample(self):
        for name, samples in self.cases():
            with self.subTest(name):
                series = StepSeries()
                for ts, value in samples:
                    series.add(ts, value)
                self.assertLessEqual(len(series.columns), COLUMNS)
                expected = brute_columns(samples, series.grid.width)
                self.assertEqual(sorted(expected), sorted(series.columns))
                for column, (first, low, high, last) in expected.items():
                    cell = series.columns[column]
                    self.assertTrue(same(first, cell[0][1]), "%s: first of column %d" % (name, column))
                    self.assertTrue(same(low, cell[1] and cell[1][1]), "%s: lowest" % name)
                    self.assertTrue(same(high, cell[2] and cell[2][1]), "%s: highest" % name)
                    self.assertTrue(same(last, cell[3][1]), "%s: last of column %d" % (name, column))

    def test_the_points_keep_the_extremes_and_end_on_the_last_value(self):
        series = StepSeries()
        for t in range(100000):
            series.add(t * 10, 30.0 + (t % 3))
        series.add(500005, 500.0)  # one sample between two others, far above them
        series.add(999999, math.nan)
        points = series.points()
        self.assertLessEqual(len(points), 4 * COLUMNS)
        self.assertEqual(500.0, max(v for _, v in points if not math.isnan(v)))
        self.assertEqual(30.0, min(v for _, v in points if not math.isnan(v)))
        self.assertTrue(math.isnan(points[-1][1]), "a run that ends in a gap ends in a gap")
        self.assertEqual(sorted(points, key=lambda p: p[0]), points)


class SlicesAndMarkersTest(unittest.TestCase):
    def test_merged_slices_cover_every_slice_and_count_them(self):
        rng = random.Random(77)
        cases = [
            ("back to back", [(t * 100, t * 100 + 60) for t in range(50000)]),
            ("short slices far apart", [(t * 10 ** 7, t * 10 ** 7 + 1) for t in range(20000)]),
            ("out of order", sorted(((s, s + rng.randint(1, 500)) for s in
                                     (rng.randint(0, 10 ** 9) for _ in range(30000))),
                                    key=lambda _: rng.random())),
        ]
        for name, slices in cases:
            with self.subTest(name):
                kept = Slices()
                for start, end in slices:
                    kept.add(start, end, {"held": True})
                kept.compact()
                self.assertLessEqual(len(kept.items), 2 * COLUMNS + 1)
                self.assertEqual(len(slices), len(kept))
                starts = [item[0] for item in kept.items]
                self.assertEqual(sorted(starts), starts)
                for start, end in slices:
                    self.assertTrue(any(s <= start and end <= e for s, e, _, _ in kept.items),
                                    "%s: slice %d..%d lost" % (name, start, end))

    def test_a_held_slice_keeps_a_merged_slice_held(self):
        kept = Slices()
        kept.add(0, 10, {"held": False})
        kept.add(10, 20, {"held": True})
        kept.add(20, 30, {"held": False})
        kept.compact(width=5)
        self.assertEqual([[0, 30, 3, {"held": True}]], kept.items)

    def test_markers_keep_every_column_and_its_count(self):
        rng = random.Random(5)
        times = [rng.randint(0, 10 ** 10) for _ in range(60000)] + [7]
        markers = Markers()
        for ts in times:
            markers.add(ts, "Failed to set Power hint" if ts % 2 else "text %d" % ts)
        self.assertEqual(len(times), markers.count)
        self.assertLessEqual(len(markers.columns), COLUMNS)
        self.assertEqual(sum(count for _, count in markers.columns.values()), len(times))
        width = markers.grid.width
        for ts in times:
            first, _ = markers.columns[ts // width]
            self.assertLessEqual(first, ts)
        self.assertEqual(7, markers.times()[0])
        self.assertLessEqual(len(markers.texts), trace_model.MESSAGE_TEXTS)
        self.assertEqual(len(times), sum(markers.texts.values()) + markers.other_texts)


class LongRunPictureTest(unittest.TestCase):
    """A run of 1000 s with a rate every 5 ms: one short spike, one 20 us hint and one error must
    all still show."""

    @classmethod
    def setUpClass(cls):
        cls.trace = os.path.join(WORK, "long_run.json")
        with open(cls.trace, "w") as out:
            out.write('{"traceEvents": [\n')
            out.write('{"ph": "M", "pid": 1, "name": "process_name", "args": {"name": "replay long"}}')
            for step in range(200000):
                ts = step * 5000
                fps = 120.0 if ts == 400_000_000 else 29.0 + step % 3
                out.write(',\n{"ph": "C", "pid": 1, "ts": %d, "name": "fps session 1", "args": {"fps": %s}}'
                          % (ts, fps))
                out.write(',\n{"ph": "C", "pid": 1, "ts": %d, "name": "policy total", "args": {"total": %s}}'
                          % (ts, fps - 1))
            for ts in range(100_000_000, 200_000_000, 10000):
                out.write(',\n{"ph": "i", "s": "t", "pid": 1, "tid": 3, "ts": %d, "cat": "warning", '
                          '"name": "PerfController: Session (1) has already been removed from PerfController"}' % ts)
            out.write(',\n{"ph": "i", "s": "t", "pid": 1, "tid": 3, "ts": 812345678, "cat": "error", '
                      '"name": "Failed to set Power hint"}')
            out.write(',\n{"ph": "X", "pid": 1, "tid": 4, "ts": 5000, "dur": 599995000, "cat": "hint", '
                      '"name": "0x1502 low frame rate", "args": {"hint": 5378, "handle": 1, "held": true}}')
            out.write(',\n{"ph": "X", "pid": 1, "tid": 4, "ts": 700000000, "dur": 20, "cat": "hint", '
                      '"name": "0x1505 2160p high frame rate", "args": {"hint": 5381, "handle": 2, "held": true}}')
            out.write(',\n{"ph": "X", "pid": 1, "tid": 100, "ts": 0, "dur": 1000000000, "cat": "session", '
                      '"name": "session 1", "args": {"id": 1}}')
            out.write('\n], "otherData": {"tool": "vel_replay", "clock": "virtual"}}\n')
        cls.png = os.path.join(WORK, "long_run.png")
        geometry = os.path.join(WORK, "long_run.geometry.json")
        result = plot(cls.trace, cls.png, geometry)
        if result.returncode != 0:
            raise AssertionError(result.stderr)
        cls.picture = Picture(cls.png, geometry)
        cls.panel = cls.picture.process(1)

    def test_a_hint_shorter_than_a_pixel_still_shows(self):
        y = self.panel["rows"]["hint"]
        colour = self.panel["hint id colours"]["5381"]
        self.assertTrue(self.picture.has_colour(self.picture.x(700.0), y, colour, radius=1))
        for away in (680.0, 720.0):
            self.assertFalse(self.picture.has_colour(self.picture.x(away), y, colour, radius=1))
        self.assertTrue(self.picture.has_colour(self.picture.x(300.0), y,
                                                self.panel["hint id colours"]["5378"], radius=0))

    def test_the_one_error_among_many_warnings_shows(self):
        colour = self.panel["marker colours"]["error"]
        y = self.panel["rows"]["error"]
        self.assertTrue(self.picture.has_colour(self.picture.x(812.345678), y, colour, radius=2))
        self.assertFalse(self.picture.has_colour(self.picture.x(780.0), y, colour, radius=2))
        warnings = self.panel["rows"]["warning"]
        for at in (100.0, 150.0, 199.9):
            self.assertTrue(self.picture.has_colour(self.picture.x(at), warnings,
                                                    self.panel["marker colours"]["warning"], radius=3))

    def test_a_spike_shorter_than_a_pixel_reaches_its_height(self):
        colour = self.panel["session colours"]["1"]
        x = self.picture.x(400.0)
        self.assertTrue(self.picture.has_colour(x, self.picture.rate_y(1, 115.0), colour, radius=2))
        self.assertFalse(self.picture.has_colour(self.picture.x(420.0), self.picture.rate_y(1, 115.0),
                                                 colour, radius=2))


if __name__ == "__main__":
    unittest.main()
