"""The picture of one trace: a panel per process, the busiest first, with the device's axes under
each hint band, a note naming what is left out, laid out on one page and written as PNG or SVG."""

import os
import textwrap

import graphics
import trace_model
from device_axes import DevicePlan, device_legend_texts, device_note, device_stack, draw_device, stack_legends
from geometry import write_geometry
from graphics import DPI, NOTE_NAMES
from panels import (Panel, draw_hints, draw_markers, draw_rates, draw_session_marks, draw_sessions, event_rows,
                    lane_plan, message_lines, place_labels, seconds, session_colours)
from safe_output import write_replacing
from trace_model import TraceError

WIDTH_IN = 13.0
LEGEND_SHARE = 0.34  # of the main column's width

# Inches per part of a panel.
HINT_H = 0.6
RATE_H = 3.0
LANE_H = 0.3
EVENTS_H = 0.95
GAP_H = 0.5
NOTE_H = 0.5

# Processes drawn in one picture, the busiest first: each panel costs layout time that grows faster
# than the number of panels, and past a few no panel can be read.
MAX_PANELS = 6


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


class Timeline:
    """One trace's part of a picture: a panel per process drawn (or the device's axes alone, when no
    process of the controller is in the trace), the rows of the picture's grid they take, and the
    legends, labels and marks placed once the layout is fixed. Refuses a trace with nothing to draw
    before anything is drawn."""

    def __init__(self, trace):
        self.trace = trace
        self.procs, self.note = choose_panels(trace)
        self.note += device_note(trace.device)
        self.plan = DevicePlan(trace.device) if trace.device.has_counters() else None
        span = trace.span()
        # The device's counters are a picture of their own when no process of the controller is in
        # the trace; without them, a run with no rate has nothing to show.
        if span is None or (not self.procs and self.plan is None):
            raise TraceError("%s: the run is empty: no events to draw" % trace.path)
        if self.plan is None and not any(p.has_rates() for p in self.procs):
            raise TraceError("%s: the run reports no frame rate: nothing to plot" % trace.path)
        start, end = span
        start = min(start, 0)
        if end <= start:
            end = start + 1_000_000
        self.end = end
        # A little room on both sides, so that a marker at the first or last instant is whole.
        margin = (end - start) // 60
        self.x_range = (seconds(start - margin), seconds(end + margin))
        self.device_parts = self.plan.parts if self.plan else []
        self.lane_plans = [lane_plan(p) for p in self.procs]
        self.panels = []
        # Per block of the device's axes: its pid or None, {part: axes}, and its legends once placed.
        self.device_blocks = []
        # Legends placed once the layout is fixed, top to bottom so that none runs into the next.
        self.stacks = []
        self.first_ax = self.last_ax = None
        self.axis_label = x_label(trace)

    def heights(self):
        """The heights in inches of the grid's rows this trace takes."""
        device_heights = [self.plan.heights[part] for part in self.device_parts]
        heights = []
        for index, (_, lane_count, _) in enumerate(self.lane_plans):
            if index:
                heights.append(GAP_H)
            heights.extend(panel_heights(lane_count, device_heights))
        if not self.procs:
            heights.extend(device_heights)
        return heights

    def _axes(self, fig, cell):
        ax = fig.add_subplot(cell, sharex=self.first_ax)
        self.first_ax = self.first_ax or ax
        return ax

    def draw(self, fig, grid, row):
        """Draws the trace into the grid's rows from row on."""
        for index, proc in enumerate(self.procs):
            if index:
                row += 1
            row = self._draw_process(fig, grid, row, proc, self.lane_plans[index])
        if not self.procs:
            self._draw_device_alone(fig, grid, row)

    def _draw_process(self, fig, grid, row, proc, lane_plan_of_proc):
        """One process's panel from grid row row; returns the row after it."""
        plan, device_parts = self.plan, self.device_parts
        lanes, lane_count, crowded = lane_plan_of_proc
        axes = [self._axes(fig, grid[row + part, 0]) for part in range(4 + len(device_parts))]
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
        device_handles = draw_device(device_axes, plan, self.end) if device_parts else {}
        handles = draw_rates(panel.rate_ax, proc, order, colours, self.end)
        handles += draw_sessions(panel, proc, lanes, lane_count, crowded, colours, self.end)
        handles += event_rows(panel.events_ax, proc)
        panel.hint_ax.set_title(title(self.trace, proc), loc="left", fontsize="medium", fontweight="bold")
        panel.events_ax.set_xlabel(self.axis_label)
        panel.legend = [t for _, t in hint_handles + handles]
        lines = panel.messages = message_lines(proc)
        message = None
        if lines:
            message = message_ax.text(0.0, 1.0, "\n".join(lines), transform=message_ax.transAxes,
                                      va="top", ha="left", fontsize="x-small", family="monospace")
        if device_parts:
            # Each legend beside its own axis: the hints, each CPU, each rail, then the rest.
            stack = [("hint", top_legend_ax, panel.hint_ax, hint_handles, 1)]
            stack += device_stack(top_legend_ax, device_axes, device_handles, plan)
            self.stacks.append((stack + [("rate", legend_ax, panel.rate_ax, handles, 1)], message))
        else:
            handles = hint_handles + handles
            legend_ax.legend([h for h, _ in handles], [t for _, t in handles], loc="upper left",
                             fontsize="small", frameon=False, borderaxespad=0.0, handlelength=2.2)
        self.panels.append(panel)
        if device_parts:
            self.device_blocks.append({"pid": proc.pid, "axes": device_axes, "legends": {}})
        return below + 3

    def _draw_device_alone(self, fig, grid, row):
        """The device's axes as the whole trace, titled with the device's name."""
        first_row = row
        device_axes = {}
        for part in self.device_parts:
            device_axes[part] = self._axes(fig, grid[row, 0])
            row += 1
        legend_ax = fig.add_subplot(grid[first_row:row, 1])
        legend_ax.set_axis_off()
        self.stacks.append((device_stack(legend_ax, device_axes, draw_device(device_axes, self.plan, self.end),
                                         self.plan), None))
        self.first_ax.set_title(self.trace.names.get(trace_model.DEVICE_PID, "device"), loc="left",
                                fontsize="medium", fontweight="bold")
        self.last_ax = device_axes[self.device_parts[-1]]
        self.last_ax.set_xlabel(self.axis_label)
        self.device_blocks.append({"pid": None, "axes": device_axes, "legends": {}})

    def set_x_axis(self):
        """The shared time axis's range, its tick labels under each panel's last axis alone."""
        self.first_ax.set_xlim(*self.x_range)
        for panel in self.panels:
            for ax in (panel.hint_ax, panel.rate_ax, panel.session_ax):
                ax.tick_params(axis="x", labelbottom=False)
            panel.events_ax.tick_params(axis="x", labelbottom=True)
        if not self.procs:
            self.last_ax.tick_params(axis="x", labelbottom=True)

    def place(self, fig, renderer):
        """What is placed by its size on the page, once the layout is fixed: the device's legends,
        the slice labels, the markers and the session marks."""
        for block, (stack, message) in zip(self.device_blocks, self.stacks):
            block["legends"] = stack_legends(fig, renderer, stack, message)
            block["message"] = message
        for panel in self.panels:
            place_labels(panel, renderer)
            draw_markers(panel.events_ax, panel.proc, renderer)
            draw_session_marks(panel, renderer)

    def device_geometry(self):
        """What the geometry says of the device's axes, or None without them."""
        if not self.plan:
            return None
        return {"plan": self.plan, "blocks": self.device_blocks, "legend": device_legend_texts(self.plan)}


