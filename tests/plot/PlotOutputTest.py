"""Where the picture goes: never through a symbolic link unless asked, never over the trace being
read, and a write that fails keeps the picture that was there before."""

import os
import resource
import shutil
import signal
import subprocess
import sys
import unittest

from plot_support import PLOTTER, TRACES, WORK

GOOD = os.path.join(TRACES, "capture_two_processes.json")
OLD = b"the picture from before"


def run(args, stdin=None, preexec_fn=None):
    return subprocess.run([sys.executable, PLOTTER] + args, capture_output=True, stdin=stdin,
                          preexec_fn=preexec_fn, timeout=300)


def content(path):
    with open(path, "rb") as stream:
        return stream.read()


def fresh(name):
    """An empty folder of the test's own."""
    folder = os.path.join(WORK, name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    return folder


class OutputTest(unittest.TestCase):
    def test_links_and_the_trace_itself_are_not_written_over(self):
        # Each case lays out its folder and names the trace and the output in it; "follow" adds
        # --follow-symlinks. The check compares what each file holds afterwards.
        def link_to_file(d):
            _write(d, "target.png", OLD)
            os.symlink("target.png", os.path.join(d, "out.png"))

        def dangling(d):
            os.symlink("nowhere.png", os.path.join(d, "out.png"))

        def trace_as_output(d):
            shutil.copy(GOOD, os.path.join(d, "trace.svg"))

        def link_to_trace(d):
            shutil.copy(GOOD, os.path.join(d, "trace.svg"))
            os.symlink("trace.svg", os.path.join(d, "out.svg"))

        def hard_link_to_trace(d):
            shutil.copy(GOOD, os.path.join(d, "trace.svg"))
            os.link(os.path.join(d, "trace.svg"), os.path.join(d, "out.svg"))

        trace_bytes = content(GOOD)
        cases = [
            # (name, layout, trace, output, extra arguments, exit status, message, expected files)
            ("a link to a picture", link_to_file, GOOD, "out.png", [], 2,
             "out.png: cannot write the picture: it is a symbolic link (--follow-symlinks writes where it points)",
             {"target.png": OLD}),
            ("a link to a picture, followed", link_to_file, GOOD, "out.png", ["--follow-symlinks"], 0, "",
             {"target.png": b"\x89PNG"}),
            ("a dangling link", dangling, GOOD, "out.png", [], 2,
             "out.png: cannot write the picture: it is a symbolic link (--follow-symlinks writes where it points)",
             {"nowhere.png": None}),
            ("a dangling link, followed", dangling, GOOD, "out.png", ["--follow-symlinks"], 0, "",
             {"nowhere.png": b"\x89PNG"}),
            ("the trace as the picture", trace_as_output, "trace.svg", "trace.svg", [], 2,
             "trace.svg: cannot write the picture: it is the trace being read", {"trace.svg": trace_bytes}),
            ("a followed link to the trace", link_to_trace, "trace.svg", "out.svg", ["--follow-symlinks"], 2,
             "out.svg: cannot write the picture: it is the trace being read", {"trace.svg": trace_bytes}),
            ("a hard link to the trace", hard_link_to_trace, "trace.svg", "out.svg", [], 2,
             "out.svg: cannot write the picture: it is the trace being read", {"trace.svg": trace_bytes}),
            ("the trace as the geometry", trace_as_output, "trace.svg", "out.png",
             ["--geometry", "trace.svg"], 2, "trace.svg: cannot write the geometry: it is the trace being read",
             {"trace.svg": trace_bytes, "out.png": None}),
            ("the picture as the geometry", lambda d: None, GOOD, "out.png", ["--geometry", "out.png"], 2,
             "out.png: cannot write the geometry: it is the picture", {"out.png": None}),
            ("a device as the picture", lambda d: os.symlink("/dev/null", os.path.join(d, "null.png")), GOOD,
             "null.png", ["--follow-symlinks"], 2, "null.png: cannot write the picture: it is not a regular file",
             {}),
        ]
        for name, layout, trace, output, extra, status, message, expected in cases:
            with self.subTest(name):
                folder = fresh("links")
                layout(folder)
                here = lambda path: path if os.path.isabs(path) else os.path.join(folder, path)
                extra = [here(word) if word.endswith((".svg", ".png")) else word for word in extra]
                result = run([here(trace), "--out", here(output)] + extra)
                self.assertEqual(status, result.returncode, result.stderr)
                expected_err = "vel_plot: %s/%s\n" % (folder, message) if message else ""
                self.assertEqual(expected_err, result.stderr.decode())
                for path, held in expected.items():
                    path = os.path.join(folder, path)
                    if held is None:
                        self.assertFalse(os.path.lexists(path), path)
                    elif held == b"\x89PNG":
                        self.assertEqual(held, content(path)[:4])
                    else:
                        self.assertEqual(held, content(path), path)
                if os.path.lexists(os.path.join(folder, "out.png")) and "link" in name:
                    self.assertTrue(os.path.islink(os.path.join(folder, "out.png")), "the link stays a link")
                self.assertEqual([], [f for f in os.listdir(folder) if f.endswith(".part")], "no partial file")

    def test_standard_input_redirected_from_the_picture_is_refused(self):
        folder = fresh("stdin_is_out")
        out = os.path.join(folder, "trace.svg")
        shutil.copy(GOOD, out)
        with open(out, "rb") as stdin:
            result = run(["-", "--out", out], stdin=stdin)
        self.assertEqual(2, result.returncode)
        self.assertEqual("vel_plot: %s: cannot write the picture: it is the trace being read\n" % out,
                         result.stderr.decode())
        self.assertEqual(content(GOOD), content(out))

    def test_a_failed_write_keeps_the_old_picture_and_leaves_no_partial_file(self):
        # A file size limit stands for a full disk: the write fails part way with EFBIG.
        def limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))

        for picture in ("old.png", "old.svg"):
            with self.subTest(picture):
                folder = fresh("full_disk")
                out = _write(folder, picture, OLD)
                os.chmod(out, 0o640)
                result = run([GOOD, "--out", out], preexec_fn=limit)
                self.assertEqual(2, result.returncode)
                self.assertEqual("vel_plot: %s: cannot write the picture: File too large\n" % out,
                                 result.stderr.decode())
                self.assertEqual(OLD, content(out))
                self.assertEqual([picture], os.listdir(folder), "no partial file")
                result = run([GOOD, "--out", out])
                self.assertEqual(0, result.returncode, result.stderr)
                self.assertEqual(0o640, os.stat(out).st_mode & 0o777, "a replaced picture keeps its mode")

    def test_a_new_picture_gets_the_mode_the_umask_leaves(self):
        folder = fresh("mode")
        out = os.path.join(folder, "new.png")
        result = run([GOOD, "--out", out], preexec_fn=lambda: os.umask(0o027))
        self.assertEqual(0, result.returncode, result.stderr)
        self.assertEqual(0o640, os.stat(out).st_mode & 0o777)


def _write(folder, name, data):
    path = os.path.join(folder, name)
    with open(path, "wb") as stream:
        stream.write(data)
    return path


if __name__ == "__main__":
    unittest.main()
