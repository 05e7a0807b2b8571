"""The device's axes under the hint bands: CPU frequencies and rail power from a device trace,
read back pixel by pixel where the answer is known.

The bundled device trace (VEL_HINT_EFFECT) is read by vel_logcat (VEL_LOGCAT) at test time; what it
holds is set by its generator, examples/captures/make_hint_effect_trace.py: cpu 0 at 400 MHz, up to
1.2 GHz from 12.345 ms after 0x1505 (1.0 s) until 3.998 s; cpu 4 at 500 MHz, up to 2.0 GHz from
1.020 s until 3.9995 s; the rail VDD_CPU_BIG at 200 mW, 800 mW from 1.0 s, 400 mW from 4.0 s and
200 mW again from 7.0 s; the capture lasts 8 s."""

import json
import os
import subprocess
import unittest

from plot_support import WORK, Picture, plot

import trace_model

HINT_EFFECT = os.environ.get("VEL_HINT_EFFECT", "")


def write_trace(path, events, other=None):
    with open(path, "w") as stream:
        json.dump({"traceEvents": events, "otherData": other or {"tool": "vel_logcat", "clock": "capture"}},
                  stream)
    return path


def device(name, ts, **args):
    return {"ph": "C", "pid": 0, "ts": ts, "name": name, "args": args}


DEVICE_NAME = {"ph": "M", "pid": 0, "name": "process_name", "args": {"name": "device"}}


def plotted(test, name, events):
    """Plots a small trace; returns the picture, after checking the plotter said nothing."""
    trace = write_trace(os.path.join(WORK, name + ".json"), events)
    png, geometry = os.path.join(WORK, name + ".png"), os.path.join(WORK, name + ".geometry.json")
    result = plot(trace, png, geometry)
    test.assertEqual(0, result.returncode, result.stderr)
    test.assertEqual("", result.stderr)
    return Picture(png, geometry)


class HintEffectDeviceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not HINT_EFFECT or "VEL_LOGCAT" not in os.environ:
            raise AssertionError("VEL_HINT_EFFECT and VEL_LOGCAT must name the device trace and vel_logcat")
        trace = os.path.join(WORK, "hint_effect.trace.json")
        tool = subprocess.run([os.environ["VEL_LOGCAT"], "--no-summary", "--no-timeline", "--trace", trace,
                               HINT_EFFECT], capture_output=True, text=True, timeout=120)
        if tool.returncode != 0:
            raise AssertionError("vel_logcat failed: %s" % tool.stderr)
        cls.png = os.path.join(WORK, "hint_effect.png")
        geometry = os.path.join(WORK, "hint_effect.geometry.json")
        result = plot(trace, cls.png, geometry)
        if result.returncode != 0 or result.stderr:
            raise AssertionError("plotter failed (%d): %s" % (result.returncode, result.stderr))
        cls.picture = Picture(cls.png, geometry)
        cls.device = cls.picture.geometry["device"]
        cls.block = cls.device["panels"][0]

    def test_the_device_is_no_panel_of_its_own_but_axes_under_the_hint_band(self):
        self.assertEqual([2345], [panel["pid"] for panel in self.picture.geometry["processes"]])
        self.assertEqual([2345], [block["pid"] for block in self.device["panels"]])
        panel = self.picture.process(2345)["axes"]
        frequency, power = self.block["axes"]["frequency"], self.block["axes"]["power"]
        # Top to bottom: the hint band, the CPUs, the rails, the rates; all on one time axis.
        self.assertLess(panel["hint"][3], frequency[1])
        self.assertLess(frequency[3], power[1])
        self.assertLess(power[3], panel["rate"][1])
        for box in (frequency, power):
            self.assertAlmostEqual(panel["hint"][0], box[0], delta=0.5)
            self.assertAlmostEqual(panel["hint"][2], box[2], delta=0.5)
        self.assertEqual(["cpu 0", "cpu 4", "VDD_CPU_BIG"], self.device["legend"])
        self.assertEqual("GHz", self.device["frequency unit"])
        self.assertEqual("mW", self.device["power unit"])

    def test_each_legend_starts_beside_its_own_axis(self):
        panel = self.picture.process(2345)["axes"]
        tops = {"hint": panel["hint"][1], "frequency": self.block["axes"]["frequency"][1],
                "power": self.block["axes"]["power"][1], "rate": panel["rate"][1],
                "messages": panel["events"][1]}
        legends = self.block["legends"]
        self.assertEqual(sorted(tops), sorted(legends))
        for name, top in tops.items():
            with self.subTest(name):
                self.assertAlmostEqual(top, legends[name][1], delta=2.0)
        check_legends_apart(self, self.picture, self.block)

    def test_each_line_is_at_its_value_and_nowhere_else_in_its_column(self):
        # (name, axes, series, time in seconds, value in kHz or microwatts)
        cases = [
            ("cpu 0 at 400 MHz before the hint", "frequency", "0", 0.5, 400000),
            ("cpu 0 at 1.2 GHz under 0x1505", "frequency", "0", 2.5, 1200000),
            ("cpu 0 at 400 MHz under 0x1502", "frequency", "0", 5.5, 400000),
            ("cpu 0 holds 400 MHz to the end", "frequency", "0", 7.9, 400000),
            ("cpu 4 at 500 MHz before the hint", "frequency", "4", 0.5, 500000),
            ("cpu 4 at 2.0 GHz under 0x1505", "frequency", "4", 2.5, 2000000),
            ("cpu 4 at 500 MHz under 0x1502", "frequency", "4", 5.5, 500000),
            ("the rail at 200 mW before the hint", "power", "VDD_CPU_BIG", 0.5, 200000),
            ("the rail at 800 mW under 0x1505", "power", "VDD_CPU_BIG", 2.5, 800000),
            ("the rail at 400 mW under 0x1502", "power", "VDD_CPU_BIG", 5.5, 400000),
            ("the rail back at 200 mW after the hints", "power", "VDD_CPU_BIG", 7.5, 200000),
        ]
        for name, part, key, at, value in cases:
            with self.subTest(name):
                colour = self.picture.device_colour(part, key)
                x = int(self.picture.x(at))
                y = self.picture.device_y(self.block, part, value)
                top, bottom = self.block["axes"][part][1], self.block["axes"][part][3]
                rows = [row for row in range(int(top) + 2, int(bottom) - 1)
                        if self.picture.columns_with(row, x, x, colour)]
                self.assertTrue(rows, "%s: no line in the column" % name)
                self.assertLessEqual(max(abs(row - y) for row in rows), 2.5,
                                     "%s: the line is at rows %s, not at %.1f" % (name, rows, y))

    def test_each_step_is_drawn_at_its_time(self):
        # (name, axes, series, a value between the step's two, the times of the steps that cross it)
        cases = [
            ("cpu 4 up 20 ms after 0x1505 and down before 0x1502", "frequency", "4", 1600000, [1.020, 3.9995]),
            ("the rail up at 0x1505 and down at 0x1502", "power", "VDD_CPU_BIG", 600000, [1.0, 4.0]),
            ("the rail up at 0x1505 and down once the hints end", "power", "VDD_CPU_BIG", 300000, [1.0, 7.0]),
        ]
        box = self.block["axes"]
        for name, part, key, level, times in cases:
            with self.subTest(name):
                columns = self.picture.columns_with(self.picture.device_y(self.block, part, level),
                                                    box[part][0] + 2, box[part][2] - 2,
                                                    self.picture.device_colour(part, key))
                self.assertTrue(columns, name)
                for column in columns:
                    self.assertLessEqual(min(abs(column - self.picture.x(t)) for t in times), 2.0,
                                         "%s: a step at column %d" % (name, column))
                for t in times:
                    self.assertTrue(any(abs(column - self.picture.x(t)) <= 2.0 for column in columns),
                                    "%s: no step at %.4fs" % (name, t))

    def test_the_rail_steps_where_the_hint_band_does(self):
        panel = self.picture.process(2345)
        hint_row = panel["rows"]["hint"]
        left, right = panel["axes"]["hint"][0] + 2, panel["axes"]["hint"][2] - 2
        high = self.picture.columns_with(hint_row, left, right, panel["hint id colours"]["5381"])
        rail = self.picture.columns_with(self.picture.device_y(self.block, "power", 500000), left, right,
                                         self.picture.device_colour("power", "VDD_CPU_BIG"))
        self.assertLessEqual(abs(min(high) - min(rail)), 2, "the rail rises where 0x1505 begins")


