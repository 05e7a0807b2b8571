#!/usr/bin/python3
"""Runs the project's .ci/run on stand-in steps and checks the shape of the log it prints.

  ci_log.py SOURCE   exit 1 and say what is wrong when the log is not as docs/ci.md describes it

The stand-ins replace scripts/test.sh and .ci/steps/ in a copy of .ci/run: a step that passes with
a marked line, a ctest count line and a marked line wider than the log allows; a step that fails the way a ctest run
does, a failing test among passing ones, then more output than the tail shows, with a line wider
than the log allows; a step after it, which must not run.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

WIDTH = 200
PASSING = """echo "building, a line only the step's log keeps"
echo "== marked for the log"
echo "100% tests passed, 0 tests failed out of 3"
printf '== '; printf 'x%.0s' $(seq 500); echo
"""
FAILING = """for i in 1 2 3; do echo "    Start $i: t$i"; echo "$i/9 Test #$i: t$i ......   Passed    0.01 sec"; done
echo "    Start 4: broken.example"
echo "4/9 Test #4: broken.example ...***Failed    0.01 sec"
echo "examples/x.scn:7: expected result 1, found 0"
echo "5/9 Test #5: t5 ......   Passed    0.01 sec"
for i in $(seq 1 100); do echo "output line $i"; done
printf 'w%.0s' $(seq 450); echo
echo "The following tests FAILED:"
echo "the cause, last"
exit 3
"""
NEVER = """echo "== this step ran after a failure"
"""


def run_ci(source, work):
    os.makedirs(os.path.join(work, ".ci", "steps"))
    os.makedirs(os.path.join(work, "scripts"))
    shutil.copy(os.path.join(source, ".ci", "run"), os.path.join(work, ".ci", "run"))
    for path, text in (("scripts/test.sh", PASSING), (".ci/steps/10-fails.sh", FAILING),
                       (".ci/steps/20-never.sh", NEVER)):
        with open(os.path.join(work, path), "w") as script:
            script.write(text)
    env = dict(os.environ, CI_LOG_DIR=os.path.join(work, "logs"), CI_TAIL_LINES="20")
    return subprocess.run(["bash", os.path.join(work, ".ci", "run")], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, env=env, timeout=60)


def problems(result, work):
    log = result.stdout
    lines = log.splitlines()
    found = []

    def expect(condition, what):
        if not condition:
            found.append(what)

    expect(result.returncode == 1, "status %d, not 1, after a failing step" % result.returncode)
    wide = [n for n, line in enumerate(lines, 1) if len(line) > WIDTH]
    expect(not wide, "lines wider than %d characters: %s" % (WIDTH, wide))
    expect(re.search(r"^== scripts/test\.sh: passed in \d+ s \(its output: .*/test\.log\)$", log, re.M),
           "no result line for scripts/test.sh")
    expect("   == marked for the log" in lines, "the passing step's marked line is not shown")
    expect("   100% tests passed, 0 tests failed out of 3" in lines, "the ctest count line is not shown")
    expect("building" not in log, "a passing step's unmarked output is in the log")
    expect(re.search(r"^== \.ci/steps/10-fails\.sh: failed in \d+ s", log, re.M), "no result line for the failing step")
    expect(re.search(r"^== \.ci/steps/10-fails\.sh failed; the last 20 lines of .*10-fails\.log "
                     r"\(ctest's Start lines left out\):$", log, re.M),
           "the failing step's tail is not announced")
    expect("the cause, last" in lines, "the failing step's last line is not shown")
    expect(not re.search(r"^ +Start +\d+: ", log, re.M), "ctest's Start lines are shown")
    block = "== .ci/steps/10-fails.sh failed; the failing tests as ctest ran them:"
    expect(block in lines and lines[lines.index(block) + 1:lines.index(block) + 3] ==
           ["4/9 Test #4: broken.example ...***Failed    0.01 sec", "examples/x.scn:7: expected result 1, found 0"],
           "the failing test and its output are not shown first")
    expect(block in lines and "t5" not in log.split(block)[1].split("the last 20 lines")[0],
           "the failing test's output runs into the next test")
    expect("output line 80" not in lines and "output line 90" in lines, "the tail is not the last 20 lines")
    expect(len("".join(re.findall(r"x{10,}", log))) == 500, "the wide marked line is not folded whole into the log")
    expect(sum(len(line) for line in lines if line and set(line) == {"w"}) == 450,
           "the wide line is not folded whole into the tail")
    expect("this step ran after a failure" not in log, "a step ran after the failing one")
    table = lines[lines.index("== summary"):] if "== summary" in lines else []
    expect(len(table) == 5, "the summary is not a header, two steps and the total: %s" % table)
    if len(table) == 5:
        expect(re.match(r"^scripts/test\.sh +passed +\d+$", table[2]) is not None, "bad summary row %r" % table[2])
        expect(re.match(r"^\.ci/steps/10-fails\.sh +failed +\d+$", table[3]) is not None, "bad summary row %r" % table[3])
        expect(re.match(r"^all +failed +\d+$", table[4]) is not None, "bad total row %r" % table[4])
    with open(os.path.join(work, "logs", "test.log")) as kept:
        expect("building, a line only the step's log keeps" in kept.read(), "the step's log lacks its output")
    return found


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory() as work:
        result = run_ci(argv[1], work)
        found = problems(result, work)
    for problem in found:
        print("ci log: %s" % problem)
    if found:
        print("the log was:\n" + result.stdout)
        return 1
    print("ci log: one line per step, its marked lines, the failing step's tail, folded lines and the summary table")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
