"""Traces built to cost the plotter time or memory: each is refused in one line, or drawn within
the plotter's bounds (so many panels, so many sessions, texts cut, rates clipped) and says so."""

import json
import os
import re
import unittest

from hostile_traces import ROWS
from plot_support import WORK, plot

import guarded_json
import trace_model


class HostileTraceTest(unittest.TestCase):
    def test_each_hostile_trace_is_refused_or_drawn_within_bounds(self):
        for name, build, size, _, status, message, shows in ROWS:
            with self.subTest(name):
                stem = os.path.join(WORK, re.sub(r"\W+", "_", name))
                trace = build(stem + ".json", size)
                out, geometry = stem + ".png", stem + ".geometry.json"
                for stale in (out, geometry):
                    if os.path.exists(stale):
                        os.remove(stale)
                result = plot(trace, out, geometry)
                self.assertEqual(status, result.returncode, result.stderr[-2000:])
                if message:
                    self.assertRegex(result.stderr, "^vel_plot: %s: %s\n$" % (re.escape(trace), message))
                    self.assertFalse(os.path.exists(out), "no picture for a refused trace")
                    continue
                self.assertEqual("", result.stderr)
                with open(geometry) as stream:
                    drawn = json.load(stream)
                panels = drawn["processes"]
                self.assertEqual(shows["panels"], len(panels))
                if "note" in shows:
                    self.assertRegex(" ".join(drawn["note"]), shows["note"])
                if "sessions" in shows:
                    self.assertEqual(shows["sessions"], len(panels[0]["session colours"]))
                if "legend" in shows:
                    self.assertTrue(any(re.search(shows["legend"], text) for text in panels[0]["legend"]),
                                    panels[0]["legend"])
                if "title" in shows:
                    self.assertLessEqual(len(panels[0]["title"]), shows["title"])
                    self.assertTrue(panels[0]["title"].endswith("..."), "the cut is marked")
                if "x" in shows:
                    self.assertLess(drawn["x seconds"][1], shows["x"])
                for low, high in (panel["rate y"] for panel in panels):
                    self.assertLess(abs(low) + abs(high), 1e7, "the rate axis stays finite")
                self.check_the_device_axes(drawn.get("device"), shows)

    def check_the_device_axes(self, device, shows):
        """The CPUs and rails drawn, their legend, and axes that stay within the clipping bounds."""
        if device is None:
            self.assertNotIn("cpus", shows)
            self.assertNotIn("rails", shows)
            return
        self.assertEqual(shows.get("cpus", 0), len(device["cpus"]))
        self.assertEqual(shows.get("rails", 0), len(device["rails"]))
        for pattern in shows.get("device legend", ()):
            self.assertTrue(any(re.search(pattern, text) for text in device["legend"]), (pattern, device["legend"]))
        for key, limit in (("frequency y kHz", trace_model.FREQUENCY_LIMIT), ("power y uW", trace_model.POWER_LIMIT)):
            if device[key] is not None:
                # The clipping bound, and the room the axis leaves beyond the lowest and highest values.
                self.assertLessEqual(max(abs(value) for value in device[key]), 1.2 * limit, key)
        for text in device["legend"]:
            self.assertLessEqual(max(len(line) for line in text.splitlines()), 60, "a legend line stays short")

    def test_the_busiest_processes_are_drawn_in_pid_order(self):
        events = []
        for pid, count in ((5, 3), (9, 1), (2, 2), (7, 4), (4, 1), (3, 5), (8, 6), (6, 1)):
            events += [{"ph": "C", "pid": pid, "ts": 1000 * i, "name": "fps session 1",
                        "args": {"fps": 30.0}} for i in range(count)]
        trace = os.path.join(WORK, "busiest.json")
        with open(trace, "w") as stream:
            json.dump({"traceEvents": events}, stream)
        result = plot(trace, os.path.join(WORK, "busiest.png"), os.path.join(WORK, "busiest.geometry.json"))
        self.assertEqual(0, result.returncode, result.stderr)
        with open(os.path.join(WORK, "busiest.geometry.json")) as stream:
            drawn = json.load(stream)
        # The six busiest are 8, 3, 7, 5, 2 and one of the three with a single event: the lowest pid.
        self.assertEqual([2, 3, 4, 5, 7, 8], [panel["pid"] for panel in drawn["processes"]])
        self.assertRegex(" ".join(drawn["note"]), r"^2 more processes not drawn \(the 6 with the most "
                         r"events are, those with a rate first\): pid 6 \(1 events\), pid 9 \(1 events\)$")

    def test_a_process_with_a_rate_is_drawn_before_busier_ones_without(self):
        events = [{"ph": "i", "pid": pid, "ts": 1000 * i, "cat": "warning", "name": "busy"}
                  for pid in range(10, 17) for i in range(5)]
        events.append({"ph": "C", "pid": 3, "ts": 0, "name": "fps session 1", "args": {"fps": 30.0}})
        trace = os.path.join(WORK, "rate_first.json")
        with open(trace, "w") as stream:
            json.dump({"traceEvents": events}, stream)
        geometry = os.path.join(WORK, "rate_first.geometry.json")
        result = plot(trace, os.path.join(WORK, "rate_first.png"), geometry)
        self.assertEqual(0, result.returncode, result.stderr)
        with open(geometry) as stream:
            drawn = json.load(stream)
        self.assertEqual([3, 10, 11, 12, 13, 14], [panel["pid"] for panel in drawn["processes"]])
        self.assertRegex(" ".join(drawn["note"]), r"^2 more processes not drawn .*: pid 15 \(5 events\), "
                         r"pid 16 \(5 events\)$")


