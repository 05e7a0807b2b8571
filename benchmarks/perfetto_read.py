#!/usr/bin/python3
"""Times vel_logcat reading a Perfetto trace against reading the same log as threadtime text, in the
same run, and measures its peak memory at two sizes.

The log is the device-like capture of benchmarks/logcat_ratio.py (threadtime lines of many tags and
processes, about 1% of them the controller's); the trace holds the same lines as android_log
packets of 1,000 events each, as the android.log data source writes them, and by default stamped as
a device's tracing service stamps every packet (trusted uid and pid, sequence, timestamp, sequence
flags, interned data on a sequence's first packet), with an ftrace bundle of CPU frequencies and a
sys_stats poll after every tenth log packet (--shape bare: the log packets alone). The ratio is the median
trace time over the median text time, the runs interleaved; the target is at most 1.5. Peak memory
(max RSS, from /usr/bin/time) should not grow with the trace's size. Nothing is checked.

  benchmarks/perfetto_read.py --logcat build/tools/logcat/vel_logcat [--mb 200] [--small-mb 50] [--shape bare]
"""
import calendar
import os
import re
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import benchcli  # noqa: E402
from logcat_ratio import generate, peak_rss, run  # noqa: E402  (the same capture as the text benchmark)

SCHEMA = os.path.join(HERE, "..", "tools", "timeline", "proto", "perfetto_trace.proto")
EVENTS_PER_PACKET = 1000
PRIORITIES = {"V": 2, "D": 3, "I": 4, "W": 5, "E": 6, "F": 7}


def schema_module(folder):
    subprocess.run(["protoc", "-I", os.path.dirname(SCHEMA), "--python_out", folder, SCHEMA], check=True)
    sys.path.insert(0, folder)
    try:
        import perfetto_trace_pb2  # noqa: E402  (generated just above)
    except ImportError as missing:
        sys.exit(f"{sys.executable} has no protobuf module ({missing}); install python3-protobuf "
                 "and run this with the python3 that has it, e.g. /usr/bin/python3")

    return perfetto_trace_pb2


# What the tracing service stamps on a packet of the log data source, and how often the other data
# sources of a hint-effect recording write between the log's packets.
TRACED_UID, PROBES_PID = 9999, 612
LOG_SEQUENCE, FTRACE_SEQUENCE, STATS_SEQUENCE = 3, 4, 5
BOOT_AT_REALTIME_NS = 5000 * 10**9  # CLOCK_BOOTTIME when the log's clock is at its first line


def stamp(packet, sequence, first, boot_ns):
    """The fields the service puts on every packet: uid, pid, sequence, timestamp and the
    sequence's flags; a sequence's first packet clears its incremental state and interns a name."""
    packet.trusted_uid, packet.trusted_pid = TRACED_UID, PROBES_PID
    packet.trusted_packet_sequence_id = sequence
    packet.timestamp = boot_ns
    packet.previous_packet_dropped = 0
    if first:
        packet.first_packet_on_sequence = True
        packet.sequence_flags = 1  # SEQ_INCREMENTAL_STATE_CLEARED
        name = packet.interned_data.event_names.add()
        name.iid, name.name = 1, "android.log"
    else:
        packet.sequence_flags = 2  # SEQ_NEEDS_INCREMENTAL_STATE


