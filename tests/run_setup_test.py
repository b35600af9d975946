"""The run command's build tree: on a machine with only the tracker's packages (GoogleTest, Google
Benchmark and Qt 6 missing, as after `scripts/setup.sh --tracker`), the source tree configures, offers
the `vossad` target and leaves every test out. Guards against a folder that names a test target, or
finds a test-only package, unconditionally. Configures in a temporary folder; builds nothing."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from vossad import source_dir  # noqa: E402

# The packages the test command adds, made invisible to CMake as if they were not installed.
HIDDEN = ("GTest", "Qt6", "benchmark")


def cache_value(build, name):
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.rstrip("\n").split("=", 1)[1]
    return None


class TrackerOnlyTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.build = tempfile.mkdtemp(prefix="vossa-run-tree-")
        command = ["cmake", "-S", source_dir(), "-B", cls.build]
        command += ["-DCMAKE_DISABLE_FIND_PACKAGE_%s=ON" % name for name in HIDDEN]
        cls.configure = subprocess.run(command, capture_output=True, text=True, timeout=240)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.build, ignore_errors=True)

    def test_configures_with_the_tracker_target_and_without_tests(self):
        self.assertEqual(self.configure.returncode, 0, self.configure.stdout + self.configure.stderr)
        self.assertEqual(cache_value(self.build, "VOSSA_TESTS"), "OFF")
        self.assertEqual(cache_value(self.build, "VOSSA_GUI"), "OFF")
        self.assertIn("Tests and benchmarks left out", self.configure.stdout)

        targets = subprocess.run(["cmake", "--build", self.build, "--target", "help"],
                                 capture_output=True, text=True, timeout=60).stdout
        self.assertIn("vossad", targets.split())
        self.assertNotIn("db_tests", targets)
        listed = subprocess.run(["ctest", "-N"], cwd=self.build, capture_output=True, text=True, timeout=60)
        self.assertIn("Total Tests: 0", listed.stdout)


if __name__ == "__main__":
    unittest.main()
