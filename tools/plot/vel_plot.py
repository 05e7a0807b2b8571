#!/usr/bin/python3
"""vel_plot: draws the trace of a replay or of a device log as one picture, a panel per process.

    vel_plot TRACE --out FILE.png|FILE.svg [--geometry FILE.json] [--follow-symlinks]

Each panel shows, over the run's own time: the hint in force and any lock as a labelled band along
the top; each session's frame rate as a step line from its first reported rate, with the policy's
total beside the low and high hint ranges; the sessions from enrolment to removal; the controller's
creation, boosts, warnings and errors as markers. The busiest processes get a panel each; a note
names the rest. When the trace holds the device's counters (pid 0, which vel_logcat writes from a
device trace), each panel has under its hint band a line per CPU's frequency and one per power rail,
on the same time axis; a trace of those counters alone is drawn as those axes alone. Exit status 0
when the picture is written, 2 for bad input or usage (unreadable or malformed trace, an empty run,
a run with neither a rate nor a device counter, an output that cannot be written or is the trace).
The build writes a launcher, build/tools/plot/vel_plot, that runs this file with the interpreter it
found; run from the source tree, this file uses the python3 of its first line.
"""

import argparse
import errno
import json
import math
import os
import re
import signal
import stat
import sys
import tempfile
import textwrap

# The model sits beside this file; run from the source tree, it leaves no bytecode there.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

# Set by the launcher the build writes; run from the source tree, it comes from the project file.
VERSION = None

EXIT_BAD = 2


class MissingModule(Exception):
    """A module the plotter needs is not installed for this interpreter."""


def _missing(error):
    missing = (error.name or "").split(".")[0]
    if missing not in ("matplotlib", "ijson"):
        raise error
    return MissingModule("cannot draw without %s: install python3-%s (scripts/install-deps.sh "
                         "installs it) for %s" % (missing, missing, sys.executable))


import printable
import trace_model
from trace_model import HIGH_RANGE, HINT_LOW, HINT_UHD_HIGH, LOW_RANGE, TraceError

# Drawing needs matplotlib, which takes longer to load than most traces take to read: it is loaded
# only once the trace has been read, so that a refused trace costs little.
patches = Line2D = plt = matplotlib_legend = ticker = None


def load_matplotlib():
    global patches, Line2D, plt, matplotlib_legend, ticker
    try:
        import matplotlib

        matplotlib.use("Agg")
        matplotlib.rcParams["svg.hashsalt"] = "vel_plot"
        # Names and messages come from the trace: a "$" in them is text, never a formula to typeset.
        matplotlib.rcParams["text.parse_math"] = False
        from matplotlib import legend as loaded_legend
        from matplotlib import patches as loaded_patches
        from matplotlib import ticker as loaded_ticker
        from matplotlib.lines import Line2D as loaded_line
        import matplotlib.pyplot as loaded_plt
    except ImportError as error:
        raise _missing(error) from None
    patches, Line2D, plt, matplotlib_legend, ticker = (loaded_patches, loaded_line, loaded_plt, loaded_legend,
                                                       loaded_ticker)

FORMATS = (".png", ".svg")
DPI = 100
WIDTH_IN = 13.0
LEGEND_SHARE = 0.34  # of the main column's width

# Inches per part of a panel.
HINT_H = 0.6
RATE_H = 3.0
LANE_H = 0.3
EVENTS_H = 0.95
GAP_H = 0.5
MAX_LANES = 8
MAX_NAMED_SESSIONS = 8
MESSAGE_LINES = 6
MESSAGE_WIDTH = 50

# The device's axes under each hint band, and the characters of a rail's name in their legend.
DEVICE_H = {"frequency": 1.5, "power": 1.2}
DEVICE_LABEL = 32
# A series' colour is its place among those drawn: CPUs in number order, rails in order of first
# sample. Each palette's colours differ enough that a pixel tells its line.
CPU_COLOURS = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#17becf", "#8c564b", "#e377c2",
               "#7f7f7f", "#bcbd22", "#393b79", "#637939", "#8c6d31", "#843c39", "#7b4173", "#00e0a0"]
RAIL_COLOURS = ["#e6550d", "#31a354", "#756bb1", "#636363", "#3182bd", "#ad494a", "#a55194", "#e7ba52",
                "#17a768", "#1a1a7a", "#b5cf6b", "#843c39", "#f07cbf", "#00a0c8", "#7a4b00", "#c4342d"]
# Lines of legend text beside the device's axes per inch of their height; labels up to this many
# characters go two columns side by side in the legend's width; points between stacked legends.
LEGEND_ROWS_PER_INCH = 5.5
LEGEND_TWO_COLUMN_LABEL = 16
LEGEND_GAP_PT = 6

HINT_COLOURS = {HINT_LOW: "#5aa9e6", HINT_UHD_HIGH: "#f28e2b"}
OTHER_HINT_COLOUR = "#b07aa1"
LOCK_COLOURS = ["#9c755f", "#5f6b7a", "#c49a6c", "#4e3b2c"]
TOTAL_COLOUR = "#222222"
SESSION_COLOURS = ["#1f5fa8", "#2a9d3f", "#8e44ad", "#c0392b", "#17becf", "#7f6000", "#e377c2",
                   "#4d4d4d"]
OTHER_SESSION_COLOUR = "#a0a0a0"
BAND_ALPHA = 0.16
MARKER_SIZE = 7  # points
ENROLMENT = dict(marker=">", color="black", markersize=6)
REMOVAL = dict(marker="|", color="black", markersize=11, markeredgewidth=2)

MARKER_STYLE = {
    # kind: (row label, marker, face colour, edge colour, legend text)
    "instance": ("controller", "o", "#6a3d9a", "#6a3d9a", "controller created"),
    "boost": ("boost", "^", "#2a9d3f", "#2a9d3f", "sched boost"),
    "boost refused": ("boost", "^", "white", "#2a9d3f", "sched boost refused"),
    "warning": ("warning", "D", "#e0a800", "#8a6500", "warning"),
    "error": ("error", "X", "#d62728", "#7a0f10", "error"),
}
ROWS = ("controller", "boost", "warning", "error")
LETTER = {"warning": "W", "error": "E"}


# Processes drawn in one picture, the busiest first: each panel costs layout time that grows faster
# than the number of panels, and past a few no panel can be read.
MAX_PANELS = 6
NOTE_H = 0.5
NOTE_NAMES = 4  # processes the note names one by one


class UsageError(Exception):
    """Bad arguments or output path; the message is for the user."""


class CommandLineError(UsageError):
    """A mistake on the command line: the message is followed by where to read the usage."""


def escaped(text):
    """text with every byte that is not printable ASCII or part of a UTF-8 character as \\xHH (a
    byte that was not UTF-8 too), so that a name from the input cannot move the cursor or forge a
    line; as the other tools print it."""
    return printable.printable(text)


def print_error(text):
    """Writes a line to standard error, the bytes of a name that was not UTF-8 as they were; a
    closed or failing standard error leaves only the exit status to tell."""
    try:
        sys.stderr.buffer.write((text + "\n").encode("utf-8", "surrogateescape"))
        sys.stderr.flush()
    except (AttributeError, OSError, ValueError):
        pass


