"""The trace's JSON bytes on their way to the parser, held to what a trace of this format can be:
its nesting counted before the parser sees a block, a number too long to be a time or a rate
refused, the middle of a long string passed over, and the head and tail of the input kept so that
otherData is found wherever the writer put it, standard input read once like a file."""

import itertools
import json
import re

try:
    import ijson
except ImportError:  # the plotter names the package before it reads anything
    ijson = None

# Bytes of the file's head and tail searched for otherData.
TAIL = 1 << 20

# Bytes the parser asks for at a time.
BLOCK = 1 << 16

# The trace's shape is fixed: the top object, its event list, an event, its args, a list in them.
# Nothing a writer of this format puts down goes deeper than 5; the rest is headroom. Anything
# deeper is refused before the parser sees it, since the parser's work grows with the square of
# the depth.
MAX_DEPTH = 8


class TooDeep(Exception):
    """The input nests deeper than MAX_DEPTH."""


class TooLongNumber(Exception):
    """A number in the input is longer than LONG_NUMBER bytes."""


# Bytes of one number past which the trace is refused: a time or a rate is some 20 digits, and a
# number of thousands is no value any writer of this format puts down.
LONG_NUMBER = 1 << 16
_NUMBER_BYTES = b"0123456789+-.eE"


# What the depth count looks at: brackets, and quotes so that brackets inside strings are passed by.
_BRACKETS_AND_QUOTES = bytes(c for c in range(256) if c not in b'[]{}"')
_STRING = re.compile(rb'"[^"]*"')
_STEP = {ord("["): 1, ord("{"): 1, ord("]"): -1, ord("}"): -1}

# Bytes of one string the parser is given, at least, before the rest of the string is passed over:
# the parser holds a whole string and costs the square of the blocks it spans, while a text is cut
# to trace_model.MAX_TEXT characters (at most 12 bytes each, as a pair of \u escapes) anyway.
LONG_STRING = 4096
# A place inside a string where its bytes may be cut and joined to a later such place, in a string
# that is valid JSON: either no backslash in the six bytes before it (so no escape, not even half of
# a \uXXXX pair, spans it) and no UTF-8 continuation byte after it; or the first backslash of a run,
# which starts an escape, after anything but the first half of a pair of \u escapes.
_CUT_PLACE = re.compile(rb"[^\\]{6}(?=[^\x80-\xbf])|(?<=[^\\])(?<!\\u[dD][89abAB][0-9a-fA-F]{2})(?=\\)")
# How far back from a block's end a cut place is looked for.
CUT_WINDOW = 64
# Bytes before a place that tell whether it is a cut place.
CONTEXT = 6


def _last_cut_place(text, start):
    """The last cut place in the end of text at or after start, or None; the bytes after it must
    hold no quote, so that they lie inside the string open at the end of text."""
    place = None
    for found in _CUT_PLACE.finditer(text, max(start, len(text) - CUT_WINDOW)):
        place = found.end()
    if place is None or place < start or b'"' in text[place:]:
        return None
    return place