def to_trace(pb, text_path, trace_path, year=2026, shape="device"):
    """The text capture's lines as android_log packets. Concatenated Trace messages are one Trace.
    shape "device" stamps every packet as the service does and, after every tenth log packet, adds
    a CPU's ftrace bundle of frequency changes and a sys_stats poll of 8 CPUs' frequencies; "bare"
    writes the log packets alone."""
    device = shape == "device"
    first_realtime = None
    written = 0
    with open(text_path) as lines, open(trace_path, "wb") as out:
        trace = pb.Trace()
        packet = None
        for line in lines:
            if line.startswith("-"):
                continue
            date, clock, pid, tid, prio, rest = line.split(None, 5)
            tag, message = rest.split(": ", 1)
            month, day = (int(x) for x in date.split("-"))
            hms, millis = clock.split(".")
            hours, minutes, seconds = (int(x) for x in hms.split(":"))
            ns = (calendar.timegm((year, month, day, hours, minutes, seconds)) * 1000 + int(millis)) * 1000000
            if first_realtime is None:
                first_realtime = ns
                if device:
                    snapshot = trace.packet.add()
                    stamp(snapshot, 1, True, BOOT_AT_REALTIME_NS)
                    for clock_id, at in ((pb.BUILTIN_CLOCK_BOOTTIME, BOOT_AT_REALTIME_NS),
                                         (pb.BUILTIN_CLOCK_REALTIME, ns)):
                        c = snapshot.clock_snapshot.clocks.add()
                        c.clock_id, c.timestamp = clock_id, at
            boot_ns = BOOT_AT_REALTIME_NS + ns - first_realtime
            if packet is None:
                packet = trace.packet.add()
                if device:
                    stamp(packet, LOG_SEQUENCE, written == 0, boot_ns)
                else:
                    packet.trusted_packet_sequence_id = 1
            event = packet.android_log.events.add()
            event.pid, event.tid, event.timestamp = int(pid), int(tid), ns
            event.uid = 1000 + int(pid) % 100
            event.prio, event.tag, event.message = PRIORITIES[prio], tag.strip(), message.rstrip("\n")
            if len(packet.android_log.events) >= EVENTS_PER_PACKET:
                written += 1
                if device and written % 10 == 0:
                    bundle = trace.packet.add()
                    stamp(bundle, FTRACE_SEQUENCE, written == 10, boot_ns)
                    bundle.ftrace_events.cpu = (written // 10) % 8
                    for i in range(20):
                        e = bundle.ftrace_events.event.add()
                        e.timestamp, e.pid = boot_ns - (20 - i) * 10**6, 0
                        e.cpu_frequency.cpu_id = bundle.ftrace_events.cpu
                        e.cpu_frequency.state = 300000 + 100000 * ((written + i) % 20)
                    poll = trace.packet.add()
                    stamp(poll, STATS_SEQUENCE, written == 10, boot_ns)
                    poll.sys_stats.cpufreq_khz.extend(300000 + 50000 * ((written + cpu) % 30) for cpu in range(8))
                out.write(trace.SerializeToString())
                trace = pb.Trace()
                packet = None
        out.write(trace.SerializeToString())


def main():
    parser = benchcli.Parser(__file__, __doc__)
    parser.add_argument("--logcat", default="build/tools/logcat/vel_logcat", metavar="PATH",
                        help="the device-log reader")
    parser.add_argument("--mb", type=int, default=200, help="size of the log timed, as text, in MB")
    parser.add_argument("--small-mb", type=int, default=50, help="size of the smaller log, for memory, in MB")
    parser.add_argument("--runs", type=int, default=5, help="interleaved runs of each; medians are shown")
    parser.add_argument("--shape", choices=("device", "bare"), default="device",
                        help="packets as a device's tracing service writes them (stamped, among ftrace and "
                        "sys_stats packets), or the log packets alone")
    parser.add_argument("--dir", metavar="DIR", help="where to write the logs, removed afterwards "
                        "(default: a temporary folder)")
    args = parser.parse_args()
    args.tool = args.logcat

    with tempfile.TemporaryDirectory(dir=args.dir) as folder:
        pb = schema_module(folder)
        sizes = {}
        for name, mb in (("big", args.mb), ("small", args.small_mb)):
            text = os.path.join(folder, name + ".txt")
            generate(text, mb * 1000 * 1000)
            to_trace(pb, text, os.path.join(folder, name + ".pftrace"), shape=args.shape)
            sizes[name] = (os.path.getsize(text), os.path.getsize(os.path.join(folder, name + ".pftrace")))
        text, trace = os.path.join(folder, "big.txt"), os.path.join(folder, "big.pftrace")
        print(f"log: {sizes['big'][0] / 1e6:.1f} MB as text, {sizes['big'][1] / 1e6:.1f} MB as a Perfetto trace")
        from_text = [args.tool, "--no-timeline", text]
        from_trace = [args.tool, "--no-timeline", trace]
        counts = [subprocess.run(command, capture_output=True, text=True).stdout for command in (from_text, from_trace)]
        read = [next((l for l in c.splitlines() if l.startswith("read ")), "") for c in counts]
        print("\n".join(read))
        # Both forms of one log must give the same controller lines, or the times compare nothing.
        controller = [re.search(r"(\d+) of the controller", line) for line in read]
        if not all(controller) or controller[0].group(1) != controller[1].group(1):
            print("FAILED: the text and the trace read different controller line counts")
            return 1
        run(from_text), run(from_trace)  # both into the page cache
        text_times, trace_times = [], []
        for _ in range(args.runs):
            text_times.append(run(from_text)[0])
            trace_times.append(run(from_trace)[0])
        ratio = statistics.median(trace_times) / statistics.median(text_times)
        print(f"vel_logcat on the trace median {statistics.median(trace_times):.3f} s, on the text median "
              f"{statistics.median(text_times):.3f} s over {args.runs} interleaved runs: ratio {ratio:.2f} "
              f"(target <= 1.5)")
        small_rss = peak_rss([args.tool, "--no-timeline", os.path.join(folder, "small.pftrace")])
        big_rss = peak_rss(from_trace)
        print(f"vel_logcat max RSS on the trace: {small_rss} KiB at {sizes['small'][1] / 1e6:.0f} MB, "
              f"{big_rss} KiB at {sizes['big'][1] / 1e6:.0f} MB")
    return 0


if __name__ == "__main__":
    sys.exit(benchcli.run("benchmarks/perfetto_read.py", main))