def fail(message):
    print_error("vel_plot: %s" % escaped(message))
    return EXIT_BAD


def identity(info):
    return (info.st_dev, info.st_ino)


def resolve_output(path, what, follow, taken, extensions=None):
    """The file path names once checked: a regular file or none, in a directory that exists, and
    none of the files in taken (device and inode of the input and the other outputs). A symbolic
    link is refused unless follow is set, and then it is where it points."""
    if extensions:
        ext = os.path.splitext(path)[1].lower()
        if ext not in extensions:
            raise UsageError("%s: cannot tell the picture format: use a name ending in .png or .svg"
                             % path)
    final = path
    try:
        if stat.S_ISLNK(os.lstat(path).st_mode):
            if not follow:
                raise UsageError("%s: cannot write the %s: it is a symbolic link (--follow-symlinks "
                                 "writes where it points)" % (path, what))
            final = os.path.realpath(path)
    except FileNotFoundError:
        pass
    except OSError as error:
        if error.errno != errno.ENOTDIR:
            raise UsageError("%s: cannot write the %s: %s" % (path, what, error.strerror)) from None
    directory = os.path.dirname(os.path.abspath(final))
    if not os.path.isdir(directory):
        raise UsageError("%s: cannot write the %s: no directory %s" % (path, what, directory))
    try:
        info = os.stat(final)
    except FileNotFoundError:
        info = None
    except OSError as error:
        raise UsageError("%s: cannot write the %s: %s" % (path, what, error.strerror)) from None
    if info is not None:
        if stat.S_ISDIR(info.st_mode):
            raise UsageError("%s: cannot write the %s: it is a directory" % (path, what))
        if not stat.S_ISREG(info.st_mode):
            raise UsageError("%s: cannot write the %s: it is not a regular file" % (path, what))
        for other, whose in taken:
            if identity(info) == other:
                raise UsageError("%s: cannot write the %s: it is the %s" % (path, what, whose))
    if not os.access(directory, os.W_OK):
        raise UsageError("%s: cannot write the %s: permission denied" % (path, what))
    return final


def write_replacing(final, shown, what, write):
    """Writes through write(stream) into a new file beside final, then renames it over final: a
    write that fails leaves whatever final held before, and no partial file."""
    directory = os.path.dirname(os.path.abspath(final))
    try:
        fd, temporary = tempfile.mkstemp(dir=directory, prefix=".%s." % os.path.basename(final),
                                         suffix=".part")
    except OSError as error:
        raise UsageError("%s: cannot write the %s: %s" % (shown, what, error.strerror or error)) from None
    try:
        try:
            mode = stat.S_IMODE(os.stat(final).st_mode)
        except OSError:
            umask = os.umask(0)
            os.umask(umask)
            mode = 0o666 & ~umask
        os.fchmod(fd, mode)
        with os.fdopen(fd, "wb") as stream:
            fd = None
            write(stream)
            stream.flush()
            os.fsync(stream.fileno())
        os.replace(temporary, final)
    except OSError as error:
        if fd is not None:
            os.close(fd)
        os.unlink(temporary)
        raise UsageError("%s: cannot write the %s: %s" % (shown, what, error.strerror or error)) from None
    except BaseException:
        if fd is not None:
            os.close(fd)
        os.unlink(temporary)
        raise


def lock_palette(proc):
    """A colour per lock name, in order of first appearance."""
    names = sorted(proc.locks, key=lambda name: proc.locks[name].items[0][0])
    return {name: LOCK_COLOURS[index % len(LOCK_COLOURS)] for index, name in enumerate(names)}


def hint_colour(proc, label):
    return HINT_COLOURS.get(proc.hint_ids.get(label), OTHER_HINT_COLOUR)


def seconds(us):
    return us / 1e6


class Panel:
    """The axes of one process and how they were drawn, for the geometry sidecar."""

    def __init__(self, proc, axes, legend_ax, message_ax, lanes):
        self.proc = proc
        self.hint_ax, self.rate_ax, self.session_ax, self.events_ax = axes
        self.legend_ax = legend_ax
        self.message_ax = message_ax
        self.lanes = lanes
        self.band_labels = []
        self.colours = {}
        self.session_marks = {}  # lane -> (enrolment times, removal times) in seconds
        self.legend = []  # the legend's texts, in order
        self.labels = []  # (row name, text, left, right) in pixels of each label written


def lane_plan(proc):
    """Session id -> lane: a session keeps one lane; sessions that never overlap share one. Past
    MAX_LANES, a session joins the lane that frees first and is drawn crowded there (no label)."""
    spans = []
    for sid, slices in proc.sessions.items():
        slices.compact()
        spans.append((slices.items[0][0], max(item[1] for item in slices.items), sid))
    spans.sort(key=lambda span: (span[0], span[1]))
    lane_end = []
    lanes = {}
    crowded = set()
    for start, end, sid in spans:
        for lane, busy_until in enumerate(lane_end):
            if busy_until <= start:
                lane_end[lane] = end
                lanes[sid] = lane
                break
        else:
            if len(lane_end) < MAX_LANES:
                lane_end.append(end)
                lanes[sid] = len(lane_end) - 1
            else:
                lane = min(range(len(lane_end)), key=lambda i: lane_end[i])
                lane_end[lane] = max(lane_end[lane], end)
                lanes[sid] = lane
                crowded.add(sid)
    return lanes, max(1, len(lane_end)), crowded


def session_colours(proc):
    order = list(proc.rates)
    for sid in proc.sessions:
        if sid not in order:
            order.append(sid)
    colours = {}
    for index, sid in enumerate(order):
        colours[sid] = (SESSION_COLOURS[index % len(SESSION_COLOURS)]
                        if index < MAX_NAMED_SESSIONS else OTHER_SESSION_COLOUR)
    return order, colours


def draw_hints(panel, proc):
    ax = panel.hint_ax
    ax.set_ylim(0, 2)
    ax.set_yticks([1.5, 0.5], ["hint", "lock"])
    ax.tick_params(axis="y", length=0)
    ax.tick_params(axis="x", labelbottom=False)
    ax.axhline(1.0, color="#cccccc", linewidth=0.6)
    handles = []
    lock_colours = lock_palette(proc)
    for row, table, colour_of in ((1, proc.hints, lambda label: hint_colour(proc, label)),
                                  (0, proc.locks, lock_colours.get)):
        for label in sorted(table, key=lambda name: table[name].items[0][0]):
            slices = table[label]
            colour = colour_of(label)
            held = [item for item in slices.items if item[3].get("held", True)]
            unheld = [item for item in slices.items if not item[3].get("held", True)]
            what = "hint" if row == 1 else "lock"
            name = label if label.startswith(what) else "%s %s" % (what, label)
            # An edge as wide as a pixel keeps the shortest slice visible.
            if held:
                ax.broken_barh([(seconds(s), seconds(e - s)) for s, e, _, _ in held], (row + 0.1, 0.8),
                               facecolor=colour, edgecolor=colour, linewidth=0.8)
                handles.append((patches.Patch(facecolor=colour, edgecolor=colour),
                                "%s, %dx" % (name, sum(item[2] for item in held))))
            if unheld:
                ax.broken_barh([(seconds(s), seconds(e - s)) for s, e, _, _ in unheld],
                               (row + 0.1, 0.8), facecolor="white", edgecolor=colour, linewidth=0.8,
                               hatch="////")
                handles.append((patches.Patch(facecolor="white", edgecolor=colour, hatch="////"),
                                "%s, not held, %dx" % (name, sum(item[2] for item in unheld))))
            for s, e, _, info in slices.items:
                panel.band_labels.append((ax, row + 0.5, seconds(s), seconds(e), label,
                                          not info.get("held", True)))
    if not proc.hints:
        handles.append((patches.Patch(facecolor="white", edgecolor="#999999"), "no hint in force"))
    return handles


