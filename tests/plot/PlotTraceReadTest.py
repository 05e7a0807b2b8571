"""Reading a trace: otherData wherever it stands, and events the picture cannot use passed over."""

import json
import os
import unittest

from plot_support import WORK

import guarded_json
import trace_model

OTHER = {"tool": "vel_logcat", "clock": "capture", "origin": "01-02 03:04:05.678"}
RATE = {"ph": "C", "pid": 7, "ts": 1000, "name": "fps session 1", "args": {"fps": 30.0}}


def write(name, text):
    path = os.path.join(WORK, name)
    with open(path, "w") as stream:
        stream.write(text)
    return path


def events_json(events):
    return json.dumps(events)


class OtherDataTest(unittest.TestCase):
    def test_other_data_is_found_before_or_after_the_events(self):
        padding = [dict(RATE, ts=t) for t in range(40000)]  # longer than the head that is searched
        decoy = dict(RATE, name='x "otherData": {"tool": "decoy"}}')
        cases = [
            ("after the events", '{"traceEvents": %s, "displayTimeUnit": "ms", "otherData": %s}'
             % (events_json([RATE]), json.dumps(OTHER)), OTHER),
            ("before the events", '{"otherData": %s, "traceEvents": %s}'
             % (json.dumps(OTHER), events_json(padding)), OTHER),
            ("after a long event list", '{"traceEvents": %s, "otherData": %s}'
             % (events_json(padding), json.dumps(OTHER)), OTHER),
            ("after an event naming it", '{"traceEvents": %s, "otherData": %s}'
             % (events_json(padding + [decoy]), json.dumps(OTHER)), OTHER),
            ("a decoy and no otherData", '{"traceEvents": %s}' % events_json(padding + [decoy]), {}),
            ("no otherData at all", '{"traceEvents": %s}' % events_json([RATE]), {}),
            ("otherData that is not an object", '{"traceEvents": %s, "otherData": 5}'
             % events_json([RATE]), {}),
            # The head and the tail searched are 1 MiB each: otherData 1.5 MB before the end of a
            # 4.5 MB trace is in neither.
            ("otherData past the head and the tail searched", '{"traceEvents": %s, "otherData": %s, "more": "%s"}'
             % (events_json(padding), json.dumps(OTHER), "x" * 1500000), {}),
            ("otherData just inside the tail searched", '{"traceEvents": %s, "otherData": %s, "more": "%s"}'
             % (events_json(padding), json.dumps(OTHER), "x" * 1000000), OTHER),
        ]
        for name, text, expected in cases:
            with self.subTest(name):
                trace = trace_model.read(write("other.json", text))
                self.assertEqual(expected, trace.other)
                self.assertTrue(trace.processes[7].has_rates())


class DeviceBoundsTest(unittest.TestCase):
    def test_counters_past_the_drawn_ones_are_counted_up_to_their_bound(self):
        """Past the 16 drawn, CPU numbers and rail names are counted up to a bound; past it the
        note says "at least"."""
        cases = [
            # (kind, the counter's name for the n-th, how many are counted before "at least")
            ("cpu", "cpu %d frequency", "kHz", trace_model.COUNTED_PIDS),
            ("rail", "rail %d power", "uW", trace_model.COUNTED_NAMES),
        ]
        for kind, name, unit, bound in cases:
            with self.subTest(kind):
                device = trace_model.Device()
                drawn = trace_model.MAX_CPUS if kind == "cpu" else trace_model.MAX_RAILS
                for n in range(drawn + bound):
                    device.feed(name % n, n, {unit: 1000})
                counted = device.unmodelled_cpus if kind == "cpu" else device.unmodelled_rails
                more = lambda: device.more_cpus if kind == "cpu" else device.more_rails  # noqa: E731
                self.assertEqual((bound, False), (len(counted), more()), "the last one still counted")
                device.feed(name % drawn, 0, {unit: 1000})  # one counted already
                self.assertFalse(more())
                device.feed(name % (drawn + bound), 0, {unit: 1000})
                self.assertEqual((bound, True), (len(counted), more()), "one past the bound")

    def test_a_cpu_number_of_ten_digits_is_a_name_not_understood(self):
        device = trace_model.Device()
        for name in ("cpu 123456789 frequency", "cpu 1234567890 frequency", "cpu 0x1 frequency", "cpu  1 frequency"):
            device.feed(name, 5, {"kHz": 1000})
        self.assertEqual([123456789], list(device.cpus))
        self.assertEqual(3, device.not_understood)


