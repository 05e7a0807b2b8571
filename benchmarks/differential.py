#!/usr/bin/python3
"""Runs two builds of the tools over the same inputs and reports every output that differs: the
proof that a change meant to keep behaviour (a move, a split) kept it, byte for byte.

The inputs: every bundled scenario (examples/, tests/*/scenarios/), every bundled capture
(examples/captures/, tests/*/captures/), the fuzz corpora that are captures, and HISTORIES random
histories through the observers and direct calls of every exported operation (half cut at a random
line), each played by the first build's vel_replay into a capture. Each scenario is played by both
builds' vel_replay (the timeline with the summary, the --logcat capture, the JSON and protobuf
traces); each capture is read by both builds' vel_logcat: the timeline with the summary, the
summary alone, the JSON and protobuf traces, --check, --check --observers-only, --check --json, and
--scenario. Standard output, standard error, the exit status and every file written must be the
same. Both tools run under the one name of their program, writing to the same paths, and from
the same folder laid out as an installation (bin/ with the tools, lib/ with the client stand-ins,
linked there from a copy of each build before each run), so that the stand-ins' paths, which the
library's messages and so the captures and the traces carry, are the same for both.

  benchmarks/differential.py --before build-before --after build [--histories 300] [--jobs 4]

(build-before: a build of the old tree, e.g. of a `git worktree add` of it.)
"""
import collections
import concurrent.futures
import glob
import os
import random
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import benchcli  # noqa: E402
from scenario_synthesis import history_scenario  # noqa: E402

EXIT_STATUS = ("exit status: 0 every output the same, 1 an output that differs, 2 a usage error, a build "
               "without its tools or an output that cannot be written")

# Each a list of arguments and the files it writes (named by what the tool is given).
LOGCAT_RUNS = [
    ("timeline and summary", [], []),
    ("summary", ["--no-timeline"], []),
    ("JSON trace", ["--no-timeline", "--no-summary", "--trace", "{out}/t.json"], ["t.json"]),
    ("protobuf trace", ["--no-timeline", "--no-summary", "--trace", "{out}/t.pftrace"], ["t.pftrace"]),
    ("check", ["--check"], []),
    ("observers-only check", ["--check", "--observers-only", "--no-timeline"], []),
    ("check as JSON", ["--check", "--json"], []),
    ("scenario", ["--scenario", "{out}/s.scn"], ["s.scn"]),
]
REPLAY_RUNS = [
    ("timeline and summary", [], []),
    ("capture and traces", ["--no-summary", "--logcat", "{out}/c.txt", "--trace", "{out}/t.json"], ["c.txt", "t.json"]),
    ("protobuf trace", ["--no-summary", "--trace", "{out}/t.pftrace"], ["t.pftrace"]),
]


def installed(build, folder):
    """The build's two tools and its client stand-ins copied into folder as an installation lays
    them out (the tools find the stand-ins in ../lib)."""
    os.makedirs(os.path.join(folder, "bin"))
    for name in ("vel_replay", "vel_logcat"):
        path = os.path.join(build, "tools", name.split("_")[1], name)
        if not os.access(path, os.X_OK):
            raise SystemExit(f"{build}: no {name} in that build")
        shutil.copy(path, os.path.join(folder, "bin", name))
    clients = glob.glob(os.path.join(build, "hoststubs", "libvelperf_client_*.so"))
    if not clients:
        raise SystemExit(f"{build}: no client stand-ins in its hoststubs/")
    os.makedirs(os.path.join(folder, "lib"))
    for client in clients:
        shutil.copy(client, os.path.join(folder, "lib"))


def place(copy, folder):
    """The copy of a build (installed() made it) linked into folder, in place of what was there."""
    if os.path.isdir(folder):
        shutil.rmtree(folder)
    for part in ("bin", "lib"):
        os.makedirs(os.path.join(folder, part))
        for name in os.listdir(os.path.join(copy, part)):
            os.link(os.path.join(copy, part, name), os.path.join(folder, part, name))


def run_one(program, name, arguments, files, out):
    """One run under the program's own name: (status, stdout, stderr, {file: bytes})."""
    if os.path.isdir(out):
        shutil.rmtree(out)
    os.makedirs(out)
    result = subprocess.run([name] + [a.replace("{out}", out) for a in arguments], executable=program,
                            capture_output=True, stdin=subprocess.DEVNULL, check=False)
    written = {}
    for file in files:
        path = os.path.join(out, file)
        written[file] = open(path, "rb").read() if os.path.exists(path) else None
    return result.returncode, result.stdout, result.stderr, written


# How often each run ended with each status (of the first build), to show what the runs exercised.
STATUSES = collections.Counter()


