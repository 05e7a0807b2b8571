#!/usr/bin/env python3
"""Mutation testing of the tools: how many one-line faults do the tests catch?

Each mutant changes one line of a chosen source file, C++ or Python (a relational or arithmetic
operator swapped, a boolean constant flipped, an integer constant off by one, && and || or `and`
and `or` swapped, a statement deleted). For every mutant the driver writes the changed file into
a copy of the tree of its own, rebuilds that copy in its own build folder, runs the chosen tests,
and puts the line back. A mutant is "killed" when a test fails (or runs past its time limit),
"survived" when every test passes, and "not built" when the change does not compile (left out of
the score). The source tree itself is never written to.

A mutant that changes no behaviour (a buffer a byte larger than ever filled, a bound never reached)
cannot be killed by any test. Such mutants are listed, each with the reason it changes nothing, in
scripts/mutation-equivalent.txt (--equivalent FILE for another list): a listed mutant is neither
built nor tried, and the report prints it with its reason and leaves it out of the score. An entry
names the file, the line as it stands and the line as mutated (not the line number, which moves),
and the line that opens its block where the file has the line more than once; an entry of a file in the run
that matches none of its mutants (stale) or those of several lines (ambiguous) marks nothing and is
printed, to be judged again.

The mutants are a sample drawn with a fixed seed, so two runs with the same options try the same
mutants. --total N spreads N mutants over the files in proportion to their lines (then raises each
file to at least two, or all a file has when it has fewer), so that a large file is tested as much as its size
asks; --limit N caps each file's share. The score is printed per file, per folder (tools/capture,
tools/timeline, ...) and in all, with the command that measured it; each survivor is printed with
its line, so it can be read and turned into a test.

  python3 scripts/mutation.py --files 'tools/timeline/*.cpp' --tests 'TraceWriter' --total 40

exit status: 0 the run completed (whatever the score), 1 --min-score was given and not reached by
the whole sample, 2 trouble (bad options, a baseline build or test run that fails, standard output
that cannot be written).
"""

import concurrent.futures
import dataclasses
import glob
import os
import random
import re
import shlex
import shutil
import subprocess
import sys
import threading
import time

PROG = "scripts/mutation.py"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "benchmarks"))
import benchcli  # noqa: E402  (the command line every program of the tree shares)

# Pairs of tokens swapped one at a time. Patterns are matched on the line with its strings and
# comments blanked, so that a change lands in code only.
SWAPS = [
    ("relational", r"(?<![<>=!&|+\-*/%^])<=(?![=>])", "<"),
    ("relational", r"(?<![<>=!&|+\-*/%^])>=(?![=])", ">"),
    ("relational", r"(?<![<>=!\-])(?<!operator)<(?![<=>:])(?=\s)", "<="),
    ("relational", r"(?<![<>=!\-])>(?![>=])(?=\s)", ">="),
    ("relational", r"==", "!="),
    ("relational", r"!=", "=="),
    ("logical", r"&&", "||"),
    ("logical", r"\|\|", "&&"),
    ("arithmetic", r"(?<=\s)\+(?=\s)", "-"),
    ("arithmetic", r"(?<=\s)-(?=\s)", "+"),
    ("arithmetic", r"(?<=\s)\*(?=\s)", "/"),
    ("arithmetic", r"(?<=\s)/(?=\s)", "*"),
    ("arithmetic", r"\+\+", "--"),
    ("arithmetic", r"--(?=[A-Za-z_)\]])|(?<=[A-Za-z_)\]])--", "++"),
    ("boolean", r"\btrue\b", "false"),
    ("boolean", r"\bfalse\b", "true"),
]
NUMBER = re.compile(r"(?<![\w.])(\d+)(?![\w.'])")
# A statement that can go without breaking the syntax: a call or an assignment, alone on its line.
DELETABLE = re.compile(r"^\s*(?!return\b|break\b|continue\b|case\b|default\b)[A-Za-z_][\w:.\->\[\]()]*"
                       r"(\s*(\(.*\)|[+\-*/|&]?=\s*.+|\+\+|--))\s*;\s*$")
DECLARATION = re.compile(r"^\s*(const\s+|static\s+|constexpr\s+)*(auto|bool|int|size_t|uint\w*|int\w*|double|float|"
                         r"char|std::\w+|[A-Z]\w*)(<[^;]*>)?[\s*&]+\w+\s*(=|\(|\{|;)")


