"""The statistics rows vossad writes over real sockets, on SQLite and on PostgreSQL: the rows of the
announce events ("started" inserts or updates, "completed" counts a transfer, "stopped" removes the
peer) and the push of every torrent's counts after each expiry pass (db_zhudong_update).

Timers run with a one-second expiry period; the test polls the rows and, while it waits, keeps
announcing the peers that should stay, so no outcome depends on where a pass falls in time."""

import os
import shutil
import sqlite3
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from pgcluster import PgCluster  # noqa: E402
from vossad import Vossad, source_dir  # noqa: E402

TRACKER = "http://stats.example:6969/announce"


def key_of(info_hash):
    return TRACKER + "|" + info_hash.hex()


def peer_id(n):
    return b"-ST0001-%012d" % n


class StatisticsScenarios:
    """Run by one subclass per database: connection_string(), execute(sql), rows(sql)."""

    def start(self, settings=""):
        config = "tracker = %s\ndb_connstring = %s\n%s" % (TRACKER, self.connection_string(), settings)
        tracker = Vossad(config=config)
        self.addCleanup(tracker.stop)
        return tracker

    def row(self, info_hash):
        found = self.rows("select completed, connected, transferred from statsTable where trackerAndinfo='%s'"
                          % key_of(info_hash))
        return tuple(int(v) for v in found[0]) if found else None

    def announce(self, tracker, info_hash, n, left, event=None):
        params = dict(info_hash=info_hash, peer_id=peer_id(n), port=7000 + n, uploaded=0, downloaded=0, left=left)
        if event:
            params["event"] = event
        status, _, body = tracker.announce(**params)
        self.assertEqual(status, "HTTP/1.1 200 OK", body)

    def expect_row(self, info_hash, expected, seconds=30):
        """The row written by the database thread, which lands a little after the answer."""
        deadline = time.monotonic() + seconds
        while self.row(info_hash) != expected and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertEqual(self.row(info_hash), expected)

    def wait_for(self, condition, keep_announcing, what, seconds=60):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if condition():
                return
            keep_announcing()
            time.sleep(0.2)
        self.fail("timed out waiting for " + what)

    def add_row(self, info_hash):
        self.execute("insert into statsTable (completed, connected, transferred, trackerAndinfo) "
                     "values (9, 9, 3, '%s')" % key_of(info_hash))

    def test_rows_of_the_announce_events(self):
        untouched, events = b"\x11" * 20, b"\x22" * 20
        self.add_row(untouched)
        tracker = self.start()  # the default expiry period: no pass during the test

        self.announce(tracker, events, 1, 500, "started")  # no row yet: inserted
        self.expect_row(events, (0, 1, 0))
        self.announce(tracker, events, 1, 0, "completed")
        self.expect_row(events, (1, 0, 1))
        self.announce(tracker, events, 2, 800, "started")  # the row is there: updated
        self.expect_row(events, (1, 1, 1))
        self.announce(tracker, events, 2, 800, "stopped")
        self.expect_row(events, (1, 0, 1))

        for n, left in ((10, 0), (11, 1000)):  # no event: no statement
            self.announce(tracker, untouched, n, left)
        self.assertEqual(self.row(untouched), (9, 9, 3))
        self.assertNotIn("zdUpdate !", tracker.log())
        self.assertNotIn("Execute error", tracker.log())

    def test_the_push_after_each_expiry_pass(self):
        pushed = b"\x33" * 20
        self.add_row(pushed)
        tracker = self.start("db_zhudong_update = 1\ndownloader_timeout_interval = 1\n")

        def all_three():
            self.announce(tracker, pushed, 10, 0)
            self.announce(tracker, pushed, 11, 0)
            self.announce(tracker, pushed, 12, 1000)

        self.wait_for(lambda: self.row(pushed) == (2, 1, 3), all_three, "the pushed counts")
        self.assertIn("zdUpdate !", tracker.log())

        # The downloader falls silent: a later pass drops it and the push writes the rest.
        def seeders_only():
            self.announce(tracker, pushed, 10, 0)
            self.announce(tracker, pushed, 11, 0)

        self.wait_for(lambda: self.row(pushed) == (2, 0, 3), seeders_only, "the silent peer's expiry")
        self.assertNotIn("Execute error", tracker.log())


class SqliteStatistics(StatisticsScenarios, unittest.TestCase):
    def setUp(self):
        folder = tempfile.mkdtemp(prefix="vossa-stats-")
        self.addCleanup(shutil.rmtree, folder, True)
        self.path = os.path.join(folder, "vossa.db")
        with open(os.path.join(source_dir(), "sql", "sqlite.sql")) as f, sqlite3.connect(self.path) as db:
            db.executescript(f.read())

    def connection_string(self):
        return "Driver=SQLite3;Database=%s;Timeout=5000" % self.path

    def execute(self, sql):
        with sqlite3.connect(self.path, timeout=30) as db:
            db.execute(sql)

    def rows(self, sql):
        db = sqlite3.connect(self.path, timeout=30)
        try:
            return db.execute(sql).fetchall()
        finally:
            db.close()


@unittest.skipUnless(PgCluster.available(), "needs PostgreSQL and psqlODBC")
class PostgresStatistics(StatisticsScenarios, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cluster = PgCluster()
        cls.cluster.start()

    @classmethod
    def tearDownClass(cls):
        cls.cluster.stop()

    def setUp(self):
        self.cluster.sql("delete from statsTable;")

    def connection_string(self):
        return self.cluster.odbc_connection_string()

    def execute(self, sql):
        self.cluster.sql(sql)

    def rows(self, sql):
        return self.cluster.query(sql)


if __name__ == "__main__":
    unittest.main()
