"""Reads a run's trace-event JSON in one streaming pass into what the picture needs, per process.

Memory is bounded by the picture, not by the trace: every series keeps at most COLUMNS time columns,
and a column keeps its first, lowest, highest and last sample. When a later time arrives the
columns double in width and neighbours merge, so a long run costs no more than a short one. Slices
and markers merge the same way, but never vanish: a merged slice covers every slice it took in, and
a column of markers keeps its count. What a trace may hold is bounded too: its nesting, the processes,
sessions and band names modelled, the length of a text; past a bound the rest is counted, so that
the picture can say what it leaves out.
"""

import errno
import math
import os
import re
import sys

try:
    import ijson
except ImportError as error:  # the plotter names the package before it reads anything
    ijson = None
    IJSON_MISSING = error

from guarded_json import BLOCK, LONG_NUMBER, MAX_DEPTH, Guarded, TooDeep, TooLongNumber, other_data, short_error

# Columns kept per series; at least twice the plot's width in pixels, so that every pixel column
# still sees its own minimum and maximum after the last doubling.
COLUMNS = 4096

# The controller's rules (its hint ids and the policy's bands, its log tag) are the library's:
# library_rules.py is written by the build from the library's header, beside the launcher's modules
# (the build's tools/plot/rules, on PYTHONPATH when this file is run from the source tree).
try:
    from library_rules import CONTROLLER_TAG, HIGH_RANGE, HINT_LOW, HINT_UHD_HIGH, LOW_RANGE
    RULES_MISSING = None
except ImportError as error:  # the plotter says so before it reads anything
    if error.name != "library_rules":
        raise
    CONTROLLER_TAG = HIGH_RANGE = HINT_LOW = HINT_UHD_HIGH = LOW_RANGE = None
    RULES_MISSING = ("cannot draw without the library's rules: library_rules.py, which the build writes "
                     "into its tools/plot/rules, is not on the module path (run the build's tools/plot/vel_plot)")

# Distinct message texts kept per marker kind; the rest are counted together.
MESSAGE_TEXTS = 64

# What one trace may hold, past which the rest is counted and named in a note, not modelled: every
# modelled process, session or band costs memory and drawing time, and a trace from a device holds
# a handful of each.
MAX_PROCESSES = 16  # modelled, in order of first event; the picture draws the busiest of them
MAX_SESSIONS = 32  # per process
MAX_LABELS = 32  # distinct hint names, and lock names, per process
# Distinct pids counted beyond the modelled ones; past this the note says "at least".
COUNTED_PIDS = 1 << 16

# Characters kept of a text from the trace (a process name, a band label, a message): a label is a
# line in a picture, and a longer one only costs time to lay out.
MAX_TEXT = 120
CUT_MARK = "..."

# A rate or total past this many frames per second is drawn at this value and counted as clipped:
# an axis cannot reach 1e308, and no display refreshes faster.
RATE_LIMIT = 1e6

# Times are microseconds; past 2^53 a float no longer holds every one, and no run lasts 285 years.
TIME_LIMIT = 1 << 53

# The hardware beside the controller, from a device trace: vel_logcat writes what it holds as
# counters of this pid, named "device", each CPU's frequency in kHz and each power rail's mean power
# in microwatts. No process of the controller runs as pid 0.
DEVICE_PID = 0
FREQUENCY_SUFFIX = " frequency"
POWER_SUFFIX = " power"
# CPUs and rails modelled, in order of first sample; past these the rest is counted and named in the
# note. A device has a dozen CPUs and a few rails; a line per CPU past 16 is a tangle no one reads.
MAX_CPUS = 16
MAX_RAILS = 16
# Digits of a CPU number: a longer one is a name not understood, never parsed.
CPU_DIGITS = 9
# Distinct rail names, and device counters not understood, counted past the modelled ones (they
# are texts, up to MAX_TEXT characters each); past this the note says "at least".
COUNTED_NAMES = 4096
# Names of counters not understood kept for the note.
NOTE_NAMES = 4
# A frequency past 100 GHz, or a rail's power past a kilowatt, either way, is drawn at that value and
# counted as clipped: no phone's CPU or rail comes near either.
FREQUENCY_LIMIT = 1e8  # kHz
POWER_LIMIT = 1e9  # microwatts

OTHER_HINTS = "other hints"
OTHER_LOCKS = "other locks"

STDIN = "-"
STDIN_NAME = "<stdin>"


