#!/usr/bin/python3
"""Times vel_logcat reading a Perfetto trace against reading the same log as threadtime text, in the
same run, and measures its peak memory at two sizes.

The log is the device-like capture of benchmarks/logcat_ratio.py (threadtime lines of many tags and
processes, about 1% of them the controller's); the trace holds the same lines as android_log
packets of 1,000 events each, as the android.log data source writes them. The ratio is the median
trace time over the median text time, the runs interleaved; the target is at most 1.5. Peak memory
(max RSS, from /usr/bin/time) should not grow with the trace's size. Nothing is checked.

  benchmarks/perfetto_read.py --logcat build/tools/logcat/vel_logcat [--mb 200] [--small-mb 50]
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
        sys.exit(f"perfetto_read: {sys.executable} has no protobuf module ({missing}); install python3-protobuf "
                 "and run this with the python3 that has it, e.g. /usr/bin/python3")

    return perfetto_trace_pb2


def to_trace(pb, text_path, trace_path, year=2026):
    """The text capture's lines as android_log packets. Concatenated Trace messages are one Trace."""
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
            if packet is None:
                packet = trace.packet.add()
                packet.trusted_packet_sequence_id = 1
            event = packet.android_log.events.add()
            event.pid, event.tid, event.timestamp = int(pid), int(tid), ns
            event.prio, event.tag, event.message = PRIORITIES[prio], tag.strip(), message.rstrip("\n")
            if len(packet.android_log.events) >= EVENTS_PER_PACKET:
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
            to_trace(pb, text, os.path.join(folder, name + ".pftrace"))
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
