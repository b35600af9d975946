"""The cached Wine prefix on a machine that has none yet: two test processes that ask for a prefix at
once both get a whole copy that runs programs, and the template is made once. Guards against the fault
where each made its own template and the later one deleted the earlier one's while that was copied."""

import fcntl
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support")
sys.path.insert(0, SUPPORT)
from machine_cache import lock_path, waiting  # noqa: E402
from wine import require_wine  # noqa: E402

# One asking test: a prefix of its own, a program run in it, and the template's setting read back.
ASKER = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
from wine import WinePrefix
with WinePrefix() as wine:
    echo = wine.run(["cmd", "/c", "echo", "whole"], timeout=120)
    crash_dialog = wine.reg_query(r"HKCU\Software\Wine\WineDbg")
print(json.dumps({"echo": echo.stdout.decode(errors="replace").strip(), "status": echo.returncode,
                  "crash_dialog": crash_dialog}))
"""


def wait_for(predicate, what, seconds=240):
    """Polls for something other processes do; the limit only ends a hung test."""
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(0.05)


class EmptyCache(unittest.TestCase):
    def setUp(self):
        require_wine()
        work = tempfile.TemporaryDirectory(prefix="vossa-wine-cache-")
        self.addCleanup(work.cleanup)
        self.cache = os.path.join(work.name, "prefix")
        self.env = dict(os.environ, VOSSA_WINE_CACHE=self.cache)

    def test_two_tests_asking_at_once_both_get_a_whole_prefix_made_once(self):
        askers = []
        # Holding the template's lock while both start makes both find no template and wait, as
        # tests started together on a new machine do.
        with open(lock_path(self.cache), "a") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            for _ in range(2):
                askers.append(subprocess.Popen([sys.executable, "-c", ASKER, SUPPORT], env=self.env, text=True,
                                               stdout=subprocess.PIPE, stderr=subprocess.PIPE))
            wait_for(lambda: waiting(self.cache) == 2 or any(a.poll() is not None for a in askers),
                     "both tests to wait for the template")
        outputs = [asker.communicate(timeout=600) for asker in askers]
        for asker, (out, err) in zip(askers, outputs):
            self.assertEqual(asker.returncode, 0, err[-3000:])
            seen = json.loads(out.splitlines()[-1])
            self.assertEqual((seen["status"], seen["echo"]), (0, "whole"))
            self.assertRegex(seen["crash_dialog"] or "", r"ShowCrashDialog\s+REG_DWORD\s+0x0")
        makers = [err for _, err in outputs if "making %s once" % self.cache in err]
        self.assertEqual(len(makers), 1, [err for _, err in outputs])
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.cache))), ["prefix", "prefix.lock"])


if __name__ == "__main__":
    unittest.main()
