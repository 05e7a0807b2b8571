"""vel_logcat reads traces shaped as a device's tracing service writes them, made here from
Perfetto's official schema (tests/trace/perfetto/perfetto_trace.proto) rather than the project's
subset: every packet stamped with the writer's uid and pid, sequence flags and interned data on a
sequence's first packet, packets of kinds the reader does not use; CPU frequencies from ftrace
bundles on each ftrace clock a device may use and from sys_stats polls; a trace cut inside its
first packet.

One decoder's log: the hint 0x1502 applied at 1 s and released at 3 s; cpu 0 goes from 300 MHz to
900 MHz 10 ms after the hint and back at 3.5 s.
"""

import os
import shutil
import subprocess
import tempfile
import unittest

import trace_support

PROTO = os.environ["VEL_TRACE_PROTO"]
LOGCAT = os.environ["VEL_LOGCAT"]
WORK = tempfile.mkdtemp(prefix="vel_device_shaped_")


def tearDownModule():
    # The folder of the module's files goes when its tests end, whatever they found.
    shutil.rmtree(WORK, ignore_errors=True)


REALTIME_NS = 1797966000 * 10**9  # the log's first line
BOOT_NS = 7200 * 10**9            # CLOCK_BOOTTIME then
SKEW_NS = 123456789               # how far a non-boot ftrace clock runs behind CLOCK_BOOTTIME
MS = 10**6
LOG = [(0, "Perf Hint Init"), (0, "Perf Control is enabled"),
       (500, "PerfController: Enrolling session - 7 for perfController analysis"),
       (1000, "PerfController: Updated session (7) fps info to 30.000000"),
       (1000, "Power hint is set successfully with Hint ID - 5378"),
       (3000, "Perf Lock is released for HintID - 5378"),
       (4000, "PerfController: Session (7) has already been removed from PerfController")]
FREQUENCIES = [(0, 300000), (1010, 900000), (3500, 300000)]  # (ms after the first line, kHz)


def schema():
    return trace_support.schema_module(PROTO, WORK)


pb = schema()


class Trace:
    """A trace built packet by packet, each stamped as the service stamps it."""

    def __init__(self):
        self.trace = pb.Trace()
        self.sequences = set()

    def packet(self, sequence, boot_ns=BOOT_NS):
        packet = self.trace.packet.add()
        packet.trusted_uid, packet.trusted_pid = 9999, 600 + sequence
        packet.trusted_packet_sequence_id = sequence
        packet.timestamp = boot_ns
        if sequence not in self.sequences:
            self.sequences.add(sequence)
            packet.first_packet_on_sequence = True
            packet.previous_packet_dropped = True
            packet.sequence_flags = pb.TracePacket.SEQ_INCREMENTAL_STATE_CLEARED
            name = packet.interned_data.event_names.add()
            name.iid, name.name = 1, "probe"
        else:
            packet.sequence_flags = pb.TracePacket.SEQ_NEEDS_INCREMENTAL_STATE
        return packet

    def bytes(self):
        return self.trace.SerializeToString()


def base():
    """The clock snapshot, a packet of another kind, and the log."""
    trace = Trace()
    snapshot = trace.packet(1)
    for clock_id, at in ((pb.BUILTIN_CLOCK_BOOTTIME, BOOT_NS), (pb.BUILTIN_CLOCK_REALTIME, REALTIME_NS),
                         (pb.BUILTIN_CLOCK_MONOTONIC_RAW, BOOT_NS - SKEW_NS)):
        clock = snapshot.clock_snapshot.clocks.add()
        clock.clock_id, clock.timestamp = clock_id, at
    trace.packet(1).trace_uuid.msb = 7  # a kind the reader does not use
    log = trace.packet(2)
    for at_ms, message in LOG:
        event = log.android_log.events.add()
        event.log_id, event.pid, event.tid, event.uid = pb.LID_DEFAULT, 2345, 2360, 1046
        priority = pb.PRIO_WARN if "already been removed" in message else pb.PRIO_DEBUG
        event.timestamp, event.tag, event.prio, event.message = REALTIME_NS + at_ms * MS, "VelPerfCtrl", priority, message
    return trace


def ftrace(trace, clock, pair=True, cpu=0):
    bundle = trace.packet(3).ftrace_events
    if cpu is not None:
        bundle.cpu = cpu
    behind = 0 if clock == pb.FTRACE_CLOCK_UNSPECIFIED else SKEW_NS
    if clock != pb.FTRACE_CLOCK_UNSPECIFIED:
        bundle.ftrace_clock = clock
        if pair:
            bundle.boot_timestamp = BOOT_NS + 5000 * MS
            bundle.ftrace_timestamp = BOOT_NS + 5000 * MS - behind
    for at_ms, khz in FREQUENCIES:
        event = bundle.event.add()
        event.timestamp, event.pid = BOOT_NS + at_ms * MS - behind, 0
        event.cpu_frequency.state, event.cpu_frequency.cpu_id = khz, 0
    return trace