def new_figure(heights):
    """A figure of rows of these heights in inches, a legend column beside them."""
    fig = graphics.plt.figure(figsize=(WIDTH_IN, sum(heights) + 0.9), dpi=DPI, layout="constrained")
    grid = fig.add_gridspec(len(heights), 2, height_ratios=heights, width_ratios=[1, LEGEND_SHARE],
                            hspace=0.0, wspace=0.02)
    return fig, grid


def draw_note(fig, cell, note):
    note_ax = fig.add_subplot(cell)
    note_ax.set_axis_off()
    note_ax.text(0.0, 0.5, "\n".join(note), transform=note_ax.transAxes, va="center", ha="left",
                 fontsize="small")


def fix_layout(fig):
    """Fixes the layout, so that what is placed next by its size never moves the axes; returns the
    renderer that measures it."""
    fig.canvas.draw()
    fig.set_layout_engine("none")
    return fig.canvas.get_renderer()


def save(fig, out, shown):
    """Writes the picture in the format its name's extension says."""
    # No date in an SVG and fixed ids: the same trace gives the same file.
    kind = os.path.splitext(shown)[1].lower().lstrip(".")
    metadata = {"Date": None} if kind == "svg" else None
    write_replacing(out, shown, "picture", lambda stream: fig.savefig(stream, format=kind, dpi=DPI, metadata=metadata))


def draw(trace, out, shown, geometry=None):
    """Draws the picture into out (a file path), named shown in messages; geometry is (file,
    shown) or None."""
    timeline = Timeline(trace)
    graphics.load()
    note = timeline.note
    heights = timeline.heights()
    if note:
        heights.append(NOTE_H * len(note))
    fig, grid = new_figure(heights)
    timeline.draw(fig, grid, 0)
    if note:
        draw_note(fig, grid[len(heights) - 1, :], note)
    timeline.set_x_axis()
    timeline.place(fig, fix_layout(fig))
    save(fig, out, shown)
    if geometry:
        write_geometry(fig, timeline.panels, timeline.x_range, shown, geometry, note, timeline.first_ax,
                       timeline.device_geometry())
    graphics.plt.close(fig)
