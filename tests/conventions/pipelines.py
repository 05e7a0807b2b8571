#!/usr/bin/python3
"""Finds pipelines that fail a good run now and then in the project's shell scripts.

Under `set -o pipefail` a pipeline fails when any of its commands fails. A reader that stops early
(`grep -q`, `grep -m N`, `grep -l`, `head`, `sed q`) closes the pipe while the writer may still be
writing; the writer then dies of SIGPIPE (status 141) and the whole pipeline fails, depending only
on how the two processes were scheduled. Such a pipeline must read to the end (grep without -q,
its output to /dev/null) or the writer's output must be captured first.

  pipelines.py ROOT          check every shell script under ROOT; exit 1 and name each line found
  pipelines.py --self-test   check the rule itself on its table of snippets
"""

import os
import re
import sys

import lint

# A reader that may exit before its input ends: grep told to stop at the first match or after
# N lines or to name files, head, or sed with a quit command.
EARLY_EXIT = re.compile(
    r"""\|\s*(?:
        grep\b(?:\s+(?:-[A-Za-z]*[qlm][A-Za-z0-9]*|--quiet|--silent|--max-count\S*|--files-with-matches))
        | grep\b[^|;&]*?\s(?:-[A-Za-z]*[qlm][A-Za-z0-9]*|--quiet|--silent|--max-count\S*|--files-with-matches)\b
        | head\b
        | sed\s+(?:-n\s+)?['"]?[0-9]*q
    )""",
    re.VERBOSE,
)
PIPEFAIL = re.compile(r"^\s*set\s+(?:-[A-Za-z]*o\s+pipefail|-o\s+pipefail|.*\bpipefail\b)")
QUOTED = re.compile(r'"(?:[^"\\]|\\.)*"|\'[^\']*\'')
SKIP_DIRS = {".git", "node_modules"}


def logical_lines(text):
    """The script's commands as (first line number, text): a line ending in a backslash or in a
    pipe continues on the next one; comments are dropped."""
    pending, start = "", 0
    for number, line in enumerate(text.splitlines(), 1):
        stripped = line.strip()
        if not pending:
            start = number
        if stripped.startswith("#"):
            if pending:
                continue
            yield start, ""
            continue
        if stripped.endswith("\\"):
            pending += stripped[:-1] + " "
            continue
        if stripped.endswith("|") or stripped.endswith("||") or stripped.endswith("&&"):
            pending += stripped + " "
            continue
        yield start, pending + stripped
        pending = ""
    if pending:
        yield start, pending


def findings(text):
    """Line numbers of early-exit readers in a pipeline, once pipefail is set."""
    found = []
    # A file without a shebang is sourced by the scripts, under their pipefail.
    pipefail = not text.startswith("#!")
    for number, line in logical_lines(text):
        if PIPEFAIL.search(line):
            pipefail = True
        # `||` is not a pipe, nor is a `|` inside a quoted text: take them out before looking.
        if pipefail and EARLY_EXIT.search(QUOTED.sub('""', line).replace("||", ";")):
            found.append(number)
    return found


def scripts(root):
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("build"))
        for name in sorted(files):
            path = os.path.join(folder, name)
            if name.endswith(".sh") or os.path.relpath(path, root) == os.path.join(".ci", "run"):
                yield path


# name, script, lines that must be found
SELF_TEST = [
    ("a sourced file (no shebang) runs under its caller's pipefail", "say() {\n  ldd x | grep -q y\n}\n", [2]),
    ("grep -q fed by a pipe under pipefail", "set -euo pipefail\nldd x | grep -qF y || fail\n", [2]),
    ("grep --quiet", "set -o pipefail\ncat f | grep --quiet y\n", [2]),
    ("grep -m1", "set -o pipefail\ncat f | grep -m1 y\n", [2]),
    ("grep with -q after its pattern", "set -eo pipefail\ncat f | grep -F y -q\n", [2]),
    ("grep -l on a pipe", "set -o pipefail\nprintf x | grep -l x\n", [2]),
    ("head after a pipe", "set -euo pipefail\nseq 100000 | head -1\n", [2]),
    ("sed that quits", "set -o pipefail\nseq 9 | sed 1q\n", [2]),
    ("the pipe at the end of a line, the reader on the next",
     "set -euo pipefail\nif ! tr a b <f |\n    grep -q x; then\n  exit 1\nfi\n", [2]),
    ("a continued line", "set -euo pipefail\nldd x \\\n  | grep -q y\n", [2]),
    ("grep to /dev/null reads to the end", "set -euo pipefail\nldd x | grep -F y >/dev/null\n", []),
    ("grep -q on a file, no pipe", "set -euo pipefail\ngrep -qF y file || fail\n", []),
    ("grep -q on captured text", "set -euo pipefail\nout=$(ldd x)\ngrep -qF y <<<\"$out\"\n", []),
    ("an or-list is no pipe", "set -euo pipefail\nfalse || head -1 file\n", []),
    ("tail reads everything", "set -euo pipefail\nfuzz 2>&1 | tail -n 40\n", []),
    ("without pipefail the writer's death is ignored", "#!/bin/bash\nset -eu\nldd x | grep -q y\n", []),
    ("only after pipefail is set", "#!/bin/bash\nldd x | grep -q y\nset -o pipefail\nldd x | grep -q y\n", [4]),
    ("a comment that shows the pattern", "set -euo pipefail\n# never: ldd x | grep -q y\n", []),
    ("a pipe inside a quoted text", "set -euo pipefail\necho \"closed early (| head)\" 'a | head'\n", []),
    ("a pipe after a quoted text", "set -euo pipefail\necho \"x\" | grep -q x\n", [2]),
    ("grep -v is not -q", "set -euo pipefail\ncat f | grep -v y >/dev/null\n", []),
]


def self_test():
    return lint.self_test((name, findings(script), expected) for name, script, expected in SELF_TEST)


def check_root(root):
    bad = 0
    checked = 0
    for path in scripts(root):
        checked += 1
        with open(path, encoding="utf-8", errors="replace") as text:
            for number in findings(text.read()):
                bad += 1
                print(f"{os.path.relpath(path, root)}:{number}: a reader that stops early in a pipeline under "
                      "pipefail fails the run when the writer is still writing; read to the end "
                      "(grep ... >/dev/null) or capture the writer's output first")
    if checked == 0:
        print(f"{root}: no shell script found", file=sys.stderr)
        return 2
    print(f"{checked} shell scripts checked, {bad} early-exit pipelines")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(lint.main(sys.argv, __doc__, self_test, check_root))
