#!/usr/bin/env python3
"""Writes bugreport.zip beside this script: a small bugreport in the layout a device writes, with
the controller's lines in its system log and, to be skipped, in another section; the alarm
service's dump, whose nowRTC (the wall clock in UTC beside the same instant in local time, here a
device kept on UTC) places the log's local times for a reader that needs it; and a Perfetto trace
recorded on the device (hint_effect.pftrace beside this script) where a bugreport keeps them.
Run it again after changing the text below; the output is the same byte for byte.
Usage: make_bugreport_zip.py [OUT]   (default: bugreport.zip beside this script)"""
import pathlib
import sys
import zipfile

NAME = "bugreport-vel_dev-2026-12-22-21-40-00.txt"
TEXT = """========================================================
== dumpstate: 2026-12-22 21:40:00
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
  nowRTC=1797975600000=2026-12-22 21:40:00.000 nowELAPSED=4320000
  mLastTimeChangeClockTime=1797971400000=2026-12-22 20:30:00.000
--------- 0.004s was the duration of dumpsys alarm, ending at: 2026-12-22 21:40:00
------ 0.200s was the duration of 'DUMPSYS' ------
------ SYSTEM LOG (logcat -v threadtime -v printable -v uid -d *:v) ------
--------- beginning of main
12-22 21:38:10.011  1046  1834  1834 I CCodec  : allocate(c2.vel.hevc.decoder)
12-22 21:38:10.012  1046  1834  1834 D VelPerfCtrl: Perf Hint Init
12-22 21:38:10.015  1046  1834  1834 D VelPerfCtrl: Perf Control is enabled
12-22 21:38:10.031  1046  1834  1851 D VelPerfCtrl: PerfController: Enrolling session - 2 for perfController analysis
12-22 21:38:10.090  1046  1834  1851 D VelPerfCtrl: PerfController: Updated session (2) fps info to 24.000000
12-22 21:38:10.091  1046  1834  1851 D VelPerfCtrl: Power hint is set successfully with Hint ID - 5378
12-22 21:38:11.402  1000   903   940 I ActivityManager: Displayed com.example.player/.MainActivity: +1s402ms
12-22 21:39:30.500  1046  1834  1851 D VelPerfCtrl: Perf Lock is released for HintID - 5378
--------- beginning of system
12-22 21:39:31.000  1000   903   918 I ActivityManager: Process com.example.player (pid 4410) has died: fg  TOP
------ 0.120s was the duration of 'SYSTEM LOG' ------
------ LAST LOGCAT (logcat -L -b all -v threadtime -v printable -v uid -d *:v) ------
12-21 08:00:00.000  1046   777   777 D VelPerfCtrl: Power hint is set successfully with Hint ID - 5381
------ 0.010s was the duration of 'LAST LOGCAT' ------
"""


def main():
    here = pathlib.Path(__file__)
    out = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else here.with_name("bugreport.zip")
    stamp = (2026, 12, 22, 21, 40, 0)
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        trace = here.with_name("hint_effect.pftrace").read_bytes()
        for name, data in (("version.txt", "2.0\n"), ("main_entry.txt", NAME), (NAME, TEXT),
                           ("FS/proc/version", "Linux version 6.1.0\n"),
                           ("FS/data/misc/perfetto-traces/hint_effect.pftrace", trace)):
            info = zipfile.ZipInfo(name, stamp)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            archive.writestr(info, data)


if __name__ == "__main__":
    main()
