"""The once-per-machine folders of the tests (tests/support/machine_cache.py), as separate processes use
them: several asking at once for a folder nobody has made get it made once and whole; a run killed
while making leaves nothing that is taken for whole; a whole folder is never made again or replaced.
Guards against the fault where two tests each made the Wine prefix and the later one deleted the
earlier one's while a third copied from it."""

import fcntl
import multiprocessing
import os
import signal
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from machine_cache import lock_path, made_once, waiting  # noqa: E402

RECIPE = "three files, one per letter"
FILES = {"a": "alpha\n", "b": "beta\n", "c": "gamma\n"}
_fork = multiprocessing.get_context("fork")
# Askers start afresh: a forked one would share the test's open lock file and so keep its lock.
_spawn = multiprocessing.get_context("spawn")


def make_files(building, log):
    """A recipe that leaves a trace of every run in `log`, one line each."""
    with open(log, "a") as f:
        f.write("%d\n" % os.getpid())
    for name, text in FILES.items():
        with open(os.path.join(building, name), "w") as f:
            f.write(text)


def contents(folder):
    found = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name)) as f:
            found[name] = f.read()
    return found


def ask(folder, log, results):
    made = made_once(folder, RECIPE, lambda building: make_files(building, log))
    results.put((made.built, contents(made.path)))


def wait_for(predicate, what, seconds=120):
    """Polls for something another process does; the limit only ends a hung test."""
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(0.02)


class MachineCache(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory(prefix="vossa-machine-cache-")
        self.addCleanup(self.work.cleanup)
        self.folder = os.path.join(self.work.name, "cache", "thing")
        self.log = os.path.join(self.work.name, "makes.log")

    def makes(self):
        try:
            with open(self.log) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def whole(self):
        return dict(FILES, **{".complete": RECIPE})

    def test_processes_asking_at_once_get_one_whole_folder_made_once(self):
        askers = 4
        results = _spawn.Queue()
        # Holding the lock while the askers start makes them all find the folder missing and wait,
        # as tests started together on a new machine do.
        os.makedirs(os.path.dirname(self.folder))
        with open(lock_path(self.folder), "a") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            processes = [_spawn.Process(target=ask, args=(self.folder, self.log, results)) for _ in range(askers)]
            for process in processes:
                process.start()
            wait_for(lambda: waiting(self.folder) == askers, "every asker to wait for the lock")
        answers = [results.get(timeout=120) for _ in range(askers)]
        for process in processes:
            process.join(timeout=120)
            self.assertEqual(process.exitcode, 0)
        self.assertEqual(len(self.makes()), 1, "made once")
        self.assertEqual(sorted(built for built, _ in answers), [False] * (askers - 1) + [True])
        for _, found in answers:
            self.assertEqual(found, self.whole())
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.folder))), ["thing", "thing.lock"])

    def test_a_whole_folder_is_used_as_it_is(self):
        first = made_once(self.folder, RECIPE, lambda building: make_files(building, self.log))
        inode = os.stat(self.folder).st_ino
        again = made_once(self.folder, RECIPE, lambda building: make_files(building, self.log))
        self.assertEqual((first.built, again.built), (True, False))
        self.assertEqual(len(self.makes()), 1)
        self.assertEqual(os.stat(self.folder).st_ino, inode)
        self.assertEqual(contents(self.folder), self.whole())

    def test_a_run_killed_while_making_is_made_again_under_the_lock(self):
        started = _fork.Event()

        def make_until_killed(building):
            make_files(building, self.log)
            started.set()
            signal.pause()

        maker = _fork.Process(target=made_once, args=(self.folder, RECIPE, make_until_killed))
        maker.start()
        self.assertTrue(started.wait(timeout=120))
        left = "%s.building-%d" % (self.folder, maker.pid)
        self.assertTrue(os.path.isdir(left))
        os.kill(maker.pid, signal.SIGKILL)
        maker.join()

        made = made_once(self.folder, RECIPE, lambda building: make_files(building, self.log))
        self.assertTrue(made.built)
        self.assertEqual(len(self.makes()), 2)
        self.assertEqual(contents(self.folder), self.whole())
        self.assertFalse(os.path.exists(left), "the killed run's folder is removed")

    def test_a_folder_without_its_marker_is_made_again(self):
        # As a copy cut short, or a helper from before the marker, would leave it.
        os.makedirs(os.path.join(self.folder, "half"))
        made = made_once(self.folder, RECIPE, lambda building: make_files(building, self.log))
        self.assertTrue(made.built)
        self.assertEqual(contents(self.folder), self.whole())

    def test_a_folder_of_another_recipe_is_refused_and_left_alone(self):
        made_once(self.folder, "another recipe", lambda building: make_files(building, self.log))
        with self.assertRaisesRegex(RuntimeError, "another recipe"):
            made_once(self.folder, RECIPE, lambda building: make_files(building, self.log))
        self.assertEqual(contents(self.folder), dict(FILES, **{".complete": "another recipe"}))

    def test_a_failed_make_leaves_nothing_and_the_next_asker_makes_it(self):
        def fail(building):
            make_files(building, self.log)
            raise OSError("the mirror did not answer")

        with self.assertRaisesRegex(OSError, "mirror"):
            made_once(self.folder, RECIPE, fail)
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.folder))), ["thing.lock"])
        made = made_once(self.folder, RECIPE, lambda building: make_files(building, self.log))
        self.assertTrue(made.built)
        self.assertEqual(contents(self.folder), self.whole())


if __name__ == "__main__":
    unittest.main()
