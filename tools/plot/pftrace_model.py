"""Reads a Perfetto trace (.pftrace) into the plotter's model, as the JSON trace of the same run
reads: the tools' own traces (track descriptors, slices, instants and counters of the track event
format) and a device's (its CPU frequencies from ftrace cpu_frequency events and sys_stats polls,
its power rails' energy). A Perfetto trace is told from a JSON one by its first bytes.

The trace is read a packet at a time, a compressed batch inflated in its place, so that memory
holds one packet, the slices still open and the state of each counter, never the whole file. The
messages are those of the project's schema (tools/timeline/proto/perfetto_trace.proto): the module
protoc generates from it is installed beside this file; from the source tree it is generated on
first use.
"""

import math
import os
import subprocess
import sys
import tempfile
import time
import zlib

from trace_model import CONTROLLER_TAG, DEVICE_PID, FREQUENCY_SUFFIX, POWER_SUFFIX, TraceError

# A packet larger than this is refused rather than held (the device-log reader's bound too), and so
# is a batch that inflates past it.
MAX_PACKET = 64 << 20
READ_BLOCK = 1 << 20

# The tools' counters and the argument each carries in the JSON trace; a Perfetto counter track
# holds one value, named by its track.
SERIES = {"policy total": "total", "sessions": "count", "hint in force": "mCurrentHintId",
          "lock handle": "mPerfLockHandle"}

# Clock ids of Perfetto's schema.
BOOTTIME, REALTIME = 6, 1
# A sequence-scoped clock (the tools write their run's clock as one).
FIRST_SEQUENCE_CLOCK = 64

_SCHEMA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "timeline", "proto",
                       "perfetto_trace.proto")
_pb = None


def _schema():
    """The generated messages: the installed module, or one protoc writes from the source tree."""
    global _pb
    if _pb is not None:
        return _pb
    try:
        import perfetto_trace_pb2 as module
    except ImportError as missing:
        if getattr(missing, "name", "") and missing.name.split(".")[0] == "google":
            raise TraceError("cannot read a Perfetto trace without python3-protobuf for %s (scripts/install-deps.sh "
                             "installs it)" % sys.executable) from None
        # Once imported the module no longer needs its file, so the folder goes at once.
        with tempfile.TemporaryDirectory(prefix="vel_plot_schema_") as folder:
            try:
                subprocess.run(["protoc", "-I", os.path.dirname(_SCHEMA), "--python_out", folder, _SCHEMA],
                               check=True, capture_output=True)
            except (OSError, subprocess.CalledProcessError) as error:
                raise TraceError("cannot read a Perfetto trace: the trace schema's module is not installed and "
                                 "protoc cannot write it (%s)" % error) from None
            sys.path.insert(0, folder)
            try:
                import perfetto_trace_pb2 as module
            except ImportError as error:
                raise TraceError("cannot read a Perfetto trace: %s" % error) from None
            finally:
                sys.path.remove(folder)
    _pb = module
    return module


def _varint(data, at):
    """(value, next position) of the varint at data[at:], or (None, at) when it is cut or too long."""
    value = shift = 0
    while at < len(data) and shift < 64:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        if byte < 0x80:
            return value, at
        shift += 7
    return None, at


# The wire type of each TracePacket field of Perfetto's public schema: varint for these numbers,
# length-delimited for the rest it gives (the device-log reader's table).
_VARINT_FIELDS = frozenset((3, 8, 10, 13, 41, 42, 58, 79, 87, 98))


def _packet_field_wire(field):
    if field in _VARINT_FIELDS:
        return 0
    if (1 <= field <= 12 or 33 <= field <= 75 or field in (77, 78, 86, 95, 107, 113, 115, 900)
            or 82 <= field <= 84 or 89 <= field <= 91 or 99 <= field <= 103 or 109 <= field <= 111
            or 117 <= field <= 120 or 122 <= field <= 135) and field not in (55, 56, 76):
        return 2
    return None