class TraceError(Exception):
    """The trace cannot be plotted; the message says why, for the user."""


def cut(text):
    """A text from the trace as a label: at most MAX_TEXT characters, the cut marked."""
    if len(text) <= MAX_TEXT:
        return text
    return text[:MAX_TEXT - len(CUT_MARK)] + CUT_MARK


def _value(sample, limit=RATE_LIMIT):
    """A counter sample as a float; None (a gap), or anything that is not a finite number, is NaN.
    A number past limit either way is held at it."""
    kind = type(sample)
    if kind is float:
        if not math.isfinite(sample):
            return math.nan
    elif kind is int:
        if abs(sample) > limit:
            return math.copysign(limit, sample)
        return float(sample)
    else:
        return math.nan
    if abs(sample) > limit:
        return math.copysign(limit, sample)
    return sample


def _clipped(sample, limit=RATE_LIMIT):
    return type(sample) in (int, float) and math.isfinite(sample) and abs(sample) > limit


class Grid:
    """Equal time columns counted from 0 that double in width until a span fits in COLUMNS."""

    def __init__(self):
        self.width = 1  # microseconds
        self.low = None
        self.high = None

    def place(self, ts):
        """Column of ts; returns (column, doublings) where doublings > 0 means merge first."""
        column = ts // self.width
        if self.low is None:
            self.low = self.high = column
            return column, 0
        low, high = min(self.low, column), max(self.high, column)
        doublings = 0
        while high - low >= COLUMNS:
            doublings += 1
            low >>= 1
            high >>= 1
            column >>= 1
        self.width <<= doublings
        self.low, self.high = low, high
        return column, doublings


class StepSeries:
    """A counter drawn as a step line: per column the first, lowest, highest and last sample."""

    def __init__(self):
        self.grid = Grid()
        self.columns = {}
        self.samples = 0
        self.known = 0  # samples with a number (not a gap)

    def add(self, ts, value):
        column, doublings = self.grid.place(ts)
        if doublings:
            self._merge(doublings)
        self.samples += 1
        nan = math.isnan(value)
        if not nan:
            self.known += 1
        cell = self.columns.get(column)
        if cell is None:
            lo = hi = None if nan else (ts, value)
            self.columns[column] = [(ts, value), lo, hi, (ts, value)]
            return
        if ts < cell[0][0]:
            cell[0] = (ts, value)
        if ts >= cell[3][0]:
            cell[3] = (ts, value)
        if not nan:
            if cell[1] is None or value < cell[1][1]:
                cell[1] = (ts, value)
            if cell[2] is None or value > cell[2][1]:
                cell[2] = (ts, value)

    def _merge(self, doublings):
        merged = {}
        for column in sorted(self.columns):
            cell = self.columns[column]
            target = column >> doublings
            into = merged.get(target)
            if into is None:
                merged[target] = cell
                continue
            # Columns are visited in time order, so cell is the later one.
            into[3] = cell[3]
            if cell[1] is not None and (into[1] is None or cell[1][1] < into[1][1]):
                into[1] = cell[1]
            if cell[2] is not None and (into[2] is None or cell[2][1] > into[2][1]):
                into[2] = cell[2]
        self.columns = merged

    def points(self):
        """Samples to draw as a post-step line, in time order; NaN values are gaps. Of samples at
        one time the last written comes last, so it is the value from then on, and the others stay
        in front of it, so that a spike shorter than a column still draws."""
        out = []
        for column in sorted(self.columns):
            seen = set()
            cell = [c for c in self.columns[column] if c is not None]
            for ts, value in sorted(cell, key=lambda sample: sample[0]):
                key = (ts, value if not math.isnan(value) else None)
                if key not in seen:
                    seen.add(key)
                    out.append((ts, value))
        return out

    def value_range(self):
        lows = [c[1][1] for c in self.columns.values() if c[1] is not None]
        highs = [c[2][1] for c in self.columns.values() if c[2] is not None]
        if not lows:
            return None
        return min(lows), max(highs)


