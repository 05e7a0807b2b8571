"""One process's panel: the hint and lock bands along its top, each session's frame rate with the
policy's total and ranges, the sessions from enrolment to removal, and the controller's markers;
and the labels and marks placed once the picture's layout is fixed."""

import math
import textwrap

import graphics
import trace_model
from graphics import DPI
from trace_model import HIGH_RANGE, HINT_LOW, HINT_UHD_HIGH, LOW_RANGE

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
        self.messages = []  # the lines of the warning and error texts beside the panel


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
                handles.append((graphics.patches.Patch(facecolor=colour, edgecolor=colour),
                                "%s, %dx" % (name, sum(item[2] for item in held))))
            if unheld:
                ax.broken_barh([(seconds(s), seconds(e - s)) for s, e, _, _ in unheld],
                               (row + 0.1, 0.8), facecolor="white", edgecolor=colour, linewidth=0.8,
                               hatch="////")
                handles.append((graphics.patches.Patch(facecolor="white", edgecolor=colour, hatch="////"),
                                "%s, not held, %dx" % (name, sum(item[2] for item in unheld))))
            for s, e, _, info in slices.items:
                panel.band_labels.append((ax, row + 0.5, seconds(s), seconds(e), label,
                                          not info.get("held", True)))
    if not proc.hints:
        handles.append((graphics.patches.Patch(facecolor="white", edgecolor="#999999"), "no hint in force"))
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
        handles.append((graphics.patches.Patch(facecolor="none", edgecolor="none"),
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
    handles.append((graphics.patches.Patch(color=HINT_COLOURS[HINT_LOW], alpha=2 * BAND_ALPHA),
                    "total %g-%g: 0x%X low frame rate" % (LOW_RANGE + (HINT_LOW,))))
    handles.append((graphics.patches.Patch(color=HINT_COLOURS[HINT_UHD_HIGH], alpha=2 * BAND_ALPHA),
                    "total %g-%g, one 2160p session:\n0x%X%s" % (HIGH_RANGE + (HINT_UHD_HIGH, above))))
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
        handles.append((graphics.patches.Patch(facecolor="none", edgecolor="none"),
                        "%s%d more sessions not drawn\n(only the first %d are)"
                        % ("at least " if count >= trace_model.COUNTED_PIDS else "", count,
                           trace_model.MAX_SESSIONS)))
    if any_enrolment:
        handles.append((graphics.Line2D([], [], linestyle="none", **ENROLMENT), "enrolment"))
    if any_removal:
        handles.append((graphics.Line2D([], [], linestyle="none", **REMOVAL), "removal"))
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
            handles.append((graphics.Line2D([], [], linestyle="none", marker=marker, markerfacecolor=face,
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
