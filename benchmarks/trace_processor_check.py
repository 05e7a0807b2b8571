#!/usr/bin/python3
"""Loads every trace the tools write from the bundled examples into Perfetto's own reader, trace
processor, and compares what it makes of the JSON and the protobuf trace of each run.

Plays every examples/*.scn with vel_replay and reads every examples/captures/ capture with
vel_logcat, each writing --trace NAME.json and --trace NAME.pftrace; loads each file with
trace_processor_shell and prints, per run: the error and data-loss stats of each file (stats rows
of severity error or data_loss with a value), whether the two hold the same slices (track, name,
category, time, duration, depth) with the same args, the same counters at the same times, the log
lines of the .pftrace, and the device's counters of the .pftrace on trace processor's CPU-frequency
and power-rail tracks. CI cannot build trace processor: build it by hand from Perfetto's public
source and pass it with --trace-processor. Times: the .pftrace places the run's 0 at 10^15 ns,
which is taken off before comparing."""

import glob
import os
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import benchcli  # noqa: E402

ZERO_NS = 10**15  # ProtoTraceOutput::kZeroUs, in ns

EPILOG = ("exit status: 0 no error stat and the two formats agree; 1 an error or data-loss stat, or a "
          "difference (printed); 2 a usage error, a tool that failed or an output that cannot be written")

STATS = """select name as name,
value as value
from stats where value > 0 and severity in ('error', 'data_loss') order by name"""
# Each slice with its track's name (a JSON track is a thread, named by its thread; a .pftrace
# track is named itself), its process's pid and its args as one text.
SLICES = """
select p.pid as pid,
coalesce(th.name, t.name) as track,
s.name as name,
s.category as category,
s.ts as ts,
s.dur as dur,
s.depth as depth,
(select group_concat(substr(a.key, instr(a.key, '.') + 1) || '=' || coalesce(a.display_value, 'null'), ';')
   from (select key, display_value from args where arg_set_id = s.arg_set_id order by key) a) as args
from slice s join track t on s.track_id = t.id
left join thread th on th.utid = extract_arg(t.dimension_arg_set_id, 'utid')
left join process p on p.upid = coalesce(th.upid, extract_arg(t.dimension_arg_set_id, 'upid'))
"""
COUNTERS = """
select p.pid as pid,
t.name as track,
c.ts as ts,
c.value as value
from counter c join track t on c.track_id = t.id
join process p on p.upid = extract_arg(t.dimension_arg_set_id, 'upid')
where p.pid != 0
"""
DEVICE = """
select t.type as type,
coalesce(extract_arg(t.dimension_arg_set_id, 'cpu'), t.name) as what,
count(c.id) as samples
from counter_track t left join counter c on c.track_id = t.id
where t.type in ('cpu_frequency', 'power_rails') group by t.id order by type, what
"""
LOGS = """select count(*) as n
from android_logs where tag = 'VelPerfCtrl'"""
PID0 = """select count(*) as n
from process where pid = 0 and name is not null"""


def parse_args():
    parser = benchcli.Parser(__file__, __doc__, EPILOG)
    parser.add_argument("--trace-processor", metavar="PATH",
                        help="trace_processor_shell, built by hand (needed)")
    parser.add_argument("--replay", default="build/tools/replay/vel_replay", metavar="PATH", help="the replay tool")
    parser.add_argument("--logcat", default="build/tools/logcat/vel_logcat", metavar="PATH",
                        help="the device-log tool")
    parser.add_argument("--client-dir", default="build/hoststubs", metavar="DIR",
                        help="the client stand-ins vel_replay binds")
    parser.add_argument("--dir", metavar="DIR", help="keep the traces in DIR (default: a temporary folder, "
                        "removed afterwards)")
    args = parser.parse_args()
    if args.trace_processor is None:
        parser.error("option '--trace-processor' is needed: the path of trace_processor_shell")
    return args


