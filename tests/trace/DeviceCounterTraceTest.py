"""A device's counters in the traces vel_logcat writes: in the .pftrace at their own times, before
the log's first line included, where a device's own trace keeps them; in the JSON trace from the
first line on (Perfetto's JSON importer drops what comes before time 0), with their values there.

The input is a device-shaped trace written here from Perfetto's public schema: CPU frequencies
(ftrace cpu_frequency in a bundle per CPU) and a rail (power_rails) recorded from 2 s before the
controller's first log line. vel_logcat writes it as JSON and as .pftrace; the .pftrace is decoded
by protoc against the same schema, and read back by vel_logcat as a capture, which must tell the
same of what each hint did as the device's trace does.
"""

import json
import os
import shutil
import subprocess
import tempfile
import unittest
import zlib

from google.protobuf import text_format

import trace_support

SCHEMA = os.environ["VEL_TRACE_PROTO"]
LOGCAT = os.environ["VEL_LOGCAT"]
WORK = tempfile.mkdtemp(prefix="vel_device_trace_")


def tearDownModule():
    # The folder of the module's files goes when its tests end, whatever they found.
    shutil.rmtree(WORK, ignore_errors=True)
ZERO_US = 1_000_000_000_000  # the run's time 0 on the written trace's clock (ProtoTraceOutput::kZeroUs)


def generated_module():
    return trace_support.schema_module(SCHEMA, WORK)


PB = generated_module()

REALTIME_NS = 1766620800 * 10**9  # the device's wall clock at BOOTTIME_NS
BOOTTIME_NS = 5000 * 10**9
MS = 10**6
LEAD_MS = 2000  # the counters start this long before the first log line
LOGS = [  # (ms after the first log line, message)
    (0, "Perf Hint Init"),
    (0, "Perf Control is enabled"),
    (500, "PerfController: Enrolling session - 7 for perfController analysis"),
    (1000, "PerfController: Updated session (7) fps info to 240.000000"),
    (1000, "Power hint is set successfully with Hint ID - 5381"),
    (3000, "Perf Lock is released for HintID - 5381"),
    (3500, "PerfController: Session (7) has already been removed from PerfController"),
]
FREQUENCIES = [(0, 0, 300000), (400, 4, 500000), (LEAD_MS + 1010, 0, 1800000), (LEAD_MS + 3000, 0, 300000),
               (LEAD_MS + 4000, 4, 500000)]  # (ms after the counters' start, cpu, kHz)


def rail_mw(t_ms):
    return 900 if LEAD_MS + 1000 <= t_ms < LEAD_MS + 3000 else 300


def device_trace(path):
    trace = PB.Trace()
    snapshot = trace.packet.add()
    snapshot.trusted_packet_sequence_id = 1
    for clock_id, base in ((PB.BUILTIN_CLOCK_BOOTTIME, BOOTTIME_NS), (PB.BUILTIN_CLOCK_REALTIME, REALTIME_NS)):
        clock = snapshot.clock_snapshot.clocks.add()
        clock.clock_id, clock.timestamp = clock_id, base
    for cpu in (0, 4):
        bundle = trace.packet.add()
        bundle.trusted_packet_sequence_id = 2
        bundle.ftrace_events.cpu = cpu
        for at, which, khz in FREQUENCIES:
            if which == cpu:
                event = bundle.ftrace_events.event.add()
                event.timestamp, event.pid = BOOTTIME_NS + at * MS, 0
                event.cpu_frequency.state, event.cpu_frequency.cpu_id = khz, cpu
    rails = trace.packet.add()
    rails.trusted_packet_sequence_id = 3
    rail = rails.power_rails.rail_descriptor.add()
    rail.index, rail.rail_name = 0, "VDD_CPU_BIG"
    energies, energy = [], 0
    for t_ms in range(0, LEAD_MS + 4001, 250):
        data = rails.power_rails.energy_data.add()
        data.index, data.timestamp_ms, data.energy = 0, BOOTTIME_NS // MS + t_ms, energy
        energies.append((t_ms, energy))
        energy += rail_mw(t_ms) * 250  # mW over 250 ms is uJ
    logs = trace.packet.add()
    logs.trusted_packet_sequence_id = 4
    for at, message in LOGS:
        event = logs.android_log.events.add()
        event.pid, event.tid, event.prio, event.tag = 2345, 2360, PB.PRIO_DEBUG, "VelPerfCtrl"
        event.timestamp, event.message = REALTIME_NS + (LEAD_MS + at) * MS, message
    with open(path, "wb") as f:
        f.write(trace.SerializeToString())
    return energies


def logcat(*args):
    done = subprocess.run([LOGCAT, *args], capture_output=True, text=True)
    if done.returncode != 0:
        raise AssertionError(f"vel_logcat {' '.join(args)} exited {done.returncode}: {done.stderr}")
    return done.stdout