def check_legends_apart(test, picture, block):
    """The legends of a block of device axes: each in the picture, none above its own axis's top,
    and no two overlapping."""
    width, height = picture.size
    boxes = sorted(block["legends"].items(), key=lambda item: item[1][1])
    for name, (left, top, right, bottom) in boxes:
        test.assertGreaterEqual(left, 0, name)
        test.assertLessEqual(right, width, "%s: the legend runs out of the picture" % name)
        test.assertLessEqual(bottom, height, name)
        part = name.split()[0]
        if part in block["axes"]:
            test.assertGreaterEqual(top, block["axes"][part][1] - 1.0, "%s: above its axis" % name)
    for (upper, above), (lower, below) in zip(boxes, boxes[1:]):
        test.assertLessEqual(above[3], below[1], "%s runs into %s" % (upper, lower))


class CrowdedLegendTest(unittest.TestCase):
    def test_crowded_legends_stay_beside_their_axes_without_overlapping(self):
        # Hints and locks of many kinds above 16 CPUs and 16 rails, each with every note: each
        # legend is longer than its axis is high at the least height.
        process = [{"ph": "C", "pid": 7, "ts": 0, "name": "fps session 1", "args": {"fps": 30.0}}]
        for index in range(8):
            process.append({"ph": "X", "pid": 7, "ts": 100000 * index, "dur": 50000, "cat": "hint",
                            "name": "hint 0x15%02x" % index, "args": {}})
            process.append({"ph": "X", "pid": 7, "ts": 100000 * index, "dur": 50000, "cat": "lock",
                            "name": "lock kind %d" % index, "args": {}})
            process.append({"ph": "i", "pid": 7, "ts": 100000 * index, "cat": "warning",
                            "name": "warning number %d of the controller" % index})
        counters = [DEVICE_NAME]
        for cpu in range(16):
            counters += [device("cpu %d frequency" % cpu, 0, kHz=300000 + 100000 * cpu),
                         device("cpu %d frequency" % cpu, 500000, kHz=-1 if cpu == 3 else 2000000)]
        counters += [device("cpu 0 frequency", 600000, kHz=1e308),
                     device("cpu 0 frequency", 700000, kHz=None)]
        for rail in range(16):
            counters += [device("VDD_RAIL_NUMBER_%02d power" % rail, 0, uW=100000 * (rail + 1)),
                         device("VDD_RAIL_NUMBER_%02d power" % rail, 400000, uW=-3 if rail == 5 else 5000)]
        counters += [device("VDD_RAIL_NUMBER_00 power", 800000, uW=1e308),
                     device("VDD_RAIL_NUMBER_00 power", 900000, uW="lots")]
        picture = plotted(self, "crowded_legends", process + counters)
        block = picture.geometry["device"]["panels"][0]
        self.assertEqual(["frequency", "frequency notes", "hint", "messages", "power", "power notes", "rate"],
                         sorted(block["legends"]))
        check_legends_apart(self, picture, block)
        self.assertEqual(["cpu %d" % cpu for cpu in range(16)], picture.geometry["device"]["legend"][:16])


