#!/usr/bin/python3
"""vel_plot: draws the trace of a replay or of a device log as one picture, a panel per process.

    vel_plot.py TRACE --out FILE.png|FILE.svg [--geometry FILE.json]

Each panel shows, over the run's own time: the hint in force and any lock as a labelled band along
the top; each session's frame rate as a step line from its first reported rate, with the policy's
total beside the low and high hint ranges; the sessions from enrolment to removal; the controller's
creation, boosts, warnings and errors as markers. Exit status 0 when the picture is written, 2 for
bad input (unreadable or malformed trace, an empty run, a run with no rate, an unwritable path).
"""

import argparse
import json
import math
import os
import sys
import textwrap

# The model sits beside this file; run from the source tree, it leaves no bytecode there.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
try:
    import matplotlib

    matplotlib.use("Agg")
    matplotlib.rcParams["svg.hashsalt"] = "vel_plot"
    # Names and messages come from the trace: a "$" in them is text, never a formula to typeset.
    matplotlib.rcParams["text.parse_math"] = False
    from matplotlib import patches
    from matplotlib.lines import Line2D
    import matplotlib.pyplot as plt

    import trace_model
    from trace_model import HIGH_RANGE, HINT_LOW, HINT_UHD_HIGH, LOW_RANGE, TraceError
except ImportError as error:
    missing = (error.name or "").split(".")[0]
    if missing not in ("matplotlib", "ijson"):
        raise
    sys.stderr.write("vel_plot: cannot draw without %s: install python3-%s (scripts/install-deps.sh "
                     "installs it) for %s\n" % (missing, missing, sys.executable))
    sys.exit(2)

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


class UsageError(Exception):
    """Bad arguments or output path; the message is for the user."""


def fail(message):
    print("vel_plot: %s" % message, file=sys.stderr)
    return 2


def check_output(path):
    ext = os.path.splitext(path)[1].lower()
    if ext not in FORMATS:
        raise UsageError("%s: cannot tell the picture format: use a name ending in .png or .svg"
                         % path)
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):
        raise UsageError("%s: cannot write the picture: no directory %s" % (path, directory))
    if os.path.isdir(path):
        raise UsageError("%s: cannot write the picture: it is a directory" % path)
    target = path if os.path.exists(path) else directory
    if not os.access(target, os.W_OK):
        raise UsageError("%s: cannot write the picture: permission denied" % path)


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
            others = len([s for s in order if colours[s] == OTHER_SESSION_COLOUR])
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


def panel_heights(lane_count):
    return [HINT_H, RATE_H, max(0.45, LANE_H * lane_count + 0.15), EVENTS_H]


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