class ModelSlotTest(unittest.TestCase):
    def test_only_processes_with_placed_events_take_a_model(self):
        # More pids than are modelled, each with only a name or only events the picture cannot
        # place, all before the one process that reports a rate.
        events = []
        for pid in range(100, 100 + 2 * trace_model.MAX_PROCESSES):
            events.append({"ph": "M", "pid": pid, "name": "process_name", "args": {"name": "idle %d" % pid}})
            events.append({"ph": "C", "pid": pid, "ts": "soon", "name": "fps session 1", "args": {"fps": 1.0}})
            events.append({"ph": "Q", "pid": pid, "ts": 5, "name": "fps session 1", "args": {"fps": 1.0}})
        events.append({"ph": "M", "pid": 7, "name": "process_name", "args": {"name": "media"}})
        events.append({"ph": "C", "pid": 7, "ts": 0, "name": "fps session 1", "args": {"fps": 30.0}})
        path = os.path.join(WORK, "slots.json")
        with open(path, "w") as stream:
            json.dump({"traceEvents": events}, stream)
        trace = trace_model.read(path)
        self.assertEqual([7], list(trace.processes))
        self.assertEqual("media", trace.processes[7].name)
        self.assertTrue(trace.processes[7].has_rates())
        self.assertEqual(set(), trace.unmodelled)


class DepthCountTest(unittest.TestCase):
    """The nesting count that runs before the parser, block by block, against the nesting of the
    parsed value, on JSON whose strings hold brackets, quotes and escapes cut at every block size."""

    def test_the_count_agrees_with_the_parsed_depth_at_every_block_boundary(self):
        import io
        import random

        rng = random.Random(8)
        letters = '[]{}"\\ab'

        def text():
            return "".join(rng.choice(letters) for _ in range(rng.randint(0, 5)))

        def value(depth):
            roll = rng.random()
            if depth == 0 or roll < 0.12:
                return text()
            if roll < 0.65:
                return [value(depth - 1) for _ in range(rng.randint(0, 3))]
            return {text(): value(depth - 1) for _ in range(rng.randint(0, 3))}

        def nesting(parsed):
            children = parsed.values() if isinstance(parsed, dict) else parsed if isinstance(parsed, list) else None
            return 0 if children is None else 1 + max([nesting(child) for child in children] + [0])

        def refused(data, block):
            stream = guarded_json.Guarded(io.BytesIO(data))
            try:
                while stream.read(block):
                    pass
            except guarded_json.TooDeep:
                return True
            return False

        checked = {True: 0, False: 0}
        for _ in range(600):
            parsed = value(rng.randint(1, 11))
            data = json.dumps(parsed).encode()
            deep = nesting(parsed) > guarded_json.MAX_DEPTH
            checked[deep] += 1
            for block in (1, 2, 3, 5, 64, 65536):
                self.assertEqual(deep, refused(data, block), (block, data[:300]))
        self.assertGreater(min(checked.values()), 50, "both sides of the bound are tried")


if __name__ == "__main__":
    unittest.main()
