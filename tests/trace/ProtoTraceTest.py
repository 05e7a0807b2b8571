"""The protobuf trace holds what the JSON trace of the same run holds.

Each case runs a tool twice on one input, once writing JSON and once a .pftrace; the .pftrace is
decoded by protoc against Perfetto's own public schema (perfetto/perfetto_trace.proto beside this
file, with its licence; the reference decoder and schema, not the project's reader nor its subset),
and both are brought to the same plain records: slices, instants and counters by process and track,
with their times and args. The log lines of the .pftrace are compared with the tool's own capture of
the run (vel_replay --logcat) or with the capture read (vel_logcat). The track model is checked as
Perfetto reads it: unique uuids defined before use, children ordered explicitly as the JSON orders
them, no process of pid 0, counters that end with their session, the device's counters where a
device's trace keeps them.
"""

import datetime
import json
import os
import shutil
import subprocess
import tempfile
import unittest
import zlib

from google.protobuf import text_format

import trace_support

BATCH_BYTES = 256 * 1024  # the packets a compressed batch holds before it is written
SCHEMA = os.environ["VEL_TRACE_PROTO"]
TOOL = os.environ["VEL_TOOL"]
INPUT = os.environ["VEL_INPUT"]
EXTRA = ["--client-dir", os.environ["VEL_CLIENT_DIR"]] if "VEL_CLIENT_DIR" in os.environ else []
WORK = tempfile.mkdtemp(prefix="vel_proto_trace_")


def tearDownModule():
    # The folder of the module's files goes when its tests end, whatever they found.
    shutil.rmtree(WORK, ignore_errors=True)


def generated_module():
    return trace_support.schema_module(SCHEMA, WORK)


PB = generated_module()


ZERO_US = 1_000_000_000_000  # the run's time 0 on the trace's clock (ProtoTraceOutput::kZeroUs)


def run(trace_path, *more):
    command = [TOOL, INPUT, "--trace", trace_path, *EXTRA, *more]
    done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if done.returncode not in (0, 1):
        raise AssertionError(f"{' '.join(command)} exited {done.returncode}: {done.stderr}")


def without_nulls(args):
    return {key: value for key, value in args.items() if value is not None}


def json_changes(samples):
    """What the JSON trace keeps of a device counter's samples (time, value) in time order: the
    changes from time 0 on, the last value read before 0 standing at 0."""
    at_zero = [(max(0, ts), value) for ts, value in samples]
    kept = [s for i, s in enumerate(at_zero) if i + 1 == len(at_zero) or s[0] != 0 or at_zero[i + 1][0] != 0]
    return [s for i, s in enumerate(kept) if i == 0 or s[1] != kept[i - 1][1]]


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
        elif ph == "C" and event["pid"] != 0:  # pid 0: the device's counters, compared apart
            (value,) = event["args"].values()
            counters.append((event["pid"], event["name"], event["ts"], float(value)))
    processes.pop(0, None)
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
    """Every packet in file order, a compressed batch inflated where it stands; and the batch sizes,
    compressed and inflated, with the size of each batch's largest packet."""
    with open(path, "rb") as f:
        outer = decode(f.read())
    result, batches = [], []
    for packet in outer:
        if packet.HasField("compressed_packets"):
            inflated = zlib.decompress(packet.compressed_packets)
            inner = decode(inflated)
            largest = max(len(p.SerializeToString()) for p in inner)
            batches.append((len(packet.compressed_packets), len(inflated), largest))
            result.extend(inner)
        else:
            result.append(packet)
    return result, batches