def draw(trace, out, geometry_path=None):
    procs = [p for _, p in sorted(trace.processes.items()) if p.events]
    span = trace.span()
    if not procs or span is None:
        raise TraceError("%s: the run is empty: no events to draw" % trace.path)
    if not any(p.has_rates() for p in procs):
        raise TraceError("%s: the run reports no frame rate: nothing to plot" % trace.path)
    start, end = span
    start = min(start, 0)
    if end <= start:
        end = start + 1_000_000
    # A little room on both sides, so that a marker at the first or last instant is whole.
    margin = (end - start) // 60
    x_min, x_max = seconds(start - margin), seconds(end + margin)

    plans = [lane_plan(p) for p in procs]
    heights = []
    for index, (_, lane_count, _) in enumerate(plans):
        if index:
            heights.append(GAP_H)
        heights.extend(panel_heights(lane_count))
    fig_h = sum(heights) + 0.9
    fig = plt.figure(figsize=(WIDTH_IN, fig_h), dpi=DPI, layout="constrained")
    grid = fig.add_gridspec(len(heights), 2, height_ratios=heights, width_ratios=[1, LEGEND_SHARE],
                            hspace=0.0, wspace=0.02)
    panels = []
    row = 0
    first_ax = None
    for index, proc in enumerate(procs):
        if index:
            row += 1
        lanes, lane_count, crowded = plans[index]
        axes = []
        for part in range(4):
            ax = fig.add_subplot(grid[row + part, 0], sharex=first_ax)
            first_ax = first_ax or ax
            axes.append(ax)
        legend_ax = fig.add_subplot(grid[row:row + 3, 1])
        message_ax = fig.add_subplot(grid[row + 3, 1])
        for ax in (legend_ax, message_ax):
            ax.set_axis_off()
        panel = Panel(proc, axes, legend_ax, message_ax, lanes)
        order, colours = session_colours(proc)
        panel.colours = colours
        handles = draw_hints(panel, proc)
        handles += draw_rates(panel.rate_ax, proc, order, colours, end)
        handles += draw_sessions(panel, proc, lanes, lane_count, crowded, colours, end)
        handles += event_rows(panel.events_ax, proc)
        panel.hint_ax.set_title(title(trace, proc), loc="left", fontsize="medium", fontweight="bold")
        panel.events_ax.set_xlabel(x_label(trace))
        legend_ax.legend([h for h, _ in handles], [t for _, t in handles], loc="upper left",
                         fontsize="small", frameon=False, borderaxespad=0.0, handlelength=2.2)
        lines = message_lines(proc)
        if lines:
            message_ax.text(0.0, 1.0, "\n".join(lines), transform=message_ax.transAxes,
                            va="top", ha="left", fontsize="x-small", family="monospace")
        panels.append(panel)
        row += 4
    first_ax.set_xlim(x_min, x_max)
    for panel in panels:
        for ax in (panel.hint_ax, panel.rate_ax, panel.session_ax):
            ax.tick_params(axis="x", labelbottom=False)
        panel.events_ax.tick_params(axis="x", labelbottom=True)

    # Fix the layout, then write the slice labels where they fit: they never move the axes.
    fig.canvas.draw()
    fig.set_layout_engine("none")
    renderer = fig.canvas.get_renderer()
    for panel in panels:
        place_labels(panel, renderer)
        draw_markers(panel.events_ax, panel.proc, renderer)
        draw_session_marks(panel, renderer)

    # No date in an SVG and fixed ids: the same trace gives the same file.
    metadata = {"Date": None} if out.lower().endswith(".svg") else None
    try:
        fig.savefig(out, dpi=DPI, metadata=metadata)
    except OSError as error:
        raise UsageError("%s: cannot write the picture: %s" % (out, error.strerror or error)) from None
    if geometry_path:
        write_geometry(fig, panels, (x_min, x_max), out, geometry_path)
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
        data_x = ax.transData.inverted().transform((x, 0))[0]
        label.set_x(data_x)


def write_geometry(fig, panels, x_range, out, path):
    """Pixel positions (origin top left) of each panel's axes and rows, for checks that read the
    picture back."""
    width, height = fig.canvas.get_width_height()

    def box(ax):
        extent = ax.get_window_extent()
        return [extent.x0, height - extent.y1, extent.x1, height - extent.y0]

    def y_of(ax, y):
        return height - ax.transData.transform((x_range[0], y))[1]

    processes = []
    for panel in panels:
        proc = panel.proc
        to_px = [panel.hint_ax.transData.transform((x, 0))[0] for x in x_range]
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
        })
    data = {"picture": out, "size": [width, height], "x seconds": list(x_range),
            "x pixels": to_px if panels else [], "processes": processes}
    try:
        with open(path, "w") as stream:
            json.dump(data, stream, indent=1)
    except OSError as error:
        raise UsageError("%s: cannot write the geometry: %s" % (path, error.strerror or error)) from None


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="vel_plot", description="Draw the trace of vel_replay --trace or vel_logcat --trace "
        "as a picture, one panel per process.")
    parser.add_argument("trace", help="trace-event JSON written by vel_replay or vel_logcat")
    parser.add_argument("--out", required=True, help="picture to write: FILE.png or FILE.svg")
    parser.add_argument("--geometry", metavar="FILE.json",
                        help="also write the pixel positions of the axes and band rows")
    args = parser.parse_args(argv)
    try:
        check_output(args.out)
        if args.geometry:
            check_output_json(args.geometry)
        trace = trace_model.read(args.trace)
        draw(trace, args.out, args.geometry)
    except (TraceError, UsageError) as error:
        return fail(str(error))
    return 0


def check_output_json(path):
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory) or not os.access(directory, os.W_OK):
        raise UsageError("%s: cannot write the geometry: no writable directory %s" % (path, directory))


if __name__ == "__main__":
    sys.exit(main())
