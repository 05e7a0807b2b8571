"""The protobuf trace holds what the JSON trace of the same run holds.

Each case runs a tool twice on one input, once writing JSON and once a .pftrace; the .pftrace is
decoded by protoc against the project's schema (the reference decoder, not our own reader), and both
are brought to the same plain records: slices, instants and counters by process and track, with
their times and args. The log lines of the .pftrace are compared with the tool's own capture of the
run (vel_replay --logcat) or with the capture read (vel_logcat).
"""

import datetime
import json
import os
import subprocess
import sys
import tempfile
import unittest
import zlib

from google.protobuf import text_format

SCHEMA = os.environ["VEL_TRACE_PROTO"]
TOOL = os.environ["VEL_TOOL"]
INPUT = os.environ["VEL_INPUT"]
EXTRA = ["--client-dir", os.environ["VEL_CLIENT_DIR"]] if "VEL_CLIENT_DIR" in os.environ else []
WORK = tempfile.mkdtemp(prefix="vel_proto_trace_")


def generated_module():
    subprocess.run(["protoc", "-I", os.path.dirname(SCHEMA), "--python_out", WORK, SCHEMA], check=True)
    sys.path.insert(0, WORK)
    import perfetto_trace_pb2  # noqa: E402  (generated just above)

    return perfetto_trace_pb2


PB = generated_module()


def run(trace_path, *more):
    command = [TOOL, INPUT, "--trace", trace_path, *EXTRA, *more]
    done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if done.returncode not in (0, 1):
        raise AssertionError(f"{' '.join(command)} exited {done.returncode}: {done.stderr}")


def without_nulls(args):
    return {key: value for key, value in args.items() if value is not None}


def json_records(path):
    with open(path) as f:
        document = json.load(f)
    names = {}
    processes = {}
    for event in document["traceEvents"]:
        if event["ph"] == "M" and event["name"] == "thread_name":
            names[(event["pid"], event["tid"])] = event["args"]["name"]
        if event["ph"] == "M" and event["name"] == "process_name":
            processes[event["pid"]] = event["args"]["name"]
    slices, instants, counters = [], [], []
    for event in document["traceEvents"]:
        ph = event["ph"]
        if ph == "X":
            track = names[(event["pid"], event["tid"])]
            slices.append((event["pid"], track, event["name"], event["cat"], event["ts"], event["dur"],
                           json.dumps(without_nulls(event["args"]), sort_keys=True)))
        elif ph == "i":
            track = names[(event["pid"], event["tid"])]
            instants.append((event["pid"], track, event["name"], event["cat"], event["ts"],
                             json.dumps(without_nulls(event["args"]), sort_keys=True)))
        elif ph == "C":
            (value,) = event["args"].values()
            if value is not None:
                counters.append((event["pid"], event["name"], event["ts"], float(value)))
    return processes, sorted(slices), sorted(instants), sorted(counters)


def annotation_value(annotation):
    kind = annotation.WhichOneof("value")
    if kind == "nested_value":
        return [item.int_value for item in annotation.nested_value.array_values]
    return getattr(annotation, kind)


def decode(data):
    """The packets of a Trace as protoc decodes them."""
    decoded = subprocess.run(["protoc", "-I", os.path.dirname(SCHEMA), "--decode=perfetto.protos.Trace", SCHEMA],
                             input=data, capture_output=True, check=True).stdout
    return text_format.Parse(decoded, PB.Trace()).packet


def packets(path):
    """Every packet in file order, a compressed batch inflated where it stands; and the batch sizes."""
    with open(path, "rb") as f:
        outer = decode(f.read())
    result, batches = [], []
    for packet in outer:
        if packet.HasField("compressed_packets"):
            batches.append(len(packet.compressed_packets))
            result.extend(decode(zlib.decompress(packet.compressed_packets)))
        else:
            result.append(packet)
    return result, batches


def proto_records(path):
    trace, batches = packets(path)
    first = trace[0]
    tracks, processes, logs = {}, {}, []
    for packet in trace:
        if packet.HasField("track_descriptor"):
            track = packet.track_descriptor
            if track.HasField("process"):
                processes[track.uuid] = track.process.pid
                tracks[track.uuid] = (track.process.pid, track.process.process_name)
            else:
                tracks[track.uuid] = (processes[track.parent_uuid], track.name)
    slices, instants, counters, open_slices = [], [], [], {}
    for packet in trace:
        if packet.HasField("android_log"):
            for event in packet.android_log.events:
                logs.append((event.pid, event.timestamp, event.prio, event.tag, event.message))
        if not packet.HasField("track_event"):
            continue
        event = packet.track_event
        pid, track = tracks[event.track_uuid]
        args = json.dumps({a.name: annotation_value(a) for a in event.debug_annotations}, sort_keys=True)
        if event.type == PB.TrackEvent.TYPE_SLICE_BEGIN:
            open_slices[event.track_uuid] = (event.name, event.categories[0], packet.timestamp, args)
        elif event.type == PB.TrackEvent.TYPE_SLICE_END:
            name, category, start, args = open_slices.pop(event.track_uuid)
            slices.append((pid, track, name, category, start, packet.timestamp - start, args))
        elif event.type == PB.TrackEvent.TYPE_INSTANT:
            instants.append((pid, track, event.name, event.categories[0], packet.timestamp, args))
        elif event.type == PB.TrackEvent.TYPE_COUNTER:
            field = event.WhichOneof("counter_value_field")
            counters.append((pid, track, packet.timestamp, float(getattr(event, field))))
    names = {tracks[uuid][0]: tracks[uuid][1] for uuid in processes}
    return first, names, sorted(slices), sorted(instants), sorted(counters), logs, batches


class ProtoTraceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.json_path = os.path.join(WORK, "run.json")
        cls.proto_path = os.path.join(WORK, "run.pftrace")
        run(cls.json_path)
        run(cls.proto_path)
        cls.json = json_records(cls.json_path)
        cls.proto = proto_records(cls.proto_path)

    def test_the_first_packet_declares_the_clocks_and_starts_the_sequence(self):
        first = self.proto[0]
        self.assertTrue(first.first_packet_on_sequence)
        self.assertEqual(first.sequence_flags, PB.TracePacket.SEQ_INCREMENTAL_STATE_CLEARED)
        self.assertEqual(first.trace_packet_defaults.timestamp_clock_id, 64)
        clocks = {clock.clock_id: clock for clock in first.clock_snapshot.clocks}
        self.assertEqual(clocks[64].unit_multiplier_ns, 1000)
        self.assertIn(PB.BUILTIN_CLOCK_BOOTTIME, clocks)
        self.assertIn(PB.BUILTIN_CLOCK_REALTIME, clocks)

    def test_the_rest_comes_in_compressed_batches_perfetto_accepts(self):
        batches = self.proto[6]
        self.assertTrue(batches)
        self.assertLess(max(batches), 512 * 1024)

    def test_processes_slices_and_instants_are_the_same(self):
        processes, slices, instants, _ = self.json
        self.assertEqual(self.proto[1], processes)
        self.assertEqual(self.proto[2], slices)
        self.assertEqual(self.proto[3], instants)
        self.assertTrue(slices or instants, "the run drew nothing: the comparison would prove nothing")

    def test_counters_are_the_same_samples(self):
        expected = self.json[3]
        actual = self.proto[4]
        self.assertEqual(len(actual), len(expected))
        for want, got in zip(expected, actual):
            self.assertEqual(got[:3], want[:3])
            self.assertAlmostEqual(got[3], want[3], delta=abs(want[3]) * 1e-7)

    def test_every_log_line_of_the_controller_is_in_the_android_log(self):
        logs = self.proto[5]
        self.assertTrue(logs, "no log line in the trace")
        for _pid, _timestamp, prio, tag, _message in logs:
            self.assertEqual(tag, "VelPerfCtrl")
            self.assertIn(prio, (PB.PRIO_DEBUG, PB.PRIO_INFO, PB.PRIO_WARN, PB.PRIO_ERROR))
        warnings = sorted(i[2] for i in self.json[2] if i[1] == "warnings and errors")
        self.assertEqual(sorted(m for _p, _t, prio, _tag, m in logs if prio >= PB.PRIO_WARN), warnings)
        if os.path.basename(TOOL).startswith("vel_replay"):
            capture = os.path.join(WORK, "run.logcat.txt")
            run(os.path.join(WORK, "again.pftrace"), "--logcat", capture)
            with open(capture, errors="replace") as f:
                lines = [line.rstrip("\n") for line in f if "VelPerfCtrl" in line]
            self.assertEqual([m for *_rest, m in logs], [line.split(": ", 1)[1] for line in lines])
            # The capture's clock starts at 01-01 00:00:00.000 at virtual time 0, in milliseconds.
            def millis(line):
                hours, minutes, seconds = line.split()[1].split(":")
                return round((int(hours) * 3600 + int(minutes) * 60 + float(seconds)) * 1000)
            self.assertEqual([t // 1_000_000 for _p, t, *_rest in logs], [millis(line) for line in lines])
        elif INPUT.endswith(".txt"):
            # Each log line of the trace is a line of the capture: its pid, its message, and its time
            # on the wall clock (a line without a year is read as of the year 2000).
            written = set()
            with open(INPUT, errors="replace") as f:
                for line in f:
                    if " VelPerfCtrl: " not in line:
                        continue
                    fields = line.split()
                    date = [int(x) for x in fields[0].split("-")]
                    year, month, day = date if len(date) == 3 else [2000] + date
                    hours, minutes, seconds = fields[1].split(":")
                    whole, fraction = seconds.split(".")
                    at = datetime.datetime(year, month, day, int(hours), int(minutes), int(whole),
                                           tzinfo=datetime.timezone.utc)
                    ns = int(at.timestamp()) * 1_000_000_000 + int(fraction.ljust(9, "0"))
                    written.add((int(fields[2]), ns, line.rstrip("\n").split(" VelPerfCtrl: ", 1)[1]))
            for pid, timestamp, _prio, _tag, message in logs:
                self.assertIn((pid, timestamp, message), written)


if __name__ == "__main__":
    unittest.main()