def differ(copies, name, runs, subject, folder):
    """Every run of one subject with both builds (placed in folder/tools in turn); the names of the
    runs whose outputs differ."""
    found = []
    tools, out = os.path.join(folder, "tools"), os.path.join(folder, "out")
    for what, arguments, files in runs:
        outputs = []
        for copy in copies:
            place(copy, tools)
            # One output folder for both builds, so that a path written into an output is the same.
            outputs.append(run_one(os.path.join(tools, "bin", name), name, arguments + [subject], files, out))
        STATUSES[(name, what, outputs[0][0])] += 1  # Counter's update is one step under the GIL
        if outputs[0] != outputs[1]:
            found.append(f"{name} {what} of {benchcli.printable(os.path.relpath(subject, ROOT))}")
    return found


def bundled_inputs():
    scenarios = sorted(glob.glob(os.path.join(ROOT, "examples", "*.scn")) +
                       glob.glob(os.path.join(ROOT, "tests", "*", "scenarios", "*.scn")))
    captures = []
    for folder in [os.path.join(ROOT, "examples", "captures")] + glob.glob(os.path.join(ROOT, "tests", "*", "captures")) + \
            [os.path.join(ROOT, "fuzzers", name) for name in ("capture-corpus", "capture-source-corpus",
                                                               "line-scanner-corpus")]:
        for path in sorted(glob.glob(os.path.join(folder, "*"))):
            if os.path.isfile(path) and not path.endswith((".py", ".md")):
                captures.append(path)
    return scenarios, captures


def history(copies, seed, folder):
    """Random history seed played by both builds, then its capture (written by the first build's
    replay, cut at a random line for half) read by both: the names of the runs that differ."""
    rng = random.Random(seed)
    os.makedirs(folder)
    scenario, capture = os.path.join(folder, "history.scn"), os.path.join(folder, "history.txt")
    with open(scenario, "w") as out:
        out.write(history_scenario(rng))
    found = differ(copies, "vel_replay", REPLAY_RUNS, scenario, folder)
    place(copies[0], os.path.join(folder, "tools"))
    subprocess.run([os.path.join(folder, "tools", "bin", "vel_replay"), "--no-summary", "--logcat", capture,
                    scenario], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    if os.path.exists(capture) and rng.random() < 0.5:
        with open(capture, "rb") as whole:
            lines = whole.readlines()
        with open(capture, "wb") as cut:
            cut.writelines(lines[rng.randrange(len(lines)):] if lines else [])
    return [f"{line} (history {seed})" for line in found + differ(copies, "vel_logcat", LOGCAT_RUNS, capture, folder)]


def main():
    parser = benchcli.Parser(__file__, __doc__, epilog=EXIT_STATUS)
    parser.add_argument("--before", default="build-before", metavar="BUILD", help="the build folder of the old tree")
    parser.add_argument("--after", default="build", metavar="BUILD", help="the build folder of the new tree")
    parser.add_argument("--histories", type=int, default=300, help="random histories played and read")
    parser.add_argument("--jobs", type=int, default=4, help="inputs run at once")
    parser.add_argument("--dir", metavar="DIR", help="keep the work files in DIR (default: a temporary folder, "
                        "removed afterwards)")
    args = parser.parse_args()
    scenarios, captures = bundled_inputs()
    with benchcli.work_folder(args.dir, "vel_differential.") as work:
        work = os.path.abspath(work)
        copies = [os.path.join(work, f"build{i}") for i in range(2)]
        for build, copy in zip((args.before, args.after), copies):
            installed(build, copy)
        jobs = [lambda i, s=s: differ(copies, "vel_replay", REPLAY_RUNS, s, os.path.join(work, f"job{i}"))
                for s in scenarios]
        jobs += [lambda i, c=c: differ(copies, "vel_logcat", LOGCAT_RUNS, c, os.path.join(work, f"job{i}"))
                 for c in captures]
        jobs += [lambda i, seed=seed: history(copies, seed, os.path.join(work, f"job{i}"))
                 for seed in range(1, args.histories + 1)]
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            results = list(pool.map(lambda i: jobs[i](i), range(len(jobs))))
    differences = [line for found in results for line in found]
    for line in differences:
        print("differs:", line)
    runs = (len(scenarios) + args.histories) * len(REPLAY_RUNS) + (len(captures) + args.histories) * len(LOGCAT_RUNS)
    print(f"{len(scenarios)} bundled scenarios, {len(captures)} bundled captures and corpus files, "
          f"{args.histories} random histories: {runs} runs of each build, {len(differences)} differ")
    for (name, what, status), count in sorted(STATUSES.items()):
        print(f"  {name} {what}: exit {status} x{count}")
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(benchcli.run("benchmarks/differential.py", main))