def proto_records(path):
    trace, batches = packets(path)
    first = trace[0]
    tracks, processes, logs = {}, {}, []
    for packet in trace:
        if packet.HasField("timestamp"):
            packet.timestamp -= ZERO_US
        if packet.HasField("track_descriptor"):
            track = packet.track_descriptor
            if track.HasField("process"):
                processes[track.uuid] = track.process.pid
                tracks[track.uuid] = (track.process.pid, track.process.process_name)
            else:
                tracks[track.uuid] = (processes[track.parent_uuid], track.name)
    slices, instants, counters, open_slices, kinds = [], [], [], {}, {}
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
            kinds.setdefault(track, set()).add(field)
    names = {tracks[uuid][0]: tracks[uuid][1] for uuid in processes}
    return first, names, sorted(slices), sorted(instants), sorted(counters), logs, batches, trace, kinds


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
        # The run's 0 far from the trace clock's, so that what came before it keeps its time.
        self.assertEqual(clocks[64].timestamp, ZERO_US)
        self.assertEqual(clocks[PB.BUILTIN_CLOCK_BOOTTIME].timestamp, ZERO_US * 1000)
        self.assertIn(PB.BUILTIN_CLOCK_REALTIME, clocks)

    def test_the_rest_comes_in_compressed_batches_perfetto_accepts(self):
        batches = self.proto[6]
        self.assertTrue(batches)
        self.assertLess(max(compressed for compressed, _, _ in batches), 512 * 1024)
        # A batch is cut once its packets pass 256 KiB: every batch but the last has reached that,
        # and none holds more than one packet (and its framing) past it.
        for _, inflated, _ in batches[:-1]:
            self.assertGreaterEqual(inflated, BATCH_BYTES)
        for _, inflated, largest in batches:
            self.assertLessEqual(inflated, BATCH_BYTES + largest + 8)
        # The repeated texts and fields of a run's packets compress: a batch of any size is
        # deflated, never stored as it stands.
        for compressed, inflated, _ in batches:
            if inflated >= 16 * 1024:
                self.assertLess(compressed * 3, inflated)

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

    def test_tracks_are_defined_once_before_use_and_ordered_as_the_json_orders_them(self):
        defined = {}
        for packet in self.proto[7]:
            if packet.HasField("track_descriptor"):
                track = packet.track_descriptor
                self.assertNotIn(track.uuid, defined, "a uuid defined twice")
                if track.HasField("parent_uuid"):
                    self.assertIn(track.parent_uuid, defined, "a parent used before it is defined")
                defined[track.uuid] = track
            elif packet.HasField("track_event"):
                self.assertIn(packet.track_event.track_uuid, defined, "a track used before it is defined")
        processes = {uuid: track for uuid, track in defined.items() if track.HasField("process")}
        self.assertTrue(processes)
        with open(self.json_path) as f:
            document = json.load(f)
        places = {(e["pid"], e["tid"]): e["args"]["sort_index"] for e in document["traceEvents"]
                  if e["ph"] == "M" and e["name"] == "thread_sort_index"}
        names = {(e["pid"], e["tid"]): e["args"]["name"] for e in document["traceEvents"]
                 if e["ph"] == "M" and e["name"] == "thread_name"}
        expected = {(pid, names[key]): place for key, place in places.items() for pid in [key[0]]}
        ranks, counter_ranks = {}, {}
        for track in defined.values():
            if track.HasField("process"):
                self.assertNotEqual(track.process.pid, 0, "pid 0 is the idle process to Perfetto")
                self.assertEqual(track.child_ordering, PB.TrackDescriptor.EXPLICIT,
                                 "without it Perfetto ignores the children's ranks")
                continue
            pid = processes[track.parent_uuid].process.pid
            if track.HasField("counter"):
                counter_ranks.setdefault(pid, []).append(track.sibling_order_rank)
            else:
                ranks[(pid, track.name)] = track.sibling_order_rank
        self.assertEqual(ranks, expected)
        for pid, counted in counter_ranks.items():
            self.assertEqual(counted, sorted(counted), "counters in the order of their first sample")
            self.assertLess(max(counted), min([0] + [r for (p, _), r in ranks.items() if p == pid]))

    def test_counters_end_with_their_session_and_only_counts_are_integers(self):
        counters, kinds = self.proto[4], self.proto[8]
        ends = 0
        for pid, _track, _name, category, start, duration, args in self.proto[2]:
            if category != "session":
                continue
            rate = "fps session %d" % json.loads(args)["id"]
            samples = [(ts, value) for p, track, ts, value in counters if p == pid and track == rate]
            if samples and any(ts <= start + duration for ts, _ in samples):
                self.assertIn((start + duration, -1.0), samples, "%s goes on past its session" % rate)
                ends += 1
        for track, fields in kinds.items():
            double = track.startswith("fps session ") or track == "policy total"
            self.assertEqual(fields, {"double_counter_value" if double else "counter_value"}, track)
        if any(track.startswith("fps session ") for track in kinds):
            self.assertGreater(ends, 0)

    def test_the_devices_counters_are_where_a_devices_trace_keeps_them(self):
        with open(self.json_path) as f:
            document = json.load(f)
        cpus, rails = {}, {}
        for event in document["traceEvents"]:
            if event["ph"] != "C" or event["pid"] != 0:
                continue
            if event["name"].endswith(" frequency"):
                cpus.setdefault(int(event["name"].split()[1]), []).append((event["ts"], event["args"]["kHz"]))
            else:
                rails.setdefault(event["name"][:-len(" power")], []).append(event["ts"])
        frequencies, names, energies = {}, {}, {}
        for packet in self.proto[7]:
            self.assertFalse(packet.HasField("process_tree"))
            if packet.HasField("ftrace_events"):
                bundle = packet.ftrace_events
                self.assertTrue(bundle.HasField("cpu"), "Perfetto drops a bundle without its cpu")
                for event in bundle.event:
                    self.assertEqual(event.cpu_frequency.cpu_id, bundle.cpu)
                    frequencies.setdefault(bundle.cpu, []).append(
                        (event.timestamp // 1000 - ZERO_US, event.cpu_frequency.state))
            if packet.HasField("power_rails"):
                self.assertTrue(packet.power_rails.energy_data, "Perfetto counts a packet without energy as an error")
                for rail in packet.power_rails.rail_descriptor:
                    names[rail.index] = rail.rail_name
                for data in packet.power_rails.energy_data:
                    self.assertIn(data.index, names, "energy of a rail not described yet")
                    energies.setdefault(names[data.index], []).append((data.timestamp_ms, data.energy))
        # Every frequency read at its own time, of which the JSON keeps the changes from time 0 on
        # (Perfetto's JSON importer drops what comes before): a value read before is there at 0.
        self.assertEqual({cpu: json_changes(samples) for cpu, samples in frequencies.items()}, cpus)
        self.assertEqual(set(energies), set(rails))
        for rail, samples in energies.items():
            self.assertEqual([e for _, e in samples], sorted(e for _, e in samples), "%s: energy goes back" % rail)
            kept = {ms for ms, _ in samples}
            for ts in rails[rail]:
                if ts > 0:  # at 0: the power of an interval begun before it
                    self.assertIn((ts + ZERO_US) // 1000, kept, "%s: no energy where its power changes" % rail)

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
            # The library runs on the player's one thread: each line is that thread's in both.
            threads = [(event.pid, event.tid) for packet in self.proto[7] if packet.HasField("android_log")
                       for event in packet.android_log.events]
            self.assertEqual(threads, [(int(line.split()[2]), int(line.split()[3])) for line in lines])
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
