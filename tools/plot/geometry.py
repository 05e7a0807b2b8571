"""Where the picture put what: the pixel boxes (origin top left) of each panel's axes, rows,
labels and marks, with the texts of its title, legends and note, written beside the picture as
JSON so that a check can read the picture back without guessing where to look."""

import json

from panels import HINT_COLOURS, MARKER_STYLE, OTHER_HINT_COLOUR, ROWS, hint_colour, lock_palette
from safe_output import write_replacing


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