def while_enrolled(points, ends):
    """A rate holds until the session leaves the table: each removal ends the line with a gap, and
    a session enrolled again has no rate until it reports one."""
    out = []
    ends = sorted(ends)
    at = 0
    for ts, value in points:
        while at < len(ends) and ends[at] < ts:
            if out and not math.isnan(out[-1][1]):
                out.append((ends[at], math.nan))
            at += 1
        out.append((ts, value))
    if at < len(ends) and out and not math.isnan(out[-1][1]):
        out.append((ends[at], math.nan))
    return out


def draw_rates(ax, proc, order, colours, span_end):
    handles = []
    lows, highs = [], []
    other_drawn = False
    for sid in order:
        series = proc.rates.get(sid)
        if series is None or not series.known:
            continue  # a session that never reported a rate has no line
        slices = proc.sessions.get(sid)
        if slices is not None and slices.items:
            points = while_enrolled(series.points(), [item[1] for item in slices.items])
        else:
            points = series.points()
            if points[-1][0] < span_end:
                points.append((span_end, points[-1][1]))
        xs = [seconds(t) for t, _ in points]
        ys = [v for _, v in points]
        colour = colours[sid]
        line, = ax.step(xs, ys, where="post", color=colour, linewidth=1.6, zorder=3)
        first = next(((t, v) for t, v in points if not math.isnan(v)), None)
        if first is not None:
            ax.plot([seconds(first[0])], [first[1]], "o", color=colour, markersize=4, zorder=4)
        value_range = series.value_range()
        if value_range:
            lows.append(value_range[0])
            highs.append(value_range[1])
        if colour != OTHER_SESSION_COLOUR:
            label = proc.session_labels.get(sid, "session %s" % sid)
            handles.append((line, "rate, %s" % label))
        elif not other_drawn:
            # The grey lines drawn: sessions past the named ones that report a number.
            others = len([s for s in order if colours[s] == OTHER_SESSION_COLOUR and s in proc.rates
                          and proc.rates[s].known])
            handles.append((line, "rate, %d more sessions" % others))
            other_drawn = True
    if proc.total.columns:
        points = proc.total.points()
        if points[-1][0] < span_end:
            points.append((span_end, points[-1][1]))
        line, = ax.step([seconds(t) for t, _ in points], [v for _, v in points], where="post",
                        color=TOTAL_COLOUR, linewidth=1.0, linestyle=(0, (4, 2)), zorder=2)
        handles.append((line, "policy total (rates summed, -1)"))
        value_range = proc.total.value_range()
        if value_range:
            lows.append(value_range[0])
            highs.append(value_range[1])
    if proc.clipped:
        handles.append((patches.Patch(facecolor="none", edgecolor="none"),
                        "%d rate%s past %g fps either way:\ndrawn at %g (clipped)"
                        % (proc.clipped, "" if proc.clipped == 1 else "s", trace_model.RATE_LIMIT,
                           trace_model.RATE_LIMIT)))
    top = max(highs + [LOW_RANGE[1]])
    if top >= 150:
        top = max(top, HIGH_RANGE[1])
    bottom = min(lows + [LOW_RANGE[0]])
    pad = 0.07 * (top - bottom)
    ax.set_ylim(bottom - (pad if bottom < 0 else 0.35 * pad), top + pad)
    ax.axhspan(*LOW_RANGE, color=HINT_COLOURS[HINT_LOW], alpha=BAND_ALPHA, linewidth=0, zorder=1)
    ax.axhspan(*HIGH_RANGE, color=HINT_COLOURS[HINT_UHD_HIGH], alpha=BAND_ALPHA, linewidth=0, zorder=1)
    above = "" if top + pad >= HIGH_RANGE[0] else ", above this scale"
    handles.append((patches.Patch(color=HINT_COLOURS[HINT_LOW], alpha=2 * BAND_ALPHA),
                    "total 0-45: 0x1502 low frame rate"))
    handles.append((patches.Patch(color=HINT_COLOURS[HINT_UHD_HIGH], alpha=2 * BAND_ALPHA),
                    "total 216-264, one 2160p session:\n0x1505%s" % above))
    ax.set_ylabel("frames per second")
    ax.grid(axis="y", color="#e6e6e6", linewidth=0.6, zorder=0)
    ax.tick_params(axis="x", labelbottom=False)
    return handles


def draw_sessions(panel, proc, lanes, lane_count, crowded, colours, span_end):
    ax = panel.session_ax
    ax.set_ylim(lane_count, 0)
    ax.set_yticks([])
    ax.set_ylabel("sessions", rotation=0, ha="right", va="center")
    ax.tick_params(axis="x", labelbottom=False)
    panel.session_marks = {}
    any_enrolment = any_removal = False
    for sid, slices in proc.sessions.items():
        lane = lanes[sid]
        colour = colours.get(sid, OTHER_SESSION_COLOUR)
        bars = [(seconds(s), seconds(e - s)) for s, e, _, _ in slices.items]
        ax.broken_barh(bars, (lane + 0.2, 0.6), facecolor=colour, alpha=0.35, edgecolor=colour,
                       linewidth=0.8)
        enrolments, removals = panel.session_marks.setdefault(lane, ([], []))
        for s, e, _, info in slices.items:
            if info.get("enrolled", True):
                enrolments.append(seconds(s))
            if removed(proc, e, span_end):
                removals.append(seconds(e))
            if sid not in crowded:
                panel.band_labels.append((ax, lane + 0.5, seconds(s), seconds(e),
                                          proc.session_labels.get(sid, "session %s" % sid), False))
        any_enrolment = any_enrolment or bool(enrolments)
        any_removal = any_removal or bool(removals)
    handles = []
    if proc.unmodelled_sessions:
        count = len(proc.unmodelled_sessions)
        handles.append((patches.Patch(facecolor="none", edgecolor="none"),
                        "%s%d more sessions not drawn\n(only the first %d are)"
                        % ("at least " if count >= trace_model.COUNTED_PIDS else "", count,
                           trace_model.MAX_SESSIONS)))
    if any_enrolment:
        handles.append((Line2D([], [], linestyle="none", **ENROLMENT), "enrolment"))
    if any_removal:
        handles.append((Line2D([], [], linestyle="none", **REMOVAL), "removal"))
    return handles


def draw_session_marks(panel, renderer):
    """Enrolment and removal marks, once the layout is fixed; close ones merge like markers."""
    spacing = marker_spacing(panel.session_ax, renderer)
    for lane, (enrolments, removals) in panel.session_marks.items():
        for times, style in ((enrolments, ENROLMENT), (removals, REMOVAL)):
            at = []
            for first, last in clusters(sorted(times), spacing):
                at.extend([(first + last) / 2] if last - first < spacing else [first, last])
            if at:
                panel.session_ax.plot(at, [lane + 0.5] * len(at), linestyle="none", zorder=3, **style)