def looks_like_pftrace(head):
    """Whether head, the first bytes of a file, start a Perfetto trace: a Trace.packet field whose
    first packet decodes (as much of it as head holds) into fields of a packet, each of its own wire
    type. A JSON trace starts with a bracket or white space and decodes, if at all, into no packet."""
    if len(head) < 2 or head[0] != 0x0A:
        return False
    length, at = _varint(head, 1)
    if not length:
        return False
    packet = head[at:at + length]
    whole = len(packet) == length
    fields, pos = 0, 0
    while pos < len(packet):
        tag, pos = _varint(packet, pos)
        if tag is None:
            break
        if _packet_field_wire(tag >> 3) != (tag & 7):
            return False
        fields += 1
        value, pos = _varint(packet, pos)
        if value is None:
            break
        if tag & 7 == 2:
            pos += value
    if whole:
        return fields > 0 and pos == len(packet)
    return fields >= 2


class _Packets:
    """The packets of a Trace read from a stream, a compressed batch's in its place."""

    def __init__(self, stream, name):
        self.stream = stream
        self.name = name
        self.buffer = b""
        self.at = 0
        self.index = 0

    def _fail(self, why):
        raise TraceError("%s: not a trace: packet %d: %s" % (self.name, self.index + 1, why))

    def _fill(self, wanted):
        """At least wanted bytes buffered from the current position, unless the stream ends first."""
        while len(self.buffer) - self.at < wanted:
            block = self.stream.read(max(READ_BLOCK, wanted))
            if not block:
                return False
            self.buffer = self.buffer[self.at:] + block
            self.at = 0
        return True

    def _header(self):
        """(field, wire type, length or value) of the next Trace field, or None at the end."""
        self._fill(20)
        if self.at >= len(self.buffer):
            return None
        tag, at = _varint(self.buffer, self.at)
        if tag is None:
            self._fail("cut inside a field's tag")
        value, at = _varint(self.buffer, at)
        if value is None:
            self._fail("cut inside the packet's length")
        self.at = at
        return tag >> 3, tag & 7, value

    def __iter__(self):
        while True:
            header = self._header()
            if header is None:
                return
            field, wire, length = header
            if wire != 2:
                if wire != 0:
                    self._fail("a field of wire type %d where a packet should start" % wire)
                continue  # a number field of the Trace: no packet
            if length > MAX_PACKET:
                self._fail("claims %d bytes, more than a packet may hold" % length)
            if not self._fill(length):
                self._fail("cut: the trace ends inside it")
            data = self.buffer[self.at:self.at + length]
            self.at += length
            if field != 1:
                continue
            yield from self._inflated(data)

    def _inflated(self, data):
        pb = _schema()
        try:
            packet = pb.TracePacket.FromString(data)
        except Exception:  # the library's DecodeError, and a recursion limit
            self._fail("not a trace packet")
        if not packet.HasField("compressed_packets"):
            self.index += 1
            yield packet
            return
        inflater = zlib.decompressobj(15 + 32)
        try:
            inner = inflater.decompress(packet.compressed_packets, MAX_PACKET)
        except zlib.error:
            self._fail("a compressed batch is corrupt")
        if inflater.unconsumed_tail:
            self._fail("a compressed batch inflates past %d MiB" % (MAX_PACKET >> 20))
        # A batch is a Trace of its own, held whole already: decoded at once, at the library's speed.
        try:
            batch = pb.Trace.FromString(inner)
        except Exception:  # the library's DecodeError, and a recursion limit
            self._fail("a compressed batch holds a packet that is cut or no trace packet")
        for nested in batch.packet:
            self.index += 1
            yield nested