class DeviceAloneTest(unittest.TestCase):
    """A trace of the device's counters and no process of the controller: their axes alone."""

    def test_the_device_axes_are_drawn_without_a_panel(self):
        cpus = [DEVICE_NAME, device("cpu 2 frequency", 0, kHz=300000), device("cpu 1 frequency", 0, kHz=800000),
                device("cpu 2 frequency", 2000000, kHz=900000), device("cpu 1 frequency", 3000000, kHz=600000),
                device("cpu 2 frequency", 4000000, kHz=900000)]
        rail = [device("VDD_GPU power", 0, uW=50000), device("VDD_GPU power", 2000000, uW=350000)]
        # (name, events, axes drawn, units of the CPUs' and the rails' axes,
        #  {(axes, series): [(time, value)]}); a counter holds its value to the end of the run.
        cases = [
            ("CPUs and a rail", cpus + rail, ["frequency", "power"], ("MHz", "mW"),
             {("frequency", "1"): [(1.0, 800000), (3.5, 600000)],
              ("frequency", "2"): [(1.0, 300000), (3.0, 900000)],
              ("power", "VDD_GPU"): [(1.0, 50000), (3.0, 350000)]}),
            ("CPUs only", cpus, ["frequency"], ("MHz", None),
             {("frequency", "1"): [(1.0, 800000)], ("frequency", "2"): [(3.0, 900000)]}),
            ("a rail only", [DEVICE_NAME] + rail + [device("VDD_GPU power", 4000000, uW=350000)], ["power"],
             (None, "mW"), {("power", "VDD_GPU"): [(1.5, 50000), (3.0, 350000)]}),
            ("a CPU past 1 GHz", [DEVICE_NAME, device("cpu 0 frequency", 0, kHz=2400000),
                                  device("cpu 0 frequency", 1000000, kHz=1000000),
                                  device("cpu 0 frequency", 2000000, kHz=1000000)], ["frequency"], ("GHz", None),
             {("frequency", "0"): [(0.5, 2400000), (1.5, 1000000)]}),
            ("a rail past 1 W", [DEVICE_NAME, device("VDD_CPU power", 0, uW=2500000),
                                 device("VDD_CPU power", 1000000, uW=600000),
                                 device("VDD_CPU power", 2000000, uW=600000)], ["power"], (None, "W"),
             {("power", "VDD_CPU"): [(0.5, 2500000), (1.5, 600000)]}),
        ]
        for name, events, parts, (unit, power_unit), samples in cases:
            with self.subTest(name):
                picture = plotted(self, "device_alone", events)
                self.assertEqual([], picture.geometry["processes"])
                drawn = picture.geometry["device"]
                self.assertEqual(1, len(drawn["panels"]))
                block = drawn["panels"][0]
                self.assertIsNone(block["pid"])
                self.assertEqual(parts, list(block["axes"]))
                if unit:
                    self.assertEqual(unit, drawn["frequency unit"])
                if power_unit:
                    self.assertEqual(power_unit, drawn["power unit"])
                check_legends_apart(self, picture, block)
                for (part, key), points in samples.items():
                    for at, value in points:
                        self.assertTrue(picture.has_colour(picture.x(at), picture.device_y(block, part, value),
                                                           picture.device_colour(part, key), radius=2),
                                        "%s: %s %s at %g not drawn at %.1fs" % (name, part, key, value, at))

    def test_each_axis_takes_the_larger_unit_from_exactly_one_and_room_below_a_value_under_zero(self):
        def rail(*values):
            return [DEVICE_NAME] + [device("VDD_CPU power", index * 1000000, uW=value)
                                    for index, value in enumerate(values)]

        def cpu(*values):
            return [DEVICE_NAME] + [device("cpu 0 frequency", index * 1000000, kHz=value)
                                    for index, value in enumerate(values)]

        # (name, events, the unit, which axis, whether its range goes below zero: then below the lowest value)
        cases = [
            ("a rail peaking at exactly 1 W", rail(200000, 1000000, 200000), "W", "power", None),
            ("a rail peaking just under 1 W", rail(200000, 999999, 200000), "mW", "power", None),
            ("a CPU peaking at exactly 1 GHz", cpu(300000, 1000000, 300000), "GHz", "frequency", None),
            ("a CPU peaking just under 1 GHz", cpu(300000, 999999, 300000), "MHz", "frequency", None),
            ("a rail's sample a fraction under zero", rail(100000, -0.5, 100000), "mW", "power", -0.5),
            ("a rail's sample far under zero", rail(100000, -50000, 100000), "mW", "power", -50000),
        ]
        for name, events, unit, part, lowest in cases:
            with self.subTest(name):
                drawn = plotted(self, "device_units", events).geometry["device"]
                self.assertEqual(unit, drawn[part + " unit"])
                bottom, top = drawn["power y uW" if part == "power" else "frequency y kHz"]
                if lowest is None:
                    self.assertEqual(0.0, bottom, "the axis starts at zero")
                else:
                    # 8 % of the span (here up to 100 mW) above the highest value and below the lowest.
                    pad = 0.08 * (100000 - lowest)
                    self.assertAlmostEqual(lowest - pad, bottom, places=3)
                    self.assertAlmostEqual(100000 + pad, top, places=3)

    def test_what_is_no_device_counter_draws_no_device_axes(self):
        rate = {"ph": "C", "pid": 7, "ts": 0, "name": "fps session 1", "args": {"fps": 30.0}}
        # (name, events beside one process's rate)
        cases = [
            ("a CPU's frequency of another pid", [dict(device("cpu 0 frequency", 10, kHz=400000), pid=7)]),
            ("another counter of the device", [device("temperature", 10, celsius=40)]),
            ("only the device's name", [DEVICE_NAME]),
        ]
        for name, extra in cases:
            with self.subTest(name):
                picture = plotted(self, "no_device", [rate] + extra)
                self.assertNotIn("device", picture.geometry)
                self.assertIn(7, [panel["pid"] for panel in picture.geometry["processes"]])

    def test_a_run_with_no_rate_and_no_device_counter_is_still_refused(self):
        trace = write_trace(os.path.join(WORK, "no_rate.json"),
                            [DEVICE_NAME, {"ph": "i", "pid": 7, "ts": 0, "cat": "warning", "name": "w"}])
        result = plot(trace, os.path.join(WORK, "no_rate.png"))
        self.assertEqual(2, result.returncode)
        self.assertEqual("vel_plot: %s: the run reports no frame rate: nothing to plot\n" % trace, result.stderr)

    def test_a_process_with_no_rate_is_drawn_beside_the_device(self):
        events = [DEVICE_NAME, device("cpu 0 frequency", 0, kHz=400000),
                  {"ph": "i", "pid": 7, "ts": 500000, "cat": "warning", "name": "w"}]
        picture = plotted(self, "no_rate_device", events)
        self.assertEqual([7], [panel["pid"] for panel in picture.geometry["processes"]])
        self.assertEqual([7], [block["pid"] for block in picture.geometry["device"]["panels"]])


