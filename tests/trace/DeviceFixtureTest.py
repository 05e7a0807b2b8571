"""The bundled device captures hold what a device writes and Perfetto's own reader needs, so that
agreeing with them proves more than agreeing with ourselves (each point here is one that reader
stumbled on; docs/perfetto.md gives its queries and results):

- every ftrace bundle of hint_effect.pftrace names its cpu (a bundle without one is dropped whole),
  and every packet carries the uid, pid and sequence the tracing service stamps;
- bugreport.zip's text has the alarm service's dump with nowRTC (the UTC wall clock beside the same
  instant in local time) before its system log, which is placed on the wall clock from it, and is
  named with the date the year of its year-less log lines is taken from; the trace it carries of
  the video its log shows holds the same lines on the wall clock;
- both are what their generators write.
"""

import calendar
import filecmp
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

import trace_support

CAPTURES = os.environ["VEL_CAPTURES"]
PROTO = os.environ["VEL_TRACE_PROTO"]
WORK = tempfile.mkdtemp(prefix="vel_device_fixture_")


def tearDownModule():
    # The folder of the module's files goes when its tests end, whatever they found.
    shutil.rmtree(WORK, ignore_errors=True)


def schema():
    return trace_support.schema_module(PROTO, WORK)


class DeviceFixtureTest(unittest.TestCase):
    def test_the_fixtures_are_what_their_generators_write(self):
        for script, fixture in (("make_hint_effect_trace.py", "hint_effect.pftrace"),
                                ("make_bugreport_zip.py", "bugreport.zip")):
            with self.subTest(fixture):
                out = os.path.join(WORK, fixture)
                subprocess.run([sys.executable, os.path.join(CAPTURES, script), out], check=True)
                self.assertTrue(filecmp.cmp(out, os.path.join(CAPTURES, fixture), shallow=False),
                                f"the committed {fixture} differs from what {script} writes: run it")

    def test_the_trace_is_stamped_and_its_bundles_name_their_cpu(self):
        pb = schema()
        with open(os.path.join(CAPTURES, "hint_effect.pftrace"), "rb") as f:
            trace = pb.Trace.FromString(f.read())
        bundles = [p for p in trace.packet if p.HasField("ftrace_events")]
        self.assertTrue(bundles)
        for packet in trace.packet:
            with self.subTest(packet=str(packet)[:60]):
                self.assertTrue(packet.HasField("trusted_uid"))
                self.assertTrue(packet.HasField("trusted_pid"))
                self.assertTrue(packet.HasField("trusted_packet_sequence_id"))
        for bundle in bundles:
            self.assertTrue(bundle.ftrace_events.HasField("cpu"), bundle)

    def test_the_bugreport_has_its_alarm_dump_before_its_system_log(self):
        with zipfile.ZipFile(os.path.join(CAPTURES, "bugreport.zip")) as archive:
            name = archive.read("main_entry.txt").decode()
            text = archive.read(name).decode()
        # The name ends in the date the report was taken, which gives a year-less log its year.
        date = re.search(r"-(\d{4})-(\d\d)-(\d\d)-(\d\d)-(\d\d)-(\d\d)\.txt$", name)
        self.assertIsNotNone(date, name)
        header = re.search(r"^== dumpstate: (\d{4})-", text, re.MULTILINE)
        self.assertEqual(header.group(1), date.group(1))
        lines = text.splitlines()
        dumpsys = next(i for i, l in enumerate(lines) if l.startswith("------ DUMPSYS"))
        alarm = next(i for i, l in enumerate(lines) if l == "DUMP OF SERVICE alarm:")
        now = next(i for i, l in enumerate(lines) if l.startswith("  nowRTC="))
        log = next(i for i, l in enumerate(lines) if l.startswith("------ SYSTEM LOG"))
        self.assertLess(dumpsys, alarm)
        self.assertLess(alarm, now)
        self.assertLess(now, log)
        rtc = re.fullmatch(r"  nowRTC=(\d+)=(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3}) nowELAPSED=\d+", lines[now])
        self.assertIsNotNone(rtc, lines[now])
        local = calendar.timegm(tuple(int(x) for x in rtc.groups()[1:7])) * 1000 + int(rtc.group(8))
        # The local time shown is the UTC wall clock in a time zone: a whole number of quarter hours
        # off, within the zones there are.
        zone_ms = local - int(rtc.group(1))
        self.assertEqual(zone_ms % (15 * 60 * 1000), 0)
        self.assertLessEqual(abs(zone_ms), 14 * 3600 * 1000)
        # The report was taken then: its name's date and the dump agree to the minute.
        self.assertEqual(rtc.groups()[1:6], date.groups()[0:5])

    def test_the_bugreports_trace_holds_its_lines_on_the_wall_clock(self):
        pb = schema()
        with zipfile.ZipFile(os.path.join(CAPTURES, "bugreport.zip")) as archive:
            name = archive.read("main_entry.txt").decode()
            text = archive.read(name).decode()
            trace = pb.Trace.FromString(archive.read("FS/data/misc/perfetto-traces/playback.pftrace"))
        rtc = re.search(r"^  nowRTC=(\d+)=(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3}) ", text, re.MULTILINE)
        zone_ms = (calendar.timegm(tuple(int(x) for x in rtc.groups()[1:7])) * 1000 + int(rtc.group(8))
                   - int(rtc.group(1)))
        log = text[text.index("------ SYSTEM LOG"):text.index("was the duration of 'SYSTEM LOG'")]
        in_text = set()
        for line in log.splitlines():
            found = re.match(r"(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3}) +\d+ +(\d+) +(\d+) D VelPerfCtrl: (.*)", line)
            if found:
                month, day, hours, minutes, seconds, millis = (int(x) for x in found.groups()[:6])
                local = calendar.timegm((int(rtc.group(2)), month, day, hours, minutes, seconds)) * 1000 + millis
                in_text.add((local - zone_ms, int(found.group(7)), int(found.group(8)), found.group(9)))
        in_trace = {(event.timestamp // 10**6, event.pid, event.tid, event.message)
                    for packet in trace.packet for event in packet.android_log.events if event.tag == "VelPerfCtrl"}
        self.assertEqual(len(in_text), 6)
        self.assertEqual(in_trace, in_text)


if __name__ == "__main__":
    unittest.main()
