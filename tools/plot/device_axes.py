"""The device's axes under a panel's hint band: a step line per CPU's frequency and per rail's power,
their units and ranges, the legends stacked beside them so that none runs into the next, and the
note naming the counters left out."""

import math
import textwrap

import graphics
import trace_model
from graphics import NOTE_NAMES
from panels import seconds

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
    blank = graphics.patches.Patch(facecolor="none", edgecolor="none", label=NOTE_HANDLE)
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
        ax.yaxis.set_major_locator(graphics.ticker.MaxNLocator(nbins=4, steps=[1, 2, 2.5, 5, 10]))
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
        legend = graphics.legend.Legend(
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