def read(data, name):
    path = os.path.join(WORK, name + ".pftrace")
    with open(path, "wb") as out:
        out.write(data)
    done = subprocess.run([LOGCAT, "--no-timeline", "--check", path], capture_output=True, text=True)
    return done.returncode, done.stdout, done.stderr


RISE = "latency to the first frequency rise: min 10.000 ms, mean 10.000 ms, max 10.000 ms (1 of 1 intervals)"


class DeviceShapedReadTest(unittest.TestCase):
    def test_stamped_packets_read_as_the_log_they_hold(self):
        status, out, err = read(ftrace(base(), pb.FTRACE_CLOCK_UNSPECIFIED).bytes(), "stamped")
        self.assertEqual(status, 0, err)
        self.assertRegex(out, r"\(Perfetto trace\): 4 packets \(0 compressed batches\), 7 log lines, 7 of the "
                              r"controller, 0 under its tag not recognised, 1 packets of other kinds skipped;")
        self.assertIn("pid 2345 0x1502 low frame rate: in force 2.000000s in 1 interval", out)
        # 10 ms at 300 MHz, then 1.99 s at 900 MHz.
        self.assertIn("cpu 0: mean 897000 kHz in force, peak 900000 kHz; before: mean 300000 kHz", out)
        self.assertIn(RISE, out)
        self.assertIn("check: no contradiction", out)

    def test_each_ftrace_clock_puts_the_frequencies_at_their_time(self):
        for name, clock, pair in (("boot", pb.FTRACE_CLOCK_UNSPECIFIED, False), ("global", pb.FTRACE_CLOCK_GLOBAL, True),
                                  ("local", pb.FTRACE_CLOCK_LOCAL, True), ("mono_raw", pb.FTRACE_CLOCK_MONO_RAW, True),
                                  ("mono_raw by the snapshot", pb.FTRACE_CLOCK_MONO_RAW, False)):
            with self.subTest(name):
                status, out, err = read(ftrace(base(), clock, pair).bytes(), "clock")
                self.assertEqual(status, 0, err)
                self.assertIn(RISE, out)
                self.assertNotIn("dropped", out)
        for name, clock, pair in (("unknown", pb.FTRACE_CLOCK_UNKNOWN, True), ("local without its pair",
                                                                                pb.FTRACE_CLOCK_LOCAL, False)):
            with self.subTest(name):
                status, out, err = read(ftrace(base(), clock, pair).bytes(), "clock")
                self.assertEqual(status, 0, err)
                self.assertIn("3 CPU frequencies on a clock the trace does not relate to CLOCK_BOOTTIME dropped", out)
                self.assertNotIn("cpu 0: mean", out)

    def test_a_bundle_without_its_cpu_is_dropped_as_perfetto_drops_it(self):
        status, out, err = read(ftrace(base(), pb.FTRACE_CLOCK_UNSPECIFIED, cpu=None).bytes(), "no_cpu")
        self.assertEqual(status, 0, err)
        self.assertIn("1 ftrace bundle without a cpu dropped (as Perfetto drops them)", out)
        self.assertNotIn("cpu 0: mean", out)

    def test_sys_stats_polls_give_the_frequencies(self):
        trace = base()
        for at_ms, khz in FREQUENCIES:
            poll = trace.packet(4, BOOT_NS + at_ms * MS)
            poll.sys_stats.cpufreq_khz.extend([khz, 0])  # cpu 1 offline
        status, out, err = read(trace.bytes(), "polled")
        self.assertEqual(status, 0, err)
        self.assertIn("; 3 of 3 frequencies polled by sys_stats, each held until the next poll", out)
        self.assertIn(RISE, out)
        self.assertNotIn("cpu 1:", out)

    def test_a_trace_cut_inside_its_first_packet_is_a_cut_trace(self):
        data = base().bytes()
        first = 2 + data[1]  # the first packet (its length takes a byte)
        self.assertLess(first, 4096)
        for cut in range(8, first, 9):
            with self.subTest(cut=cut):
                status, out, err = read(data[:cut], "cut")
                self.assertEqual(status, 2, out)
                self.assertIn("packet 1: cut: the trace ends inside it", err)
                self.assertNotIn("no line in a format", err)


if __name__ == "__main__":
    unittest.main()
