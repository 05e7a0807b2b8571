"""The command line of the benchmark scripts, as every program of the project has it.

A usage mistake names the option and points to --help (exit 2); an empty value is refused, never
replaced by the next argument; a failed write of standard output is an error (exit 2), while a
pipe closed by its reader (| head) ends the script silently, through SIGPIPE's default action."""

import argparse
import os
import re
import signal
import sys

EXIT_STATUS = "exit status: 0 done (figures are for reading: nothing is checked against a target), " \
              "2 a usage error, a tool that failed or an output that cannot be written"


class _Formatter(argparse.RawDescriptionHelpFormatter, argparse.ArgumentDefaultsHelpFormatter):
    pass


class _GuardedOutput:
    """Standard output whose failed write ends the script with the conventional message."""

    def __init__(self, prog, stream):
        self._prog = prog
        self._stream = stream

    def _failed(self, error):
        sys.stderr.write(f"{self._prog}: error: cannot write standard output: {os.strerror(error.errno)}\n")
        sys.stderr.flush()
        os._exit(2)

    def write(self, text):
        try:
            return self._stream.write(text)
        except OSError as error:
            self._failed(error)

    def flush(self):
        try:
            self._stream.flush()
        except OSError as error:
            self._failed(error)

    def __getattr__(self, name):
        return getattr(self._stream, name)


class Parser(argparse.ArgumentParser):
    """An argument parser named after the script as it is run from the tree's root."""

    def __init__(self, script, doc, epilog=EXIT_STATUS):
        super().__init__(prog="benchmarks/" + os.path.basename(script), description=doc, epilog=epilog,
                         formatter_class=_Formatter)

    def error(self, message):
        expected = re.match(r"argument (\S+?)(?:/\S+)?: expected (?:one argument|\d+ arguments?)", message)
        if expected:
            message = f"option '{expected.group(1)}' needs a non-empty value"
        unknown = re.match(r"unrecognized arguments: (\S+)", message)
        if unknown:
            word = unknown.group(1)
            message = f"unknown option '{word}'" if word.startswith("-") else f"unexpected argument '{word}'"
        sys.stderr.write(f"{self.prog}: error: {message}\nRun '{self.prog} --help' for usage.\n")
        sys.exit(2)

    def parse_args(self, args=None, namespace=None):
        parsed = super().parse_args(args, namespace)
        for action in self._actions:
            value = getattr(parsed, action.dest, None)
            values = value if isinstance(value, (list, tuple)) else [value]
            if action.option_strings and any(v == "" for v in values):
                self.error(f"option '{action.option_strings[-1]}' needs a non-empty value")
        return parsed


def run(prog, main):
    """Runs main() with the conventions for standard output; its result is the exit status."""
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.stdout = _GuardedOutput(prog, sys.stdout)
    try:
        status = main()
    except SystemExit as stop:
        sys.stdout.flush()
        if isinstance(stop.code, str):
            # A script's own "name: why" message, in the project's form and with its status.
            sys.stderr.write(f"{prog}: error: {re.sub(r'^[a-z_]+: ', '', stop.code)}\n")
            sys.exit(2)
        raise
    sys.stdout.flush()
    return status
