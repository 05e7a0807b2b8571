"""Where the picture put what: the pixel boxes (origin top left) of each panel's axes, rows,
labels and marks, with the texts of its title, legends and note, written beside the picture as
JSON so that a check can read the picture back without guessing where to look."""

import json

from panels import HINT_COLOURS, MARKER_STYLE, OTHER_HINT_COLOUR, ROWS, hint_colour, lock_palette
from safe_output import write_replacing


class Pixels:
    """Pixel positions on a drawn figure, origin top left."""

    def __init__(self, fig):
        self.width, self.height = fig.canvas.get_width_height()

    def extent(self, extent):
        return [extent.x0, self.height - extent.y1, extent.x1, self.height - extent.y0]

    def box(self, ax):
        return self.extent(ax.get_window_extent())

    def y(self, ax, x, y):
        return self.height - ax.transData.transform((x, y))[1]


def process_record(pixels, panel, x_left):
    """One process's panel: its axes, rows, colours, legend, labels and marks."""
    proc = panel.proc
    return {
        "pid": proc.pid,
        "title": panel.hint_ax.get_title(loc="left"),
        "axes": {name: pixels.box(ax) for name, ax in (("hint", panel.hint_ax), ("rate", panel.rate_ax),
                                                        ("sessions", panel.session_ax),
                                                        ("events", panel.events_ax))},
        "rows": {"hint": pixels.y(panel.hint_ax, x_left, 1.5), "lock": pixels.y(panel.hint_ax, x_left, 0.5),
                 **{row: pixels.y(panel.events_ax, x_left, index) for index, row in enumerate(ROWS)}},
        "rate y": list(panel.rate_ax.get_ylim()),
        "session colours": {str(sid): colour for sid, colour in panel.colours.items()},
        "hint colours": {label: hint_colour(proc, label) for label in proc.hints},
        "hint id colours": {str(hint): HINT_COLOURS.get(hint, OTHER_HINT_COLOUR)
                            for hint in set(proc.hint_ids.values()) | set(HINT_COLOURS)},
        # The fill of each marker, and of the bar a dense run of them becomes.
        "marker colours": {kind: style[2] if style[2] != "white" else style[3]
                           for kind, style in MARKER_STYLE.items()},
        "session rows": {str(sid): pixels.y(panel.session_ax, x_left, lane + 0.5)
                         for sid, lane in panel.lanes.items()},
        "lock colours": lock_palette(proc),
        "legend": panel.legend,
        "labels": panel.labels,
        # Per lane, the times of the enrolment and removal marks before close ones merge.
        "session marks": {str(lane): {"enrolments": sorted(marks[0]), "removals": sorted(marks[1])}
                          for lane, marks in panel.session_marks.items()},
        "messages": panel.messages,
    }


def device_record(pixels, device):
    """The device's axes: each block's boxes and legends, the lines drawn, the units and ranges."""
    plan = device["plan"]
    # Ranges in the counters' own units, kHz and microwatts, whatever unit the axis is labelled in.
    return {
        # Each block's legends by name: "hint", "rate", each part and its notes ("power notes"),
        # and the texts of the warnings and errors ("messages").
        "panels": [{"pid": block["pid"], "axes": {part: pixels.box(ax) for part, ax in block["axes"].items()},
                    "legends": {name: pixels.extent(legend.get_window_extent())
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


def timeline_record(pixels, panels, x_range, first_ax, device):
    """One trace's part of the picture: its time axis in seconds and pixels, its panels and its
    device's axes."""
    record = {"x seconds": list(x_range), "x pixels": [first_ax.transData.transform((x, 0))[0] for x in x_range],
              "processes": [process_record(pixels, panel, x_range[0]) for panel in panels]}
    if device:
        record["device"] = device_record(pixels, device)
    return record


def write_record(data, geometry):
    """Writes the geometry record to geometry, (file, name shown)."""
    text = json.dumps(data, indent=1).encode()
    write_replacing(geometry[0], geometry[1], "geometry", lambda stream: stream.write(text))


def write_geometry(fig, panels, x_range, out, geometry, note, first_ax, device):
    """Pixel positions (origin top left) of each panel's axes and rows, for checks that read the
    picture back."""
    pixels = Pixels(fig)
    timeline = timeline_record(pixels, panels, x_range, first_ax, device)
    data = {"picture": out, "size": [pixels.width, pixels.height], "x seconds": timeline["x seconds"],
            "x pixels": timeline["x pixels"], "processes": timeline["processes"], "note": note}
    if device:
        data["device"] = timeline["device"]
    write_record(data, geometry)
