"""Reads the record vel_logcat --compare --json writes: a JSON object a line, one per figure compared
(figure, before, after, difference, interval, p, verdict) and a last one with the verdict over all
(no figure). Keys it does not know are passed over, so that a figure's new details do not stop the
picture. Read a line at a time; what is kept is bounded by the figures drawn, not by the record."""

import json
import math
import sys

import trace_model

# Figures drawn as bars, those beyond noise first; the rest are counted and named in the note.
MAX_FIGURES = 24
# Bytes of one record's line: a figure's record is some 200 bytes.
MAX_LINE = 1 << 20
BEYOND = "beyond noise"
NAMED = 4  # figures left out that the note names


class RecordError(Exception):
    """The figures cannot be read or are not a comparison's record; the message is for the user."""


class Figure:
    """One figure compared: each side's median, the difference and its interval (None without
    noise measured), the p-value and the verdict. A value the record leaves null is None."""

    def __init__(self, record, where):
        self.name = trace_model.cut(_text(record, "figure", where))
        self.before, self.after, self.difference = (_number(record, key, where)
                                                    for key in ("before", "after", "difference"))
        self.interval = _interval(record.get("interval"), where)
        self.p = _number(record, "p", where, required=False)
        self.verdict = trace_model.cut(_text(record, "verdict", where))

    @property
    def beyond_noise(self):
        return self.verdict == BEYOND


class Comparison:
    """The figures drawn, in the record's order, and what the note says of the rest."""

    def __init__(self, name):
        self.name = name
        self.figures = []
        self.summary = None  # the last record, the verdict over all figures
        self.count = 0
        self._beyond, self._within = [], []
        self.left_out = 0
        self._left_out_first = []  # (place in the record, name) of the first NAMED left out

    def add(self, figure):
        self.count += 1
        kept = self._beyond if figure.beyond_noise else self._within
        if len(kept) < MAX_FIGURES:
            kept.append((self.count, figure))
        else:
            self._leave_out(self.count, figure)

    def _leave_out(self, place, figure):
        self.left_out += 1
        self._left_out_first = sorted(self._left_out_first + [(place, figure.name)])[:NAMED]

    def finish(self):
        """Chooses the figures drawn: every one beyond noise first (up to MAX_FIGURES), then those
        within it, shown in the record's order."""
        chosen = self._beyond[:MAX_FIGURES]
        room = MAX_FIGURES - len(chosen)
        for place, figure in self._within[room:]:
            self._leave_out(place, figure)
        chosen += self._within[:room]
        self.figures = [figure for _, figure in sorted(chosen, key=lambda item: item[0])]

    def note(self):
        """The note's line on the figures left out, or none."""
        if not self.left_out:
            return []
        names = ", ".join('"%s"' % name for _, name in self._left_out_first)
        more = self.left_out - len(self._left_out_first)
        return ["%d more figure%s not drawn (the first %d are, those beyond noise first): %s%s"
                % (self.left_out, "" if self.left_out == 1 else "s", MAX_FIGURES, names,
                   ", and %d more" % more if more > 0 else "")]


def _text(record, key, where):
    value = record.get(key)
    if not isinstance(value, str):
        raise RecordError("%s: not a comparison record: '%s' is not a text" % (where, key))
    return value


def _number(record, key, where, required=True):
    """A number, or None where the record has null (a figure with no value); a missing key is a
    fault only where required."""
    if key not in record and not required:
        return None
    value = record.get(key, False)
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise RecordError("%s: not a comparison record: '%s' is not a number" % (where, key))
    return float(value)


def _interval(value, where):
    if value is None:
        return None
    if (not isinstance(value, list) or len(value) != 2
            or not all(isinstance(end, (int, float)) and not isinstance(end, bool) and math.isfinite(end)
                       for end in value)):
        raise RecordError("%s: not a comparison record: 'interval' is not two numbers or null" % where)
    low, high = (float(end) for end in value)
    if low > high:
        raise RecordError("%s: not a comparison record: the interval's low end is above its high end" % where)
    return low, high


def _records(stream, name):
    """(line number, record) of each line that holds one; blank lines are passed over."""
    number = 0
    while True:
        line = stream.readline(MAX_LINE + 1)
        if not line:
            return
        number += 1
        where = "%s:%d" % (name, number)
        if len(line) > MAX_LINE:
            raise RecordError("%s: not a comparison record: a line longer than %d bytes" % (where, MAX_LINE))
        if not line.strip():
            continue
        try:
            record = json.loads(line)
        except json.JSONDecodeError as error:
            raise RecordError("%s: not a comparison record: not JSON: %s at byte %d"
                              % (where, error.msg, error.pos + 1)) from None
        except UnicodeDecodeError:
            raise RecordError("%s: not a comparison record: not UTF-8" % where) from None
        if not isinstance(record, dict):
            raise RecordError("%s: not a comparison record: not a JSON object" % where)
        yield where, record


def read_stream(stream, name):
    comparison = Comparison(name)
    for where, record in _records(stream, name):
        if "figure" in record:
            comparison.add(Figure(record, where))
        elif "verdict" in record:
            comparison.summary = record
        else:
            raise RecordError("%s: not a comparison record: neither a figure nor the verdict" % where)
    if not comparison.count:
        raise RecordError("%s: no figure to draw: not the record of vel_logcat --compare --json" % name)
    comparison.finish()
    return comparison


def read(path):
    """Reads the record at path ("-": standard input); raises RecordError."""
    name = trace_model.display_name(path)
    try:
        if path == trace_model.STDIN:
            if sys.stdin is None:
                raise RecordError("%s: cannot read the figures: Bad file descriptor" % name)
            return read_stream(sys.stdin.buffer, name)
        with open(path, "rb") as stream:
            return read_stream(stream, name)
    except OSError as error:
        raise RecordError("%s: cannot read the figures: %s" % (name, error.strerror or error)) from None
