#!/usr/bin/python3
"""Runs the commands of one documentation page as written, so that the page cannot drift from
the tree.

  run_commands.py --source DIR --build DIR PAGE.md      run the page's commands
  run_commands.py --list PAGE.md                        print them, with the status each expects

What runs: every line of a fenced block marked `sh`, one command per line, from a copy of the
tree's layout in which `build` is the build folder under test; a trailing `# exit N` is the exit
status the line expects (0 otherwise). Every block marked `scn` is a scenario: it is played by
vel_replay and must pass its expectations. Every block marked `cpp` is a component's source file as
a user writes it: it is built into a shared object against the build's installed package (its
`library` and `hoststubs` components in a prefix of their own), with the package's one include
directory and the library alone, warnings as errors and no symbol left undefined. Blocks marked
`shell` are shown, not run: they need a device, root, the network, or minutes; `text` blocks and
unmarked ones are output.
With --excerpts, every output excerpt of the page (excerpts() says which blocks are) must be the
real output, with the lines it leaves out marked (unmatched() says how).
The scripts play with the tools already built (VEL_REPLAY_NO_BUILD=1, VEL_LOGCAT_NO_BUILD=1)."""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^(\s*)```(\S*)\s*$")
EXPECT = re.compile(r"\s+#\s*exit\s+(\d+)\s*$")
MARKER = re.compile(r"<!--\s*(output|contents) of:\s*(.+?)\s*-->")
TIMEOUT = 120


def blocks(text, between=None):
    """(language, first line number, lines) of every fenced block; between, when given, gets for
    each the lines that are not blank from the end of the block before it to its opening."""
    found, language, start, lines, indent, prose = [], None, 0, [], "", []
    for number, line in enumerate(text.splitlines(), 1):
        match = FENCE.match(line)
        if language is None and match:
            indent, language, start, lines = match.group(1), match.group(2), number + 1, []
            if between is not None:
                between.append(prose)
            prose = []
        elif language is not None and match and match.group(2) == "":
            found.append((language, start, lines))
            language = None
        elif language is not None:
            lines.append(line[len(indent):] if line.startswith(indent) else line)
        elif line.strip():
            prose.append(line.strip())
    if language is not None:
        raise ValueError(f"the block opened at line {start - 1} is never closed")
    return found


def commands(text):
    """(line number, command, expected status) of the page's sh blocks, (line, scenario) of its scn
    blocks and (line, source) of its cpp blocks."""
    runs, scenarios, sources = [], [], []
    for language, start, lines in blocks(text):
        if language == "sh":
            for offset, line in enumerate(lines):
                if not line.strip() or line.lstrip().startswith("#"):
                    continue
                expected = EXPECT.search(line)
                command = EXPECT.sub("", line)
                runs.append((start + offset, command, int(expected.group(1)) if expected else 0))
        elif language == "scn":
            scenarios.append((start, "\n".join(lines) + "\n"))
        elif language == "cpp":
            sources.append((start, "\n".join(lines) + "\n"))
    return runs, scenarios, sources


def excerpts(text):
    """(line number, lines, source) of every output excerpt: a `text` block right after an `sh`
    block (nothing but blank lines between) shows the output of that block's commands, source
    ("block", its first line); one right after a line `<!-- output of: COMMAND -->` shows that
    command's, source ("command", COMMAND), and after `<!-- contents of: PATH -->` the file the
    page's commands wrote, source ("file", PATH)."""
    between = []
    found = blocks(text, between)
    shown = []
    for index, (language, start, lines) in enumerate(found):
        if language != "text":
            continue
        marker = MARKER.fullmatch(between[index][-1]) if between[index] else None
        if marker:
            shown.append((start, lines, ("command" if marker.group(1) == "output" else "file", marker.group(2))))
        elif index > 0 and not between[index] and found[index - 1][0] == "sh":
            shown.append((start, lines, ("block", found[index - 1][1])))
    return shown


def unmatched(excerpt, real):
    """The first line of the excerpt that is not where it must be in the real lines, or None: the
    excerpt's lines are the real ones from the first to the last, except where a line `...` marks
    lines left out (at the start, in between or at the end); a line that ends in ` ...` shows the
    start of its line. Blank lines at the end of the output do not count. Where a line may stand in
    several places, each is tried."""
    real = list(real)
    while real and not real[-1].strip():
        real.pop()
    def fits(line, candidate):
        return candidate.startswith(line[:-4].rstrip()) if line.endswith(" ...") else candidate == line

    deepest = [0]  # how far into the excerpt some placing reached

    def place(index, at, free):
        while index < len(excerpt) and excerpt[index].strip() == "...":
            index, free = index + 1, True
        deepest[0] = max(deepest[0], index)
        if index == len(excerpt):
            return free or at == len(real)
        for i in range(at, len(real) if free else min(at + 1, len(real))):
            if fits(excerpt[index], real[i]) and place(index + 1, i + 1, False):
                return True
        return False

    if place(0, 0, False):
        return None
    return excerpt[deepest[0]] if deepest[0] < len(excerpt) else "(the end: lines after it are not marked)"


# name, page, the (line, command, status) it must run, the number of scenario blocks, the (line,
# source) of its cpp blocks
SELF_TEST = [
    ("an sh block runs line by line", "x\n```sh\na --help\nb\n```\n", [(3, "a --help", 0), (4, "b", 0)], 0, []),
    ("a trailing exit comment is the status", "```sh\nvel_logcat --check c  # exit 1\n```\n",
     [(2, "vel_logcat --check c", 1)], 0, []),
    ("shell, text and unmarked blocks are shown only", "```shell\nadb logcat -c\n```\n```\nout\n```\n"
     "```text\nout\n```\n", [], 0, []),
    ("comments and blank lines are skipped", "```sh\n# a note\n\nrun\n```\n", [(4, "run", 0)], 0, []),
    ("a block inside a list item runs without its indent", "1. x\n\n   ```sh\n   a b\n   ```\n",
     [(4, "a b", 0)], 0, []),
    ("an scn block is a scenario", "```scn\nclient full\n```\n", [], 1, []),
    ("a # inside the command stays", "```sh\necho '#x'\n```\n", [(2, "echo '#x'", 0)], 0, []),
    ("a cpp block is a source file, whole", "x\n```cpp\n#include <x>\n\nint f();\n```\n", [], 0,
     [(3, "#include <x>\n\nint f();\n")]),
    ("other languages' blocks are shown only", "```cmake\nfind_package(x)\n```\n```c\nint f();\n```\n", [], 0, []),
]