class _Clocks:
    """The trace's clock snapshots: each clock's time, in ns, beside CLOCK_BOOTTIME's."""

    def __init__(self):
        self.snapshots = []  # [(boottime ns, {clock: ns})], in the order read
        self.sequence_units = {}  # sequence clock id -> ns per unit
        self.single = {}  # clock in one snapshot alone -> CLOCK_BOOTTIME less it, ns
        self.several = set()  # clocks in more than one

    def add(self, snapshot):
        clocks = {}
        for clock in snapshot.clocks:
            unit = clock.unit_multiplier_ns or 1
            if clock.clock_id >= FIRST_SEQUENCE_CLOCK:
                self.sequence_units[clock.clock_id] = unit
            clocks[clock.clock_id] = clock.timestamp * unit
        if BOOTTIME in clocks:
            self.snapshots.append((clocks[BOOTTIME], clocks))
            # A clock in one snapshot alone is one shift from CLOCK_BOOTTIME (a tool's run clock).
            for clock, at in clocks.items():
                if clock in self.single or clock in self.several:
                    self.single.pop(clock, None)
                    self.several.add(clock)
                else:
                    self.single[clock] = clocks[BOOTTIME] - at

    def to_boottime(self, clock, ns):
        """ns on clock put on CLOCK_BOOTTIME by the last snapshot that has it (or the first one
        after); None when none has it."""
        if clock == BOOTTIME:
            return ns
        shift = self.single.get(clock)
        if shift is not None:
            return ns + shift
        best = None
        for boot, clocks in self.snapshots:
            if clock in clocks:
                if best is None or clocks[clock] <= ns:
                    best = boot - clocks[clock]
        return None if best is None else ns + best