# The same for Python: its own words for the logical operators and the booleans.
PYTHON_SWAPS = [swap for swap in SWAPS if swap[0] in ("relational", "arithmetic") and swap[1] not in
                (r"\+\+", r"--(?=[A-Za-z_)\]])|(?<=[A-Za-z_)\]])--")] + [
    ("logical", r"(?<=\s)and(?=\s)", "or"),
    ("logical", r"(?<=\s)or(?=\s)", "and"),
    ("negation", r"(?<![\w.])not\s+", ""),
    ("boolean", r"\bTrue\b", "False"),
    ("boolean", r"\bFalse\b", "True"),
]
# A Python statement alone on its line that can become `pass`: a call or an assignment.
PYTHON_DELETABLE = re.compile(r"^(\s*)(?!return\b|raise\b|yield\b|pass\b|import\b|from\b|global\b|nonlocal\b|"
                              r"del\b|assert\b|print\b)[A-Za-z_][\w.\[\]]*(\s*(\(.*\)|[+\-*/|&]?=\s*[^=].*))\s*$")
PYTHON_SKIPPED = re.compile(r"^\s*(#|@|def\b|class\b|import\b|from\b|async\s+def\b)")


@dataclasses.dataclass
class Mutant:
    path: str      # relative to the tree
    line: int      # from 1
    kind: str
    original: str
    mutated: str
    status: str = ""
    detail: str = ""
    block: str = ""   # the nearest line above indented less, stripped: the one that opens its block

    def key(self):
        """What an entry of the equivalent list names: the file, the line and the line as mutated."""
        return (self.path, self.original.strip(), shown(self))


@dataclasses.dataclass
class Equivalent:
    path: str
    original: str
    mutated: str
    reason: str
    where: str        # the list's file and line, for a message about the entry
    within: str = ""  # the line that opens its block, where the file has the line more than once

    def names(self, mutant):
        return mutant.key() == (self.path, self.original, self.mutated) and (not self.within or
                                                                             mutant.block == self.within)


def read_equivalents(path):
    """The entries of an equivalent list: blocks of the lines "file:", "line:", "mutant:" and "why:"
    (a deleted statement's mutant is "(deleted) STATEMENT"), and "within:" (the line that opens
    its block: the nearest above indented less) where the file has the line more than once; blank
    lines and # comments between them. Raises ValueError with the file and line of a malformed entry."""
    entries, fields, start = [], {}, 0
    names = ("file", "line", "mutant", "why", "within")
    with open(path) as f:
        lines = f.read().split("\n")
    for number, text in enumerate(lines + [""], start=1):
        if not text.strip() or text.lstrip().startswith("#"):
            if fields:
                missing = [name for name in names[:4] if name not in fields]
                if missing:
                    raise ValueError(f"{path}:{start}: the entry has no {', '.join(missing)}")
                entries.append(Equivalent(fields["file"], fields["line"], fields["mutant"], fields["why"],
                                          f"{path}:{start}", fields.get("within", "")))
                fields = {}
            continue
        name, colon, value = text.strip().partition(":")
        if not colon or name not in names or not value.strip():
            raise ValueError(f"{path}:{number}: expected 'file:', 'line:', 'mutant:', 'why:' or 'within:' and a value")
        if name in fields:
            raise ValueError(f"{path}:{number}: a second '{name}:' in one entry (a blank line ends an entry)")
        if not fields:
            start = number
        fields[name] = value.strip()
    return entries


def unsure_equivalents(entries, files, candidates):
    """The entries of the files in the run that do not name exactly one line's mutant: stale ones,
    matching none (the line has changed, or the mutant is no longer made), and ambiguous ones,
    matching the mutants of several lines (a "within:" must say which). Each must be judged again,
    and none of them marks a mutant."""
    unsure = []
    for entry in entries:
        if entry.path not in files:
            continue
        lines = {m.line for m in candidates[entry.path] if entry.names(m)}
        if len(lines) != 1:
            unsure.append((entry, "stale" if not lines else "ambiguous"))
    return unsure


def mark_equivalents(sample, entries, unsure=()):
    """Marks each sampled mutant an entry names as equivalent, with the entry's reason; an unsure
    entry marks nothing."""
    doubtful = {id(entry) for entry, _ in unsure}
    for mutant in sample:
        for entry in entries:
            if id(entry) not in doubtful and entry.names(mutant):
                mutant.status, mutant.detail = "equivalent", entry.reason
                break


