#!/usr/bin/python3
"""Writes hint_effect.pftrace: a small device-like Perfetto trace of one 2160p decoder whose hints
are known to have moved the CPUs and a power rail by set amounts.

- The log (android_log, CLOCK_REALTIME from 2025-12-25 00:00:00 UTC, pid 2345): the controller of
  one session, 0x1505 in force from 1.000 s to 4.000 s, then 0x1502 from 4.000 s to 7.000 s.
- CPU frequencies (ftrace cpu_frequency, CLOCK_BOOTTIME, boot time 5000 s at the log's time 0), in a
  bundle per CPU as a device reads ftrace, each with its cpu: two clusters, cpu 0 (400 MHz, up to 1.2 GHz 12.345 ms after 0x1505, down at 3.998 s) and cpu 4
  (500 MHz, up to 2.0 GHz 20.000 ms after it, down at 3.9995 s); nothing moves while 0x1502 is in
  force.
- One rail (VDD_CPU_BIG, power_rails, every 100 ms on CLOCK_BOOTTIME): 200 mW, 800 mW while
  0x1505 is in force, 400 mW while 0x1502 is.
- Two clock snapshots relating BOOTTIME to REALTIME, the second one after a third packet sequence
  has written its logs out of time order.
- Every packet carries trusted_uid and trusted_pid, as the tracing service writes them.

Run it with Debian's python3-protobuf; it compiles the project's schema with protoc first."""

import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "benchmarks"))
import benchcli  # noqa: E402  (the command line every program of the project has)

EXIT_STATUS = "exit status: 0 written, 2 a usage error or an output that cannot be written"
SCHEMA = os.path.join(HERE, "..", "..", "tools", "timeline", "proto", "perfetto_trace.proto")

REALTIME_NS = 1766620800 * 10**9
BOOTTIME_NS = 5000 * 10**9
PID, TID = 2345, 2360
TAG = "VelPerfCtrl"
MS = 10**6  # ns
TRACED_UID = 9999  # the tracing service's producers run as the unprivileged system uid
PRODUCER_PIDS = {1: 611, 2: 612, 3: 612, 4: 612, 5: 612}  # the service (snapshots), the probes (the rest)

# (time after the log's origin in ns, priority, message): as the library writes them for this run.
LOGS = [
    (0, 3, "Perf Hint Init"),
    (0, 3, "Perf Control is enabled"),
    (500 * MS, 3, "PerfController: Enrolling session - 7 for perfController analysis"),
    (1000 * MS, 3, "PerfController: Updated session (7) fps info to 240.000000"),
    (1000 * MS, 3, "Power hint is set successfully with Hint ID - 5381"),
    (4000 * MS, 3, "PerfController: Updated session (7) fps info to 30.000000"),
    (4000 * MS, 3, "Perf Lock is released for HintID - 5381"),
    (4000 * MS, 3, "Power hint is set successfully with Hint ID - 5378"),
    (7000 * MS, 3, "Perf Lock is released for HintID - 5378"),
    (8000 * MS, 5, "PerfController: Session (7) has already been removed from PerfController"),
]

# (time after the origin in ns, cpu, kHz)
FREQUENCIES = [
    (0, 0, 400000), (0, 4, 500000),
    (1012345 * 1000, 0, 1200000), (1020000 * 1000, 4, 2000000),
    (3998000 * 1000, 0, 400000), (3999500 * 1000, 4, 500000),
    (8000000 * 1000, 0, 400000), (8000000 * 1000, 4, 500000),
]


def rail_power_mw(t_ms):
    if 1000 <= t_ms < 4000:
        return 800
    if 4000 <= t_ms < 7000:
        return 400
    return 200


def module():
    # Once imported the module no longer needs its file, so the folder goes at once.
    with tempfile.TemporaryDirectory(prefix="vel_schema_") as out:
        subprocess.run(["protoc", "-I", os.path.dirname(SCHEMA), "--python_out", out, SCHEMA], check=True)
        sys.path.insert(0, out)
        try:
            import perfetto_trace_pb2  # noqa: E402  (generated just above)
        finally:
            sys.path.remove(out)
    return perfetto_trace_pb2


def write(out_path, data):
    """Writes data to out_path, or ends the script saying why it cannot (status 2)."""
    try:
        with open(out_path, "wb") as f:
            f.write(data)
    except OSError as error:
        sys.exit(f"{out_path}: cannot write: {error.strerror}")


def main():
    parser = benchcli.Parser(__file__, __doc__, EXIT_STATUS, prog="examples/captures/make_hint_effect_trace.py")
    parser.add_argument("out", nargs="?", default=os.path.join(HERE, "hint_effect.pftrace"), metavar="OUT",
                        help="the trace to write")
    out_path = parser.parse_args().out
    pb = module()
    trace = pb.Trace()

    def snapshot(at_ns):
        packet = trace.packet.add()
        packet.trusted_packet_sequence_id = 1
        for clock_id, base in ((pb.BUILTIN_CLOCK_BOOTTIME, BOOTTIME_NS), (pb.BUILTIN_CLOCK_REALTIME, REALTIME_NS)):
            clock = packet.clock_snapshot.clocks.add()
            clock.clock_id = clock_id
            clock.timestamp = base + at_ns

    def logs(sequence, entries):
        packet = trace.packet.add()
        packet.trusted_packet_sequence_id = sequence
        for at, prio, message in entries:
            event = packet.android_log.events.add()
            event.log_id = pb.LID_DEFAULT
            event.pid, event.tid = PID, TID
            event.timestamp = REALTIME_NS + at
            event.tag, event.prio, event.message = TAG, prio, message

    snapshot(0)
    rails = trace.packet.add()
    rails.trusted_packet_sequence_id = 2
    descriptor = rails.power_rails.rail_descriptor.add()
    descriptor.index, descriptor.rail_name, descriptor.subsys_name, descriptor.sampling_rate = 0, "VDD_CPU_BIG", "cpu", 10
    energy = 0
    for t_ms in range(0, 8001, 100):
        data = rails.power_rails.energy_data.add()
        data.index, data.timestamp_ms, data.energy = 0, BOOTTIME_NS // MS + t_ms, energy
        energy += rail_power_mw(t_ms) * 100  # mW over 100 ms is uJ
    # ftrace is read per CPU: a bundle for each CPU's buffer, named by its cpu as a device names it
    # (a bundle without one is dropped whole by Perfetto's own reader); here each CPU reports its own
    # frequency changes.
    for bundle_cpu in sorted({cpu for _, cpu, _ in FREQUENCIES}):
        ftrace = trace.packet.add()
        ftrace.trusted_packet_sequence_id = 3
        ftrace.ftrace_events.cpu = bundle_cpu
        for at, cpu, khz in FREQUENCIES:
            if cpu != bundle_cpu:
                continue
            event = ftrace.ftrace_events.event.add()
            event.timestamp = BOOTTIME_NS + at
            event.pid = 0
            event.cpu_frequency.state, event.cpu_frequency.cpu_id = khz, cpu
    # The second half of the log comes first, on a sequence of its own, as sequences interleave.
    logs(4, LOGS[5:])
    logs(5, LOGS[:5])
    snapshot(8000 * MS)
    # The tracing service stamps every packet with the uid and pid of the process that wrote it.
    for packet in trace.packet:
        packet.trusted_uid = TRACED_UID
        packet.trusted_pid = PRODUCER_PIDS[packet.trusted_packet_sequence_id]
    write(out_path, trace.SerializeToString())


if __name__ == "__main__":
    sys.exit(benchcli.run("examples/captures/make_hint_effect_trace.py", main))
