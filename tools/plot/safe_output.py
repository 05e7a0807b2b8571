"""What the plotter writes and how: messages on standard error with the input's bytes escaped, and
the picture and geometry files, each written whole beside its name and renamed over it, never at a
symbolic link unless asked, never over the trace being read."""

import errno
import os
import stat
import sys
import tempfile

import printable


class UsageError(Exception):
    """Bad arguments or output path; the message is for the user."""


class CommandLineError(UsageError):
    """A mistake on the command line: the message is followed by where to read the usage."""


def escaped(text):
    """text with every byte that is not printable ASCII or part of a UTF-8 character as \\xHH (a
    byte that was not UTF-8 too), so that a name from the input cannot move the cursor or forge a
    line; as the other tools print it."""
    return printable.printable(text)


def print_error(text):
    """Writes a line to standard error, the bytes of a name that was not UTF-8 as they were; a
    closed or failing standard error leaves only the exit status to tell."""
    try:
        sys.stderr.buffer.write((text + "\n").encode("utf-8", "surrogateescape"))
        sys.stderr.flush()
    except (AttributeError, OSError, ValueError):
        pass


def identity(info):
    return (info.st_dev, info.st_ino)


def resolve_output(path, what, follow, taken, extensions=None):
    """The file path names once checked: a regular file or none, in a directory that exists, and
    none of the files in taken (device and inode of the input and the other outputs). A symbolic
    link is refused unless follow is set, and then it is where it points."""
    if extensions:
        ext = os.path.splitext(path)[1].lower()
        if ext not in extensions:
            raise UsageError("%s: cannot tell the picture format: use a name ending in .png or .svg"
                             % path)
    final = path
    try:
        if stat.S_ISLNK(os.lstat(path).st_mode):
            if not follow:
                raise UsageError("%s: cannot write the %s: it is a symbolic link (--follow-symlinks "
                                 "writes where it points)" % (path, what))
            final = os.path.realpath(path)
    except FileNotFoundError:
        pass
    except OSError as error:
        if error.errno != errno.ENOTDIR:
            raise UsageError("%s: cannot write the %s: %s" % (path, what, error.strerror)) from None
    directory = os.path.dirname(os.path.abspath(final))
    if not os.path.isdir(directory):
        raise UsageError("%s: cannot write the %s: no directory %s" % (path, what, directory))
    try:
        info = os.stat(final)
    except FileNotFoundError:
        info = None
    except OSError as error:
        raise UsageError("%s: cannot write the %s: %s" % (path, what, error.strerror)) from None
    if info is not None:
        if stat.S_ISDIR(info.st_mode):
            raise UsageError("%s: cannot write the %s: it is a directory" % (path, what))
        if not stat.S_ISREG(info.st_mode):
            raise UsageError("%s: cannot write the %s: it is not a regular file" % (path, what))
        for other, whose in taken:
            if identity(info) == other:
                raise UsageError("%s: cannot write the %s: it is the %s" % (path, what, whose))
    if not os.access(directory, os.W_OK):
        raise UsageError("%s: cannot write the %s: permission denied" % (path, what))
    return final


def write_replacing(final, shown, what, write):
    """Writes through write(stream) into a new file beside final, then renames it over final: a
    write that fails leaves whatever final held before, and no partial file."""
    directory = os.path.dirname(os.path.abspath(final))
    try:
        fd, temporary = tempfile.mkstemp(dir=directory, prefix=".%s." % os.path.basename(final),
                                         suffix=".part")
    except OSError as error:
        raise UsageError("%s: cannot write the %s: %s" % (shown, what, error.strerror or error)) from None
    try:
        try:
            mode = stat.S_IMODE(os.stat(final).st_mode)
        except OSError:
            umask = os.umask(0)
            os.umask(umask)
            mode = 0o666 & ~umask
        os.fchmod(fd, mode)
        with os.fdopen(fd, "wb") as stream:
            fd = None
            write(stream)
            stream.flush()
            os.fsync(stream.fileno())
        os.replace(temporary, final)
    except OSError as error:
        if fd is not None:
            os.close(fd)
        os.unlink(temporary)
        raise UsageError("%s: cannot write the %s: %s" % (shown, what, error.strerror or error)) from None
    except BaseException:
        if fd is not None:
            os.close(fd)
        os.unlink(temporary)
        raise


def write_stdout(text):
    """Writes text to standard output; a failed write is an error, as for any other output."""
    try:
        if sys.stdout is None:  # closed before the interpreter started
            raise OSError(errno.EBADF, os.strerror(errno.EBADF))
        sys.stdout.write(text)
        sys.stdout.flush()
    except OSError as error:
        # Keep the interpreter's own flush at exit from failing again.
        try:
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        except (AttributeError, OSError):
            pass
        raise UsageError("error: cannot write standard output: %s"
                         % os.strerror(error.errno or errno.EIO)) from None
