"""The tools component installed into a prefix and moved: vel_replay plays a bundled scenario with
the library and stand-ins of the prefix, vel_plot draws its trace, and vel_logcat plays the scenario
it finds in a capture through the same stand-ins, with nothing from the build tree or the source
tree."""

import os
import shutil
import subprocess
import tempfile
import unittest

from plot_support import HERE

SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
BUILD = os.environ.get("VEL_BUILD_DIR", "")
CMAKE = os.environ.get("VEL_CMAKE", "cmake")
VERSION = os.environ.get("VEL_VERSION", "")
CLIENT_VARIANTS = os.environ.get("VEL_CLIENT_VARIANTS", "").split(";")


class InstalledToolsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not (BUILD and VERSION):
            raise AssertionError("VEL_BUILD_DIR and VEL_VERSION must name the build")
        cls.work = tempfile.mkdtemp(prefix="vel_tools_install.")
        stage = os.path.join(cls.work, "stage")
        result = subprocess.run([CMAKE, "--install", BUILD, "--prefix", stage, "--component", "tools"],
                                capture_output=True, text=True)
        if result.returncode:
            raise AssertionError("install failed: %s%s" % (result.stdout, result.stderr))
        cls.prefix = os.path.join(cls.work, "prefix")
        os.rename(stage, cls.prefix)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.prefix, *parts)

    def run_tool(self, *args):
        # Only the prefix's bin/ and the system's: the build tree is not found by accident.
        env = {"PATH": self.path("bin") + ":/usr/bin:/bin", "HOME": self.work, "LANG": "C.UTF-8"}
        return subprocess.run(list(args), capture_output=True, text=True, env=env, cwd=self.work, timeout=300)

    def test_the_component_holds_the_tools_and_what_they_load(self):
        expected = ["bin/vel_replay", "bin/vel_logcat", "bin/vel_plot",
                    "share/velcodec2_hooks/plot/perfetto_trace_pb2.py",
                    # written by the build from the library's rules
                    "share/velcodec2_hooks/plot/library_rules.py",
                    "lib/libvelcodec2_hooks.so", "lib/libvelcodec2_base.so", "lib/liblog.so",
                    "lib/libvelperf_recorder.so"]
        expected += ["lib/libvelperf_client_%s.so" % variant for variant in CLIENT_VARIANTS]
        # Every module of the plotter, so that one added to the folder and not to the install rules
        # is missed here rather than by a user.
        expected += ["share/velcodec2_hooks/plot/" + name
                     for name in sorted(os.listdir(os.path.join(SOURCE, "tools", "plot"))) if name.endswith(".py")]
        man = os.path.join(SOURCE, "docs", "man")
        pages = sorted(name for name in os.listdir(man) if name.endswith(".1")) if os.path.isdir(man) else []
        expected += ["share/man/man1/" + page for page in pages]
        for name in expected:
            with self.subTest(name):
                self.assertTrue(os.path.isfile(self.path(name)), name)
        for tool in ("vel_replay", "vel_logcat", "vel_plot"):
            self.assertTrue(os.access(self.path("bin", tool), os.X_OK), tool)
        with open(self.path("bin", "vel_plot")) as stream:
            launcher = stream.read()
        for tree in (SOURCE, BUILD):
            self.assertNotIn(tree, launcher, "the installed launcher names %s" % tree)

    def test_the_executables_find_their_libraries_in_the_prefix(self):
        for tool in ("vel_replay", "vel_logcat"):
            with self.subTest(tool):
                dynamic = subprocess.run(["readelf", "-d", self.path("bin", tool)], capture_output=True,
                                         text=True, check=True).stdout
                self.assertIn("Library runpath: [$ORIGIN/../lib]", dynamic)
        listing = subprocess.run(["ldd", self.path("bin", "vel_replay")], capture_output=True, text=True,
                                 check=True).stdout
        loaded = dict(line.split()[0:3:2] for line in listing.splitlines() if " => " in line)
        for library in ("libvelcodec2_hooks.so", "libvelcodec2_base.so", "liblog.so", "libvelperf_recorder.so"):
            self.assertEqual(self.path("lib", library), os.path.realpath(loaded.get(library, "not found")))

    def test_a_scenario_is_played_and_drawn_from_the_prefix(self):
        for tool in ("vel_replay", "vel_plot"):
            result = self.run_tool(tool, "--version")
            self.assertEqual("%s %s\n" % (tool, VERSION), result.stdout)
        result = self.run_tool("vel_logcat", "--help")
        self.assertEqual(0, result.returncode, result.stderr)
        # The client variants are found in the moved prefix without being named.
        result = self.run_tool("vel_replay", "--help")
        self.assertIn(self.path("lib"), result.stdout)
        trace = os.path.join(self.work, "uhd.trace.json")
        result = self.run_tool("vel_replay", "--no-summary", "--trace", trace,
                               os.path.join(SOURCE, "examples", "uhd_240fps.scn"))
        self.assertEqual(0, result.returncode, result.stderr)
        picture = os.path.join(self.work, "uhd.png")
        result = self.run_tool("vel_plot", trace, "--out", picture)
        self.assertEqual((0, ""), (result.returncode, result.stderr))
        with open(picture, "rb") as stream:
            self.assertEqual(b"\x89PNG", stream.read(4))
        # A Perfetto trace too, with the schema's messages installed beside the modules: no schema
        # from the source tree is at hand there, nor protoc on the way.
        proto = os.path.join(self.work, "uhd.pftrace")
        result = self.run_tool("vel_replay", "--no-summary", "--trace", proto,
                               os.path.join(SOURCE, "examples", "uhd_240fps.scn"))
        self.assertEqual(0, result.returncode, result.stderr)
        env = {"PATH": self.path("bin"), "HOME": self.work, "LANG": "C.UTF-8"}
        launcher = self.path("bin", "vel_plot")
        with open(launcher) as stream:
            interpreter = stream.readline()[2:].strip()
        result = subprocess.run([interpreter, launcher, proto, "--out", picture], capture_output=True, text=True,
                                env=env, cwd=self.work, timeout=300)
        self.assertEqual((0, ""), (result.returncode, result.stderr))

    def test_the_device_log_reader_plays_its_scenario_through_the_prefixs_stand_ins(self):
        # A client that lacks a symbol makes the library name the stand-in's path in the capture;
        # --scenario reproduces that line only when it plays through the very stand-ins the
        # capture names, the prefix's (the build's would write another path, and be refused).
        capture = os.path.join(self.work, "no_hint.txt")
        result = self.run_tool("vel_replay", "--no-summary", "--logcat", capture,
                               os.path.join(SOURCE, "examples", "no_perf_hint.scn"))
        self.assertEqual(0, result.returncode, result.stderr)
        with open(capture) as stream:
            self.assertIn(self.path("lib", "libvelperf_client_no_hint.so"), stream.read())
        scenario = os.path.join(self.work, "no_hint.scn")
        result = self.run_tool("vel_logcat", "--scenario", scenario, capture)
        self.assertEqual((0, ""), (result.returncode, result.stderr))
        self.assertRegex(result.stdout, r"client no_hint.*played: \d+ lines agree")


if __name__ == "__main__":
    unittest.main()
