"""Text from the input as the project's programs print it: printable ASCII and whole UTF-8
characters as they are, every other byte as \\xHH, so that a name or a message cannot move the
cursor, ring the bell or forge a line of its own. The same bytes come out as the C++ tools print
them; tests/conventions holds the two to it."""

import re

# A byte that stays as it is: printable ASCII, or a lead byte followed by its continuation bytes.
_KEPT = re.compile(rb"[\x20-\x7e]+|(?:[\xc2-\xdf][\x80-\xbf]|[\xe0-\xef][\x80-\xbf]{2}|[\xf0-\xf4][\x80-\xbf]{3})+")


def printable(text):
    """text (str or bytes) with every byte that is neither printable ASCII nor part of a whole UTF-8
    character written as \\xHH. A str is taken as the bytes it came from: a byte that was not UTF-8
    (a file name read with surrogateescape) is that byte again, a lone surrogate its UTF-8 form."""
    if isinstance(text, str):
        try:
            data = text.encode("utf-8", "surrogateescape")
        except UnicodeEncodeError:
            data = text.encode("utf-8", "surrogatepass")
    else:
        data = bytes(text)
    out = []
    at = 0
    for kept in _KEPT.finditer(data):
        out.extend("\\x%02x" % byte for byte in data[at:kept.start()])
        out.append(kept.group().decode("utf-8", "surrogateescape"))
        at = kept.end()
    out.extend("\\x%02x" % byte for byte in data[at:])
    return "".join(out)