def removed(proc, end, span_end):
    """A session slice that ends before the run does ends in a removal; one that ends with the run
    does only when the session count fell then (not when the run or the instance simply ends)."""
    if end in proc.instance_times:
        return False
    return end < span_end or proc.last_decrease == end


def clusters(times, spacing):
    """Groups sorted times whose neighbours are closer than spacing: (first, last) per group."""
    groups = []
    for at in times:
        if groups and at - groups[-1][1] < spacing:
            groups[-1][1] = at
        else:
            groups.append([at, at])
    return groups


def event_rows(ax, proc):
    """The marker rows and their legend entries; the markers come once the layout is fixed."""
    ax.set_ylim(len(ROWS) - 0.5, -0.5)
    ax.set_yticks(range(len(ROWS)), ROWS)
    ax.tick_params(axis="y", length=0)
    ax.grid(axis="y", color="#eeeeee", linewidth=0.6)
    handles = []
    for kind in trace_model.MARKER_KINDS:
        count = proc.markers[kind].count
        if count:
            _, marker, face, edge, text = MARKER_STYLE[kind]
            handles.append((Line2D([], [], linestyle="none", marker=marker, markerfacecolor=face,
                                   markeredgecolor=edge, markersize=MARKER_SIZE),
                            "%s (%d)" % (text, count)))
    return handles


def marker_spacing(ax, renderer):
    """A marker's width in the axis's data units, once its size on the page is known."""
    extent = ax.get_window_extent(renderer)
    low, high = ax.get_xlim()
    return MARKER_SIZE * DPI / 72.0 * (high - low) / extent.width


def draw_markers(ax, proc, renderer):
    """Markers closer than their width would pile up: a close group is one marker at its middle,
    a longer run of them a bar between a marker at each end."""
    spacing = marker_spacing(ax, renderer)
    for kind in trace_model.MARKER_KINDS:
        markers = proc.markers[kind]
        if not markers.count:
            continue
        row, marker, face, edge, _ = MARKER_STYLE[kind]
        y = ROWS.index(row)
        singles, runs = [], []
        for first, last in clusters([seconds(t) for t in markers.times()], spacing):
            if last - first < spacing:
                singles.append((first + last) / 2)
            else:
                runs.append((first, last))
        bar = face if face != "white" else edge
        for first, last in runs:
            ax.plot([first, last], [y, y], color=bar, linewidth=4, solid_capstyle="butt", zorder=2)
        ends = singles + [at for run in runs for at in run]
        ax.plot(ends, [y] * len(ends), linestyle="none", marker=marker, markerfacecolor=face,
                markeredgecolor=edge, markersize=MARKER_SIZE, zorder=3)