# name, excerpt, real output, the excerpt's line that is not where it must be (None: it matches)
EXCERPT_TEST = [
    ("lines one after another, the whole output", ["a", "b"], ["a", "b", ""], None),
    ("lines before them not marked", ["a", "b"], ["x", "a", "b"], "a"),
    ("lines after them not marked", ["a", "b"], ["a", "b", "y"], "(the end: lines after it are not marked)"),
    ("lines before and after them marked", ["...", "a", "b", "..."], ["x", "a", "b", "y"], None),
    ("a line between them not marked", ["a", "c"], ["a", "b", "c"], "c"),
    ("a line ... marks lines left out", ["a", "...", "c"], ["a", "b", "b", "c"], None),
    ("a line ... may stand for none", ["a", "...", "b"], ["a", "b"], None),
    ("an indented ... marks them too", ["a", "  ...", "c"], ["a", "b", "c"], None),
    ("a trailing ... shows a line's start", ["a; ...", "b"], ["a; and more", "b"], None),
    ("a ... inside a line is the line's", ["expect no call ... ok"], ["expect no call ... okay"],
     "expect no call ... ok"),
    ("a stale line", ["a", "b"], ["a", "B"], "b"),
    ("the order is the output's", ["...", "b", "...", "a"], ["a", "b"], "a"),
    ("a line found twice: the place where the next follows", ["...", "a ...", "c"], ["a 1", "b", "a 2", "c"], None),
    ("an empty output", ["a"], [], "a"),
]
# name, page, the (first line, source) of its excerpts
EXCERPTS_TEST = [
    ("a text block right after an sh block is its output", "```sh\na\n```\n\n```text\nout\n```\n",
     [(6, ("block", 2))]),
    ("words between them make it an illustration", "```sh\na\n```\nSay:\n```text\nout\n```\n", []),
    ("a marker names the command or the file", "```sh\na\nb\n```\n<!-- output of: b -->\n```text\nout\n```\n"
     "<!-- contents of: build/x.scn -->\n\n```text\nx\n```\n", [(7, ("command", "b")), (12, ("file", "build/x.scn"))]),
    ("an unmarked block after an sh block is none", "```sh\na\n```\n```\nout\n```\n", []),
]