class _Reader:
    """Turns packets into the events of the JSON trace, fed to the model as they come."""

    def __init__(self, trace):
        self.trace = trace
        self.clocks = _Clocks()
        self.sequence_clock = {}  # sequence -> its packets' default clock
        self.processes = {}  # track uuid -> pid
        self.tracks = {}  # track uuid -> pid of its process
        self.counters = {}  # track uuid -> (pid, name)
        self.open = {}  # track uuid -> [(ts, name, category, args)], the slices begun and not ended
        self.zero_boot = None  # CLOCK_BOOTTIME ns of the picture's time 0
        self.pending = []  # device samples read before time 0 is known: (boot ns, name, key, value)
        self.rails = {}  # rail index -> name
        self.energy = {}  # rail index -> (boot ns, energy uWs) of its last sample
        self.device_named = False
        self.device_last = {}  # device counter name -> its last value
        self.before = {}  # a tool's trace: device counter name -> (key, value) of its latest sample before 0
        self.run_clock = False  # a tool's trace: its run's clock snapshot came
        self.first_log = None  # CLOCK_REALTIME ns of the first log line read, of any tag
        self.first_line = None  # and of the controller's earliest

    def packet(self, packet):
        sequence = packet.trusted_packet_sequence_id
        if packet.HasField("trace_packet_defaults"):
            self.sequence_clock[sequence] = packet.trace_packet_defaults.timestamp_clock_id
        kind = packet.WhichOneof("data")
        if kind == "clock_snapshot":
            self.clocks.add(packet.clock_snapshot)
            if self.zero_boot is None:
                self._zero_from(packet.clock_snapshot)
            return
        clock = packet.timestamp_clock_id or self.sequence_clock.get(sequence) or BOOTTIME
        if kind == "track_descriptor":
            self._descriptor(packet.track_descriptor)
        elif kind == "track_event":
            self._event(packet.track_event, self._run_us(clock, packet.timestamp))
        elif kind == "ftrace_events" and packet.ftrace_events.HasField("cpu"):
            for event in packet.ftrace_events.event:
                if event.HasField("cpu_frequency"):
                    self._device(event.timestamp, "cpu %d%s" % (event.cpu_frequency.cpu_id, FREQUENCY_SUFFIX),
                                 "kHz", event.cpu_frequency.state)
        elif kind == "sys_stats" and packet.sys_stats.cpufreq_khz:
            boot = self.clocks.to_boottime(clock, packet.timestamp)
            if boot is not None:
                for cpu, khz in enumerate(packet.sys_stats.cpufreq_khz):
                    if khz:
                        self._device(boot, "cpu %d%s" % (cpu, FREQUENCY_SUFFIX), "kHz", khz)
        elif kind == "power_rails":
            self._rails(packet.power_rails)
        elif kind == "android_log" and self.zero_boot is None:
            # A device's trace has no run clock: time 0 is where vel_logcat puts it, the first log
            # line read or an earlier line of the controller, known at the end.
            for event in packet.android_log.events:
                if self.first_log is None:
                    self.first_log = event.timestamp
                if event.tag == CONTROLLER_TAG and (self.first_line is None or event.timestamp < self.first_line):
                    self.first_line = event.timestamp

    def _zero_from(self, snapshot):
        # The tools' run clock: its 0 is the picture's 0. A capture's run has the wall-clock time of
        # its first line there, which the JSON trace gives as otherData's origin; a replay has 0.
        # The run's time 0 is where the snapshot reads the run clock (the writer puts it past
        # BOOTTIME 0, so that what came before the run keeps its time).
        clocks = {clock.clock_id: clock.timestamp for clock in snapshot.clocks}
        if BOOTTIME in clocks and any(clock >= FIRST_SEQUENCE_CLOCK for clock in clocks):
            self.run_clock = True
            self._set_zero(clocks[BOOTTIME])
            if clocks.get(REALTIME):
                self._captured(clocks[REALTIME])

    def _captured(self, realtime_ns):
        seconds, ns = divmod(realtime_ns, 10**9)
        when = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(seconds))
        self.trace.other = {"clock": "capture", "origin": "%s.%06d UTC" % (when, ns // 1000)}

    def _set_zero(self, boot):
        self.zero_boot = boot
        pending, self.pending = self.pending, []
        for at, name, key, value in pending:
            self._device(at, name, key, value)

    def _run_us(self, clock, ts):
        if clock >= FIRST_SEQUENCE_CLOCK:
            ns = ts * self.clocks.sequence_units.get(clock, 1)
            boot = self.clocks.to_boottime(clock, ns)
        else:
            boot = self.clocks.to_boottime(clock, ts)
        if boot is None or self.zero_boot is None:
            return None
        return (boot - self.zero_boot) // 1000

    def _descriptor(self, track):
        if track.HasField("process"):
            pid = track.process.pid
            self.processes[track.uuid] = pid
            if track.process.process_name:
                self.trace.feed({"ph": "M", "pid": pid, "name": "process_name",
                                 "args": {"name": track.process.process_name}})
            return
        pid = self.processes.get(track.parent_uuid)
        if pid is None:
            return
        if track.HasField("counter"):
            self.counters[track.uuid] = (pid, track.name)
        else:
            self.tracks[track.uuid] = pid

    def _event(self, event, ts):
        uuid = event.track_uuid
        kind = event.type
        if ts is None:
            return
        if kind == event.TYPE_COUNTER:
            counter = self.counters.get(uuid)
            if counter is None:
                return
            pid, name = counter
            value = (event.double_counter_value if event.WhichOneof("counter_value_field") == "double_counter_value"
                     else event.counter_value)
            self.trace.feed({"ph": "C", "pid": pid, "name": name, "ts": ts, "args": {_series(name): value}})
            return
        pid = self.tracks.get(uuid, self.processes.get(uuid))
        if pid is None:
            return
        category = event.categories[0] if event.categories else None
        if kind == event.TYPE_SLICE_BEGIN:
            self.open.setdefault(uuid, []).append((ts, event.name, category, _args(event)))
        elif kind == event.TYPE_SLICE_END:
            stack = self.open.get(uuid)
            if stack:
                start, name, category, args = stack.pop()
                self.trace.feed({"ph": "X", "pid": pid, "name": name, "cat": category, "ts": start,
                                 "dur": ts - start, "args": args})
        elif kind == event.TYPE_INSTANT:
            self.trace.feed({"ph": "i", "pid": pid, "name": event.name, "cat": category, "ts": ts,
                             "args": _args(event)})

    def _rails(self, rails):
        for descriptor in rails.rail_descriptor:
            self.rails[descriptor.index] = descriptor.rail_name
        for data in rails.energy_data:
            # A rail's power between two samples, at the first one's time (as vel_logcat writes it);
            # a sample that does not go forward (a counter reset) gives none.
            boot = data.timestamp_ms * 1000000
            last = self.energy.get(data.index)
            self.energy[data.index] = (boot, data.energy)
            if last is not None and boot > last[0] and data.energy >= last[1]:
                name = self.rails.get(data.index) or "rail %d" % data.index
                power = (data.energy - last[1]) * 10**9 // (boot - last[0])
                self._device(last[0], name + POWER_SUFFIX, "uW", power)

    def _device(self, boot, name, key, value):
        if self.zero_boot is None:
            self.pending.append((boot, name, key, value))
            if len(self.pending) >= MAX_PENDING:
                self._zero_from_log()  # the log read so far tells it, as a live reader would
            return
        ts = (boot - self.zero_boot) // 1000
        if self.run_clock:
            # A tool's trace as its JSON twin holds them, which begins at the run's 0 (Perfetto's
            # JSON importer drops what comes before): a counter read before it is there with the
            # value it had then.
            if ts < 0:
                self.before[name] = (key, value)
                return
            held = self.before.pop(name, None)
            if held is not None and ts > 0:
                self._device_sample(0, name, *held)
        self._device_sample(ts, name, key, value)

    def _device_sample(self, ts, name, key, value):
        # A tool's trace as its JSON twin holds them: a sample only where the counter's value
        # changes. A device's own keeps every sample, to the end of the recording.
        if self.run_clock and self.device_last.get(name) == value:
            return
        if len(self.device_last) < MAX_DEVICE_COUNTERS or name in self.device_last:
            self.device_last[name] = value
        if not self.device_named:
            self.device_named = True
            self.trace.feed({"ph": "M", "pid": DEVICE_PID, "name": "process_name", "args": {"name": "device"}})
        self.trace.feed({"ph": "C", "pid": DEVICE_PID, "name": name, "ts": ts, "args": {key: value}})

    def _zero_from_log(self):
        wall = [t for t in (self.first_log, self.first_line) if t is not None]
        boot = self.clocks.to_boottime(REALTIME, min(wall)) if wall else None
        if boot is not None:
            self._captured(min(wall))
        else:
            # Nothing relates the log to the counters' clock: the first sample is time 0.
            boot = min(at for at, _, _, _ in self.pending)
        self._set_zero(boot)

    def finish(self):
        if self.zero_boot is None and self.pending:
            self._zero_from_log()
        for name, (key, value) in sorted(self.before.items()):  # as the JSON twin's end writes them
            self._device_sample(0, name, key, value)
        self.before.clear()


# Device samples of a device's trace held until its end tells where its time 0 is; past this many,
# the log read so far tells it.
MAX_PENDING = 1 << 18
# Device counters whose last value is remembered (a CPU's frequency, a rail's power).
MAX_DEVICE_COUNTERS = 4096


def _series(name):
    if name.startswith("fps "):
        return "fps"
    if name.endswith(FREQUENCY_SUFFIX):
        return "kHz"
    if name.endswith(POWER_SUFFIX):
        return "uW"
    return SERIES.get(name, "value")


def _args(event):
    args = {}
    for annotation in event.debug_annotations:
        kind = annotation.WhichOneof("value")
        if kind == "nested_value":
            args[annotation.name] = [v.int_value for v in annotation.nested_value.array_values]
        elif kind is not None:
            value = getattr(annotation, kind)
            args[annotation.name] = value if not isinstance(value, float) or math.isfinite(value) else None
    return args


def read_into(trace, stream):
    """Feeds the events of the Perfetto trace on stream to trace (a trace_model.Trace)."""
    reader = _Reader(trace)
    for packet in _Packets(stream, trace.path):
        reader.packet(packet)
    reader.finish()