def blank_strings_and_comments(line, comment="//"):
    """The line with string and character literals and the comment that comment begins replaced by
    spaces (same length): C++'s // by default, Python's # for a Python line."""
    out = []
    i = 0
    quote = None
    while i < len(line):
        c = line[i]
        if quote:
            if c == "\\":
                out.append("  ")
                i += 2
                continue
            out.append(" " if c != quote else c)
            if c == quote:
                quote = None
        elif c in "\"'":
            quote = c
            out.append(c)
        elif line.startswith(comment, i):
            out.append(" " * (len(line) - i))
            break
        else:
            out.append(c)
        i += 1
    return "".join(out)[: len(line)]


def constant_mutants(path, number, line, code):
    """The mutants of a line's whole numbers (found in code, the line with its strings and comments
    blanked): each one up by one and, above 0, down by one."""
    found = []
    for match in NUMBER.finditer(code):
        value = int(match.group(1))
        for changed in (value + 1, value - 1) if value > 0 else (value + 1,):
            mutated = line[: match.start()] + str(changed) + line[match.end():]
            found.append(Mutant(path, number, "constant", line, mutated))
    return found


def mutants_of(path, text):
    """The mutants of a file, each with the line that opens its block (for the equivalent list)."""
    found = python_mutants_of(path, text) if path.endswith(".py") else cpp_mutants_of(path, text)
    lines = text.split("\n")
    for mutant in found:
        mutant.block = block_of(lines, mutant.line)
    return found


def block_of(lines, number):
    """The line that opens the block line number (from 1) stands in: the nearest line above that is
    not blank and is indented less, stripped; "" at the top level."""
    indent = len(lines[number - 1]) - len(lines[number - 1].lstrip())
    for line in reversed(lines[:number - 1]):
        if line.strip() and len(line) - len(line.lstrip()) < indent:
            return line.strip()
    return ""


def cpp_mutants_of(path, text):
    found = []
    in_block_comment = False
    for number, line in enumerate(text.split("\n"), start=1):
        stripped = line.strip()
        if in_block_comment:
            in_block_comment = "*/" not in line
            continue
        if stripped.startswith("/*"):
            in_block_comment = "*/" not in line
            continue
        if not stripped or stripped.startswith(("#", "//", "*")) or "static_assert" in line:
            continue
        code = blank_strings_and_comments(line)
        if "template" in code or "#include" in code:
            continue
        for kind, pattern, replacement in SWAPS:
            for match in re.finditer(pattern, code):
                mutated = line[: match.start()] + replacement + line[match.end():]
                found.append(Mutant(path, number, kind, line, mutated))
        found += constant_mutants(path, number, line, code)
        if DELETABLE.match(code) and not DECLARATION.match(code) and code.rstrip().endswith(";"):
            found.append(Mutant(path, number, "deleted", line, ""))
    return found


def python_mutants_of(path, text):
    """The mutants of a Python file: code lines only, never a docstring, comment, import or
    definition line, nor a line that opens or continues a bracket (its deletion would not parse)."""
    found = []
    in_string = None
    depth = 0
    for number, line in enumerate(text.split("\n"), start=1):
        if in_string:
            if line.count(in_string) % 2 == 1:
                in_string = None
            continue
        stripped = line.strip()
        opened = [quote for quote in ('"""', "'''") if line.count(quote) % 2 == 1]
        if opened:  # a text of many lines starts here: neither its first line nor the rest is code
            in_string = opened[0]
            continue
        if stripped.startswith(('"""', "'''")):
            continue
        code = blank_strings_and_comments(line, "#")
        continued = depth > 0
        depth = max(0, depth + sum(code.count(c) for c in "([{") - sum(code.count(c) for c in ")]}"))
        if not stripped or PYTHON_SKIPPED.match(line):
            continue
        for kind, pattern, replacement in PYTHON_SWAPS:
            for match in re.finditer(pattern, code):
                mutated = line[: match.start()] + replacement + line[match.end():]
                found.append(Mutant(path, number, kind, line, mutated))
        found += constant_mutants(path, number, line, code)
        deletable = PYTHON_DELETABLE.match(code)
        if deletable and not continued and depth == 0 and not code.rstrip().endswith((":", "\\", ",")):
            found.append(Mutant(path, number, "deleted", line, deletable.group(1) + "pass  # deleted"))
    return found


