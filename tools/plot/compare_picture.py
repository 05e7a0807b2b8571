"""The picture of two runs side by side: the trace before a change above the trace after it, each
drawn as vel_plot draws one, their time axes aligned at each run's first hint (the same pixel column
is the same time after it in both), and below them the figures of vel_logcat --compare as bars: each
side's median, and the difference with its interval, coloured by its verdict."""

import textwrap

import graphics
from geometry import Pixels, timeline_record, write_record
from picture import GAP_H, NOTE_H, Timeline, draw_note, fix_layout, new_figure, save, x_label
from panels import seconds

SIDES = ("before", "after")
HEADING_H = 0.4
FIGURES_HEADING_H = 0.3
METHOD_LINE_H = 0.2
FIGURE_H = 0.9

BAR_COLOURS = {"before": "#4e79a7", "after": "#f28e2b"}
# The difference's bar by its verdict: beyond noise stands out; with no noise measured it is pale.
DIFFERENCE_COLOURS = {"beyond noise": "#d62728", "within noise": "#7f7f7f"}
NO_NOISE_COLOUR = "#c7c7c7"
INTERVAL_COLOUR = "#111111"
ROWS = (("before", 2), ("after", 1), ("difference", 0))


def difference_colour(figure):
    return DIFFERENCE_COLOURS.get(figure.verdict, NO_NOISE_COLOUR)


def first_hint_us(timeline):
    """When the first hint of the processes drawn starts, or None when none has one."""
    starts = [slices.items[0][0] for proc in timeline.procs for slices in proc.hints.values() if slices.items]
    return min(starts) if starts else None


class Side:
    """One run of the two: its timeline and the time its axis is aligned at."""

    def __init__(self, name, trace):
        self.name = name
        self.timeline = Timeline(trace)
        self.first_hint = first_hint_us(self.timeline)
        self.origin = seconds(self.first_hint) if self.first_hint is not None else 0.0
        clock = x_label(trace).replace(" (s)", "")
        if self.first_hint is None:
            self.heading = "%s: %s, no hint: aligned at the start of its %s" % (name, trace.path, clock)
            self.timeline.axis_label = "time from the start (s)"
        else:
            self.heading = "%s: %s, first hint at %s s of its %s" % (name, trace.path, _number(self.origin), clock)
            self.timeline.axis_label = "time from the first hint (s)"


def align(sides):
    """Gives both sides a time axis of the same length about their origins, so that the origins
    and every time after them fall on the same pixel columns."""
    before = max(side.origin - side.timeline.x_range[0] for side in sides)
    after = max(side.timeline.x_range[1] - side.origin for side in sides)
    for side in sides:
        side.timeline.x_range = (side.origin - before, side.origin + after)


def relative_ticks(ax, origin):
    """Ticks at round times after origin, labelled by that time: the two sides' ticks line up."""
    inner = graphics.ticker.AutoLocator()

    class Shifted(graphics.ticker.Locator):
        def __call__(self):
            low, high = self.axis.get_view_interval()
            inner.set_axis(self.axis)
            return [tick + origin for tick in inner.tick_values(low - origin, high - origin)]

    ax.xaxis.set_major_locator(Shifted())
    ax.xaxis.set_major_formatter(graphics.ticker.FuncFormatter(lambda x, _: _number(round(x - origin, 9))))


def _number(value):
    return "%.4g" % value if value is not None else "none"


def figure_text(figure):
    """The figure's numbers beside its bars."""
    interval = (" [%s, %s]" % tuple(_number(end) for end in figure.interval)) if figure.interval else ""
    verdict = figure.verdict + (" (p %s)" % _number(figure.p) if figure.p is not None else "")
    return "before %s, after %s\ndifference %s%s\n%s" % (_number(figure.before), _number(figure.after),
                                                        _number(figure.difference), interval, verdict)


def figure_range(figure):
    """The bars' axis: zero, both sides, the difference and its interval, with room at both ends."""
    values = [0.0] + [v for v in (figure.before, figure.after, figure.difference) if v is not None]
    values += list(figure.interval or ())
    low, high = min(values), max(values)
    if high <= low:
        low, high = low - 0.5, high + 0.5
    pad = 0.08 * (high - low)
    return low - pad, high + pad


def draw_figure(ax, text_ax, figure):
    """One figure's bars; returns {row: bar} of those drawn (a value the record lacks has none)."""
    colours = dict(BAR_COLOURS, difference=difference_colour(figure))
    bars = {}
    for row, y in ROWS:
        value = getattr(figure, row)
        if value is not None:
            bars[row] = ax.barh([y], [value], height=0.6, left=0.0, color=colours[row], zorder=2)[0]
    if figure.interval:
        low, high = figure.interval
        ax.plot([low, high], [0, 0], color=INTERVAL_COLOUR, linewidth=1.4, zorder=3)
        ax.plot([low, high], [0, 0], linestyle="none", marker="|", markersize=10, markeredgewidth=1.4,
                color=INTERVAL_COLOUR, zorder=3)
    # Above the grid (drawn at 1.5), whose line at zero would hide it.
    ax.axvline(0.0, color="#444444", linewidth=0.8, zorder=2.5)
    ax.set_xlim(*figure_range(figure))
    ax.set_ylim(-0.6, 2.6)
    ax.set_yticks([y for _, y in ROWS], [row for row, _ in ROWS], fontsize="x-small")
    ax.tick_params(axis="both", length=2, labelsize="x-small")
    ax.ticklabel_format(axis="x", style="plain", useOffset=False)
    ax.grid(axis="x", color="#e6e6e6", linewidth=0.6, zorder=0)
    ax.set_title(figure.name, loc="left", fontsize="small", fontweight="bold")
    text_ax.set_axis_off()
    text_ax.text(0.0, 0.5, figure_text(figure), transform=text_ax.transAxes, va="center", ha="left",
                 fontsize="x-small", family="monospace")
    return bars


