"""Traces a user may be handed that are built to cost the plotter time or memory, and what the
plotter does with each: the rows of the hostile-input test and of the benchmark that measures them.

Each row writes its trace into a folder when asked, at the size given (the test takes the small
size, the benchmark the size that showed the fault)."""

import json
import os

RATE = {"ph": "C", "ts": 1000, "name": "fps session 1", "args": {"fps": 30.0}}


def _events(path, events, other=None):
    with open(path, "w") as stream:
        stream.write('{"traceEvents": [\n')
        for index, event in enumerate(events):
            if index:
                stream.write(",\n")
            stream.write(json.dumps(event))
        stream.write("\n]")
        if other is not None:
            stream.write(', "otherData": %s' % json.dumps(other))
        stream.write("}\n")
    return path


def nested_lists(path, levels):
    with open(path, "w") as stream:
        stream.write('{"traceEvents": ' + "[" * levels + "]" * levels + "}")
    return path


def nested_args(path, levels):
    args = {"fps": 30.0}
    for _ in range(levels):
        args = {"a": args}
    return _events(path, [dict(RATE, pid=1, args=dict(args, fps=30.0))])


def brackets_in_strings(path, levels):
    """As deep as the nested rows, but inside strings: text, not nesting."""
    return _events(path, [dict(RATE, pid=1), {"ph": "M", "pid": 1, "name": "process_name",
                                              "args": {"name": "[{" * levels + '\\"[' * levels}}])


def processes(path, count):
    """count processes, each with a name and one rate sample; pid 1 the busiest."""
    events = []
    for pid in range(1, count + 1):
        events.append({"ph": "M", "pid": pid, "name": "process_name", "args": {"name": "proc %d" % pid}})
        events.append(dict(RATE, pid=pid, ts=1000 * pid))
    events += [dict(RATE, pid=1, ts=1000 * count + 1000 * i) for i in range(1, 4)]
    return _events(path, events)


def sessions(path, count):
    """One process whose sessions each report one rate and live for a millisecond."""
    events = []
    for sid in range(count):
        events.append(dict(RATE, pid=1, ts=1000 * sid, name="fps session %d" % sid))
        events.append({"ph": "X", "pid": 1, "ts": 1000 * sid, "dur": 1000, "cat": "session",
                       "name": "session %d" % sid, "args": {"id": sid}})
    return _events(path, events)


def rate(value):
    def build(path, _size):
        return _events(path, [dict(RATE, pid=1, ts=0), dict(RATE, pid=1, ts=1000, args={"fps": value}),
                              dict(RATE, pid=1, ts=2000, args={"fps": 30.0})])
    return build


def rates_both_ways(path, _size):
    return _events(path, [dict(RATE, pid=1, ts=0, args={"fps": 1e308}),
                          dict(RATE, pid=1, ts=1000, name="fps session 2", args={"fps": -1e308})])


def long_name(path, size):
    return _events(path, [{"ph": "M", "pid": 1, "name": "process_name", "args": {"name": "n" * size}},
                          dict(RATE, pid=1), dict(RATE, pid=1, ts=2000, name="fps session " + "7" * size),
                          {"ph": "i", "pid": 1, "ts": 1500, "cat": "warning", "name": "w" * size}])


def far_time(path, _size):
    return _events(path, [dict(RATE, pid=1, ts=0), dict(RATE, pid=1, ts=1e300),
                          dict(RATE, pid=1, ts=2000)])


# (name, build(path, size), test size, benchmark size, exit status, message pattern or None,
#  what the picture shows: a dict of expectations the test checks in the geometry)
ROWS = [
    ("lists nested 20,000 deep", nested_lists, 20000, 20000, 2, r"not a trace: nested deeper than 8 levels", None),
    ("lists nested 100,000 deep", nested_lists, 100000, 100000, 2, r"not a trace: nested deeper than 8 levels", None),
    ("an event whose args nest 10 deep in all", nested_args, 6, 6, 2, r"not a trace: nested deeper than 8 levels", None),
    ("brackets 20,000 deep inside a string", brackets_in_strings, 20000, 20000, 0, None, {"panels": 1}),
    ("200 processes of one rate each", processes, 200, 200, 0, None,
     {"panels": 6, "note": r"^10 more processes not drawn \(the 6 with the most events are, those with a rate first\): pid 7 \"proc 7\" "
                           r"\(1 events\), .*, and 6 more 184 processes after the first 16 not read \(184 events\)$"}),
    ("processes by the thousand, one rate each", processes, 20000, 1000000, 0, None,
     {"panels": 6, "note": r"processes after the first 16 not read \(\d+ events\)"}),
    ("sessions by the thousand in one process", sessions, 20000, 1000000, 0, None,
     {"panels": 1, "sessions": 32, "legend": r"^\d+ more sessions not drawn"}),
    ("a rate of 1e308", rate(1e308), 0, 0, 0, None, {"panels": 1, "legend": r"^1 rate past 1e\+06 fps"}),
    ("a rate of -1e308", rate(-1e308), 0, 0, 0, None, {"panels": 1, "legend": r"^1 rate past 1e\+06 fps"}),
    ("rates of 1e308 and -1e308 in one run", rates_both_ways, 0, 0, 0, None,
     {"panels": 1, "legend": r"^2 rates past 1e\+06 fps"}),
    ("a rate of 10**400 written as an integer", rate(10 ** 400), 0, 0, 2, r"not a trace: parse error: integer overflow",
     None),
    ("a process name, session and warning of 10 MB", long_name, 10 << 20, 10 << 20, 0, None,
     {"panels": 1, "title": 120}),
    ("a time of 1e300 microseconds", far_time, 0, 0, 0, None, {"panels": 1, "x": 0.1}),
]
