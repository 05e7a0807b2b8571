"""What the tree's lints share (pipelines.py, unfailing.py, unfailing_cpp.py): the command line, one
ROOT to check or --self-test, the self-test that runs a lint's rule on its table of snippets, and
the report of what a lint found."""

import sys


def self_test(cases):
    """cases: (name, found, expected) for each snippet of a lint's table, found being what its rule
    found there. Prints ok or FAIL a case; the status is 1 when any case fails."""
    failures = 0
    for name, found, expected in cases:
        if found != expected:
            failures += 1
            print(f"FAIL {name}: found {found}, expected {expected}")
        else:
            print(f"ok   {name}")
    return 1 if failures else 0


def main(argv, usage, run_self_test, check_root):
    """`PROG ROOT` checks the tree at ROOT, `PROG --self-test` the rule itself; anything else prints
    the usage on standard error with status 2."""
    if argv[1:] == ["--self-test"]:
        return run_self_test()
    if len(argv) != 2:
        print(usage, file=sys.stderr)
        return 2
    return check_root(argv[1])


def report(findings, summary):
    """Prints each finding, (path, line, rule, text), as PATH:LINE: RULE: TEXT, then the summary;
    the status is 1 when there is any finding."""
    for path, line, rule, text in findings:
        print(f"{path}:{line}: {rule}: {text}")
    print(summary)
    return 1 if findings else 0