def decoded(path):
    def decode(data):
        text = subprocess.run(["protoc", "-I", os.path.dirname(SCHEMA), "--decode=perfetto.protos.Trace", SCHEMA],
                              input=data, capture_output=True, check=True).stdout
        return text_format.Parse(text, PB.Trace()).packet

    with open(path, "rb") as f:
        outer = decode(f.read())
    packets = []
    for packet in outer:
        packets.extend(decode(zlib.decompress(packet.compressed_packets)) if packet.HasField("compressed_packets")
                       else [packet])
    return packets


def hint_effect(summary):
    """The summary's part on what each hint did, its heading left out (it counts snapshots)."""
    lines = summary.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("what each hint did"))
    end = next((i for i in range(start + 1, len(lines)) if lines[i] and not lines[i].startswith(" ")), len(lines))
    return lines[start + 1:end]


class DeviceCounterTraceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.device = os.path.join(WORK, "device.pftrace")
        cls.energies = device_trace(cls.device)
        cls.json_path = os.path.join(WORK, "out.json")
        cls.proto_path = os.path.join(WORK, "out.pftrace")
        cls.summary = logcat(cls.device, "--no-timeline", "--trace", cls.json_path)
        logcat(cls.device, "--no-timeline", "--trace", cls.proto_path)
        with open(cls.json_path) as f:
            cls.json = json.load(f)["traceEvents"]
        cls.packets = decoded(cls.proto_path)

    def json_samples(self, name, series):
        return [(e["ts"], e["args"][series]) for e in self.json if e["ph"] == "C" and e["name"] == name]

    def test_the_json_trace_begins_at_the_first_log_line_with_the_counters_values_there(self):
        # Perfetto's JSON importer drops an event before time 0; the .pftrace keeps their times (below).
        lead_us = LEAD_MS * 1000
        self.assertEqual(self.json_samples("cpu 0 frequency", "kHz"),
                         [(max(0, at * 1000 - lead_us), khz) for at, cpu, khz in FREQUENCIES if cpu == 0])
        self.assertEqual(self.json_samples("cpu 4 frequency", "kHz"), [(0, 500000)],
                         "a sample that repeats the one before is no change")
        power = self.json_samples("VDD_CPU_BIG power", "uW")
        self.assertEqual(power[0], (0, 300000))
        self.assertIn((1000 * 1000, 900000), power)
        self.assertTrue(all(e["ts"] >= 0 for e in self.json if "ts" in e))

    def test_frequencies_are_ftrace_events_of_their_cpu_at_their_own_times(self):
        written = {}
        for packet in self.packets:
            if packet.HasField("ftrace_events"):
                for event in packet.ftrace_events.event:
                    self.assertEqual(event.cpu_frequency.cpu_id, packet.ftrace_events.cpu)
                    written.setdefault(packet.ftrace_events.cpu, []).append(
                        (event.timestamp, event.cpu_frequency.state))
        lead_ns = LEAD_MS * MS
        expected = {}
        for at, cpu, khz in FREQUENCIES:  # every sample, as the device wrote it
            expected.setdefault(cpu, []).append((ZERO_US * 1000 + at * MS - lead_ns, khz))
        self.assertEqual(written, expected)

    def test_rails_are_power_rails_with_the_devices_own_energies(self):
        names, energies = {}, []
        for packet in self.packets:
            if packet.HasField("power_rails"):
                for rail in packet.power_rails.rail_descriptor:
                    names[rail.index] = rail.rail_name
                for data in packet.power_rails.energy_data:
                    energies.append((names[data.index], data.timestamp_ms, data.energy))
        self.assertEqual(set(names.values()), {"VDD_CPU_BIG"})
        zero_ms = ZERO_US // 1000
        self.assertEqual(energies, [("VDD_CPU_BIG", zero_ms + t_ms - LEAD_MS, uj) for t_ms, uj in self.energies])

    def test_no_process_of_pid_0_and_the_clocks_put_the_log_on_its_wall_clock(self):
        for packet in self.packets:
            if packet.HasField("track_descriptor") and packet.track_descriptor.HasField("process"):
                self.assertNotEqual(packet.track_descriptor.process.pid, 0)
        clocks = {c.clock_id: c.timestamp for c in self.packets[0].clock_snapshot.clocks}
        self.assertEqual(clocks[PB.BUILTIN_CLOCK_REALTIME], REALTIME_NS + LEAD_MS * MS,
                         "the run's 0 is the first log line")
        self.assertEqual(clocks[PB.BUILTIN_CLOCK_BOOTTIME], ZERO_US * 1000)

    def test_the_written_trace_read_back_tells_what_each_hint_did_as_the_devices_does(self):
        effect = hint_effect(self.summary)
        self.assertTrue(any("cpu 0: mean" in line for line in effect), self.summary)
        self.assertTrue(any("VDD_CPU_BIG:" in line for line in effect), self.summary)
        self.assertEqual(hint_effect(logcat(self.proto_path, "--no-timeline")), effect)


if __name__ == "__main__":
    unittest.main()
