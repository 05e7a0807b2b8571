#!/usr/bin/python3
"""The man pages in docs/man/ render without a warning and name every option their tool's --help
lists, so that neither drifts from the other; and what the page says a command shows, it shows.

  man_pages.py PAGE.1 TOOL    render PAGE.1, compare its options with TOOL --help, run its checks
  man_pages.py PAGE.1         render it only

A check is a comment line of the page, `.\\" shows: COMMAND => TEXT`: COMMAND runs under bash from
the source tree (the page's tool named as in the page, standing for TOOL), and TEXT must be in a line
of what it writes (standard output and error) and, blanks aside, a part of the rendered page."""

import os
import re
import subprocess
import sys

SHOWS = re.compile(r'^\.\\"\s*shows:\s*(.*?)\s*=>\s*(.*?)\s*$')


def options_of_help(tool):
    """The options --help lists: those that begin a line of it (the rest of its text may name other
    tools' options, as the plotter's names vel_replay --trace)."""
    text = subprocess.run([tool, "--help"], capture_output=True, text=True, check=True).stdout
    columns = [re.split(r"\s{2,}", line.strip())[0] for line in text.splitlines() if line.lstrip().startswith("-")]
    return {option for column in columns for option in re.findall(r"(?<![\w-])(--[a-z][a-z-]*)", column)}


def options_of_page(page):
    with open(page, encoding="utf-8") as handle:
        text = handle.read().replace("\\-", "-")
    return set(re.findall(r"^\.(?:B|BI|BR)\s+(?:-h\s*\"?,\s*\"?\s*)?(--[a-z][a-z-]*)", text, re.M))


def rendered(page):
    text = subprocess.run(["groff", "-man", "-Tascii", "-P-cbou", "-rHY=0", "-rLL=2000n", page], capture_output=True, text=True).stdout
    return " ".join(text.replace("\u2010", "-").split())


def check_statements(page, tool):
    """Problems with the page's checks: a command that does not show its text, a text not in the page."""
    with open(page, encoding="utf-8") as handle:
        checks = [SHOWS.match(line).groups() for line in handle if SHOWS.match(line)]
    if not checks:
        return ["no check of what a command shows (.\\\" shows: COMMAND => TEXT)"]
    name = os.path.splitext(os.path.basename(page))[0]
    source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(page))))
    shown_page = rendered(page)
    problems = []
    for command, text in checks:
        script = f'{name}() {{ "$VEL_TOOL" "$@"; }}\n{command}\n'
        run = subprocess.run(["bash", "-c", script], capture_output=True, text=True, cwd=source, timeout=120,
                             stdin=subprocess.DEVNULL, env=dict(os.environ, VEL_TOOL=os.path.abspath(tool)))
        lines = (run.stdout + run.stderr).splitlines()
        if not any(text in line for line in lines):
            problems.append(f"{command!r} does not show {text!r}; it wrote {lines[:4]!r}")
        if " ".join(text.split()) not in shown_page:
            problems.append(f"{text!r}, checked against {command!r}, is not in the page")
    print(f"{page}: {len(checks)} statements of what a command shows checked")
    return problems


def main(page, tool=None):
    problems = []
    render = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", page], capture_output=True, text=True)
    if render.returncode != 0 or render.stderr:
        problems.append(f"groff: exit {render.returncode}: {render.stderr.strip()}")
    if tool:
        problems += check_statements(page, tool)
    described = options_of_page(page)
    if not described:
        problems.append("no option described")
    listed = options_of_help(tool) if tool else described
    for option in sorted(listed - described):
        problems.append(f"{option} is in {tool} --help but not among the page's options")
    for option in sorted(described - listed):
        problems.append(f"{option} is among the page's options but not in {tool} --help")
    for problem in problems:
        print(f"{page}: {problem}")
    print(f"{page}: {len(described)} options described" + (f", {len(listed)} in --help" if tool else ""))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
