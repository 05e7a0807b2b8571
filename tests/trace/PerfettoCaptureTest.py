"""A Perfetto trace read as a capture tells what the text capture of the same run tells.

vel_replay plays a scenario and writes both its protobuf trace and its logcat capture; vel_logcat
then reads each with --check. The timelines must be the same line for line (but for the line
column and the place a finding names, a packet number in the trace), and so must the summaries and
the check's verdict, but for the capture's name and the line saying what was read.
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

REPLAY = os.environ["VEL_REPLAY"]
LOGCAT = os.environ["VEL_LOGCAT"]
CLIENT_DIR = os.environ["VEL_CLIENT_DIR"]
SCENARIO = os.environ["VEL_INPUT"]
WORK = tempfile.mkdtemp(prefix="vel_perfetto_capture_")


def tearDownModule():
    # The folder of the module's files goes when its tests end, whatever they found.
    shutil.rmtree(WORK, ignore_errors=True)


def read(capture):
    done = subprocess.run([LOGCAT, capture, "--check"], capture_output=True, text=True)
    return done.returncode, done.stdout, done.stderr


class PerfettoCaptureTest(unittest.TestCase):
    def test_the_trace_reads_as_the_text_capture_of_the_same_run(self):
        trace = os.path.join(WORK, "run.pftrace")
        text = os.path.join(WORK, "run.txt")
        subprocess.run([REPLAY, SCENARIO, "--client-dir", CLIENT_DIR, "--trace", trace, "--logcat", text],
                       stdout=subprocess.DEVNULL, check=False)
        from_trace, from_text = read(trace), read(text)
        self.assertEqual(from_trace[0], from_text[0], from_trace[2])
        self.assertEqual(from_trace[2], from_text[2])

        def comparable(output, capture):
            lines = []
            for line in output.replace(capture, "CAPTURE").splitlines():
                if line.startswith("read CAPTURE"):
                    continue
                # [time] pid line | ...: the line column is a packet number in a trace.
                line = re.sub(r"^(\[[^]]*\] +\d+) +\d+ \|", r"\1 |", line)
                # A finding names its line, or in a trace its packet.
                line = re.sub(r"CAPTURE:(packet )?\d+:", "CAPTURE:#:", line)
                # A note names the lines (packets) between which a direct call explains its line.
                line = re.sub(r"\b(between (lines|packets) \d+ and \d+|before (line|packet) \d+)", "near #", line)
                # The check's verdict names where it stopped and started again the same way.
                lines.append(re.sub(r"\b(line|packet) \d+", "line #", line) if line.startswith("check: ") else line)
            return lines

        self.assertEqual(comparable(from_trace[1], trace), comparable(from_text[1], text))
        # Where the text names a line, the trace names a packet, which protoc --decode can find.
        text_places = re.findall(r"^" + re.escape(text) + r":(\d+):", from_text[1], re.MULTILINE)
        trace_places = re.findall(r"^" + re.escape(trace) + r":(packet )?\d+:", from_trace[1], re.MULTILINE)
        self.assertEqual(len(trace_places), len(text_places))
        self.assertTrue(all(trace_places), trace_places)
        self.assertNotRegex(from_trace[1], r"check: pid \d+ checked up to line")
        self.assertRegex(from_trace[1], r"read CAPTURE|read " + re.escape(trace) + r" \(Perfetto trace\)")
        self.assertIn(" of the controller", from_trace[1])


if __name__ == "__main__":
    unittest.main()