class Slices:
    """Slices of one label; kept sorted and merged where they touch within a column's width."""

    def __init__(self):
        self.items = []  # [start, end, count, info]
        self.sorted = True

    def add(self, start, end, info):
        if self.items and start < self.items[-1][0]:
            self.sorted = False
        self.items.append([start, end, 1, info])
        if len(self.items) > 2 * COLUMNS:
            self.compact()

    def compact(self, width=None):
        if not self.items:
            return
        if not self.sorted:
            self.items.sort(key=lambda item: item[0])
            self.sorted = True
        if width is None:
            span = max(item[1] for item in self.items) - self.items[0][0]
            width = max(1, span // COLUMNS)
        merged = [self.items[0]]
        for item in self.items[1:]:
            last = merged[-1]
            if item[0] - last[1] < width:
                last[1] = max(last[1], item[1])
                last[2] += item[2]
                last[3] = _merge_info(last[3], item[3])
            else:
                merged.append(item)
        self.items = merged

    def __len__(self):
        return sum(item[2] for item in self.items)


def _merge_info(a, b):
    """Slices merged into one are drawn as held when any of them was held."""
    merged = dict(a)
    if "held" in merged or "held" in b:
        merged["held"] = bool(a.get("held", True)) or bool(b.get("held", True))
    return merged


class Markers:
    """Instants of one kind, counted per column; the column keeps its earliest time."""

    def __init__(self):
        self.grid = Grid()
        self.columns = {}
        self.count = 0
        self.texts = {}
        self.other_texts = 0

    def add(self, ts, text):
        column, doublings = self.grid.place(ts)
        if doublings:
            merged = {}
            for old, (first, count) in self.columns.items():
                target = old >> doublings
                if target in merged:
                    merged[target] = (min(merged[target][0], first), merged[target][1] + count)
                else:
                    merged[target] = (first, count)
            self.columns = merged
        first, count = self.columns.get(column, (ts, 0))
        self.columns[column] = (min(first, ts), count + 1)
        self.count += 1
        if text in self.texts:
            self.texts[text] += 1
        elif len(self.texts) < MESSAGE_TEXTS:
            self.texts[text] = 1
        else:
            self.other_texts += 1

    def times(self):
        return sorted(first for first, _ in self.columns.values())


class DeviceSeries(StepSeries):
    """A counter of the device: kind is "cpu" (kHz) or "rail" (microwatts)."""

    def __init__(self, kind):
        super().__init__()
        self.kind = kind


class Device:
    """The device's counters: a step series per CPU (kHz) and per rail (microwatts)."""

    def __init__(self):
        self.cpus = {}  # cpu number -> StepSeries, in order of first sample
        self.rails = {}  # rail name -> StepSeries, in order of first sample
        self.series_by_name = {}  # counter name -> its series, for the names modelled
        self.unmodelled_cpus = set()  # cpu numbers past MAX_CPUS, at most COUNTED_PIDS
        # Rail names past MAX_RAILS, at most COUNTED_NAMES, in order of first sample: a rail has no
        # number, so the note names the first ones left out.
        self.unmodelled_rails = {}
        self.more_cpus = self.more_rails = False  # past those counts
        # Samples of device counters whose name says frequency or power of no CPU or rail, and the
        # first NOTE_NAMES of those names.
        self.not_understood = 0
        self.not_understood_names = []
        self.clipped_frequencies = 0
        self.clipped_power = 0
        # Samples no CPU or rail can give: below zero (drawn there), or no number (a gap in the line).
        self.negative = {"cpu": 0, "rail": 0}
        self.not_numbers = {"cpu": 0, "rail": 0}
        self.samples = 0
        self.first_ts = None
        self.last_ts = None

    def has_counters(self):
        return bool(self.cpus or self.rails)

    def feed(self, name, ts, args):
        """Takes a counter of the device; False when its name is no device counter's (not a CPU's
        frequency nor a rail's power), which leaves it to the process model."""
        series = self.series_by_name.get(name)
        if series is None:
            kind = _device_kind(name)
            if kind is None:
                return False
            series = self._series(name, *kind)
        self.samples += 1
        if self.first_ts is None or ts < self.first_ts:
            self.first_ts = ts
        if self.last_ts is None or ts > self.last_ts:
            self.last_ts = ts
        if series is _NOT_DRAWN:
            return True
        if series.kind == "cpu":
            sample = args.get("kHz")
            self.clipped_frequencies += _clipped(sample, FREQUENCY_LIMIT)
            value = _value(sample, FREQUENCY_LIMIT)
        else:
            sample = args.get("uW")
            self.clipped_power += _clipped(sample, POWER_LIMIT)
            value = _value(sample, POWER_LIMIT)
        if math.isnan(value):
            self.not_numbers[series.kind] += 1
        elif value < 0:
            self.negative[series.kind] += 1
        series.add(ts, value)
        return True

    def _series(self, name, kind, key):
        """The series of a counter seen for the first time, or _NOT_DRAWN past the bounds."""
        if kind == "cpu":
            table, limit, counted, bound = self.cpus, MAX_CPUS, self.unmodelled_cpus, COUNTED_PIDS
        elif kind == "rail":
            table, limit, counted, bound = self.rails, MAX_RAILS, self.unmodelled_rails, COUNTED_NAMES
        else:
            self.not_understood += 1
            name = cut(name)
            if len(self.not_understood_names) < NOTE_NAMES and name not in self.not_understood_names:
                self.not_understood_names.append(name)
            return _NOT_DRAWN
        series = table.get(key)
        if series is None:
            if len(table) >= limit:
                if key in counted:
                    pass
                elif len(counted) < bound:
                    if kind == "cpu":
                        counted.add(key)
                    else:
                        counted[key] = None
                elif kind == "cpu":
                    self.more_cpus = True
                else:
                    self.more_rails = True
                return _NOT_DRAWN
            series = table[key] = DeviceSeries(kind)
        # Only names modelled are remembered: the rest cost a look-up of their name each time.
        self.series_by_name[name] = series
        return series


# The series of a device counter past the bounds, or of a name not understood: counted, not drawn.
_NOT_DRAWN = object()

_CPU = re.compile(r"cpu ([0-9]{1,%d})\Z" % CPU_DIGITS)


def _device_kind(name):
    """('cpu', number) for "cpu N frequency", ('rail', name) for "NAME power", ('other', None) for
    a name that says frequency or power of no CPU or rail, None for any other counter."""
    if name.endswith(FREQUENCY_SUFFIX) and name.startswith("cpu "):
        found = _CPU.match(name, 0, len(name) - len(FREQUENCY_SUFFIX))
        return ("cpu", int(found.group(1))) if found else ("other", None)
    if name.endswith(POWER_SUFFIX):
        rail = name[:-len(POWER_SUFFIX)].strip()
        return ("rail", cut(rail)) if rail else ("other", None)
    return None


# Phases of the events the picture places in time: counters, instants and complete slices.
_PHASES = frozenset(("C", "i", "I", "X"))

# Instant categories drawn as markers; the rest (commands, service calls) only extend the run.
_MARKED = frozenset(("boost", "warning", "error", "instance"))

# Marker kinds, in the order of the rows they are drawn on.
MARKER_KINDS = ("instance", "boost", "boost refused", "warning", "error")


class Process:
    """Everything drawn for one pid."""

    def __init__(self, pid):
        self.pid = pid
        self.name = None
        self.rates = {}  # session id -> StepSeries, in order of first sample
        self.series_by_name = {}  # counter name -> its entry in rates
        self.total = StepSeries()
        self.hints = {}  # slice name -> Slices
        self.hint_ids = {}  # slice name -> hint id
        self.locks = {}
        self.sessions = {}  # session id -> Slices
        self.session_labels = {}
        self.markers = {kind: Markers() for kind in MARKER_KINDS}
        self.instance_times = []
        self.last_decrease = None  # latest time the session count fell
        self.session_count = None
        self.events = 0
        self.first_ts = None
        self.last_ts = None
        self.clipped = 0  # rates and totals held at RATE_LIMIT
        self.unmodelled_sessions = set()  # session ids past MAX_SESSIONS, at most COUNTED_PIDS

    def has_rates(self):
        return any(series.known for series in self.rates.values())


def _session_id(name, prefix):
    """'fps session 7' -> 7; anything else after the prefix is kept as text, cut."""
    rest = name[len(prefix):].strip()
    if len(rest) <= 24:
        try:
            return int(rest)
        except ValueError:
            pass
    return cut(rest)


def _number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)