class DevicePlan:
    """What the device's axes show, the same under every panel: which axes, each line's colour and
    legend text, each axis's range in the counters' own units (kHz, microwatts) and the unit it is
    labelled in, and each axis's height, which grows until its legend fits beside it."""

    def __init__(self, device):
        self.device = device
        self.cpus = sorted(device.cpus)
        self.rails = list(device.rails)
        self.parts = (["frequency"] if self.cpus else []) + (["power"] if self.rails else [])
        self.cpu_colours = {cpu: CPU_COLOURS[index % len(CPU_COLOURS)] for index, cpu in enumerate(self.cpus)}
        self.rail_colours = {rail: RAIL_COLOURS[index % len(RAIL_COLOURS)]
                             for index, rail in enumerate(self.rails)}
        # GHz once a CPU reaches one, W once a rail does; below, MHz and mW keep the ticks whole.
        high = self._high(device.cpus.values())
        self.frequency_scale, self.frequency_unit = (1e6, "GHz") if high >= 1e6 else (1e3, "MHz")
        high = self._high(device.rails.values())
        self.power_scale, self.power_unit = (1e6, "W") if high >= 1e6 else (1e3, "mW")
        self.frequency_range = self._range(device.cpus.values(), self.frequency_scale)
        self.power_range = self._range(device.rails.values(), self.power_scale)
        self.labels = {"frequency": ["cpu %d" % cpu if device.cpus[cpu].known else "cpu %d, no number" % cpu
                                     for cpu in self.cpus],
                       "power": [device_label(rail) if device.rails[rail].known
                                 else "%s, no number" % device_label(rail) for rail in self.rails]}
        self.notes = {"frequency": self._notes("cpu", "frequency", device.clipped_frequencies,
                                               trace_model.FREQUENCY_LIMIT, "kHz"),
                      "power": self._notes("rail", "power", device.clipped_power, trace_model.POWER_LIMIT,
                                           "uW")}
        self.columns = {part: legend_columns(self.labels[part]) for part in self.parts}
        self.heights = {part: max(DEVICE_H[part], legend_height(self.legend_lines(part)))
                        for part in self.parts}

    def legend_lines(self, part):
        """Lines of text of the legend beside part's axis: its lines in columns, then its notes."""
        rows = -(-len(self.labels[part]) // self.columns[part])
        return rows + sum(text.count("\n") + 1 for text in self.notes[part])

    def _notes(self, kind, what, clipped, limit, unit):
        device = self.device
        notes = []
        if clipped:
            notes.append("%d %s sample%s past %g %s either way:\ndrawn at %g (clipped)"
                         % (clipped, what, "" if clipped == 1 else "s", limit, unit, limit))
        negative = device.negative[kind]
        if negative:
            notes.append("%d %s sample%s below zero, drawn there:\nno %s reads below zero"
                         % (negative, what, "" if negative == 1 else "s", "CPU" if kind == "cpu" else "rail"))
        missing = device.not_numbers[kind]
        if missing:
            notes.append("%d %s sample%s not a number:\nleft as a gap in the line"
                         % (missing, what, "" if missing == 1 else "s"))
        return notes

    @staticmethod
    def _high(series):
        ranges = [s.value_range() for s in series if s.value_range()]
        return max([high for _, high in ranges] + [0.0])

    @staticmethod
    def _range(series, unit):
        """From zero (or the lowest value below it) to the highest value, with room above it; one
        unit high when nothing rises above zero."""
        ranges = [s.value_range() for s in series if s.value_range()]
        bottom = min([low for low, _ in ranges] + [0.0])
        top = max([high for _, high in ranges] + [0.0])
        if top <= bottom:
            top = bottom + unit
        pad = 0.08 * (top - bottom)
        return [bottom - (pad if bottom < 0 else 0.0), top + pad]


def device_line(ax, series, scale, colour, span_end):
    """A counter of the device as a step line in the axis's unit; its last value holds to the end
    of the run, as a counter does until it is written again."""
    points = series.points()
    if points and not math.isnan(points[-1][1]) and points[-1][0] < span_end:
        points.append((span_end, points[-1][1]))
    line, = ax.step([seconds(t) for t, _ in points], [v / scale for _, v in points], where="post",
                    color=colour, linewidth=1.4, zorder=3)
    return line


# The label of the empty handle beside a note of the device's legend.
NOTE_HANDLE = "_note"


def device_label(text):
    return text if len(text) <= DEVICE_LABEL else text[:DEVICE_LABEL - 3] + "..."


def draw_device(axes, plan, span_end):
    """The device's axes of one panel: a line per CPU, a line per rail; returns each axis's legend
    entries, {part: ([(handle, text)] of its lines, [(handle, text)] of its notes)}."""
    device = plan.device
    legends = {}
    blank = patches.Patch(facecolor="none", edgecolor="none", label=NOTE_HANDLE)
    for part, keys, table, colours, scale, value_range, label in (
            ("frequency", plan.cpus, device.cpus, plan.cpu_colours, plan.frequency_scale,
             plan.frequency_range, "CPU (%s)" % plan.frequency_unit),
            ("power", plan.rails, device.rails, plan.rail_colours, plan.power_scale, plan.power_range,
             "rails (%s)" % plan.power_unit)):
        ax = axes.get(part)
        if ax is None:
            continue
        lines = [device_line(ax, table[key], scale, colours[key], span_end) for key in keys]
        ax.set_ylim(*(value / scale for value in value_range))
        ax.set_ylabel(label)
        # Plain numbers in the axis's own unit: no "1e6" or "+1.2" above the axis to read them by.
        ax.ticklabel_format(axis="y", style="plain", useOffset=False)
        # A few round ticks on an axis shorter than the rates': "0, 500" alone reads no level.
        ax.yaxis.set_major_locator(ticker.MaxNLocator(nbins=4, steps=[1, 2, 2.5, 5, 10]))
        ax.grid(axis="y", color="#e6e6e6", linewidth=0.6, zorder=0)
        ax.tick_params(axis="x", labelbottom=False)
        legends[part] = (list(zip(lines, plan.labels[part])), [(blank, text) for text in plan.notes[part]])
    return legends


def device_stack(parent, axes, legends, plan):
    """The legends of the device's axes for stack_legends: each axis's lines, then its notes."""
    stack = []
    for part in plan.parts:
        lines, notes = legends[part]
        stack += [(part, parent, axes[part], lines, plan.columns[part]),
                  (part + " notes", parent, axes[part], notes, 1)]
    return stack


def device_legend_texts(plan):
    """The device's legend texts in the order drawn, for the geometry."""
    return [text for part in plan.parts for text in plan.labels[part] + plan.notes[part]]


def device_note(device):
    """The lines of the note that name the device's counters left out."""
    parts = []
    if device.unmodelled_cpus:
        named = sorted(device.unmodelled_cpus)
        parts.append("%s%d more CPUs not drawn (the first %d seen are): %s%s"
                     % ("at least " if device.more_cpus else "", len(named), trace_model.MAX_CPUS,
                        ", ".join("cpu %d" % cpu for cpu in named[:NOTE_NAMES]),
                        ", and %d more" % (len(named) - NOTE_NAMES) if len(named) > NOTE_NAMES else ""))
    if device.unmodelled_rails:
        named = list(device.unmodelled_rails)
        parts.append("%s%d more rails not drawn (the first %d seen are): %s%s"
                     % ("at least " if device.more_rails else "", len(named), trace_model.MAX_RAILS,
                        ", ".join('"%s"' % device_label(rail) for rail in named[:NOTE_NAMES]),
                        ", and %d more" % (len(named) - NOTE_NAMES) if len(named) > NOTE_NAMES else ""))
    if device.not_understood:
        parts.append("%d sample%s of device counters named for no CPU or rail not drawn: %s"
                     % (device.not_understood, "" if device.not_understood == 1 else "s",
                        ", ".join('"%s"' % device_label(name) for name in device.not_understood_names)))
    lines = []
    for part in parts:
        lines.extend(textwrap.wrap(part, 150, max_lines=2, placeholder=" ..."))
    return lines


def legend_columns(labels):
    """Columns of a device axis's legend: two once there are more lines than one column holds
    beside the axis's least height, when the labels are short enough for two to fit side by side."""
    return 2 if len(labels) > LEGEND_ROWS_PER_INCH * min(DEVICE_H.values()) and \
        max(len(text) for text in labels) <= LEGEND_TWO_COLUMN_LABEL else 1


def legend_height(lines):
    """Inches that lines of legend text take."""
    return lines / LEGEND_ROWS_PER_INCH + 0.1


def stack_legends(fig, renderer, stack, follower=None):
    """Places legends top to bottom beside their axes once the layout is fixed: each starts at the
    top of its axis, or below the one above it where that one runs past, so none overlaps another;
    the text follower (top left anchored) moves down below the last where that one runs past it.
    stack is [(name, parent axes, anchor axes, entries, columns)]; returns {name: legend} of those
    placed (a legend with no entry is none)."""
    height = fig.bbox.height
    gap = LEGEND_GAP_PT * fig.dpi / 72.0
    placed = {}
    bottom = None
    for name, parent, anchor, entries, columns in stack:
        if not entries:
            continue
        # A note has no line to show: its text starts where a line's handle would.
        notes = all(handle.get_label() == NOTE_HANDLE for handle, _ in entries)
        top = anchor.get_window_extent(renderer).y1
        if bottom is not None:
            top = min(top, bottom - gap)
        left = parent.get_window_extent(renderer).x0
        legend = matplotlib_legend.Legend(
            parent, [h for h, _ in entries], [t for _, t in entries], loc="upper left",
            bbox_to_anchor=(left / fig.bbox.width, top / height), bbox_transform=fig.transFigure,
            fontsize="small", frameon=False, borderaxespad=0.0, borderpad=0.0, ncols=columns,
            handlelength=0.0 if notes else 2.2, handletextpad=0.0 if notes else 0.8)
        parent.add_artist(legend)
        bottom = legend.get_window_extent(renderer).y0
        placed[name] = legend
    if follower is not None:
        placed["messages"] = follower
    if follower is not None and bottom is not None:
        x, y = follower.get_transform().transform(follower.get_position())
        if y > bottom - gap:
            follower.set_transform(fig.transFigure)
            follower.set_position((x / fig.bbox.width, (bottom - gap) / height))
    return placed


def message_lines(proc):
    """The most frequent warning and error texts, wrapped to the legend column."""
    entries = []
    for kind in ("error", "warning"):
        markers = proc.markers[kind]
        for text, count in sorted(markers.texts.items(), key=lambda item: -item[1]):
            entries.append("%s %dx %s" % (LETTER[kind], count, " ".join(text.split())))
        if markers.other_texts:
            entries.append("%s %dx other texts" % (LETTER[kind], markers.other_texts))
    lines = []
    for index, entry in enumerate(entries):
        wrapped = textwrap.wrap(entry, MESSAGE_WIDTH, subsequent_indent="    ", max_lines=2,
                                placeholder="...")
        left = len(entries) - index
        # The last line left says how many texts did not fit, unless this one is the last.
        if len(lines) + len(wrapped) + (1 if left > 1 else 0) > MESSAGE_LINES:
            lines.append("... and %d more text%s" % (left, "" if left == 1 else "s"))
            break
        lines.extend(wrapped)
    return lines


def panel_heights(lane_count, device_heights=()):
    return ([HINT_H] + list(device_heights)
            + [RATE_H, max(0.45, LANE_H * lane_count + 0.15), EVENTS_H])


def x_label(trace):
    other = trace.other
    if other.get("clock") == "capture" or other.get("tool") == "vel_logcat":
        origin = other.get("origin")
        return "capture time (s)%s" % (" from %s" % origin if isinstance(origin, str) else "")
    return "virtual time (s)"


def title(trace, proc):
    name = proc.name or "pid %d" % proc.pid
    if trace.other.get("tool") == "vel_logcat" and not name.startswith("pid"):
        name = "%s (pid %d)" % (name, proc.pid)
    return name


def choose_panels(trace):
    """The processes drawn, in pid order: the MAX_PANELS with the most events, those that report a
    rate before those that do not; and the lines of a note naming those left out."""
    procs = [p for p in trace.processes.values() if p.events]
    busiest = sorted(procs, key=lambda p: (not p.has_rates(), -p.events, p.pid))
    drawn, left = busiest[:MAX_PANELS], busiest[MAX_PANELS:]
    parts = []
    if left:
        named = ", ".join("pid %d%s (%d events)" % (p.pid, ' "%s"' % p.name if p.name else "", p.events)
                          for p in left[:NOTE_NAMES])
        more = len(left) - NOTE_NAMES
        parts.append("%d more process%s not drawn (the %d with the most events are, those with a rate "
                     "first): %s%s"
                     % (len(left), "" if len(left) == 1 else "es", len(drawn), named,
                        ", and %d more" % more if more > 0 else ""))
    if trace.unmodelled:
        parts.append("%s%d processes after the first %d not read (%d events)"
                     % ("at least " if trace.unmodelled_more else "", len(trace.unmodelled),
                        trace_model.MAX_PROCESSES, trace.unmodelled_events))
    lines = []
    for part in parts:
        lines.extend(textwrap.wrap(part, 150, max_lines=2, placeholder=" ..."))
    return sorted(drawn, key=lambda p: p.pid), lines


def draw(trace, out, shown, geometry=None):
    """Draws the picture into out (a file path), named shown in messages; geometry is (file,
    shown) or None."""
    procs, note = choose_panels(trace)
    note += device_note(trace.device)
    plan = DevicePlan(trace.device) if trace.device.has_counters() else None
    span = trace.span()
    # The device's counters are a picture of their own when no process of the controller is in
    # the trace; without them, a run with no rate has nothing to show.
    if span is None or (not procs and plan is None):
        raise TraceError("%s: the run is empty: no events to draw" % trace.path)
    if plan is None and not any(p.has_rates() for p in procs):
        raise TraceError("%s: the run reports no frame rate: nothing to plot" % trace.path)
    load_matplotlib()
    start, end = span
    start = min(start, 0)
    if end <= start:
        end = start + 1_000_000
    # A little room on both sides, so that a marker at the first or last instant is whole.
    margin = (end - start) // 60
    x_min, x_max = seconds(start - margin), seconds(end + margin)

    device_parts = plan.parts if plan else []
    device_heights = [plan.heights[part] for part in device_parts]
    plans = [lane_plan(p) for p in procs]
    heights = []
    for index, (_, lane_count, _) in enumerate(plans):
        if index:
            heights.append(GAP_H)
        heights.extend(panel_heights(lane_count, device_heights))
    if not procs:
        heights.extend(device_heights)
    if note:
        heights.append(NOTE_H * len(note))
    fig_h = sum(heights) + 0.9
    fig = plt.figure(figsize=(WIDTH_IN, fig_h), dpi=DPI, layout="constrained")
    grid = fig.add_gridspec(len(heights), 2, height_ratios=heights, width_ratios=[1, LEGEND_SHARE],
                            hspace=0.0, wspace=0.02)
    panels = []
    # Per block of the device's axes: its pid or None, {part: axes}, and its legends once placed.
    device_blocks = []
    # Legends placed once the layout is fixed, top to bottom so that none runs into the next.
    stacks = []
    row = 0
    first_ax = None
    for index, proc in enumerate(procs):
        if index:
            row += 1
        lanes, lane_count, crowded = plans[index]
        axes = []
        for part in range(4 + len(device_parts)):
            ax = fig.add_subplot(grid[row + part, 0], sharex=first_ax)
            first_ax = first_ax or ax
            axes.append(ax)
        device_axes = dict(zip(device_parts, axes[1:1 + len(device_parts)]))
        del axes[1:1 + len(device_parts)]
        below = row + 1 + len(device_parts)  # the rate axis's row
        if device_parts:
            # The hints and the device's lines are explained beside them, the rest beside the rates.
            top_legend_ax = fig.add_subplot(grid[row:below, 1])
            legend_ax = fig.add_subplot(grid[below:below + 2, 1])
        else:
            top_legend_ax = legend_ax = fig.add_subplot(grid[row:row + 3, 1])
        message_ax = fig.add_subplot(grid[below + 2, 1])
        for ax in (top_legend_ax, legend_ax, message_ax):
            ax.set_axis_off()
        panel = Panel(proc, axes, legend_ax, message_ax, lanes)
        order, colours = session_colours(proc)
        panel.colours = colours
        hint_handles = draw_hints(panel, proc)
        device_handles = draw_device(device_axes, plan, end) if device_parts else {}
        handles = draw_rates(panel.rate_ax, proc, order, colours, end)
        handles += draw_sessions(panel, proc, lanes, lane_count, crowded, colours, end)
        handles += event_rows(panel.events_ax, proc)
        panel.hint_ax.set_title(title(trace, proc), loc="left", fontsize="medium", fontweight="bold")
        panel.events_ax.set_xlabel(x_label(trace))
        panel.legend = [t for _, t in hint_handles + handles]
        lines = message_lines(proc)
        message = None
        if lines:
            message = message_ax.text(0.0, 1.0, "\n".join(lines), transform=message_ax.transAxes,
                                      va="top", ha="left", fontsize="x-small", family="monospace")
        if device_parts:
            # Each legend beside its own axis: the hints, each CPU, each rail, then the rest.
            stack = [("hint", top_legend_ax, panel.hint_ax, hint_handles, 1)]
            stack += device_stack(top_legend_ax, device_axes, device_handles, plan)
            stacks.append((stack + [("rate", legend_ax, panel.rate_ax, handles, 1)], message))
        else:
            handles = hint_handles + handles
            legend_ax.legend([h for h, _ in handles], [t for _, t in handles], loc="upper left",
                             fontsize="small", frameon=False, borderaxespad=0.0, handlelength=2.2)
        panels.append(panel)
        if device_parts:
            device_blocks.append({"pid": proc.pid, "axes": device_axes, "legends": {}})
        row = below + 3
    if not procs:
        device_axes = {}
        for part in device_parts:
            ax = fig.add_subplot(grid[row, 0], sharex=first_ax)
            first_ax = first_ax or ax
            device_axes[part] = ax
            row += 1
        legend_ax = fig.add_subplot(grid[0:row, 1])
        legend_ax.set_axis_off()
        stacks.append((device_stack(legend_ax, device_axes, draw_device(device_axes, plan, end), plan), None))
        first_ax.set_title(trace.names.get(trace_model.DEVICE_PID, "device"), loc="left",
                           fontsize="medium", fontweight="bold")
        last_ax = device_axes[device_parts[-1]]
        last_ax.set_xlabel(x_label(trace))
        device_blocks.append({"pid": None, "axes": device_axes, "legends": {}})
    if note:
        note_ax = fig.add_subplot(grid[len(heights) - 1, :])
        note_ax.set_axis_off()
        note_ax.text(0.0, 0.5, "\n".join(note), transform=note_ax.transAxes, va="center", ha="left",
                     fontsize="small")
    first_ax.set_xlim(x_min, x_max)
    for panel in panels:
        for ax in (panel.hint_ax, panel.rate_ax, panel.session_ax):
            ax.tick_params(axis="x", labelbottom=False)
        panel.events_ax.tick_params(axis="x", labelbottom=True)
    if not procs:
        last_ax.tick_params(axis="x", labelbottom=True)

    # Fix the layout, then write the slice labels where they fit: they never move the axes.
    fig.canvas.draw()
    fig.set_layout_engine("none")
    renderer = fig.canvas.get_renderer()
    for block, (stack, message) in zip(device_blocks, stacks):
        block["legends"] = stack_legends(fig, renderer, stack, message)
        block["message"] = message
    for panel in panels:
        place_labels(panel, renderer)
        draw_markers(panel.events_ax, panel.proc, renderer)
        draw_session_marks(panel, renderer)

    # No date in an SVG and fixed ids: the same trace gives the same file.
    kind = os.path.splitext(shown)[1].lower().lstrip(".")
    metadata = {"Date": None} if kind == "svg" else None
    write_replacing(out, shown, "picture",
                    lambda stream: fig.savefig(stream, format=kind, dpi=DPI, metadata=metadata))
    if geometry:
        device = None
        if plan:
            device = {"plan": plan, "blocks": device_blocks, "legend": device_legend_texts(plan)}
        write_geometry(fig, panels, (x_min, x_max), shown, geometry, note, first_ax, device)
    plt.close(fig)


def place_labels(panel, renderer):
    """Writes a slice's name inside it when the text fits and meets no other label of its row."""
    placed = {}
    for ax, y, s, e, text, on_hatch in panel.band_labels:
        left, right = (ax.transData.transform((value, y))[0] for value in (s, e))
        ax_left, ax_right = ax.get_window_extent(renderer).x0, ax.get_window_extent(renderer).x1
        left, right = max(left, ax_left), min(right, ax_right)
        if right - left < 20:
            continue
        label = ax.text(0, y, text, fontsize="x-small", va="center", ha="left", clip_on=True,
                        bbox=dict(facecolor="white", edgecolor="none", pad=1.0) if on_hatch else None)
        extent = label.get_window_extent(renderer)
        width = extent.width + 12
        if width > right - left:
            label.remove()
            continue
        row = placed.setdefault((id(ax), y), [])
        x = left + 8  # clear of the enrolment marker
        if any(not (x + width <= a or x >= b) for a, b in row):
            label.remove()
            continue
        row.append((x, x + width))
        panel.labels.append({"axes": "hint" if ax is panel.hint_ax else "sessions", "y": y, "text": text,
                             "pixels": [x, x + width]})
        data_x = ax.transData.inverted().transform((x, 0))[0]
        label.set_x(data_x)


def write_geometry(fig, panels, x_range, out, geometry, note, first_ax, device):
    """Pixel positions (origin top left) of each panel's axes and rows, for checks that read the
    picture back."""
    width, height = fig.canvas.get_width_height()

    def pixel_box(extent):
        return [extent.x0, height - extent.y1, extent.x1, height - extent.y0]

    def box(ax):
        return pixel_box(ax.get_window_extent())

    def y_of(ax, y):
        return height - ax.transData.transform((x_range[0], y))[1]

    processes = []
    to_px = [first_ax.transData.transform((x, 0))[0] for x in x_range]
    for panel in panels:
        proc = panel.proc
        processes.append({
            "pid": proc.pid,
            "title": panel.hint_ax.get_title(loc="left"),
            "axes": {name: box(ax) for name, ax in (("hint", panel.hint_ax), ("rate", panel.rate_ax),
                                                     ("sessions", panel.session_ax),
                                                     ("events", panel.events_ax))},
            "rows": {"hint": y_of(panel.hint_ax, 1.5), "lock": y_of(panel.hint_ax, 0.5),
                     **{row: y_of(panel.events_ax, index) for index, row in enumerate(ROWS)}},
            "rate y": list(panel.rate_ax.get_ylim()),
            "session colours": {str(sid): colour for sid, colour in panel.colours.items()},
            "hint colours": {label: hint_colour(proc, label) for label in proc.hints},
            "hint id colours": {str(hint): HINT_COLOURS.get(hint, OTHER_HINT_COLOUR)
                                for hint in set(proc.hint_ids.values()) | set(HINT_COLOURS)},
            # The fill of each marker, and of the bar a dense run of them becomes.
            "marker colours": {kind: style[2] if style[2] != "white" else style[3]
                               for kind, style in MARKER_STYLE.items()},
            "session rows": {str(sid): y_of(panel.session_ax, lane + 0.5)
                             for sid, lane in panel.lanes.items()},
            "lock colours": lock_palette(proc),
            "legend": panel.legend,
            "labels": panel.labels,
            # Per lane, the times of the enrolment and removal marks before close ones merge.
            "session marks": {str(lane): {"enrolments": sorted(marks[0]), "removals": sorted(marks[1])}
                              for lane, marks in panel.session_marks.items()},
        })
    data = {"picture": out, "size": [width, height], "x seconds": list(x_range),
            "x pixels": to_px, "processes": processes, "note": note}
    if device:
        plan = device["plan"]
        # Ranges in the counters' own units, kHz and microwatts, whatever unit the axis is labelled in.
        data["device"] = {
            # Each block's legends by name: "hint", "rate", each part and its notes ("power notes"),
            # and the texts of the warnings and errors ("messages").
            "panels": [{"pid": block["pid"], "axes": {part: box(ax) for part, ax in block["axes"].items()},
                        "legends": {name: pixel_box(legend.get_window_extent())
                                    for name, legend in block["legends"].items()}}
                       for block in device["blocks"]],
            "cpus": plan.cpus, "rails": plan.rails,
            "cpu colours": {str(cpu): colour for cpu, colour in plan.cpu_colours.items()},
            "rail colours": plan.rail_colours,
            "frequency unit": plan.frequency_unit,
            "power unit": plan.power_unit,
            "frequency y kHz": plan.frequency_range if plan.cpus else None,
            "power y uW": plan.power_range if plan.rails else None,
            "legend": device["legend"],
        }
    text = json.dumps(data, indent=1).encode()
    write_replacing(geometry[0], geometry[1], "geometry", lambda stream: stream.write(text))


HELP = """Usage: vel_plot TRACE --out FILE.png|FILE.svg [--geometry FILE.json] [--follow-symlinks]
       vel_plot --help | --version

Draws the trace that vel_replay --trace or vel_logcat --trace wrote as one picture, a panel per
process (the %(panels)d with the most events; a note names the rest). When vel_logcat read a device
trace, each panel shows under its hint band each CPU's frequency and each power rail's power, at
most %(cpus)d CPUs and %(rails)d rails (the note names the rest).

arguments:
  TRACE               the trace-event JSON to draw; - reads it from standard input
  --out FILE          the picture to write: FILE.png or FILE.svg (the extension chooses)
  --geometry FILE     also write the pixel positions of the axes and band rows, as JSON
  --follow-symlinks   write where a symbolic link at --out or --geometry points (refused otherwise)
  --help              show this help and exit
  --version           show the version and exit

A picture is written beside its name and renamed over it, so a failed write keeps the old one. A
trace nested deeper than %(depth)d levels is refused; texts longer than %(text)d characters are cut;
rates past %(rate)g fps, CPU frequencies past %(frequency)g kHz and rail powers past %(power)g uW are
drawn at that value and counted in the legend; so are device samples below zero (drawn there) and
device samples that are no number (a gap). CPU frequencies are in MHz, or GHz once one reaches
1 GHz; rail powers in mW, or W once one reaches 1 W.

exit status:
  0  the picture is written
  2  bad input or usage: an unreadable or malformed trace, a run with no events or with neither a
     frame rate nor a device counter, an output that cannot be written or that is the trace
     itself, a Python without matplotlib or ijson; one line on standard error says why, and no
     picture is written
"""


def write_stdout(text):
    """Writes text to standard output; a failed write is an error, as for any other output."""
    try:
        if sys.stdout is None:  # closed before the interpreter started
            raise OSError(errno.EBADF, os.strerror(errno.EBADF))
        sys.stdout.write(text)
        sys.stdout.flush()
    except OSError as error:
        # Keep the interpreter's own flush at exit from failing again.
        try:
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        except (AttributeError, OSError):
            pass
        raise UsageError("error: cannot write standard output: %s"
                         % os.strerror(error.errno or errno.EIO)) from None


def project_version():
    """The version the project file declares, for a run from the source tree."""
    if VERSION:
        return VERSION
    listfile = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "CMakeLists.txt")
    try:
        with open(listfile) as stream:
            found = re.search(r"project\(\s*\S+\s+VERSION\s+([0-9.]+)", stream.read())
    except OSError:
        found = None
    return found.group(1) if found else "unknown"