def shares(sizes, total, floor=2, cap=None):
    """How many mutants each file gets: total spread in proportion to sizes (lines), at least
    floor each, by largest remainder, never more than the file has (sizes[i][1]) or cap."""
    wanted = [0] * len(sizes)
    lines = sum(size for size, _ in sizes) or 1
    exact = [total * size / lines for size, _ in sizes]
    for i, value in enumerate(exact):
        wanted[i] = int(value)
    left = total - sum(wanted)
    for i in sorted(range(len(sizes)), key=lambda i: (exact[i] - wanted[i], sizes[i][0]), reverse=True)[:max(left, 0)]:
        wanted[i] += 1
    result = []
    for (size, available), share in zip(sizes, wanted):
        share = max(share, floor)
        if cap is not None:
            share = min(share, cap)
        result.append(min(share, available))
    return result


def folder_of(path):
    """The folder a file's score is counted in: tools/NAME."""
    parts = path.split(os.sep)
    return os.sep.join(parts[:2]) if len(parts) > 2 else os.path.dirname(path)


def copy_if_changed(source, target):
    """Copies source over target when they differ. The copy is dated now, never with the source's
    older time: a copy left mutated by an interrupted run was built after that time, and the build
    would take the put-back file for unchanged."""
    os.makedirs(os.path.dirname(target), exist_ok=True)
    if os.path.exists(target):
        with open(source, "rb") as new, open(target, "rb") as old:
            if new.read() == old.read():
                return False
    shutil.copyfile(source, target)
    shutil.copymode(source, target)
    return True


class Workspace:
    """A copy of the tree and a build folder of its own, for one worker."""

    def __init__(self, base, index, build_jobs, cmake_args, targets, log, exclude=""):
        self.exclude = exclude
        self.src = os.path.join(base, f"src{index}")
        self.build = os.path.join(base, f"build{index}")
        self.build_jobs = build_jobs
        self.cmake_args = cmake_args
        self.targets = targets
        self.log = log

    def prepare(self):
        files = subprocess.run(["git", "ls-files", "--cached", "--others", "--exclude-standard", "-z"], cwd=ROOT,
                               check=True, capture_output=True).stdout.decode().split("\0")
        for relative in filter(None, files):
            source = os.path.join(ROOT, relative)
            if not os.path.isfile(source):
                continue
            copy_if_changed(source, os.path.join(self.src, relative))
        configure = ["cmake", "-S", self.src, "-B", self.build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                     "-DVEL_BUILD_TESTS=ON", "-DVEL_BUILD_TOOLS=ON", "-DVEL_BUILD_BENCHMARKS=OFF"] + self.cmake_args
        return self.run(configure, None) and self.compile([])

    def run(self, command, timeout):
        with open(self.log, "a") as log:
            log.write("$ " + " ".join(command) + "\n")
            log.flush()
            try:
                return subprocess.run(command, stdout=log, stderr=subprocess.STDOUT, timeout=timeout).returncode == 0
            except subprocess.TimeoutExpired:
                log.write("timed out\n")
                return None

    def compile(self, targets):
        command = ["cmake", "--build", self.build, "-j", str(self.build_jobs)]
        for target in targets:
            command += ["--target", target]
        return self.run(command, None)

    def test_command(self, regex, label, timeout):
        command = ["ctest", "--test-dir", self.build, "--stop-on-failure", "--no-tests=error", "-j",
                   str(self.build_jobs), "--timeout", str(timeout)]
        if regex:
            command += ["-R", regex]
        if label:
            command += ["-L", label]
        if self.exclude:
            command += ["-E", self.exclude]
        return command

    def test(self, regex, label, timeout):
        return self.run(self.test_command(regex, label, timeout), timeout * 20)

    def try_mutant(self, mutant, regex, label, timeout):
        path = os.path.join(self.src, mutant.path)
        with open(path) as f:
            original = f.read()
        lines = original.split("\n")
        lines[mutant.line - 1] = mutant.mutated
        try:
            with open(path, "w") as f:
                f.write("\n".join(lines))
            if not self.compile(self.targets):
                mutant.status = "not built"
                return
            passed = self.test(regex, label, timeout)
            mutant.status = "survived" if passed else "killed"
            if passed is None:
                mutant.detail = "timed out"
        finally:
            with open(path, "w") as f:
                f.write(original)


