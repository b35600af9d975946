"""Database outages: the private PostgreSQL server is stopped in the middle of a stream of "started"
and "completed" announces (once as an orderly shutdown, once as a crash) and started again. Every
announce must be answered throughout, the failed writes show as "Execute error" log lines, and once
the server is back the tracker must reconnect by itself: later statistics land and torrent
registration resumes, whether the connection is kept open between units of work or not."""

import hashlib
import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
import faults  # noqa: E402
from vossad import bencode  # noqa: E402
from pgcluster import PgCluster  # noqa: E402

TRACKER_URL = "http://tracker.test:6969/announce"


def torrent_file(name, length):
    """A single-file .torrent and the hexadecimal info hash the tracker must compute for it."""
    info = {"name": name, "length": length, "piece length": 262144, "pieces": b"\x11" * 20}
    return bencode({"announce": TRACKER_URL, "info": info}), hashlib.sha1(bencode(info)).hexdigest()


def info_hash(group, number):
    return ("%s%02d" % (group, number)).encode().ljust(20, b"#")


def peer(number):
    return b"-FT0001-%012d" % number


class Stream:
    """The announces of one run, with what each must leave in the statistics table."""

    def __init__(self, test, tracker):
        self.test = test
        self.tracker = tracker
        self.sent = 0

    def announce(self, torrent, peer_id, left, event):
        reply = faults.send_request(self.tracker.port, faults.announce_line(
            torrent, peer_id, port=6881, left=left, event=event))
        self.sent += 1
        self.test.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\n"),
                             "announce %d not answered: %r" % (self.sent, reply[:120]))

    def started(self, torrents, peer_id):
        for t in torrents:
            self.announce(t, peer_id, 1000, "started")

    def completed(self, torrents, peer_id):
        for t in torrents:
            self.announce(t, peer_id, 0, "completed")


class DatabaseOutageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not PgCluster.available():
            raise unittest.SkipTest("PostgreSQL server or psqlODBC not installed")
        cls.pg = PgCluster()
        cls.pg.start()

    @classmethod
    def tearDownClass(cls):
        cls.pg.stop()

    def setUp(self):
        self.pg.resume()
        self.pg.sql("delete from statsTable; delete from metatable;")

    def rows(self):
        """{info hash hex: (completed, connected, transferred)} of this tracker's statistics rows."""
        found = {}
        for key, completed, connected, transferred in self.pg.query(
                "select trackerAndinfo, completed, connected, transferred from statsTable"):
            self.assertTrue(key.startswith(TRACKER_URL + "|"), key)
            found[key.split("|", 1)[1]] = (int(completed), int(connected), int(transferred))
        return found

    def add_waiting_torrent(self, tracker, number):
        data, digest = torrent_file("file%d.bin" % number, 3 << 20)
        path = tracker.path("upload%d.torrent" % number)
        with open(path, "wb") as f:
            f.write(data)
        self.pg.sql("insert into metatable (id, torrentlocalpath, tracker, trackerAndinfo) "
                    "values (%d, '%s', '%s', 'none')" % (number, path, TRACKER_URL))
        return number, digest

    def wait_registered(self, number, digest):
        def registered():
            rows = self.pg.query("select trackerAndinfo from metatable where id = %d" % number)
            return rows and rows[0][0] == TRACKER_URL + "|" + digest
        faults.wait_until(registered, 30, "registration of metatable row %d" % number)

    def run_outages(self, keep_connection):
        config = ("no_limit = 0\nbt_debug = 0\ndb_insert = 0\ncheck_tfile_interval = 1\n"
                  "db_keepconnect = %d\ntracker = %s\ndb_connstring = %s\n"
                  % (keep_connection, TRACKER_URL, self.pg.odbc_connection_string()))
        with faults.Tracker(config=config) as tracker:
            stream = Stream(self, tracker)
            shared = [info_hash("S", n) for n in range(2)]
            hexes = lambda torrents: [t.hex() for t in torrents]  # noqa: E731

            # Before: rows appear, and registration works.
            before = [info_hash("B", n) for n in range(2)]
            stream.started(before + shared, peer(1))
            stream.completed(shared, peer(1))
            self.wait_registered(*self.add_waiting_torrent(tracker, 1))
            self.assertNotIn("Execute error", tracker.log())
            completed_writes = 1

            for outage, mode in enumerate(("fast", "immediate")):
                self.pg.halt(mode)
                errors_before = tracker.log().count("Execute error")
                during = [info_hash("D%d" % outage, n) for n in range(2)]
                stream.started(during, peer(2))
                stream.completed(shared, peer(10 + outage))
                events_during = len(during) + len(shared)
                self.assertGreaterEqual(tracker.log().count("Execute error") - errors_before, events_during,
                                        "each failed write must be reported")

                self.pg.resume()
                after = [info_hash("A%d" % outage, n) for n in range(2)]
                stream.started(after, peer(3))
                stream.completed(after[:1], peer(3))
                stream.completed(shared, peer(20 + outage))
                completed_writes += 1
                rows = self.rows()
                for t in hexes(after):
                    self.assertIn(t, rows, "a started after the %s outage must land" % mode)
                self.assertEqual(rows[after[0].hex()], (1, 0, 1))
                self.assertEqual(rows[after[1].hex()], (0, 1, 0))
                for t in hexes(during):
                    self.assertNotIn(t, rows)
                # Each "completed" answered while the database was up counted exactly once.
                for t in hexes(shared):
                    self.assertEqual(rows[t][2], completed_writes,
                                     "transferred of %s; log:\n%s" % (t, tracker.log()[-3000:]))

            self.wait_registered(*self.add_waiting_torrent(tracker, 2))
            self.assertTrue(tracker.alive())
            for t in hexes(before):
                self.assertEqual(self.rows()[t], (0, 1, 0))

    def test_outage_with_connection_kept_open(self):
        self.run_outages(keep_connection=1)

    def test_outage_with_connection_per_unit_of_work(self):
        self.run_outages(keep_connection=0)


class SilentDatabaseTest(unittest.TestCase):
    """A database server that takes the connection and then never answers (a hung server, or a
    network that drops its packets): every connect must give up after the login time-out, so the
    tracker keeps answering, slowed but never stopped."""

    def test_announces_answered_while_the_database_hangs(self):
        if not PgCluster.available():
            self.skipTest("psqlODBC not installed")
        with socket.socket() as hole:
            hole.bind(("127.0.0.1", 0))
            hole.listen(64)
            config = ("no_limit = 0\nbt_debug = 0\ndb_keepconnect = 1\ntracker = %s\n"
                      "db_connstring = DRIVER={%s};Server=127.0.0.1;Port=%d;Database=x;UID=u;PWD=p\n"
                      % (TRACKER_URL, PgCluster.ODBC_DRIVER, hole.getsockname()[1]))
            with faults.Tracker(config=config, start=False) as tracker:
                tracker.start(120)
                stream = Stream(self, tracker)
                stream.started([info_hash("H", 1)], peer(1))
                load = faults.AnnounceLoad(tracker.port, torrents=5, peers=5)
                result = load.run(count=50, threads=2, timeout=60)
                self.assertEqual(result["answered"], result["sent"], result["errors"])
                self.assertIn("timeout expired", tracker.log())


if __name__ == "__main__":
    unittest.main()
