"""Disk faults while the tracker serves: the state file's folder made unwritable, a full file system
(a small tmpfs), a file-size limit (as a quota would set), and a missing log folder. The tracker must
keep answering announces, the previous state file must stay whole and loadable, and once the fault
is gone the next save must write the current peers."""

import os
import re
import resource
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
import faults  # noqa: E402

# Saves every second (a save runs once the clock is past the due second), with the console line
# "saving dfile" before each, so the test can count save attempts instead of sleeping.
CONFIG = ("no_limit = 0\nbt_debug = 1\nsave_dfile_interval = 0\ndfile = state/dstate.btc\n"
          "db_connstring = Driver=vossa-no-such-driver\n")
SAVE_LINE = "saving dfile (state/dstate.btc)"


def announce_torrents(test, tracker, seed, torrents, peers=3):
    load = faults.AnnounceLoad(tracker.port, torrents=torrents, peers=peers, seed=seed)
    result = load.run(count=torrents * peers, threads=2)
    test.assertEqual(result["answered"], result["sent"], faults.describe_load(result))
    return {t for t in load.torrents}


def saved_torrents(tracker):
    """The torrents of the state file on disk, or None while there is none that decodes."""
    try:
        with open(tracker.path("state", "dstate.btc"), "rb") as f:
            data = f.read()
    except OSError:
        return None
    if faults.state_problem(data) is not None:
        return None
    return set(faults.bdecode(data))


def wait_saved(tracker, torrents):
    """Waits until the state file holds exactly these torrents."""
    faults.wait_until(lambda: saved_torrents(tracker) == torrents, 20,
                      "a state file with %d torrents" % len(torrents))


def wait_save_attempts(tracker, count=2):
    """Waits until the tracker has started `count` more saves; the one before the last has ended."""
    seen = tracker.stdout().count(SAVE_LINE)

    def attempted():
        if not tracker.alive():
            raise AssertionError("vossad ended (status %s) during the fault:\n%s"
                                 % (tracker.process.returncode, tracker.stdout()[-1500:]))
        return tracker.stdout().count(SAVE_LINE) >= seen + count

    faults.wait_until(attempted, 20, "%d save attempts" % count)


def restored_torrent_count(state_bytes):
    """Starts a fresh tracker on the state file and returns the torrent count its page shows."""
    with faults.Tracker(config=CONFIG, files={"state/dstate.btc": state_bytes}) as fresh:
        status, _, body = fresh.get("/")
        found = re.search(rb"Tracking (\d+) Files", body)
        if not status.startswith("HTTP/1.1 200") or found is None:
            raise AssertionError("no information page: %r" % body[:200])
        return int(found.group(1))


class DiskFaultTest(unittest.TestCase):
    def check_fault_kept_previous_state(self, tracker, make_fault):
        """Runs the common course: a first save, the fault, more announces and two save attempts,
        then the fault removed; checks the tracker served throughout and the file's contents."""
        os.makedirs(tracker.path("state"), exist_ok=True)
        first = announce_torrents(self, tracker, seed=1, torrents=30)
        wait_saved(tracker, first)
        with open(tracker.path("state", "dstate.btc"), "rb") as f:
            previous = f.read()

        with make_fault():
            second = announce_torrents(self, tracker, seed=2, torrents=300)
            wait_save_attempts(tracker)
            self.assertTrue(tracker.alive(), "vossad ended during the fault:\n" + tracker.stdout()[-2000:])
            with open(tracker.path("state", "dstate.btc"), "rb") as f:
                self.assertEqual(f.read(), previous, "the previous state file must stay as it was")
            status, _, _ = tracker.get("/")
            self.assertTrue(status.startswith("HTTP/1.1 200"))

        self.assertEqual(restored_torrent_count(previous), len(first))
        wait_saved(tracker, first | second)
        self.assertTrue(tracker.alive())

    def test_unwritable_state_folder(self):
        if os.geteuid() == 0 and not faults.can_mount():
            self.skipTest("root ignores mode bits, and a read-only bind mount is not permitted here")
        with faults.Tracker(config=CONFIG, start=False) as tracker:
            os.makedirs(tracker.path("state"))
            tracker.start()
            self.check_fault_kept_previous_state(
                tracker, lambda: faults.read_only_folder(tracker.path("state")))

    def test_full_file_system(self):
        if not faults.can_mount():
            self.skipTest("no permission to mount a tmpfs here; the file-size limit test covers it")
        with faults.Tracker(config=CONFIG, start=False) as tracker:
            state = tracker.path("state")
            os.makedirs(state)
            # The log folder shares the small file system, so log lines fail as well.
            with faults.tmpfs(state, 256 * 1024), faults.tmpfs(tracker.path("log"), 64 * 1024):
                tracker.start()

                class Full:
                    def __enter__(self):
                        self.fillers = [faults.fill_file_system(state), faults.fill_file_system(tracker.path("log"))]

                    def __exit__(self, *exc):
                        for path in self.fillers:
                            os.unlink(path)

                self.check_fault_kept_previous_state(tracker, Full)
                self.assertFalse(os.path.exists(os.path.join(state, "dstate.btc.tmp")),
                                 "a failed save must not leave its partial file taking the space")

    def test_file_size_limit(self):
        with faults.Tracker(config=CONFIG, start=False) as tracker:
            os.makedirs(tracker.path("state"))
            tracker.start()

            class Limit:
                def __enter__(self):
                    size = os.path.getsize(tracker.path("state", "dstate.btc"))
                    faults.lower_file_size_limit(tracker.process.pid, size + 4096)

                def __exit__(self, *exc):
                    if tracker.alive():
                        faults.lower_file_size_limit(tracker.process.pid, resource.RLIM_INFINITY)

            self.check_fault_kept_previous_state(tracker, Limit)

    def test_log_folder_missing(self):
        with faults.Tracker(config=CONFIG, log_dir=False) as tracker:
            os.makedirs(tracker.path("state"))

            def started(name):
                reply = faults.send_request(tracker.port, faults.announce_line(
                    name.ljust(20, b"*"), b"-FT0001-000000000001", left=5, event="started"))
                self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\n"), reply[:100])
                return name.ljust(20, b"*")

            torrents = {started(b"no-folder")}
            self.assertIn("can't open file log/", tracker.stdout())
            torrents |= announce_torrents(self, tracker, seed=3, torrents=20)
            wait_saved(tracker, torrents)

            # The folder appears: the next lines land in the daily file.
            os.mkdir(tracker.path("log"))
            torrents.add(started(b"with-folder"))
            self.assertIn("info_hash:" + torrents_hex(b"with-folder"), tracker.log())

            # It goes again while the tracker runs.
            for name in os.listdir(tracker.path("log")):
                os.unlink(tracker.path("log", name))
            os.rmdir(tracker.path("log"))
            torrents.add(started(b"folder-gone"))
            torrents |= announce_torrents(self, tracker, seed=5, torrents=20)
            wait_saved(tracker, torrents)
            self.assertTrue(tracker.alive())


def torrents_hex(name):
    return name.ljust(20, b"*").hex()


if __name__ == "__main__":
    unittest.main()