OPTIONS = ("--out", "--geometry", "--follow-symlinks")


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise CommandLineError(message)


VALUE_OPTIONS = ("--out", "--geometry")


def parse_arguments(argv):
    words = argv[:argv.index("--")] if "--" in argv else argv
    for word in words:
        if word.startswith("-") and word != "-" and word.split("=", 1)[0] not in OPTIONS:
            raise CommandLineError("unknown option '%s'" % word.split("=", 1)[0])
    parser = _Parser(prog="vel_plot", add_help=False, allow_abbrev=False)
    parser.add_argument("trace", metavar="TRACE")
    parser.add_argument("--out", required=True)
    parser.add_argument("--geometry")
    parser.add_argument("--follow-symlinks", action="store_true")
    args, extra = parser.parse_known_args(argv)
    for word in extra:
        if word.startswith("-") and word != "-":
            raise CommandLineError("unknown option '%s'" % word.split("=", 1)[0])
        raise CommandLineError("unexpected argument '%s'" % word)
    for option, value in (("--out", args.out), ("--geometry", args.geometry)):
        if value == "":
            raise CommandLineError("option '%s' needs a non-empty value" % option)
    if args.trace == "":
        raise CommandLineError("the trace needs a non-empty name (- reads standard input)")
    return args


def input_identity(path):
    """Device and inode of the trace, when it is a file (standard input may be one too)."""
    try:
        info = os.fstat(0) if path == "-" else os.stat(path)
    except OSError:
        return None
    return identity(info) if stat.S_ISREG(info.st_mode) else None