class LongDeviceSeriesTest(unittest.TestCase):
    def test_a_long_series_keeps_its_columns_bounded_and_its_peak_drawn(self):
        # cpu 0 swings between 300 MHz and 2.4 GHz every 10 us for a second, with one sample of
        # 3.0 GHz among them: far finer than a pixel, yet the peak and the floor must show.
        events = [DEVICE_NAME]
        for index in range(100000):
            events.append(device("cpu 0 frequency", 10 * index, kHz=2400000 if index % 2 else 300000))
        events.append(device("cpu 0 frequency", 600005, kHz=3000000))
        events.append({"ph": "C", "pid": 7, "ts": 0, "name": "fps session 1", "args": {"fps": 30.0}})
        path = write_trace(os.path.join(WORK, "long_device.json"), events)
        model = trace_model.read(path)
        self.assertLessEqual(len(model.device.cpus[0].columns), trace_model.COLUMNS)
        self.assertEqual(100001, model.device.cpus[0].samples)
        picture = plotted(self, "long_device", events)
        block = picture.geometry["device"]["panels"][0]
        low, high = picture.geometry["device"]["frequency y kHz"]
        self.assertGreaterEqual(high, 3000000)
        colour = picture.device_colour("frequency", "0")
        # (time, value, whether the line reaches it there)
        for at, value, drawn in ((0.6, 300000, True), (0.6, 2400000, True), (0.6, 3000000, True),
                                 (0.3, 3000000, False), (0.9, 3000000, False)):
            with self.subTest(at=at, value=value):
                self.assertEqual(drawn, picture.has_colour(picture.x(at), picture.device_y(block, "frequency", value),
                                                           colour, radius=2))


if __name__ == "__main__":
    unittest.main()
