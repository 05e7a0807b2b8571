#!/usr/bin/python3
"""Writes bugreport.zip beside this script: a small bugreport in the layout a device writes, with
the controller's lines in its system log and, to be skipped, in another section; the alarm
service's dump, whose nowRTC (the wall clock in UTC beside the same instant in local time, here a
device an hour east of UTC) places the log's local times for a reader that needs it; and two
Perfetto traces where a bugreport keeps those recorded on the device: one of the video the log
shows, with CPU frequencies and a rail (playback.pftrace, written here), and an older one of
another day (hint_effect.pftrace beside this script).
Run it again after changing the text below; the output is the same byte for byte."""
import io
import pathlib
import sys
import zipfile

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import make_hint_effect_trace as fixture  # noqa: E402  (its schema, the service's stamps, the command line)

NAME = "bugreport-vel_dev-2026-12-22-22-40-00.txt"
TEXT = """========================================================
== dumpstate: 2026-12-22 22:40:00
========================================================

Build: vel_dev-userdebug 14 UQ1A.231205.015 eng.build.20261201
Uptime: up 0 weeks, 0 days, 1 hour, 12 minutes

------ MEMORY INFO (/proc/meminfo) ------
MemTotal:        7812344 kB
MemFree:          402112 kB
------ 0.004s was the duration of 'MEMORY INFO' ------
------ DUMPSYS (/system/bin/dumpsys) ------
-------------------------------------------------------------------------------
DUMP OF SERVICE alarm:
Current Alarm Manager state:
  Settings:
    MIN_FUTURITY=+5s0ms
  nowRTC=1797975600000=2026-12-22 22:40:00.000 nowELAPSED=4320000
  mLastTimeChangeClockTime=1797971400000=2026-12-22 21:30:00.000
--------- 0.004s was the duration of dumpsys alarm, ending at: 2026-12-22 22:40:00
------ 0.200s was the duration of 'DUMPSYS' ------
------ SYSTEM LOG (logcat -v threadtime -v printable -v uid -d *:v) ------
--------- beginning of main
12-22 22:38:10.011  1046  1834  1834 I CCodec  : allocate(c2.vel.hevc.decoder)
12-22 22:38:10.012  1046  1834  1834 D VelPerfCtrl: Perf Hint Init
12-22 22:38:10.015  1046  1834  1834 D VelPerfCtrl: Perf Control is enabled
12-22 22:38:10.031  1046  1834  1851 D VelPerfCtrl: PerfController: Enrolling session - 2 for perfController analysis
12-22 22:38:10.090  1046  1834  1851 D VelPerfCtrl: PerfController: Updated session (2) fps info to 24.000000
12-22 22:38:10.091  1046  1834  1851 D VelPerfCtrl: Power hint is set successfully with Hint ID - 5378
12-22 22:38:11.402  1000   903   940 I ActivityManager: Displayed com.example.player/.MainActivity: +1s402ms
12-22 22:39:30.500  1046  1834  1851 D VelPerfCtrl: Perf Lock is released for HintID - 5378
--------- beginning of system
12-22 22:39:31.000  1000   903   918 I ActivityManager: Process com.example.player (pid 4410) has died: fg  TOP
------ 0.120s was the duration of 'SYSTEM LOG' ------
------ LAST LOGCAT (logcat -L -b all -v threadtime -v printable -v uid -d *:v) ------
12-21 08:00:00.000  1046   777   777 D VelPerfCtrl: Power hint is set successfully with Hint ID - 5381
------ 0.010s was the duration of 'LAST LOGCAT' ------
"""


# The trace recorded while the video played (FS/data/misc/perfetto-traces/playback.pftrace): the
# same lines of the controller as the system log, on CLOCK_REALTIME (the log shows them an hour
# later, in the device's local time), one CPU cluster's frequency and one rail. The hint 0x1502 is in
# force from 21:38:10.091 to 21:39:30.500 UTC; cpu 0 goes from 300 MHz to 900 MHz 15 ms after it and
# back 20 ms after its release; VDD_CPU_LITTLE draws 100 mW, 300 mW while the hint is in force.
PLAYBACK_LOG_UTC_MS = 1797975490011  # 2026-12-22 21:38:10.011 UTC, the log's first line
PLAYBACK_BOOT_MS = 4230011          # CLOCK_BOOTTIME then (nowELAPSED less the 90 s to the dump)
HINT_FROM_MS, HINT_TO_MS = 80, 80489  # after the first line