def main():
    parser = benchcli.Parser(__file__, __doc__.split("\n\n")[0], prog=PROG,
                             epilog="\n\n".join(__doc__.split("\n\n")[1:]))
    parser.add_argument("--files", nargs="+", metavar="PATH",
                        help="source files to mutate, relative to the tree (globs allowed), e.g. tools/timeline/*.cpp")
    parser.add_argument("--tests", default=None, metavar="REGEX", help="ctest -R: the tests that must catch the mutants")
    parser.add_argument("--label", default=None, metavar="LABEL", help="ctest -L, alone or with --tests")
    parser.add_argument("--exclude", default=None, metavar="REGEX",
                        help="ctest -E: tests left out of those chosen, e.g. slow ones that run no mutated code")
    parser.add_argument("--total", type=int, default=None, metavar="N",
                        help="mutants in all, spread over the files in proportion to their lines, at least two a "
                             "file (when not given: 10 a file on average)")
    parser.add_argument("--limit", type=int, default=None, metavar="N",
                        help="the most mutants of one file (when not given: no cap; given alone, N from each file)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the sample")
    parser.add_argument("--jobs", type=int, default=1, metavar="N",
                        help="mutants tried at once, each in a tree and build folder of its own")
    parser.add_argument("--build-jobs", type=int, default=2, metavar="N",
                        help="compile and test jobs of each worker (the machine takes jobs x this)")
    parser.add_argument("--work-dir", default=os.path.join(ROOT, "build-mutation"),
                        help="where the copies, build folders and the log go")
    parser.add_argument("--timeout", type=int, default=120, metavar="S",
                        help="seconds one test may run before the mutant counts as killed")
    parser.add_argument("--min-score", type=float, default=None, metavar="PERCENT",
                        help="exit 1 when the score is below this")
    parser.add_argument("--list", action="store_true", help="print the sampled mutants and stop")
    parser.add_argument("--target", action="append", default=[], metavar="TARGET",
                        help="rebuild only these targets for each mutant (the tests' executables; default: all)")
    parser.add_argument("--cmake-arg", action="append", default=[], metavar="ARG", help="extra configure argument")
    parser.add_argument("--equivalent", default=os.path.join(ROOT, "scripts", "mutation-equivalent.txt"),
                        metavar="FILE", help="the mutants that change no behaviour, each with its reason "
                                             "(default: scripts/mutation-equivalent.txt)")
    args = parser.parse_args()
    # Left out, a test selection is no selection; given, it may not be empty (the parser refuses that).
    args.tests, args.label, args.exclude = args.tests or "", args.label or "", args.exclude or ""
    if not args.files:
        parser.error("say which files to mutate: --files PATH...")
    if not args.tests and not args.label:
        parser.error("say which tests must catch the mutants: --tests REGEX or --label LABEL")

    files = []
    for pattern in args.files:
        matched = sorted(glob.glob(os.path.join(ROOT, pattern)))
        if not matched:
            parser.error(f"no file matches {pattern}")
        for path in matched:
            relative = os.path.relpath(path, ROOT)
            if not relative.startswith("tools" + os.sep):
                parser.error(f"{relative}: only files under tools/ are mutated")
            files.append(relative)

    files = list(dict.fromkeys(files))
    try:
        equivalents = read_equivalents(args.equivalent)
    except OSError as error:
        parser.error(f"cannot read the equivalent list {args.equivalent}: {error.strerror}")
    except ValueError as error:
        parser.error(str(error))
    candidates, sizes = {}, []
    for relative in files:
        with open(os.path.join(ROOT, relative)) as f:
            text = f.read()
        candidates[relative] = mutants_of(relative, text)
        sizes.append((text.count("\n") + (not text.endswith("\n") and text != ""), len(candidates[relative])))
    if args.total is None and args.limit is not None:
        counts = [min(args.limit, available) for _, available in sizes]
    else:
        total = args.total if args.total is not None else 10 * len(files)
        counts = shares(sizes, total, cap=args.limit)
    sample = []
    for relative, (size, available), count in zip(files, sizes, counts):
        chooser = random.Random(f"{args.seed}:{relative}")
        chosen = chooser.sample(candidates[relative], count)
        sample += sorted(chosen, key=lambda m: (m.line, m.kind, m.mutated))
        print(f"{relative}: {size} lines, {available} mutants, {count} sampled", flush=True)
    unsure = unsure_equivalents(equivalents, files, candidates)
    mark_equivalents(sample, equivalents, unsure)
    for entry, why in unsure:
        print(f"{entry.where}: {why} equivalent entry: {entry.path}: '{entry.original}'  ->  '{entry.mutated}' "
              f"(judge it again)", flush=True)
    if args.list:
        for m in sample:
            print(f"{m.path}:{m.line}: {m.kind}: {shown(m)}" + (" (equivalent)" if m.status == "equivalent" else ""))
        return 0

    os.makedirs(args.work_dir, exist_ok=True)
    log = os.path.join(args.work_dir, "mutation.log")
    open(log, "w").close()
    workers = [Workspace(args.work_dir, i, args.build_jobs, args.cmake_arg, args.target, log, args.exclude) for i in range(args.jobs)]
    started = time.monotonic()
    # Each worker's copy is built and its tests run on the unchanged tree, all at once.
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        ready = list(pool.map(lambda worker: "built" if not worker.prepare() else
                              "failed" if not worker.test(args.tests, args.label, args.timeout) else "", workers))
    if "built" in ready:
        print(f"{PROG}: error: the unchanged tree does not build (see {log})", file=sys.stderr)
        return 2
    if "failed" in ready:
        print(f"{PROG}: error: the chosen tests fail on the unchanged tree (see {log})", file=sys.stderr)
        return 2

    free = list(workers)
    lock = threading.Lock()
    done = [0]

    def attempt(mutant):
        with lock:
            worker = free.pop()
        try:
            worker.try_mutant(mutant, args.tests, args.label, args.timeout)
        finally:
            with lock:
                free.append(worker)
                done[0] += 1
                print(f"[{done[0]}/{sum(m.status != 'equivalent' for m in sample)}] {mutant.status:9} {mutant.path}:{mutant.line}: {shown(mutant)}",
                      flush=True)

    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        list(pool.map(attempt, [m for m in sample if m.status != "equivalent"]))

    print()
    print(report(sample, files, time.monotonic() - started, args.seed, command_line(sys.argv), unsure), end="")
    score = tally(sample)[4]
    if args.min_score is not None and (score if score is not None else 0.0) < args.min_score:
        return 1
    return 0