class EventTest(unittest.TestCase):
    def test_events_without_what_the_picture_needs_are_passed_over(self):
        cases = [
            ("no pid", {"ph": "C", "ts": 5, "name": "fps session 1", "args": {"fps": 60.0}}),
            ("pid as text", dict(RATE, pid="7", args={"fps": 60.0})),
            ("pid as a boolean", dict(RATE, pid=True, args={"fps": 60.0})),
            ("no time", {"ph": "C", "pid": 7, "name": "fps session 1", "args": {"fps": 60.0}}),
            ("time as text", dict(RATE, ts="5", args={"fps": 60.0})),
            ("no name", {"ph": "C", "pid": 7, "ts": 5, "args": {"fps": 60.0}}),
            ("an unknown phase", dict(RATE, ph="Q", args={"fps": 60.0})),
            ("not an object", [1, 2, 3]),
        ]
        for name, bad in cases:
            with self.subTest(name):
                trace = trace_model.read(write("bad_event.json", '{"traceEvents": %s}'
                                               % events_json([RATE, bad])))
                self.assertEqual(2, trace.events)
                self.assertEqual(1, trace.skipped)
                series = trace.processes[7].rates[1]
                self.assertEqual(1, series.samples, "the bad event adds no rate")

    def test_rates_that_are_not_numbers_are_gaps(self):
        # -1 (also as -1.0) is what the trace writer puts where a rate has no number.
        values = [30.0, None, "fast", True, {"fps": 1}, -1, -1.0, 25]
        events = [dict(RATE, ts=1000 * i, args={"fps": v}) for i, v in enumerate(values)]
        trace = trace_model.read(write("gaps.json", '{"traceEvents": %s}' % events_json(events)))
        points = trace.processes[7].rates[1].points()
        known = [(t, v) for t, v in points if v == v]
        self.assertEqual([(0, 30.0), (7000, 25.0)], known)
        self.assertEqual(len(values), len(points))

    def test_a_total_of_minus_one_is_a_gap_and_others_are_drawn(self):
        # -1 is the writer's "no total" (a rate unknown, the table empty); -0.5 is a real total.
        values = [29.0, -1, -0.5, -1.0, 239.0]
        events = [{"ph": "C", "pid": 7, "ts": 1000 * i, "name": "policy total", "args": {"total": v}}
                  for i, v in enumerate(values)]
        trace = trace_model.read(write("total.json", '{"traceEvents": %s}' % events_json(events)))
        points = trace.processes[7].total.points()
        self.assertEqual([(0, 29.0), (2000, -0.5), (4000, 239.0)], [(t, v) for t, v in points if v == v])
        self.assertEqual(len(values), len(points))

    def test_a_slice_time_that_is_not_a_number_is_a_slice_without_length(self):
        events = [RATE, {"ph": "X", "pid": 7, "ts": 2000, "dur": "long", "cat": "hint",
                         "name": "0x1502 low frame rate", "args": {"hint": 5378}}]
        trace = trace_model.read(write("slice.json", '{"traceEvents": %s}' % events_json(events)))
        slices = trace.processes[7].hints["0x1502 low frame rate"]
        self.assertEqual([[2000, 2000, 1, {"held": True}]], slices.items)
        self.assertEqual(5378, trace.processes[7].hint_ids["0x1502 low frame rate"])

    def test_a_hint_is_drawn_as_held_unless_the_trace_says_it_is_not(self):
        cases = [("held", {"held": True}, True), ("answered with handle 0", {"held": False}, False),
                 ("not known, as from a device log", {"held": None}, True), ("not said", {}, True)]
        for name, args, held in cases:
            with self.subTest(name):
                hint = {"ph": "X", "pid": 7, "ts": 2000, "dur": 10, "cat": "hint",
                        "name": "0x1502 low frame rate", "args": dict(args, hint=5378)}
                trace = trace_model.read(write("held.json", '{"traceEvents": %s}'
                                               % events_json([RATE, hint])))
                items = trace.processes[7].hints["0x1502 low frame rate"].items
                self.assertEqual([held], [item[3]["held"] for item in items])

    def test_a_lock_answered_with_handle_0_is_drawn_as_not_held(self):
        cases = [("held", {"handle": 3}, True), ("answered with handle 0", {"handle": 0}, False),
                 ("not known, as from a device log", {"handle": None}, True), ("not said", {}, True)]
        for name, args, held in cases:
            with self.subTest(name):
                lock = {"ph": "X", "pid": 7, "ts": 2000, "dur": 10, "cat": "lock",
                        "name": "lock Decoder 0x41c04000", "args": dict(args, opcode=0x41c04000, kind=1)}
                trace = trace_model.read(write("lock_held.json", '{"traceEvents": %s}'
                                               % events_json([RATE, lock])))
                items = trace.processes[7].locks["lock Decoder 0x41c04000"].items
                self.assertEqual([held], [item[3].get("held", True) for item in items])