def self_test():
    failures = 0
    for name, excerpt, real, expected in EXCERPT_TEST:
        found = unmatched(excerpt, real)
        failures += found != expected
        print(f"{'ok  ' if found == expected else 'FAIL'} {name}" + ("" if found == expected else f": {found!r}"))
    for name, page, expected in EXCERPTS_TEST:
        found = [(start, source) for start, _, source in excerpts(page)]
        failures += found != expected
        print(f"{'ok  ' if found == expected else 'FAIL'} {name}" + ("" if found == expected else f": {found}"))
    for name, page, expected, scenarios, expected_sources in SELF_TEST:
        runs, found, sources = commands(page)
        ok = runs == expected and len(found) == scenarios and sources == expected_sources
        failures += not ok
        print(f"{'ok  ' if ok else 'FAIL'} {name}" + ("" if ok else f": {runs}, {len(found)} scenarios, {sources}"))
    try:
        commands("```sh\nopen\n")
        failures += 1
        print("FAIL an unclosed block is refused")
    except ValueError:
        print("ok   an unclosed block is refused")
    return 1 if failures else 0


def farm(source, build):
    """A folder that looks like the tree, with `build` the build under test and `docs` a copy of its
    own (the pages' commands redraw the picture there); every other entry links to the tree."""
    root = tempfile.mkdtemp(prefix="vel-docs.")
    for name in os.listdir(source):
        if name == "build" or name.startswith("build-") or name == ".git":
            continue
        if name == "docs":
            shutil.copytree(os.path.join(source, name), os.path.join(root, name))
        else:
            os.symlink(os.path.join(source, name), os.path.join(root, name))
    os.symlink(build, os.path.join(root, "build"))
    return root


def installed_package(build, root):
    """The include directory and the library folder of the build's package, installed into a prefix
    under root as a user installs it."""
    prefix = os.path.join(root, "package-prefix")
    for component in ("library", "hoststubs"):
        subprocess.run(["cmake", "--install", build, "--prefix", prefix, "--component", component], check=True,
                       stdout=subprocess.DEVNULL, timeout=TIMEOUT)
    for folder, _, files in os.walk(prefix):
        if "libvelcodec2_hooks.so" in files:
            return os.path.join(prefix, "include", "velcodec2_hooks"), folder
    raise RuntimeError(f"the install into {prefix} put no libvelcodec2_hooks.so there")