class Guarded:
    """The trace's bytes on their way to the parser: counts the nesting of each block before the
    parser sees it and stops past MAX_DEPTH, passes over the middle of a string longer than
    LONG_STRING bytes, and keeps the head and the tail of the input, where otherData stands, so that
    standard input is read once like a file.

    The count works on whole blocks at C speed: escaped backslashes and quotes go first (a lone
    backslash at a block's end waits for the next block), then everything but brackets and quotes;
    of what is left, each string is a quoted stretch of brackets (or nothing) and drops out.

    A block that ends inside a string is given to the parser up to its last cut place, the rest
    held for the next block. A block that is all the inside of one string (it starts at a cut place
    and holds no quote) gives the parser only what the string still lacks of its first LONG_STRING
    bytes, up to a cut place; the rest up to its own last cut place is dropped. The parser so sees
    the string's head and its end, joined where no character or escape is split."""

    def __init__(self, stream):
        self.stream = stream
        self.depth = 0
        self.in_string = False
        self.backslash = b""
        self.held = b""  # the end of the last block, inside a string, not yet given to the parser
        self.number = 0  # bytes of the number the last block ended in, outside a string
        self.before = b""  # the last bytes of the input before held (or before the new block)
        self.held_at_cut = False  # held starts at a cut place
        self.string_given = 0  # bytes of the open string given to the parser, counted from a cut place
        self.head = bytearray()
        self.tail = []  # blocks, newest last, holding at least TAIL bytes once that many were read
        self.tail_size = 0

    def read(self, size=-1):
        while True:
            data = self.stream.read(size)
            if not data:
                rest, self.held = self.held, b""
                return rest
            self._keep(data)
            given = self._give(self.held + data if self.held else data)
            if given:
                return given

    def _give(self, data):
        """What of data (the held bytes and a new block) the parser gets now."""
        inside, at_cut = self.in_string, self.held_at_cut
        self.held, self.held_at_cut = b"", False
        if not inside:
            self._count_number(data)
        quoted = self._count(data)
        if self.in_string:
            self.number = 0
        # The bytes before data come first, since a cut place depends on the six before it.
        start = len(self.before)
        text = self.before + data
        place = _last_cut_place(text, start) if self.in_string else None
        if place is None:
            if not self.in_string:
                self.string_given = 0
            self.before = text[-CONTEXT:]
            return data
        # What follows place lies inside the open string, after no backslash.
        self.held, self.held_at_cut, self.backslash = text[place:], True, b""
        self.before = text[:place][-CONTEXT:]
        given = place
        if quoted or not inside:
            self.string_given = 0  # where the string opened is not known: count from its next block
            return text[start:given]
        if at_cut and self.string_given >= LONG_STRING:
            given = start
        elif at_cut:
            found = _CUT_PLACE.search(text, max(start, start + LONG_STRING - self.string_given - CONTEXT), place)
            if found:
                given = found.end()
        self.string_given += given - start
        return text[start:given]

    def _count_number(self, data):
        """Counts the bytes of a number that runs on from block to block, and stops past
        LONG_NUMBER: the parser holds a number whole, at the square of the blocks it spans."""
        lead = len(data) - len(data.lstrip(_NUMBER_BYTES))
        self.number += lead
        if self.number > LONG_NUMBER:
            raise TooLongNumber()
        if lead < len(data):
            self.number = len(data) - len(data.rstrip(_NUMBER_BYTES))

    def _keep(self, data):
        if len(self.head) < TAIL:
            self.head += data[:TAIL - len(self.head)]
        self.tail.append(data)
        self.tail_size += len(data)
        while self.tail_size - len(self.tail[0]) >= TAIL:
            self.tail_size -= len(self.tail.pop(0))

    def _count(self, data):
        """Counts the nesting of data; says whether a quote outside an escape stands in it."""
        text = self.backslash + data
        text = text.replace(b"\\\\", b"")
        self.backslash = b"\\" if text.endswith(b"\\") else b""
        text = text.replace(b'\\"', b"").translate(None, _BRACKETS_AND_QUOTES)
        quoted = b'"' in text
        if self.in_string:
            text = b'"' + text
        # Two quotes side by side close one string and open the next, or hold an empty one: either
        # way no bracket stands between them.
        text = text.replace(b'""', b"")
        if b'"' in text:
            text = _STRING.sub(b"", text)
            quote = text.find(b'"')
            self.in_string = quote >= 0
            if self.in_string:
                text = text[:quote]
        else:
            self.in_string = False
        if not text:
            return quoted
        peak = max(itertools.accumulate(map(_STEP.__getitem__, text), initial=self.depth))
        if peak > MAX_DEPTH:
            raise TooDeep()
        self.depth += 2 * (text.count(b"[") + text.count(b"{")) - len(text)
        return quoted

    def tail_bytes(self):
        return b"".join(self.tail)[-TAIL:]


class _Head:
    """The first bytes of the input: enough for a member that comes before the events."""

    def __init__(self, data):
        self.data, self.at = bytes(data), 0

    def read(self, size=-1):
        end = len(self.data) if size < 0 else self.at + size
        chunk = self.data[self.at:end]
        self.at += len(chunk)
        return chunk


def other_data(stream):
    """otherData, wherever the writer put it. It is small, but the event list may be long: look at
    the head of the input, then at its tail, so the events are never tokenised a second time."""
    try:
        for value in ijson.items(_Head(stream.head), "otherData", use_float=True):
            if isinstance(value, dict):
                return value
    except ijson.JSONError:
        pass
    return _trailing_object(stream.tail_bytes(), b'"otherData"')


def _trailing_object(tail, key):
    """The object under key among the last members of the top-level object, read from the file's
    tail. Only the true member parses: text from a key-like string inside an event onwards still
    holds the end of the event list, which no object can contain."""
    end = len(tail)
    for _ in range(8):
        end = tail.rfind(key, 0, end)
        if end < 0:
            break
        try:
            members = json.loads(b"{" + tail[end:])
        except ValueError:
            continue
        value = members.get(key.strip(b'"').decode())
        if isinstance(value, dict):
            return value
    return {}


def short_error(error):
    text = str(error).strip().splitlines()
    return text[0] if text else type(error).__name__