def query(tp, path, sql):
    """The rows of a query as dicts of texts. The shell's CSV leaves quotes inside a text as they
    are, so each row comes as the hex of its fields joined by US characters, which no text breaks."""
    names = [line.split(" as ")[-1].strip(" ,") for line in sql.split("\n") if " as " in line and "--" not in line]
    names = [name for name in names if name.isidentifier()]
    joined = " || char(31) || ".join(f"coalesce(cast({name} as text), 'null')" for name in names)
    wrapped = f"select hex({joined}) as row from ({sql})"
    done = subprocess.run([tp, "-q", "/dev/stdin", path], input=wrapped, capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"{path}: trace processor failed: {done.stderr.strip()[-300:]}")
    rows = []
    for line in done.stdout.splitlines()[1:]:
        fields = bytes.fromhex(line.strip('"')).decode("utf-8", "replace").split("\x1f")
        rows.append(dict(zip(names, fields)))
    return rows


def write(command):
    done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if done.returncode not in (0, 1):
        raise SystemExit(f"{' '.join(command)} exited {done.returncode}: {done.stderr}")


def shifted(rows, proto):
    for row in rows:
        row["ts"] = int(row["ts"]) - (ZERO_NS if proto else 0)
    return rows


def counters(rows, proto):
    # A JSON counter track is named after the event and its series ("sessions count"): the
    # series is taken off.
    # series is taken off. A rate is a float, which the JSON writes in its nine digits and the
    # .pftrace as the double it is: both are compared as the float.
    out = []
    for row in shifted(rows, proto):
        name = row["track"] if proto else row["track"].rsplit(" ", 1)[0]
        value = float(row["value"])
        if name.startswith("fps session "):
            value = struct.unpack("f", struct.pack("f", value))[0]
        out.append((row["pid"], name, row["ts"], value))
    return sorted(out)


def main():
    args = parse_args()
    source = os.path.dirname(HERE)
    runs = []
    for scenario in sorted(glob.glob(os.path.join(source, "examples", "*.scn"))):
        runs.append(("replay " + os.path.basename(scenario),
                     [args.replay, scenario, "--no-summary", "--client-dir", args.client_dir]))
    for pattern in ("*.txt", "*.zip", "*.pftrace"):
        for capture in sorted(glob.glob(os.path.join(source, "examples", "captures", pattern))):
            runs.append(("logcat " + os.path.basename(capture), [args.logcat, capture, "--no-timeline"]))
    failed = False
    with benchcli.work_folder(args.dir, "vel_trace_processor.") as work:
        print(f"{'run':34} {'errors json/pftrace':>19} {'slices':>6} {'args':>4} {'counters':>8} "
              f"{'logs':>4}  device counters on their tracks")
        for index, (name, command) in enumerate(runs):
            paths = {kind: os.path.join(work, f"{index:02d}.{kind}") for kind in ("json", "pftrace")}
            for path in paths.values():
                write(command + ["--trace", path])
            errors = {kind: query(args.trace_processor, path, STATS) for kind, path in paths.items()}
            slices = {kind: sorted(tuple(r.values()) for r in shifted(query(args.trace_processor, path, SLICES),
                                                                        kind == "pftrace"))
                      for kind, path in paths.items()}
            same_slices = [s[:-1] for s in slices["json"]] == [s[:-1] for s in slices["pftrace"]]
            same_args = slices["json"] == slices["pftrace"]
            same_counters = (counters(query(args.trace_processor, paths["json"], COUNTERS), False) ==
                             counters(query(args.trace_processor, paths["pftrace"], COUNTERS), True))
            logs = query(args.trace_processor, paths["pftrace"], LOGS)[0]["n"]
            pid0 = int(query(args.trace_processor, paths["pftrace"], PID0)[0]["n"])
            device = query(args.trace_processor, paths["pftrace"], DEVICE)
            shown = ", ".join(f"{'cpu ' + d['what'] if d['type'] == 'cpu_frequency' else d['what']}: {d['samples']}"
                              for d in device) or "none"
            if pid0:
                shown += "; a process of pid 0"
            stats = "/".join(";".join(f"{e['name']} {e['value']}" for e in errors[k]) or "0" for k in ("json", "pftrace"))
            print(f"{name:34} {stats:>19} {'same' if same_slices else 'DIFF':>6} {'same' if same_args else 'DIFF':>4} "
                  f"{'same' if same_counters else 'DIFF':>8} {logs:>4}  {shown}")
            if errors["json"] or errors["pftrace"] or not (same_slices and same_args and same_counters) or pid0:
                failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(benchcli.run("benchmarks/trace_processor_check.py", main))
