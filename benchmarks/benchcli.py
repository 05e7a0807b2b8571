"""The command line of the benchmark scripts, as every program of the project has it.

A usage mistake names the option and points to --help (exit 2); an empty value is refused, never
replaced by the next argument; an option that takes a value is given once; a number must be a
positive one; `--` ends the options. A failed write of standard output, or a closed one, is an
error (exit 2), while a pipe closed by its reader (| head) ends the script silently, through
SIGPIPE's default action. Text from the input (names included) is printed escaped."""

import argparse
import contextlib
import errno
import os
import re
import signal
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools", "plot"))
from printable import printable  # noqa: E402

EXIT_STATUS = "exit status: 0 done (figures are for reading: nothing is checked against a target), " \
              "2 a usage error, a tool that failed or an output that cannot be written"


def _write_error(text):
    """Writes text to standard error, the bytes of a name that was not UTF-8 as they were; a closed
    or failing standard error leaves only the exit status to tell."""
    try:
        sys.stderr.buffer.write(text.encode("utf-8", "surrogateescape"))
        sys.stderr.flush()
    except (AttributeError, OSError, ValueError):
        pass


class _Formatter(argparse.RawDescriptionHelpFormatter, argparse.ArgumentDefaultsHelpFormatter):
    pass


class _GuardedOutput:
    """Standard output whose failed write ends the script with the conventional message."""

    def __init__(self, prog, stream):
        self._prog = prog
        self._stream = stream

    def _failed(self, error):
        _write_error(f"{self._prog}: error: cannot write standard output: {os.strerror(error.errno)}\n")
        os._exit(2)

    def write(self, text):
        try:
            if self._stream is None:  # closed before the interpreter started
                raise OSError(errno.EBADF, os.strerror(errno.EBADF))
            return self._stream.write(text)
        except OSError as error:
            self._failed(error)

    def flush(self):
        try:
            if self._stream is not None:
                self._stream.flush()
        except OSError as error:
            self._failed(error)

    def __getattr__(self, name):
        return getattr(self._stream, name)


_EMPTY = "needs a non-empty value"


def _positive(kind):
    """The type of a numeric option: a positive number of the kind, or what is wrong with it, in
    the words of the C++ tools."""
    def convert(text):
        if text == "":
            raise argparse.ArgumentTypeError(_EMPTY)
        shown = printable(text)
        if kind is int and not re.fullmatch(r"[+-]?[0-9]+", text):
            raise argparse.ArgumentTypeError(f"{shown} is not a whole number (decimal digits only)")
        try:
            value = kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{shown} is not a number") from None
        if value != value or value in (float("inf"), float("-inf")):
            raise argparse.ArgumentTypeError(f"{shown} is not a number")
        if not value > 0:
            raise argparse.ArgumentTypeError(f"{shown} is not a positive number")
        return value
    convert.__name__ = kind.__name__
    return convert


class _Once(argparse.Action):
    """Stores an option's value, refusing a second one (under any of the option's names)."""

    def __call__(self, parser, namespace, values, option_string=None):
        seen = namespace.__dict__.setdefault("_given_once", set())
        if self.dest in seen:
            parser.error(f"option '{option_string}' is given more than once")
        seen.add(self.dest)
        setattr(namespace, self.dest, values)


class Parser(argparse.ArgumentParser):
    """An argument parser named after the script as it is run from the tree's root (a benchmark's
    unless prog names another)."""

    def __init__(self, script, doc, epilog=EXIT_STATUS, prog=None):
        super().__init__(prog=prog or "benchmarks/" + os.path.basename(script), description=doc, epilog=epilog,
                         formatter_class=_Formatter)

    def add_argument(self, *names, **options):
        # Every number a benchmark takes counts or measures something: it must be above 0.
        if options.get("type") is int:
            options["type"] = _positive(int)
        elif options.get("type") is float:
            options["type"] = _positive(float)
        if names and names[0].startswith("-") and options.get("action", "store") == "store":
            options["action"] = _Once
        return super().add_argument(*names, **options)

    def error(self, message):
        invalid = re.match(r"argument (\S+?)(?:/\S+)?: (.*)", message)
        if invalid and invalid.group(2) == _EMPTY:
            message = f"option '{invalid.group(1)}' {_EMPTY}"
        elif invalid and not re.match(r"expected (?:one argument|\d+ arguments?)", invalid.group(2)):
            message = f"{invalid.group(1)}: {invalid.group(2)}"
        expected = re.match(r"argument (\S+?)(?:/\S+)?: expected (?:one argument|\d+ arguments?)", message)
        if expected:
            message = f"option '{expected.group(1)}' needs a non-empty value"
        unknown = re.match(r"unrecognized arguments: (\S+)", message)
        if unknown:
            word = unknown.group(1)
            message = f"unknown option '{word}'" if word.startswith("-") else f"unexpected argument '{word}'"
        _write_error(f"{self.prog}: error: {printable(message)}\nRun '{self.prog} --help' for usage.\n")
        sys.exit(2)

    def parse_args(self, args=None, namespace=None):
        args = sys.argv[1:] if args is None else list(args)
        # -- ends the options; what follows is an argument, which a script without any refuses.
        if "--" in args and all(action.option_strings for action in self._actions):
            at = args.index("--")
            if at + 1 < len(args):
                self.error(f"unexpected argument '{args[at + 1]}'")
            args = args[:at]
        parsed = super().parse_args(args, namespace)
        parsed.__dict__.pop("_given_once", None)
        for action in self._actions:
            value = getattr(parsed, action.dest, None)
            values = value if isinstance(value, (list, tuple)) else [value]
            if action.option_strings and any(v == "" for v in values):
                self.error(f"option '{action.option_strings[-1]}' needs a non-empty value")
        return parsed


@contextlib.contextmanager
def work_folder(keep_in, prefix):
    """The folder a benchmark writes its inputs and outputs in: keep_in (made when missing, kept
    afterwards) when one is given, else a fresh temporary folder that goes when the benchmark ends."""
    if keep_in:
        os.makedirs(keep_in, exist_ok=True)
        yield keep_in
        return
    with tempfile.TemporaryDirectory(prefix=prefix) as folder:
        yield folder


def run(prog, main):
    """Runs main() with the conventions for standard output; its result is the exit status."""
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.stdout = _GuardedOutput(prog, sys.stdout)
    try:
        status = main()
    except SystemExit as stop:
        sys.stdout.flush()
        if isinstance(stop.code, str):
            # A script's own message says why; the program's name is put before it here, so that a
            # message that begins with a file's name keeps it whole.
            _write_error(f"{prog}: error: {printable(stop.code)}\n")
            sys.exit(2)
        raise
    sys.stdout.flush()
    return status
