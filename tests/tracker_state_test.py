"""The tracker's state file across real restarts of vossad: the peers of the last save come back, a
record that may not be restored costs only itself (whatever a client announced), and a save killed at any step of its write (creating the
temporary file, writing, syncing, closing, renaming) leaves the previous file whole, so the next
start restores the previous peers.

Saves are driven by a short save_dfile_interval and awaited by polling the file, never by a fixed
sleep. The kills come from strace's fault injection at the chosen system call of the save."""

import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from vossad import Vossad, bdecode  # noqa: E402

TORRENT_A = b"\xaa" * 20
TORRENT_B = b"\xbb" * 20


def peer_id(n):
    return b"-TS0001-%012d" % n


def wait_until(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def announce(tracker, info_hash, n, **extra):
    params = dict(info_hash=info_hash, peer_id=peer_id(n), port=6000 + n, uploaded=0, downloaded=0, left=n)
    params.update(extra)
    status, _, body = tracker.announce(**params)
    assert status == "HTTP/1.1 200 OK", (status, body)
    return bdecode(body)


def state_of(tracker):
    """The decoded state file, or None while it is missing or incomplete."""
    try:
        with open(os.path.join(tracker.folder, "dstate.btc"), "rb") as f:
            return bdecode(f.read())
    except (OSError, ValueError):
        return None


def saved_bytes(tracker):
    with open(os.path.join(tracker.folder, "dstate.btc"), "rb") as f:
        return f.read()


def tracked_count(tracker):
    _, _, body = tracker.get("/")
    marker = b"<li><strong>Tracking "
    start = body.index(marker) + len(marker)
    return int(body[start:body.index(b" ", start)])


def peers_of(state, info_hash):
    return set((state or {}).get(info_hash, {}).keys())


def strace_usable():
    if shutil.which("strace") is None:
        return False
    probe = subprocess.run(["strace", "-f", "-e", "trace=none", "true"], capture_output=True, timeout=30)
    return probe.returncode == 0


class StateFile(unittest.TestCase):
    def start(self, config="save_dfile_interval = 1\n", **kwargs):
        tracker = Vossad(config=config, **kwargs)
        self.addCleanup(tracker.stop)
        return tracker

    def test_restart_restores_the_peers_of_the_last_save(self):
        first = self.start()
        for n in range(3):
            announce(first, TORRENT_A, n)
        announce(first, TORRENT_B, 7)
        wait_until(lambda: peers_of(state_of(first), TORRENT_A) == {peer_id(0), peer_id(1), peer_id(2)}
                   and peers_of(state_of(first), TORRENT_B) == {peer_id(7)}, 30, "a save of all four peers")
        saved = saved_bytes(first)
        first.stop()

        second = self.start(config="", files={"dstate.btc": saved})
        self.assertEqual(tracked_count(second), 2)
        answer = announce(second, TORRENT_A, 9, num_want=-1)
        handed = {(p[b"peer id"], p[b"ip"], p[b"port"]) for p in answer[b"peers"]}
        self.assertEqual(handed, {(peer_id(n), b"127.0.0.1", 6000 + n) for n in (0, 1, 2, 9)})

    def test_a_restart_after_bad_announces_keeps_every_valid_peer(self):
        # The fault this guards against: one announce with port=0 or left=-1 was saved as sent, and
        # at the next start the whole state file was discarded: every peer of every torrent lost.
        first = self.start()
        announce(first, TORRENT_A, 0)
        announce(first, TORRENT_B, 1)
        announce(first, TORRENT_A, 2, port=0)
        announce(first, TORRENT_B, 3, left=-1)
        wait_until(lambda: peers_of(state_of(first), TORRENT_A) == {peer_id(0), peer_id(2)}
                   and peers_of(state_of(first), TORRENT_B) == {peer_id(1), peer_id(3)}, 30, "a save of all four peers")
        saved = saved_bytes(first)
        first.stop()

        second = self.start(config="", files={"dstate.btc": saved})
        self.assertEqual(tracked_count(second), 2)
        handed = {p[b"peer id"] for p in announce(second, TORRENT_A, 9, num_want=-1)[b"peers"]}
        self.assertEqual(handed, {peer_id(0), peer_id(9)})
        handed = {p[b"peer id"] for p in announce(second, TORRENT_B, 9, num_want=-1)[b"peers"]}
        self.assertEqual(handed, {peer_id(1), peer_id(9)})

    def test_a_record_that_may_not_be_restored_costs_only_itself(self):
        good = (b"d20:" + TORRENT_A + b"d20:" + peer_id(1) + b"d2:ip9:127.0.0.14:lefti0e4:porti1eee"
                b"20:" + TORRENT_B + b"d20:" + peer_id(2) + b"d2:ip9:127.0.0.14:lefti0e4:porti2ee"
                b"20:" + peer_id(3) + b"d2:ip9:127.0.0.14:lefti0e4:porti3eeee")
        # what -> the peers of torrent B that come back (torrent A's one peer always does)
        cases = {
            "all good": {peer_id(2), peer_id(3)},
            "port 0": {peer_id(3)},
            "left -1": {peer_id(3)},
            "19-byte peer id": {peer_id(3)},
            "cut off": {peer_id(2), peer_id(3)},
        }
        contents = {
            "all good": good,
            "port 0": good.replace(b"porti2e", b"porti0e"),
            "left -1": good.replace(b"lefti0e4:porti2e", b"lefti-1e4:porti2e"),
            "19-byte peer id": good.replace(b"20:" + peer_id(2), b"19:" + peer_id(2)[1:]),
            "cut off": good[:-1],
        }
        for what, kept in cases.items():
            with self.subTest(what):
                tracker = self.start(config="", files={"dstate.btc": contents[what]})
                self.assertEqual(tracked_count(tracker), 2)
                handed = {p[b"peer id"] for p in announce(tracker, TORRENT_B, 9, num_want=-1)[b"peers"]}
                self.assertEqual(handed, kept | {peer_id(9)})
                handed = {p[b"peer id"] for p in announce(tracker, TORRENT_A, 9, num_want=-1)[b"peers"]}
                self.assertEqual(handed, {peer_id(1), peer_id(9)})
                tracker.stop()

    @unittest.skipUnless(strace_usable(), "needs strace with permission to trace")
    def test_a_save_killed_at_any_step_leaves_the_previous_file(self):
        steps = {
            "creating the temporary file": "openat",
            "writing it": "write",
            "syncing it": "fsync",
            "closing it": "close",
            "renaming it": "rename",
        }
        tracker = self.start()
        announce(tracker, TORRENT_A, 0)
        wait_until(lambda: peers_of(state_of(tracker), TORRENT_A) == {peer_id(0)}, 30, "the first save")
        for n, (what, syscall) in enumerate(steps.items(), start=1):
            with self.subTest(what):
                announce(tracker, TORRENT_A, n)  # news for the next save to write
                trace = subprocess.Popen(
                    ["strace", "-p", str(tracker.process.pid), "-o", os.devnull,
                     # the relative name as vossad passes it, the full one as strace resolves descriptors
                     "-P", "dstate.btc.tmp", "-P", os.path.join(tracker.folder, "dstate.btc.tmp"),
                     "-e", "trace=" + syscall, "-e", "inject=%s:signal=KILL" % syscall],
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                try:
                    self.assertIn(b"attached", trace.stderr.readline())
                    # From here on no save can finish: the file now is the one the kill must leave.
                    previous = saved_bytes(tracker)
                    tracker.process.wait(30)
                finally:
                    trace.communicate(timeout=30)
                self.assertEqual(tracker.process.returncode, -9)
                self.assertEqual(saved_bytes(tracker), previous)
                expected = peers_of(bdecode(previous), TORRENT_A)
                self.assertIn(peer_id(0), expected)

                # The next start restores the previous file; that tracker goes on to the next step.
                tracker = self.start(files={"dstate.btc": previous})
                probe = peer_id(100 + n)
                answer = announce(tracker, TORRENT_A, 100 + n, num_want=-1)
                self.assertEqual({p[b"peer id"] for p in answer[b"peers"]}, expected | {probe})


if __name__ == "__main__":
    unittest.main()
