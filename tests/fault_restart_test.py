"""Restarts after kill -9: the tracker is killed at random points while it saves its state file and
answers a stream of announces that write statistics rows (SQLite through the real ODBC driver), then
started again in the same folder, many times over. Every restart must find a state file that loads
(the previous save or the new one, never a torn one), and no statistics row may be corrupted: the
database passes its integrity check, every row is well-formed, and no torrent's completed-download
count exceeds the "completed" announces that were sent. (Rows are written by the database thread
after the answer, so a kill -9 loses the writes still waiting; a clean stop writes them, see
fault_database_test.py.)"""

import contextlib
import os
import random
import re
import sqlite3
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
import faults  # noqa: E402

SOURCE = os.environ.get("VOSSA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), ".."))
TRACKER_URL = "http://restart.test:6969/announce"
CYCLES = 20
TORRENTS = 200
SAVE_LINE = "saving dfile (dstate.btc)"
ROW_KEY = re.compile(re.escape(TRACKER_URL) + r"\|[0-9a-f]{40}$")
LTIME = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")


def torrent(number):
    return b"restart-%012d" % number


class Stream(threading.Thread):
    """Announces until stopped: regular re-announces from new peers (the state grows) and, now and
    then, a "completed"; counts the "completed" announces sent and answered per torrent."""

    def __init__(self, port, rng, cycle, sent, answered):
        super().__init__(daemon=True)
        self.port, self.rng, self.cycle = port, rng, cycle
        self.sent, self.answered = sent, answered
        self.halt = threading.Event()

    def run(self):
        number = 0
        while not self.halt.is_set() and number < 20000:
            number += 1
            t = self.rng.randrange(TORRENTS)
            peer_id = b"-FT0001-%06d%06d" % (self.cycle, number)
            event = "completed" if number % 7 == 0 else None
            line = faults.announce_line(torrent(t), peer_id, port=1000 + number, left=0 if event else 9,
                                        event=event)
            if event:
                self.sent[t] += 1
            try:
                reply = faults.send_request(self.port, line, timeout=5)
            except OSError:
                continue  # the tracker was killed
            if event and reply.startswith(b"HTTP/1.1 200 OK\n"):
                self.answered[t] += 1


class KillRestartTest(unittest.TestCase):
    def test_kill_during_saves_and_announces(self):
        rng = random.Random(4242)
        with tempfile.TemporaryDirectory() as data, \
                open(os.path.join(SOURCE, "sql", "sqlite.sql")) as schema:
            database = os.path.join(data, "stats.db")
            with contextlib.closing(sqlite3.connect(database)) as db:
                db.executescript(schema.read())
            config = ("no_limit = 0\nbt_debug = 1\nsave_dfile_interval = 0\ntracker = %s\n"
                      "db_connstring = DRIVER=SQLite3;Database=%s\n" % (TRACKER_URL, database))
            with faults.Tracker(config=config) as tracker:
                self.kill_and_restart(tracker, database, rng)

    def kill_and_restart(self, tracker, database, rng):
        for t in range(TORRENTS):
            reply = faults.send_request(tracker.port, faults.announce_line(
                torrent(t), b"-FT0001-starter%05d" % t, left=5, event="started"))
            self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\n"), reply[:100])

        sent = [0] * TORRENTS
        answered = [0] * TORRENTS
        torn_saves = 0
        saved_once = False
        for cycle in range(CYCLES):
            stream = Stream(tracker.port, random.Random(rng.random()), cycle, sent, answered)
            stream.start()
            # Kill just after a save began, or anywhere in an announce stream.
            seen = tracker.stdout().count(SAVE_LINE)
            faults.wait_until(lambda: tracker.stdout().count(SAVE_LINE) > seen, 20, "a save", step=0.002)
            time.sleep(rng.choice([0, 0.001, 0.003, 0.01, 0.03, 0.2 * rng.random()]))
            tracker.kill()
            stream.halt.set()
            stream.join(30)
            if os.path.exists(tracker.path("dstate.btc.tmp")):
                torn_saves += 1

            if os.path.exists(tracker.path("dstate.btc")):
                with open(tracker.path("dstate.btc"), "rb") as f:
                    state = f.read()
                saved_once = True
            else:
                # Every kill so far came before a first save had finished: the tracker starts empty.
                self.assertFalse(saved_once, "cycle %d: a state file once written must never vanish" % cycle)
                state = b"de"
            problem = faults.state_problem(state)
            self.assertIsNone(problem, "cycle %d: the state file would not load: %s" % (cycle, problem))
            self.check_rows(database, sent, answered)

            tracker.start()
            status, _, body = tracker.get("/")
            found = re.search(rb"Tracking (\d+) Files", body)
            self.assertIsNotNone(found, body[:200])
            self.assertEqual(int(found.group(1)), len(faults.bdecode(state)),
                             "cycle %d: the restart must restore the saved torrents" % cycle)
        tracker.kill()
        sys.stderr.write("\n  %d kill -9 restarts, %d of them during a save; %d completed announces "
                         "sent, %d answered; final state file %d bytes\n"
                         % (CYCLES, torn_saves, sum(sent), sum(answered), len(state)))

    def check_rows(self, database, sent, answered):
        with contextlib.closing(sqlite3.connect(database)) as db:
            self.assertEqual(db.execute("pragma integrity_check").fetchall(), [("ok",)])
            rows = db.execute("select trackerAndinfo, completed, connected, transferred, ltime "
                              "from statsTable").fetchall()
        self.assertEqual(len(rows), TORRENTS)
        for key, completed, connected, transferred, ltime in rows:
            self.assertRegex(key, ROW_KEY)
            for value in (completed, connected, transferred):
                self.assertIsInstance(value, int)
                self.assertGreaterEqual(value, 0)
            self.assertRegex(str(ltime), LTIME)
            t = int(bytes.fromhex(key.split("|")[1])[len(b"restart-"):])
            self.assertLessEqual(transferred, sent[t], "a completion was counted twice")


if __name__ == "__main__":
    unittest.main()
