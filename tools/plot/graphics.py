"""The drawing library, loaded when the first picture is drawn, and what every part of a picture
shares: its resolution and how many names a note lists one by one.

Drawing needs matplotlib, which takes longer to load than most traces take to read: it is loaded
only once the trace has been read, so that a refused trace costs little. Until then the names
below are None; load() sets them."""

import sys

DPI = 100
NOTE_NAMES = 4  # processes, CPUs and rails a note names one by one

patches = Line2D = plt = legend = ticker = None


class MissingModule(Exception):
    """A module the plotter needs is not installed for this interpreter."""


def missing(error):
    """The refusal to draw for an ImportError of matplotlib or ijson; any other is raised again."""
    name = (error.name or "").split(".")[0]
    if name not in ("matplotlib", "ijson"):
        raise error
    return MissingModule("cannot draw without %s: install python3-%s (scripts/install-deps.sh "
                         "installs it) for %s" % (name, name, sys.executable))


def load():
    global patches, Line2D, plt, legend, ticker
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
        raise missing(error) from None
    patches, Line2D, plt, legend, ticker = loaded_patches, loaded_line, loaded_plt, loaded_legend, loaded_ticker