def playback_trace():
    pb = fixture.module()
    trace = pb.Trace()
    ms = 10**6
    real0, boot0 = PLAYBACK_LOG_UTC_MS * ms, PLAYBACK_BOOT_MS * ms
    snapshot = trace.packet.add()
    snapshot.trusted_packet_sequence_id = 1
    for clock_id, at in ((pb.BUILTIN_CLOCK_BOOTTIME, boot0 - 1000 * ms), (pb.BUILTIN_CLOCK_REALTIME, real0 - 1000 * ms)):
        clock = snapshot.clock_snapshot.clocks.add()
        clock.clock_id, clock.timestamp = clock_id, at
    logs = trace.packet.add()
    logs.trusted_packet_sequence_id = 4
    for line in TEXT.splitlines():
        fields = line.split(None, 6)
        if len(fields) < 7 or fields[0] != "12-22" or not fields[6].startswith("VelPerfCtrl: "):
            continue
        hours, minutes, seconds = fields[1].split(":")
        local_ms = ((int(hours) * 60 + int(minutes)) * 60 * 1000) + round(float(seconds) * 1000)
        first_local_ms = ((22 * 60 + 38) * 60 + 10) * 1000 + 11
        event = logs.android_log.events.add()
        event.log_id = pb.LID_DEFAULT
        event.uid, event.pid, event.tid = int(fields[2]), int(fields[3]), int(fields[4])
        event.timestamp = real0 + (local_ms - first_local_ms) * ms
        event.tag, event.prio, event.message = "VelPerfCtrl", 3, fields[6][len("VelPerfCtrl: "):]
    ftrace = trace.packet.add()
    ftrace.trusted_packet_sequence_id = 3
    ftrace.ftrace_events.cpu = 0
    for at_ms, khz in ((-500, 300000), (HINT_FROM_MS + 15, 900000), (HINT_TO_MS + 20, 300000)):
        event = ftrace.ftrace_events.event.add()
        event.timestamp, event.pid = boot0 + at_ms * ms, 0
        event.cpu_frequency.state, event.cpu_frequency.cpu_id = khz, 0
    rails = trace.packet.add()
    rails.trusted_packet_sequence_id = 2
    descriptor = rails.power_rails.rail_descriptor.add()
    descriptor.index, descriptor.rail_name, descriptor.subsys_name, descriptor.sampling_rate = 0, "VDD_CPU_LITTLE", "cpu", 2
    energy = 0
    for at_ms in range(-1000, 82001, 500):
        data = rails.power_rails.energy_data.add()
        data.index, data.timestamp_ms, data.energy = 0, PLAYBACK_BOOT_MS + at_ms, energy
        energy += (300 if HINT_FROM_MS <= at_ms < HINT_TO_MS else 100) * 500  # mW over 500 ms is uJ
    for packet in trace.packet:
        packet.trusted_uid = fixture.TRACED_UID
        packet.trusted_pid = fixture.PRODUCER_PIDS[packet.trusted_packet_sequence_id]
    return trace.SerializeToString()


def main():
    here = pathlib.Path(__file__)
    parser = fixture.benchcli.Parser(__file__, __doc__, fixture.EXIT_STATUS,
                                     prog="examples/captures/make_bugreport_zip.py")
    parser.add_argument("out", nargs="?", default=str(here.with_name("bugreport.zip")), metavar="OUT",
                        help="the zip to write")
    out = parser.parse_args().out
    stamp = (2026, 12, 22, 22, 40, 0)
    # Built in memory and written at once, so that an output that cannot be written is said in one
    # line and leaves no part of a zip.
    zipped = io.BytesIO()
    with zipfile.ZipFile(zipped, "w", zipfile.ZIP_DEFLATED) as archive:
        trace = here.with_name("hint_effect.pftrace").read_bytes()
        for name, data in (("version.txt", "2.0\n"), ("main_entry.txt", NAME), (NAME, TEXT),
                           ("FS/proc/version", "Linux version 6.1.0\n"),
                           ("FS/data/misc/perfetto-traces/hint_effect.pftrace", trace),
                           ("FS/data/misc/perfetto-traces/playback.pftrace", playback_trace())):
            info = zipfile.ZipInfo(name, stamp)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            archive.writestr(info, data)
    fixture.write(out, zipped.getvalue())


if __name__ == "__main__":
    sys.exit(fixture.benchcli.run("examples/captures/make_bugreport_zip.py", main))
