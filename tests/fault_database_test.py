"""Database outages: the private PostgreSQL server is stopped in the middle of a stream of "started"
and "completed" announces (once as an orderly shutdown, once as a crash) and started again. Every
announce must be answered throughout; the writes of the outage wait in the database thread, which
logs its reconnect attempts (one line per attempt, not per announce), and once the server is back
they land: every answered "completed" counted once, no row twice, registration resumed, whether the
connection is kept open between units of work or not. Past db_queue_limit the oldest writes are
given up and counted in the log, completed downloads last. A clean stop (SIGTERM) saves the state
file and writes what waits; an outside SIGUSR1 to the service changes nothing."""

import hashlib
import os
import signal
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

    def wait_rows(self, hexes):
        faults.wait_until(lambda: all(t in self.rows() for t in hexes), 60, "the rows of %d torrents" % len(hexes))

    def wait_transferred(self, hexes, count):
        def counted():
            rows = self.rows()
            return all(t in rows and rows[t][2] >= count for t in hexes)
        faults.wait_until(counted, 60, "transferred reaching %d" % count)
        for t in hexes:
            self.assertEqual(self.rows()[t][2], count, "transferred of %s counted twice" % t)
        self.assertEqual(self.pg.query("select count(*) from statsTable")[0][0],
                         self.pg.query("select count(distinct trackerAndinfo) from statsTable")[0][0])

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
                attempts_before = tracker.log().count("Database connection failed")
                during = [info_hash("D%d" % outage, n) for n in range(2)]
                stream.started(during, peer(2))
                stream.completed(shared, peer(10 + outage))
                completed_writes += 1
                # More announces than attempts: the outage is logged per attempt, not per announce.
                many = [info_hash("M%d" % outage, n) for n in range(40)]
                stream.started(many, peer(4))
                faults.wait_until(lambda: tracker.log().count("Database connection failed") > attempts_before,
                                  30, "a logged reconnect attempt")
                self.assertLess(tracker.log().count("Database connection failed") - attempts_before, len(many))
                self.assertNotIn("Execute error", tracker.log())

                self.pg.resume()
                after = [info_hash("A%d" % outage, n) for n in range(2)]
                stream.started(after, peer(3))
                stream.completed(after[:1], peer(3))
                stream.completed(shared, peer(20 + outage))
                completed_writes += 1
                self.wait_rows(hexes(after + during + many))
                rows = self.rows()
                self.assertEqual(rows[after[0].hex()], (1, 0, 1))
                self.assertEqual(rows[after[1].hex()], (0, 1, 0))
                for t in hexes(during + many):
                    self.assertEqual(rows[t], (0, 1, 0), "a started of the %s outage must land once" % mode)
                # Each answered "completed" counted exactly once, those of the outage included.
                self.wait_transferred(hexes(shared), completed_writes)
                self.assertIn("Database connection restored", tracker.log())

            self.wait_registered(*self.add_waiting_torrent(tracker, 2))
            self.assertTrue(tracker.alive())
            for t in hexes(before):
                self.assertEqual(self.rows()[t], (0, 1, 0))
            self.assertNotIn("Execute error", tracker.log())

    def test_outage_with_connection_kept_open(self):
        self.run_outages(keep_connection=1)

    def test_outage_with_connection_per_unit_of_work(self):
        self.run_outages(keep_connection=0)

    def config(self, extra=""):
        return ("no_limit = 0\nbt_debug = 0\ndb_insert = 0\nsave_dfile_interval = 100000\ntracker = %s\n"
                "db_connstring = %s\n%s" % (TRACKER_URL, self.pg.odbc_connection_string(), extra))

    def test_past_the_bound_the_oldest_writes_go_and_completed_downloads_stay(self):
        with faults.Tracker(config=self.config("db_queue_limit = 20\n")) as tracker:
            stream = Stream(self, tracker)
            completed = [info_hash("C", n) for n in range(5)]
            stream.started(completed, peer(1))
            self.wait_rows([t.hex() for t in completed])
            self.pg.halt("fast")
            stream.completed(completed, peer(1))
            stream.started([info_hash("X", n) for n in range(60)], peer(2))
            self.pg.resume()
            self.wait_transferred([t.hex() for t in completed], 1)
            faults.wait_until(lambda: "units given up" in tracker.log(), 60, "the count of given-up units")
            given_up = sum(int(line.split("Database queue full: ")[1].split()[0])
                           for line in tracker.log().splitlines() if "Database queue full: " in line)
            faults.wait_until(lambda: len(self.rows()) == 5 + 60 - given_up, 60, "the writes kept")
            self.assertGreater(given_up, 0)

    def test_clean_stop_saves_the_state_and_writes_what_waits(self):
        for service in (False, True):
            self.pg.sql("delete from statsTable")
            with faults.Tracker(config=self.config(), service=service) as tracker:
                stream = Stream(self, tracker)
                torrents = [info_hash("T", n) for n in range(30)]
                stream.started(torrents, peer(1))
                stream.completed(torrents, peer(1))
                if service:
                    # Anybody's SIGUSR1 changes nothing: the service still answers and stops cleanly.
                    tracker.process.send_signal(signal.SIGUSR1)
                    stream.started(torrents[:1], peer(2))
                    self.assertTrue(tracker.alive())
                self.assertEqual(tracker.stop_cleanly(60), 0)
                self.assertFalse(os.path.exists(tracker.path("dstate.btc.tmp")))
                with open(tracker.path("dstate.btc"), "rb") as f:
                    state = faults.bdecode(f.read())
                self.assertEqual(len(state), len(torrents))
                rows = self.rows()
                for t in torrents:
                    self.assertEqual(rows[t.hex()][2], 1, "the completed of %s written before the exit" % t.hex())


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