def build_source(number, source, package, root, cxx):
    """The compiler's complaint about a cpp block built as a component's shared object; empty when
    it builds."""
    include, libdir = package
    path = os.path.join(root, f"component-{number}.cpp")
    with open(path, "w", encoding="utf-8") as handle:
        handle.write(source)
    done = subprocess.run(cxx + ["-std=c++17", "-Wall", "-Wextra", "-Werror", "-fPIC", "-shared", path, "-I", include,
                                 "-L", libdir, "-lvelcodec2_hooks", "-Wl,--no-undefined", "-Wl,-rpath-link," + libdir,
                                 "-o", os.path.join(root, f"component-{number}.so")],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, errors="replace", timeout=TIMEOUT)
    return "" if done.returncode == 0 else f"exit {done.returncode}: {done.stderr[-3000:]}"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--source")
    parser.add_argument("--build")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--self-test", action="store_true")
    parser.add_argument("--excerpts", action="store_true",
                        help="also hold each output excerpt to the real output (see excerpts())")
    parser.add_argument("--cxx", default=os.environ.get("CXX", "c++"),
                        help="the compiler, with its options, that builds the cpp blocks")
    parser.add_argument("page", nargs="?")
    args = parser.parse_args()
    if args.self_test:
        return self_test()
    with open(args.page, encoding="utf-8") as handle:
        text = handle.read()
    runs, scenarios, sources = commands(text)
    shown = excerpts(text) if args.excerpts else []
    page = os.path.relpath(args.page, args.source) if args.source else args.page
    if args.list:
        for number, command, expected in runs:
            print(f"{page}:{number}: {command}  (exit {expected})")
        for number, _ in scenarios:
            print(f"{page}:{number}: scenario block")
        for number, _ in sources:
            print(f"{page}:{number}: C++ source block")
        return 0
    if not runs and not scenarios and not sources:
        print(f"{page}: no sh, scn or cpp block to run", file=sys.stderr)
        return 2
    root = farm(os.path.abspath(args.source), os.path.abspath(args.build))
    env = dict(os.environ, VEL_REPLAY_NO_BUILD="1", VEL_LOGCAT_NO_BUILD="1", BUILD_DIR="build")
    failures = 0
    output = {}  # line number of a command: its standard output's lines, then its standard error's
    try:
        for number, command, expected in runs:
            done = subprocess.run(["bash", "-o", "pipefail", "-c", command], cwd=root, env=env, stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, errors="replace", timeout=TIMEOUT)
            output[number] = done.stdout.splitlines() + done.stderr.splitlines()
            ok = done.returncode == expected
            failures += not ok
            print(f"{'ok  ' if ok else 'FAIL'} {page}:{number}: {command}")
            if not ok:
                print(f"     exit {done.returncode}, expected {expected}\n     stderr: {done.stderr[-3000:]}"
                      f"\n     stdout: {done.stdout[-1500:]}")
        for number, scenario in scenarios:
            path = os.path.join(root, f"scenario-{number}.scn")
            with open(path, "w", encoding="utf-8") as handle:
                handle.write(scenario)
            done = subprocess.run(["build/tools/replay/vel_replay", "--no-summary", path], cwd=root, env=env,
                                  capture_output=True, text=True, errors="replace", timeout=TIMEOUT)
            ok = done.returncode == 0
            failures += not ok
            print(f"{'ok  ' if ok else 'FAIL'} {page}:{number}: the scenario plays and its expectations hold")
            if not ok:
                print(f"     exit {done.returncode}\n     stderr: {done.stderr[-3000:]}")
        for number, lines, (kind, what) in shown:
            if kind == "block":
                block = next(b for b in blocks(text) if b[1] == what)
                real = [line for n in range(what, what + len(block[2])) for line in output.get(n, [])]
            elif kind == "command":
                real = next((output[n] for n, command, _ in runs if command.strip() == what), None)
            else:
                try:
                    with open(os.path.join(root, what), encoding="utf-8", errors="replace") as handle:
                        real = handle.read().splitlines()
                except OSError as error:
                    real, why = None, error.strerror
            missing = "no such command on the page" if real is None and kind == "command" else \
                f"cannot read it: {why}" if real is None else unmatched(lines, real)
            failures += missing is not None
            print(f"{'FAIL' if missing is not None else 'ok  '} {page}:{number}: the excerpt is in the real output"
                  + ("" if kind == "block" else f" ({'of' if kind == 'command' else 'the file'} {what})"))
            if missing is not None:
                print(f"     not found where it must be: {missing}\n     the real output:\n"
                      + "\n".join("       " + line for line in (real or [])[:200]))
        package = installed_package(os.path.abspath(args.build), root) if sources else None
        for number, source in sources:
            why = build_source(number, source, package, root, args.cxx.split())
            failures += bool(why)
            print(f"{'FAIL' if why else 'ok  '} {page}:{number}: the C++ source builds against the installed package")
            if why:
                print(f"     {why}")
    finally:
        shutil.rmtree(root, ignore_errors=True)
    total = len(runs) + len(scenarios) + len(sources) + len(shown)
    print(f"{page}: {total - failures} of {total} commands ran as written")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