class LongStringTest(unittest.TestCase):
    """Strings longer than what the parser is given: the events come out as a plain parse of the
    whole file gives them, every text cut as the picture cuts it, whatever the block boundaries."""

    def events_read(self, path):
        seen = []
        feed = trace_model.Trace.feed
        trace_model.Trace.feed = lambda trace, event: seen.append(event)
        try:
            trace_model.read(path)
        finally:
            trace_model.Trace.feed = feed
        return seen

    def test_events_match_a_plain_parse_with_every_text_cut(self):
        import random

        rng = random.Random(26)
        pieces = ["abc def ", "\u00e9", "\u20ac", "\U0001f600", "\n", '"', "\\", "\t", "0123456789abcdef", "[{",
                  "]}", "\u0001"]

        def text(longest):
            return "".join(rng.choice(pieces) for _ in range(rng.randint(0, longest)))

        def cut_all(value):
            if isinstance(value, str):
                return trace_model.cut(value)
            if isinstance(value, list):
                return [cut_all(item) for item in value]
            if isinstance(value, dict):
                return {cut_all(key): cut_all(item) for key, item in value.items()}
            return value

        saved = trace_model.BLOCK, guarded_json.LONG_STRING, trace_model.MAX_TEXT
        try:
            trace_model.MAX_TEXT = 5  # a short text, so that short strings are long ones already
            for trial in range(120):
                trace_model.BLOCK = rng.choice([1, 7, 64, 1000])
                guarded_json.LONG_STRING = rng.choice([64, 200])
                events = [{"ph": "i", "pid": 7, "ts": i, "name": text(rng.choice([3, 400])),
                           "args": {text(2): text(rng.choice([3, 300])), "n": [i, text(60)]}}
                          for i in range(rng.randint(1, 6))]
                # Escapes side by side: cut only before a backslash.
                events.append(dict(RATE, name="\n" * rng.randint(0, 300)))
                data = json.dumps({"traceEvents": events}, ensure_ascii=rng.random() < 0.5)
                path = write("long_strings.json", data)
                with self.subTest(trial=trial, block=trace_model.BLOCK, keep=guarded_json.LONG_STRING):
                    self.assertEqual(cut_all(json.loads(data)["traceEvents"]), cut_all(self.events_read(path)))
        finally:
            trace_model.BLOCK, guarded_json.LONG_STRING, trace_model.MAX_TEXT = saved

    def test_a_long_name_in_a_real_sized_block_is_cut_and_the_rest_read(self):
        for name, text, ascii_only in [("ASCII", "x" * (3 << 20), True),
                                       ("two-byte UTF-8", "\u00e9" * (1 << 20), False),
                                       ("escapes side by side", "\n\u00e9" * (1 << 19), True),
                                       ("pairs of escapes", "\U0001f600" * (1 << 18), True)]:
            with self.subTest(name):
                message = {"ph": "i", "pid": 7, "ts": 1500, "s": "p", "cat": "log", "name": text + "END"}
                path = write("long_name.json", json.dumps({"traceEvents": [RATE, message, dict(RATE, ts=2000)]},
                                                      ensure_ascii=ascii_only))
                trace = trace_model.read(path)
                self.assertEqual(3, trace.events)
                self.assertEqual(2, trace.processes[7].rates[1].samples)
                names = [self.events_read(path)[1]["name"]]
                self.assertEqual(trace_model.cut(text), trace_model.cut(names[0]))
                self.assertTrue(names[0].endswith("END"), "the string's end is read")
                self.assertLess(len(names[0]), len(text) // 8, "the middle is passed over")


if __name__ == "__main__":
    unittest.main()
