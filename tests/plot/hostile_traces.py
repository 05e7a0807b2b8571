"""Traces a user may be handed that are built to cost the plotter time or memory, and what the
plotter does with each: the rows of the hostile-input test and of the benchmark that measures them.

Each row writes its trace into a folder when asked, at the size given (the test takes the small
size, the benchmark the size that showed the fault)."""

import itertools
import json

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


def _device(name, ts, **args):
    return {"ph": "C", "pid": 0, "ts": ts, "name": name, "args": args}


def device_cpus(path, count):
    """One process's rate beside count CPUs of the device, one frequency each."""
    return _events(path, itertools.chain([dict(RATE, pid=1, ts=0)],
                                         (_device("cpu %d frequency" % cpu, 1000 + cpu, kHz=1000000)
                                          for cpu in range(count))))


def device_rails(path, count):
    return _events(path, itertools.chain([dict(RATE, pid=1, ts=0)],
                                         (_device("rail %d power" % rail, 1000 + rail, uW=100000)
                                          for rail in range(count))))


def device_values(path, _size):
    """Frequencies and a power no device reaches, and values that are no number."""
    events = [dict(RATE, pid=1, ts=0)]
    for ts, value in ((0, 1e308), (1000, -1e308), (2000, None), (3000, "fast"), (4000, True), (5000, 10 ** 18),
                      (6000, 1200000)):
        events.append(_device("cpu 0 frequency", ts, kHz=value))
    events += [_device("VDD_CPU power", 0, uW=1e308), _device("VDD_CPU power", 1000, uW=300000),
               _device("VDD_CPU power", 2000, uW=-5000)]
    return _events(path, events)


def device_nan(path, _size):
    """NaN is no JSON: a writer that puts it down writes no trace."""
    with open(path, "w") as stream:
        stream.write('{"traceEvents": [%s,\n{"ph": "C", "pid": 0, "ts": 5, "name": "cpu 0 frequency", '
                     '"args": {"kHz": NaN}}]}\n' % json.dumps(dict(RATE, pid=1)))
    return path


def device_long_names(path, size):
    return _events(path, [dict(RATE, pid=1, ts=0), _device("cpu " + "9" * size + " frequency", 10, kHz=1000000),
                          _device("r" * size + " power", 20, uW=100000)])


def device_dense(path, count):
    """Two CPUs and a rail written every microsecond."""
    def events():
        yield dict(RATE, pid=1, ts=0)
        for ts in range(count):
            yield _device("cpu 0 frequency", ts, kHz=300000 + 1000 * (ts % 1700))
            yield _device("cpu 4 frequency", ts, kHz=2400000 - 1000 * (ts % 1900))
            yield _device("VDD_CPU_BIG power", ts, uW=200000 + 100 * (ts % 5000))
    return _events(path, events())


def long_number(path, digits):
    """A time of that many digits, written a block at a time."""
    with open(path, "w") as stream:
        stream.write('{"traceEvents": [%s, {"ph": "C", "pid": 1, "ts": 1' % json.dumps(dict(RATE, pid=1)))
        for _ in range(digits // 65536):
            stream.write("0" * 65536)
        stream.write("0" * (digits % 65536))
        stream.write(', "name": "fps session 1", "args": {"fps": 30.0}}]}\n')
    return path


# (name, build(path, size), test size, benchmark size, exit status, message pattern or None,
#  what the picture shows: a dict of expectations the test checks in the geometry)
ROWS = [
    ("lists nested 20,000 deep", nested_lists, 20000, 20000, 2, r"not a trace: nested deeper than 8 levels", None),
    ("lists nested 100,000 deep", nested_lists, 100000, 100000, 2, r"not a trace: nested deeper than 8 levels", None),
    ("an event whose args nest 10 deep in all", nested_args, 6, 6, 2, r"not a trace: nested deeper than 8 levels", None),
    ("brackets 20,000 deep inside a string", brackets_in_strings, 20000, 20000, 0, None, {"panels": 1}),
    # Fewer than the 16 read: all are read, the 6 busiest drawn, the other 4 named.
    ("10 processes of one rate each", processes, 10, 10, 0, None,
     {"panels": 6, "note": r"^4 more processes not drawn \(the 6 with the most events are, those with a rate first\): pid 7 \"proc 7\" "
                           r"\(1 events\), pid 8 \"proc 8\" \(1 events\), pid 9 \"proc 9\" \(1 events\), pid 10 \"proc 10\" \(1 events\)$"}),
    ("40 processes of one rate each", processes, 40, 40, 0, None,
     {"panels": 6, "note": r"^10 more processes not drawn \(the 6 with the most events are, those with a rate first\): pid 7 \"proc 7\" "
                           r"\(1 events\), .*, and 6 more 24 processes after the first 16 not read \(24 events\)$"}),
    ("100 processes of one rate each", processes, 100, 100, 0, None,
     {"panels": 6, "note": r"^10 more processes not drawn \(the 6 with the most events are, those with a rate first\): pid 7 \"proc 7\" "
                           r"\(1 events\), .*, and 6 more 84 processes after the first 16 not read \(84 events\)$"}),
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
    ("a time of more than 64 KiB of digits", long_number, 200000, 100 << 20, 2, r"not a trace: a number longer than 65536 bytes",
     None),
    ("a process name, session and warning of 10 MB", long_name, 10 << 20, 10 << 20, 0, None,
     {"panels": 1, "title": 120}),
    ("a time of 1e300 microseconds", far_time, 0, 0, 0, None, {"panels": 1, "x": 0.1}),
    ("CPUs of the device by the thousand", device_cpus, 20000, 1000000, 0, None,
     {"panels": 1, "cpus": 16, "note": r"^19984 more CPUs not drawn \(the first 16 seen are\): cpu 16, cpu 17, "
                                      r"cpu 18, cpu 19, and 19980 more$"}),
    ("rails of the device by the thousand", device_rails, 5000, 1000000, 0, None,
     {"panels": 1, "rails": 16, "note": r'^at least 4096 more rails not drawn \(the first 16 seen are\): "rail 16", '
                                       r'"rail 17", "rail 18", "rail 19", and 4092 more$'}),
    ("device values of 1e308 either way, 10**18, null, text and true", device_values, 0, 0, 0, None,
     {"panels": 1, "cpus": 1, "rails": 1,
      "device legend": (r"^cpu 0$", r"^3 frequency samples past 1e\+08 kHz either way",
                        r"^1 frequency sample below zero", r"^3 frequency samples not a number",
                        r"^1 power sample past 1e\+09 uW either way", r"^1 power sample below zero")}),
    ("a device value of NaN", device_nan, 0, 0, 2, r"not a trace: lexical error: invalid char in json text\.", None),
    ("device counter names of 10 MB", device_long_names, 10 << 20, 10 << 20, 0, None,
     {"panels": 1, "rails": 1, "device legend": (r"^r{29}\.\.\.$",),
      "note": r"^1 sample of device counters named for no CPU or rail not drawn: \"cpu 9{25}\.\.\.\"$"}),
    ("a device sample every microsecond", device_dense, 50000, 3000000, 0, None, {"panels": 1, "cpus": 2, "rails": 1}),
]