class Trace:
    """The whole run: its processes and what otherData says about the clock."""

    def __init__(self, path=""):
        self.path = path
        self.processes = {}
        self.other = {}
        self.events = 0
        self.skipped = 0
        # Processes past MAX_PROCESSES: their pids (at most COUNTED_PIDS) and their events.
        self.unmodelled = set()
        self.unmodelled_events = 0
        self.unmodelled_more = False  # pids seen past COUNTED_PIDS
        self.names = {}  # pid -> process name, for pids with no event yet (at most COUNTED_PIDS)
        self.device = Device()

    def process(self, pid):
        """The model of pid, or None when MAX_PROCESSES are modelled and pid is not one of them."""
        proc = self.processes.get(pid)
        if proc is None:
            if len(self.processes) >= MAX_PROCESSES:
                return None
            proc = self.processes[pid] = Process(pid)
            proc.name = self.names.pop(pid, None)
        return proc

    def _unmodelled(self, pid):
        if pid in self.unmodelled:
            pass
        elif len(self.unmodelled) < COUNTED_PIDS:
            self.unmodelled.add(pid)
        else:
            self.unmodelled_more = True
        self.unmodelled_events += 1

    def feed(self, event):
        """Takes one event; what the picture does not draw still counts towards the run's span."""
        self.events += 1
        try:
            ph, pid, name = event["ph"], event["pid"], event["name"]
        except (TypeError, KeyError):
            self.skipped += 1
            return
        if type(pid) is not int or type(name) is not str:
            self.skipped += 1
            return
        args = event.get("args")
        if type(args) is not dict:
            args = {}
        if ph == "M":
            # A name alone takes no model: only a process with events does.
            if name == "process_name" and type(args.get("name")) is str:
                proc = self.processes.get(pid)
                if proc is not None:
                    proc.name = cut(args["name"])
                elif pid in self.names or len(self.names) < COUNTED_PIDS:
                    self.names[pid] = cut(args["name"])
            return
        ts = event.get("ts")
        if type(ts) is not int:
            if type(ts) is not float or not math.isfinite(ts):
                self.skipped += 1
                return
            ts = int(ts)
        if abs(ts) > TIME_LIMIT or ph not in _PHASES:
            self.skipped += 1
            return
        # The device's counters are drawn under every panel: they take no process's model.
        if pid == DEVICE_PID and ph == "C" and self.device.feed(name, ts, args):
            return
        # Only an event the picture can place takes a process's model.
        proc = self.processes.get(pid) or self.process(pid)
        if proc is None:
            self._unmodelled(pid)
            return
        proc.events += 1
        end = ts
        if ph == "C":
            self._counter(proc, name, ts, args)
        elif ph == "i" or ph == "I":
            cat = event.get("cat")
            if cat in _MARKED:
                self._instant(proc, cat, name, ts, args)
        elif ph == "X":
            dur = event.get("dur")
            if type(dur) in (int, float) and math.isfinite(dur) and dur > 0:
                end = ts + int(min(dur, TIME_LIMIT))
            self._slice(proc, event.get("cat"), name, ts, end, args)
        else:
            self.skipped += 1
            return
        if proc.first_ts is None or ts < proc.first_ts:
            proc.first_ts = ts
        if proc.last_ts is None or end > proc.last_ts:
            proc.last_ts = end

    def _counter(self, proc, name, ts, args):
        series = proc.series_by_name.get(name)
        if series is None and name.startswith("fps "):
            sid = _session_id(name, "fps session")
            series = proc.rates.get(sid)
            if series is None:
                if not _modelled_session(proc, sid):
                    return
                series = proc.rates[sid] = StepSeries()
            proc.series_by_name[name] = series
        # -1 is what the trace writes where a rate or the total has no number (Perfetto's counters
        # have no gaps): a gap here, as a null is.
        if series is not None:
            sample = args.get("fps")
            proc.clipped += _clipped(sample)
            series.add(ts, math.nan if sample == -1 else _value(sample))
        elif name == "policy total":
            sample = args.get("total")
            proc.clipped += _clipped(sample)
            proc.total.add(ts, math.nan if sample == -1 else _value(sample))
        elif name == "sessions":
            count = args.get("count")
            if _number(count):
                if proc.session_count is not None and count < proc.session_count:
                    proc.last_decrease = ts
                proc.session_count = count

    def _slice(self, proc, cat, name, start, end, args):
        if cat == "hint":
            name = _label(proc.hints, name, OTHER_HINTS)
            slices = proc.hints.setdefault(name, Slices())
            hint = args.get("hint")
            if _number(hint) and name != OTHER_HINTS:
                proc.hint_ids[name] = int(hint)
            slices.add(start, end, {"held": args.get("held", True) is not False})
        elif cat == "lock":
            # Handle 0: the service took the lock and gave nothing back, so nothing is held.
            name = _label(proc.locks, name, OTHER_LOCKS)
            proc.locks.setdefault(name, Slices()).add(start, end, {"held": args.get("handle") != 0})
        elif cat == "session":
            sid = args.get("id")
            if not _number(sid):
                sid = _session_id(name, "session")
            else:
                sid = int(sid)
            slices = proc.sessions.get(sid)
            if slices is None:
                if not _modelled_session(proc, sid):
                    return
                slices = proc.sessions[sid] = Slices()
            slices.add(start, end, {"enrolled": args.get("enrolment seen", True) is not False})
            if sid not in proc.session_labels:
                proc.session_labels[sid] = _session_label(sid, args)

    def _instant(self, proc, cat, name, ts, args):
        if cat == "boost":
            kind = "boost refused" if args.get("refused") is True else "boost"
        elif cat in ("warning", "error"):
            kind = cat
        elif cat == "instance":
            kind = "instance"
            if len(proc.instance_times) < COLUMNS:
                proc.instance_times.append(ts)
        else:
            return
        proc.markers[kind].add(ts, cut(name))

    def finish(self):
        """Sorts and merges every process's slices once the last event is in."""
        for proc in self.processes.values():
            for table in (proc.hints, proc.locks, proc.sessions):
                for slices in table.values():
                    slices.compact()

    def span(self):
        """(first, last) time of all processes and of the device's counters, in microseconds."""
        firsts = [p.first_ts for p in self.processes.values() if p.first_ts is not None]
        lasts = [p.last_ts for p in self.processes.values() if p.last_ts is not None]
        if self.device.has_counters():
            firsts.append(self.device.first_ts)
            lasts.append(self.device.last_ts)
        if not firsts:
            return None
        return min(firsts), max(lasts)


