#!/usr/bin/python3
"""The man pages in docs/man/ render without a warning and name every option their tool's --help
lists, so that neither drifts from the other.

  man_pages.py PAGE.1 TOOL    render PAGE.1, and compare its options with TOOL --help
  man_pages.py PAGE.1         render it only"""

import re
import subprocess
import sys


def options_of_help(tool):
    text = subprocess.run([tool, "--help"], capture_output=True, text=True, check=True).stdout
    return set(re.findall(r"(?<![\w-])(--[a-z][a-z-]*)", text))


def options_of_page(page):
    with open(page, encoding="utf-8") as handle:
        text = handle.read().replace("\\-", "-")
    return set(re.findall(r"^\.(?:B|BI|BR)\s+(?:-h\s*\"?,\s*\"?\s*)?(--[a-z][a-z-]*)", text, re.M))


def main(page, tool=None):
    problems = []
    render = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", page], capture_output=True, text=True)
    if render.returncode != 0 or render.stderr:
        problems.append(f"groff: exit {render.returncode}: {render.stderr.strip()}")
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