class _HandedInput:
    """Standard input on another descriptor: read as it is, or failing as reading it fails."""

    def __init__(self, fd):
        self.buffer = self
        self.fd = fd
        self.pending = b""

    def peek(self, size=1):
        if not self.pending:
            self.pending = os.read(self.fd, max(size, 1 << 16))
        return self.pending

    def read(self, size=-1):
        if self.pending:
            data = self.pending if size < 0 else self.pending[:size]
            self.pending = self.pending[len(data):]
            return data
        if size >= 0:
            return os.read(self.fd, size)
        blocks = []
        while True:
            block = os.read(self.fd, 1 << 20)
            if not block:
                return b"".join(blocks)
            blocks.append(block)

    def fileno(self):
        return self.fd


def main(argv=None):
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    # The launcher hands over a standard input the interpreter could not take (a directory).
    handed = os.environ.pop("VEL_PLOT_STDIN_FD", None)
    if handed:
        sys.stdin = _HandedInput(int(handed))
    argv = sys.argv[1:] if argv is None else argv
    try:
        words = argv[:argv.index("--")] if "--" in argv else argv
        # An option's value is never the next option: "--out --help" lacks its value. A value given
        # twice is refused rather than one of them dropped.
        given = set()
        for index, word in enumerate(words):
            option = word.split("=", 1)[0]
            if option in VALUE_OPTIONS and (word == option or word.startswith(option + "=")):
                if option in given:
                    raise CommandLineError("option '%s' is given more than once" % option)
                given.add(option)
            if word.endswith("=") and word[:-1] in VALUE_OPTIONS:
                raise CommandLineError("option '%s' needs a non-empty value" % word[:-1])
            if word in VALUE_OPTIONS:
                following = words[index + 1] if index + 1 < len(words) else ""
                if following == "" or (following.startswith("-") and following != "-"):
                    raise CommandLineError("option '%s' needs a non-empty value" % word)
        if "--help" in words or "-h" in words:
            write_stdout(HELP % {"panels": MAX_PANELS, "depth": trace_model.MAX_DEPTH,
                                 "text": trace_model.MAX_TEXT, "rate": trace_model.RATE_LIMIT,
                                 "cpus": trace_model.MAX_CPUS, "rails": trace_model.MAX_RAILS,
                                 "frequency": trace_model.FREQUENCY_LIMIT, "power": trace_model.POWER_LIMIT})
            return 0
        if "--version" in words:
            write_stdout("vel_plot %s\n" % project_version())
            return 0
        args = parse_arguments(argv)
    except CommandLineError as error:
        print_error("vel_plot: error: %s\nRun 'vel_plot --help' for usage." % escaped(str(error)))
        return EXIT_BAD
    except UsageError as error:
        return fail(str(error))
    if trace_model.ijson is None:
        return fail(str(_missing(trace_model.IJSON_MISSING)))
    try:
        taken = []
        trace_id = input_identity(args.trace)
        if trace_id:
            taken.append((trace_id, "trace being read"))
        out = resolve_output(args.out, "picture", args.follow_symlinks, taken, FORMATS)
        geometry = None
        if args.geometry:
            if os.path.exists(out):
                taken.append((identity(os.stat(out)), "picture"))
            geometry = resolve_output(args.geometry, "geometry", args.follow_symlinks, taken)
            if os.path.abspath(geometry) == os.path.abspath(out):
                raise UsageError("%s: cannot write the geometry: it is the picture" % args.geometry)
            geometry = (geometry, args.geometry)
        trace = trace_model.read(args.trace)
        draw(trace, out, args.out, geometry)
    except (TraceError, UsageError, MissingModule) as error:
        return fail(str(error))
    return 0


if __name__ == "__main__":
    sys.exit(main())