def _modelled_session(proc, sid):
    """Whether sid is, or may become, one of the process's modelled sessions; one past
    MAX_SESSIONS is counted instead."""
    if sid in proc.rates or sid in proc.sessions:
        return True
    if len(set(proc.rates) | set(proc.sessions)) < MAX_SESSIONS:
        return True
    if len(proc.unmodelled_sessions) < COUNTED_PIDS:
        proc.unmodelled_sessions.add(sid)
    return False


def _label(table, name, other):
    """The band a slice goes to: its own name, cut, until MAX_LABELS names are in the table; the
    rest share one band."""
    name = cut(name)
    if name in table or len(table) < MAX_LABELS - 1:
        return name
    return other


def _session_label(sid, args):
    width, height = args.get("width"), args.get("height")
    label = cut("session %s" % sid)
    if _number(width) and _number(height):
        label += " %dx%d" % (width, height)
    kind = args.get("kind")
    if _number(kind) and kind == 2:
        label += " encoder"
    return label


def display_name(path):
    return STDIN_NAME if path == STDIN else path


def read(path):
    """Reads the trace at path ("-": standard input) in one pass; raises TraceError with a message
    for the user."""
    name = display_name(path)
    trace = Trace(name)
    try:
        if path == STDIN:
            if sys.stdin is None:  # closed before the interpreter started
                raise OSError(errno.EBADF, os.strerror(errno.EBADF))
            if _read_pftrace(trace, sys.stdin.buffer):
                return trace
            stream = Guarded(sys.stdin.buffer)
            _read_events(trace, stream)
        else:
            with open(path, "rb") as raw:
                if _read_pftrace(trace, raw):
                    return trace
                stream = Guarded(raw)
                _read_events(trace, stream)
    except OSError as error:
        raise TraceError("%s: cannot read the trace: %s" % (name, error.strerror or error)) from None
    except TooDeep:
        raise TraceError("%s: not a trace: nested deeper than %d levels" % (name, MAX_DEPTH)) from None
    except TooLongNumber:
        raise TraceError("%s: not a trace: a number longer than %d bytes" % (name, LONG_NUMBER)) from None
    except ijson.JSONError as error:
        raise TraceError("%s: not a trace: %s" % (name, short_error(error))) from None
    trace.other = other_data(stream)
    trace.finish()
    return trace


def _read_pftrace(trace, raw):
    """Reads raw as a Perfetto trace when its first bytes are one's (told by content, whatever the
    file's name); False, with nothing read, when they are not."""
    import pftrace_model  # noqa: E402  (beside this file; only a Perfetto trace needs it)

    if not pftrace_model.looks_like_pftrace(raw.peek(1 << 16)[:1 << 16]):
        return False
    pftrace_model.read_into(trace, raw)
    trace.finish()
    return True


def _read_events(trace, stream):
    for event in ijson.items(stream, "traceEvents.item", use_float=True, buf_size=BLOCK):
        trace.feed(event)
