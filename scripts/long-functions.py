#!/usr/bin/env python3
"""Lists the functions and classes of the tree's C++ and Python sources that are longer than a
reader can hold in the head, longest first, with the largest files.

Where a function or a class begins and ends is told by universal-ctags (its end field), which
parses the languages, not by counting braces here: a brace in a string or a comment, a lambda or a
macro does not mislead it. A line is "LINES KIND FILE:LINE NAME", NAME with its enclosing classes
and functions (an anonymous namespace left out); a function's lines count its whole definition,
those of a class its body, with the functions written inside it. A function that is one table or
one switch may be long by its nature: the list is for reading, nothing is judged.

  python3 scripts/long-functions.py [--min-lines 150] [--files 10] [PATH...]   (default PATH: tools)
"""

import os
import re
import subprocess
import sys

PROG = "scripts/long-functions.py"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "benchmarks"))
import benchcli  # noqa: E402  (the command line every program of the tree shares)
from printable import printable  # noqa: E402

EXIT_STATUS = "exit status: 0 the list printed (also when nothing is that long), 2 a usage error, a PATH " \
              "that does not exist, ctags missing or failing, or standard output that cannot be written"
# The kinds that hold code: C++ functions (members too), classes and structs; Python functions,
# methods and classes.
KINDS = {"C++": "fcs", "Python": "fmc"}
SOURCE = re.compile(r"\.(?:c|cc|cpp|cxx|h|hh|hpp|py|in)$")
ANONYMOUS = re.compile(r"(?:^|::)__anon[0-9a-f]+")


def tags(ctags, paths):
    """(kind, file, first line, last line, qualified name) of every definition ctags finds."""
    command = [ctags, "-R", "-x", "--languages=C++,Python", "--map-Python=+.in",
               "--kinds-C++=" + KINDS["C++"], "--kinds-Python=" + KINDS["Python"],
               "--fields=+neKZ", "--_xformat=%n\t%{end}\t%K\t%{scope}\t%N\t%F"] + paths
    try:
        done = subprocess.run(command, capture_output=True, check=False, cwd=ROOT)
    except OSError as error:
        sys.exit(f"{ctags}: cannot run: {error.strerror} (install universal-ctags, or name it with --ctags)")
    if done.returncode != 0:
        first = done.stderr.decode("utf-8", "replace").strip().splitlines()[:1]
        sys.exit(f"{ctags}: failed (status {done.returncode}){': ' + first[0] if first else ''}")
    for line in done.stdout.decode("utf-8", "surrogateescape").splitlines():
        fields = line.split("\t")
        if len(fields) != 6 or not fields[0].isdigit() or not fields[1].isdigit():
            continue  # a tag without an end (a declaration), or a name holding a tab
        first, last, kind, scope, name, path = fields
        scope = ANONYMOUS.sub("", scope).lstrip(":")
        # A lambda is named by ctags as an anonymous function: it is part of the function it is in.
        if ANONYMOUS.fullmatch(name) or name.startswith("__anon"):
            continue
        yield kind, path, int(first), int(last), (scope + "::" if scope else "") + name


def file_lengths(paths):
    """(lines, file) of every source file under paths, each named from the tree's root, wherever
    the program is run from."""
    for path in paths:
        full = os.path.join(ROOT, path)
        walk = [(os.path.dirname(full), [], [os.path.basename(full)])] if os.path.isfile(full) else os.walk(full)
        for folder, _, names in walk:
            for name in names:
                if SOURCE.search(name):
                    file = os.path.join(folder, name)
                    try:
                        with open(file, "rb") as source:
                            lines = source.read().count(b"\n")
                    except OSError as error:
                        sys.exit(f"{os.path.relpath(file, ROOT)}: cannot read: {error.strerror}")
                    yield lines, os.path.relpath(file, ROOT)


def main():
    parser = benchcli.Parser(__file__, __doc__, epilog=EXIT_STATUS, prog=PROG)
    parser.add_argument("paths", metavar="PATH", nargs="*", default=["tools"],
                        help="files or folders, relative to the tree's root")
    parser.add_argument("--min-lines", type=int, default=150, help="list what has at least this many lines")
    parser.add_argument("--files", type=int, default=10, help="how many of the largest files to list")
    parser.add_argument("--ctags", default="ctags", help="the universal-ctags program")
    args = parser.parse_args()
    for path in args.paths:
        if not os.path.exists(os.path.join(ROOT, path)):
            sys.exit(f"{path}: no such file or folder")

    found = [(last - first + 1, kind, f"{path}:{first}", name)
             for kind, path, first, last, name in tags(args.ctags, args.paths)]
    long = sorted((row for row in found if row[0] >= args.min_lines), key=lambda row: (-row[0], row[2]))
    print(f"functions and classes of {args.min_lines} lines or more:")
    for lines, kind, where, name in long:
        print(f"{lines:6} {kind:8} {printable(where)} {printable(name)}")
    if not long:
        print("  none")
    print(f"the {args.files} largest files:")
    for lines, file in sorted(file_lengths(args.paths), key=lambda row: (-row[0], row[1]))[:args.files]:
        print(f"{lines:6} {printable(file)}")
    return 0


if __name__ == "__main__":
    sys.exit(benchcli.run(PROG, main))
