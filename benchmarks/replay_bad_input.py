#!/usr/bin/python3
"""Runs vel_replay on inputs that are no scenario, or hostile ones, and prints for each the exit
status, the wall time and the peak memory (max RSS from /usr/bin/time -f %M, the tool and whatever
feeds it). The inputs are generated in a temporary folder: random bytes, ten million bad lines,
4 MiB lines, an endless line, an endless good scenario on standard input, devices named by a
property, CR line ends. Each run is killed after --timeout seconds and then shown as "killed",
with the peak its processes had reached by then (VmHWM: /usr/bin/time writes nothing for a run
that is killed). Figures are reported, nothing fails: tests/replay/ReplayHostileInputTest checks the statuses and
messages."""

import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import benchcli

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def rows(folder):
    """(name, shell command with "$TOOL" for the tool and its client folder)."""
    bad = shlex.quote(os.path.join(folder, "bad.scn"))
    example = shlex.quote(os.path.join(ROOT, "examples", "uhd_240fps.scn"))
    yield "/dev/urandom as the scenario", "$TOOL /dev/urandom"
    yield "/dev/urandom on standard input", '$TOOL - < /dev/urandom'
    yield "10 million bad lines", f'$TOOL {bad}'
    yield "10 million bad lines on standard input", f'cat {bad} | $TOOL -'
    yield "a 4 MiB line of [", "head -c 4194304 /dev/zero | tr '\\0' '[' | $TOOL -"
    yield "a 4 MiB line of 1,", "yes 1, | head -n 2097152 | tr -d '\\n' | $TOOL -"
    yield "an endless line on standard input", "yes | tr -d '\\n' | $TOOL -"
    yield "an endless good scenario on standard input", "yes 'note \"x\"' | $TOOL --no-summary - > /dev/null"
    for device in ("/dev/ptmx", "/dev/console"):
        if os.path.exists(device):
            yield f'property "{device}"', f"printf 'property \"{device}\"\\ncontroller.init()\\n' | $TOOL -"
    yield "uhd_240fps.scn with CR line ends", f"tr '\\n' '\\r' < {example} | $TOOL - > /dev/null"


def peak_of_time(path):
    """The max RSS /usr/bin/time wrote, in MB."""
    with open(path) as text:
        lines = [line for line in text.read().split("\n") if line.strip().isdigit()]
    return int(lines[-1]) / 1024 if lines else float("nan")


def peak_of_session(session):
    """The largest peak RSS (VmHWM) of the processes still running in a session, in MB."""
    peak = 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.getsid(int(pid)) != session:
                continue
            with open(f"/proc/{pid}/status") as status:
                for line in status:
                    if line.startswith("VmHWM:"):
                        peak = max(peak, int(line.split()[1]))
        except (OSError, ValueError):
            continue
    return peak / 1024


def main():
    parser = benchcli.Parser(__file__, __doc__)
    parser.add_argument("--tool", default="build/tools/replay/vel_replay", metavar="PATH", help="the vel_replay to run")
    parser.add_argument("--client-dir", metavar="DIR", help="its client folder (default: hoststubs/ beside the tool's build)")
    parser.add_argument("--timeout", type=float, default=60.0, metavar="SECONDS",
                        help="seconds after which a run is killed")
    args = parser.parse_args()
    if not os.access(args.tool, os.X_OK):
        sys.exit(f"{args.tool}: no such tool (build it, or name it with --tool)")
    if not os.access("/usr/bin/time", os.X_OK):
        sys.exit("/usr/bin/time is needed (Debian package time)")
    client_dir = args.client_dir or os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(args.tool)))), "hoststubs")

    folder = tempfile.mkdtemp(prefix="replay_bad_input_")
    try:
        subprocess.run(f"yes wait | head -n 10000000 > {shlex.quote(os.path.join(folder, 'bad.scn'))}", shell=True,
                       check=True)
        print(f"{'input':46} {'status':>7} {'seconds':>8} {'peak MB':>8}")
        for name, command in rows(folder):
            tool = f"{shlex.quote(args.tool)} --client-dir {shlex.quote(client_dir)}"
            memory = os.path.join(folder, "rss")
            if os.path.exists(memory):
                os.remove(memory)
            script = command.replace("$TOOL", tool) + " 2>/dev/null"
            start = time.monotonic()
            # A session of its own, so that a run that must be killed goes with all it started.
            run = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", memory, "bash", "-c", script],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
            try:
                status = str(run.wait(timeout=args.timeout))
                peak = peak_of_time(memory)
            except subprocess.TimeoutExpired:
                peak = peak_of_session(run.pid)  # time writes nothing when killed
                os.killpg(run.pid, signal.SIGKILL)
                run.wait()
                status = "killed"
            seconds = time.monotonic() - start
            print(f"{name:46} {status:>7} {seconds:8.2f} {peak:8.1f}", flush=True)
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    sys.exit(benchcli.run("benchmarks/replay_bad_input.py", main))
