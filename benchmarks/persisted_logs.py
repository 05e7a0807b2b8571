#!/usr/bin/python3
"""Times vel_logcat reading bugreport zips that carry many persisted logs, to show the cost per log
stays the same however many there are (each log is read from its own bytes, found once in the
central directory).

Writes, for each count given, a zip of that many persisted logs (FS/data/misc/logd/logcat,
logcat.001, ...; a few controller lines each, none repeating another log's) and a short bugreport
text, reads each with vel_logcat --no-timeline --runs times, and prints the fastest wall time, the
time per log and its ratio to the smallest count's. The summary must name every log ("after N
persisted logs"): a zip whose logs are not all read is a lost log, exit 1.

  benchmarks/persisted_logs.py --logcat build/tools/logcat/vel_logcat [--counts 1000,2000,5000,10000]
"""
import os
import re
import subprocess
import sys
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import benchcli  # noqa: E402

EXIT_STATUS = ("exit status: 0 done (the figures are for reading), 1 a persisted log not read, 2 a usage error, "
               "a tool that failed or an output that cannot be written")
LINES_PER_LOG = 3


def write_zip(path, logs):
    """A bugreport zip with logs persisted logs, the oldest (the highest number) first in time."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as out:
        for number in range(logs):
            # logcat.{logs-1} is the oldest: its lines come first in time.
            age = logs - 1 - number
            lines = []
            for i in range(LINES_PER_LOG):
                second = age * LINES_PER_LOG + i
                lines.append(f"12-22 {second // 3600 % 24:02d}:{second // 60 % 60:02d}:{second % 60:02d}.000250 "
                             f" 1834  1834 D VelPerfCtrl: PerfController: Updated session ({second}) fps info to "
                             "30.000000\n")
            name = "FS/data/misc/logd/logcat" + ("" if number == 0 else f".{number:03d}")
            out.writestr(name, "".join(lines))
        out.writestr("main_entry.txt", "bugreport-dev.txt")
        out.writestr("bugreport-dev.txt", "== dumpstate: 2026-12-22 23:59:59\n")


def counts_list(text):
    try:
        counts = [int(word) for word in text.split(",")]
    except ValueError:
        raise SystemExit(f"--counts takes whole numbers separated by commas, not {text!r}")
    if not counts or any(count < 1 for count in counts):
        raise SystemExit(f"--counts takes positive numbers, not {text!r}")
    return counts


def main():
    parser = benchcli.Parser(__file__, __doc__, epilog=EXIT_STATUS)
    parser.add_argument("--logcat", default="build/tools/logcat/vel_logcat", metavar="PATH",
                        help="the device-log reader")
    parser.add_argument("--counts", default="1000,2000,5000,10000", metavar="N,N...",
                        help="the numbers of persisted logs of the zips timed")
    parser.add_argument("--runs", type=int, default=3, help="runs of each; the fastest is shown")
    parser.add_argument("--dir", metavar="DIR", help="keep the zips in DIR (default: a temporary folder, "
                        "removed afterwards)")
    args = parser.parse_args()
    counts = counts_list(args.counts)
    lost = False
    with benchcli.work_folder(args.dir, "vel_persisted_logs.") as work:
        print(f"{'logs':>8} {'zip KiB':>8} {'wall s':>8} {'ms/log':>8} {'ratio':>6}")
        first = None
        for logs in counts:
            path = os.path.join(work, f"logs{logs}.zip")
            write_zip(path, logs)
            best = None
            for _ in range(args.runs):
                started = time.perf_counter()
                ran = subprocess.run([args.logcat, "--no-timeline", path], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
                elapsed = time.perf_counter() - started
                if ran.returncode != 0:
                    raise SystemExit(f"{args.logcat} failed on {path} (status {ran.returncode}): "
                                     f"{ran.stderr.strip()}")
                best = elapsed if best is None else min(best, elapsed)
            read = re.search(r"after (\d+) persisted logs", ran.stdout)
            if read is None or int(read.group(1)) != logs:
                print(f"LOST: {logs} persisted logs in the zip, "
                      f"{read.group(1) if read else 'none'} read", file=sys.stderr)
                lost = True
            per_log = best / logs
            first = per_log if first is None else first
            print(f"{logs:8} {os.path.getsize(path) / 1024:8.0f} {best:8.2f} {per_log * 1000:8.3f} "
                  f"{per_log / first:6.2f}")
    return 1 if lost else 0


if __name__ == "__main__":
    sys.exit(benchcli.run("benchmarks/persisted_logs.py", main))