def heading(fig, cell, text, lines=None):
    ax = fig.add_subplot(cell)
    ax.set_axis_off()
    ax.text(0.0, 0.0, text if lines is None else "\n".join([text] + lines), transform=ax.transAxes,
            va="bottom", ha="left", fontsize="medium", fontweight="bold" if lines is None else "normal")
    return ax


def method_lines(comparison):
    summary = comparison.summary or {}
    lines = []
    method = summary.get("method")
    if isinstance(method, str):
        lines += textwrap.wrap(method, 150, max_lines=2, placeholder=" ...")
    beyond, count = summary.get("beyond_noise"), summary.get("figures")
    if isinstance(beyond, int) and isinstance(count, int):
        lines.append("figures beyond noise: %d of %d" % (beyond, count))
    return lines


def notes(sides, comparison):
    lines = ["%s: %s" % (side.name, line) for side in sides for line in side.timeline.note]
    return lines + (comparison.note() if comparison else [])


def draw(traces, comparison, out, shown, geometry=None):
    """Draws the two traces (before, after) and the comparison's figures (or None) into out."""
    sides = [Side(name, trace) for name, trace in zip(SIDES, traces)]
    graphics.load()
    align(sides)
    figures = comparison.figures if comparison else []
    method = method_lines(comparison) if comparison else []
    note = notes(sides, comparison)
    heights = []
    for index, side in enumerate(sides):
        heights += ([GAP_H] if index else []) + [HEADING_H] + side.timeline.heights()
    if figures:
        heights += [GAP_H, FIGURES_HEADING_H + METHOD_LINE_H * len(method)] + [FIGURE_H] * len(figures)
    if note:
        heights.append(NOTE_H * len(note))
    fig, grid = new_figure(heights)
    row = 0
    for index, side in enumerate(sides):
        row += 1 if index else 0
        heading(fig, grid[row, :], side.heading)
        side.timeline.draw(fig, grid, row + 1)
        row += 1 + len(side.timeline.heights())
    drawn = []
    if figures:
        heading(fig, grid[row + 1, :], "figures of %s: each side's median, the difference with its interval"
                % comparison.name, method)
        row += 2
        for figure in figures:
            ax, text_ax = fig.add_subplot(grid[row, 0]), fig.add_subplot(grid[row, 1])
            drawn.append((figure, ax, draw_figure(ax, text_ax, figure)))
            row += 1
    if note:
        draw_note(fig, grid[len(heights) - 1, :], note)
    for side in sides:
        side.timeline.set_x_axis()
        relative_ticks(side.timeline.first_ax, side.origin)
    renderer = fix_layout(fig)
    for side in sides:
        side.timeline.place(fig, renderer)
    save(fig, out, shown)
    if geometry:
        write_record(compare_record(fig, sides, drawn, comparison, shown, note, method), geometry)
    graphics.plt.close(fig)


def compare_record(fig, sides, drawn, comparison, shown, note, method):
    """Where the picture put each side and each figure's bars, in pixels (origin top left)."""
    pixels = Pixels(fig)
    data = {"picture": shown, "size": [pixels.width, pixels.height], "sides": []}
    for side in sides:
        timeline = side.timeline
        record = {"side": side.name, "trace": timeline.trace.path, "heading": side.heading,
                  "first hint s": None if side.first_hint is None else seconds(side.first_hint),
                  "origin s": side.origin, "axis label": timeline.axis_label, "note": timeline.note}
        record.update(timeline_record(pixels, timeline.panels, timeline.x_range, timeline.first_ax,
                                      timeline.device_geometry()))
        data["sides"].append(record)
    data["figures"] = [figure_record(pixels, figure, ax, bars) for figure, ax, bars in drawn]
    data["figures read"] = comparison.count if comparison else 0
    data["summary"] = comparison.summary if comparison else None
    data["method"] = method
    data["note"] = note
    return data


def figure_record(pixels, figure, ax, bars):
    def x_pixel(value):
        return ax.transData.transform((value, 0))[0]

    return {"figure": figure.name, "verdict": figure.verdict, "before": figure.before, "after": figure.after,
            "difference": figure.difference, "interval": list(figure.interval) if figure.interval else None,
            "axes": pixels.box(ax), "x range": list(ax.get_xlim()), "zero pixel": x_pixel(0.0),
            "bars": {row: pixels.extent(bars[row].get_window_extent()) if row in bars else None
                     for row, _ in ROWS},
            "interval pixels": [x_pixel(end) for end in figure.interval] if figure.interval else None,
            "colours": dict(BAR_COLOURS, difference=difference_colour(figure)),
            "rows": {row: pixels.y(ax, 0.0, y) for row, y in ROWS},
            "text": figure_text(figure)}