def shown(mutant):
    """The mutated line as printed: a deleted statement as the statement itself."""
    if mutant.kind == "deleted":
        return "(deleted) " + mutant.original.strip()
    return mutant.mutated.strip()


def tally(mutants):
    """killed, survived, not built, equivalent, and the score in percent (None when nothing was
    scored): the killed among the built mutants that are not listed as equivalent."""
    killed = sum(m.status == "killed" for m in mutants)
    survived = sum(m.status == "survived" for m in mutants)
    unbuilt = sum(m.status == "not built" for m in mutants)
    equivalent = sum(m.status == "equivalent" for m in mutants)
    return killed, survived, unbuilt, equivalent, (100.0 * killed / (killed + survived) if killed + survived else None)


def report(sample, files, seconds, seed, command, unsure=()):
    """The scores per file, per folder and in all, the survivors, the equivalent mutants with their
    reasons, the entries of the equivalent list to judge again, and the command that measured them."""
    lines = []

    def row(name, mutants):
        killed, survived, unbuilt, equivalent, score = tally(mutants)
        percent = f"{score:.1f}%" if score is not None else "n/a"
        lines.append(f"{name}: {killed} killed, {survived} survived, {unbuilt} not built, {equivalent} equivalent: "
                     f"score {percent}")

    for relative in files:
        row(relative, [m for m in sample if m.path == relative])
    for m in sample:
        if m.status == "survived":
            lines.append(f"survived {m.path}:{m.line}: {m.original.strip()}  ->  {shown(m)}")
    for m in sample:
        if m.status == "equivalent":
            lines.append(f"equivalent {m.path}:{m.line}: {m.original.strip()}  ->  {shown(m)}: {m.detail}")
    for entry, why in unsure:
        lines.append(f"{why} equivalent entry {entry.where}: {entry.path}: {entry.original}  ->  {entry.mutated}")
    for folder in dict.fromkeys(folder_of(relative) for relative in files):
        row("folder " + folder, [m for m in sample if folder_of(m.path) == folder])
    killed, survived, _, equivalent, score = tally(sample)
    percent = f"{score:.1f}%" if score is not None else "n/a"
    lines.append(f"score {percent} ({killed} of {killed + survived} built mutants killed, {equivalent} equivalent "
                 f"left out) in {seconds:.0f} s, seed {seed}")
    lines.append("measured by: " + command)
    return "\n".join(lines) + "\n"


def command_line(argv):
    """The command as it can be run again from the tree's root."""
    return shlex.join(["python3", "scripts/mutation.py"] + list(argv[1:]))


if __name__ == "__main__":
    sys.exit(benchcli.run(PROG, main))
