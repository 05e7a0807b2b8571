"""The main-job script writes the run's picture next to the trace it wrote, and only then."""

import os
import subprocess
import unittest

from plot_support import HERE, WORK

SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
BUILD = os.environ.get("VEL_BUILD_DIR", "")
CLIENT_DIR = os.environ.get("VEL_CLIENT_DIR", "")


def replay_script(*args):
    env = dict(os.environ, VEL_REPLAY_NO_BUILD="1", BUILD_DIR=BUILD)
    return subprocess.run(["bash", os.path.join(SOURCE, "scripts", "replay.sh"), *args],
                          cwd=SOURCE, env=env, capture_output=True, text=True, timeout=300)


class ReplayScriptPictureTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not (BUILD and CLIENT_DIR):
            raise AssertionError("VEL_BUILD_DIR and VEL_CLIENT_DIR must name the build")

    def test_the_picture_is_written_beside_the_trace(self):
        cases = [
            # (name, trace the script is given, picture expected beside it)
            ("a .trace.json name", "script_run.trace.json", "script_run.png"),
            ("a plain .json name", "script_plain.json", "script_plain.png"),
        ]
        for name, trace, picture in cases:
            with self.subTest(name):
                trace, picture = os.path.join(WORK, trace), os.path.join(WORK, picture)
                for stale in (trace, picture):
                    if os.path.exists(stale):
                        os.remove(stale)
                result = replay_script("--trace", trace, "--no-summary", "--client-dir", CLIENT_DIR,
                                       "examples/uhd_240fps.scn")
                self.assertEqual(0, result.returncode, result.stderr)
                self.assertIn("picture: %s\n" % picture, result.stdout)
                with open(picture, "rb") as stream:
                    self.assertEqual(b"\x89PNG\r\n\x1a\n", stream.read(8))

    def test_a_refused_scenario_gets_no_picture(self):
        picture = os.path.join(WORK, "refused.png")
        with open(picture, "wb") as stream:
            stream.write(b"left from before")
        result = replay_script("--trace", os.path.join(WORK, "refused.trace.json"),
                               "tests/replay/scenarios/bad_lines.scn")
        self.assertEqual(2, result.returncode)
        self.assertNotIn("picture:", result.stdout)
        with open(picture, "rb") as stream:
            self.assertEqual(b"left from before", stream.read(), "nothing is drawn over it")


if __name__ == "__main__":
    unittest.main()
