"""A randomized fault campaign against the statistics journal (db_journal = 1): announces of started,
completed and stopped over dozens of torrents while faults strike at random times for random
durations, from a fixed seed. On SQLite: a second writer holding the write lock, the tracker stopped
with SIGTERM or killed with SIGKILL and started again in the same folder. On PostgreSQL: the server
stopped (fast or immediate) and started again, the tracker's backend stopped with SIGSTOP and resumed,
its backend terminated, replies lost on the way back (a small proxy passes the statements and drops
the answers), and the tracker's SIGTERM and SIGKILL, also in the middle of a database fault.

After the faults heal and the tracker has drained, every torrent's `transferred` must equal its
answered "completed" announces: nothing lost, nothing counted twice. An announce whose connection
broke after it was sent (the tracker killed while answering) may or may not count; those are the only
slack allowed, and are reported.

A table of edges follows, one row each: a clock set back between runs, a database role that may
not create the journal's table then SIGKILL, a full disk under SQLite, a journal that cannot be read
at start.

VOSSA_CAMPAIGN_SEED and VOSSA_CAMPAIGN_SECONDS (per engine) run it longer by hand;
VOSSA_CAMPAIGN_PROGRAM runs another build's vossad (the thread sanitizer's, whose reports then fail
the test)."""

import os
import random
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
import faults  # noqa: E402
from pgcluster import PgCluster  # noqa: E402
from vossad import exchange  # noqa: E402

SEED = int(os.environ.get("VOSSA_CAMPAIGN_SEED", "24"))
SECONDS = float(os.environ.get("VOSSA_CAMPAIGN_SECONDS", "25"))
TORRENTS = 30
TRACKER_URL = "http://campaign.test:6969/announce"
PROGRAM = os.environ.get("VOSSA_CAMPAIGN_PROGRAM") or None
SOURCE_DIR = os.environ.get("VOSSA_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..")))


def info_hash(number):
    return ("campaign%02d" % number).encode().ljust(20, b"#")


class Load:
    """Announce threads; per torrent, the "completed" answered and those whose fate is unknown."""

    def __init__(self, tracker, seed, threads=3):
        self.tracker = tracker
        self.answered = [0] * TORRENTS
        self.unknown = [0] * TORRENTS
        self.sent = 0
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self._run, args=(seed * 100 + i,)) for i in range(threads)]

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        for t in self.threads:
            t.join(60)

    def _run(self, seed):
        rng = random.Random(seed)
        while not self.stopping.is_set():
            torrent = rng.randrange(TORRENTS)
            peer = b"-CP0001-%012d" % rng.randrange(200)
            event = rng.choice(("started", "started", "completed", "completed", "stopped"))
            line = faults.announce_line(info_hash(torrent), peer, left=0 if event == "completed" else 1000,
                                        event=event)
            sent = False
            try:
                with socket.create_connection(("127.0.0.1", self.tracker.port), timeout=10) as sock:
                    sock.sendall(line)
                    sent = True
                    reply = b""
                    while True:
                        chunk = sock.recv(65536)
                        if not chunk:
                            break
                        reply += chunk
            except OSError:
                reply = None
            with self.lock:
                self.sent += 1
                if event != "completed":
                    pass
                elif reply is not None and reply.startswith(b"HTTP/1.1 200 OK\n"):
                    self.answered[torrent] += 1
                elif sent and reply is None:
                    self.unknown[torrent] += 1
            if reply is None:
                time.sleep(0.02)
            time.sleep(0.002)


class ReplyDropper:
    """A TCP proxy in front of PostgreSQL; while `dropping`, the server's answers are thrown away and
    the connection is then cut, as a reply lost on the way back would leave it."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.dropping = threading.Event()
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closed:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(("127.0.0.1", self.target_port), timeout=5)
            except OSError:
                client.close()
                continue
            server.settimeout(None)
            threading.Thread(target=self._pipe, args=(client, server, False), daemon=True).start()
            threading.Thread(target=self._pipe, args=(server, client, True), daemon=True).start()

    def _pipe(self, source, sink, replies):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                if replies and self.dropping.is_set():
                    break
                sink.sendall(data)
        except OSError:
            pass
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def close(self):
        self.closed = True
        self.listener.close()


class StatisticsCampaignTest(unittest.TestCase):
    def setUp(self):
        # Sanitizer reports of every run of the tracker (restarts included) land in files here.
        self.reports = tempfile.mkdtemp(prefix="vossa-campaign-reports-")
        self.addCleanup(shutil.rmtree, self.reports, True)

    def tracker(self, connection):
        options = os.environ.get("TSAN_OPTIONS", "")
        env = {"TSAN_OPTIONS": " ".join(o for o in (options, "log_path=" + os.path.join(self.reports, "tsan")) if o)}
        return faults.Tracker(config=self.config(connection), program=PROGRAM, env=env)

    def tearDown(self):
        texts = []
        for name in sorted(os.listdir(self.reports)):
            with open(os.path.join(self.reports, name), "rb") as f:
                texts.append(f.read().decode("utf-8", "backslashreplace")[:4000])
        self.assertEqual(texts, [])

    def config(self, connection):
        return ("no_limit = 0\nbt_debug = 0\ndb_insert = 0\ndb_keepconnect = 1\ndb_journal = 1\n"
                "db_call_bound = 4\ntracker = %s\ndb_connstring = %s\n" % (TRACKER_URL, connection))

    def restart(self, tracker, rng, log):
        if rng.random() < 0.5:
            log.append("SIGKILL")
            tracker.kill()
        else:
            log.append("SIGTERM")
            tracker.process.send_signal(signal.SIGTERM)
            try:
                tracker.process.wait(60)
            except subprocess.TimeoutExpired:
                self.fail("the tracker did not stop within 60 s of SIGTERM")
        time.sleep(rng.uniform(0.1, 1.0))
        tracker.start()

    def check(self, load, read_transferred, log):
        def drained():
            rows = read_transferred()
            return all(rows.get(t, 0) >= load.answered[t] for t in range(TORRENTS))
        faults.wait_until(drained, 120, "every answered completion written")
        time.sleep(1.0)
        rows = read_transferred()
        answered = sum(load.answered)
        unknown = sum(load.unknown)
        counted = sum(rows.values())
        print("campaign seed %d: %d announces, %d completed answered, %d of unknown fate, %d counted; faults: %s"
              % (SEED, load.sent, answered, unknown, counted, " ".join(log)))
        self.assertGreater(answered, 0)
        for t in range(TORRENTS):
            got = rows.get(t, 0)
            self.assertGreaterEqual(got, load.answered[t], "torrent %d lost a count: %s" % (t, log))
            self.assertLessEqual(got, load.answered[t] + load.unknown[t],
                                 "torrent %d counted twice: %s" % (t, log))

    def test_sqlite(self):
        rng = random.Random(SEED)
        folder = tempfile.mkdtemp(prefix="vossa-campaign-")
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "vossa.db")
        subprocess.run("sqlite3 '%s' < '%s/sql/sqlite.sql'" % (path, SOURCE_DIR), shell=True, check=True)
        log = []

        def hold_lock(seconds):
            db = sqlite3.connect(path, timeout=30)
            db.execute("begin exclusive")
            time.sleep(seconds)
            db.commit()
            db.close()

        hash_of = {info_hash(t).hex(): t for t in range(TORRENTS)}

        def transferred():
            with sqlite3.connect(path, timeout=30) as db:
                rows = db.execute("select trackerAndinfo, transferred from statsTable").fetchall()
            return {hash_of[k.split("|", 1)[1]]: int(v) for k, v in rows if k.split("|", 1)[1] in hash_of}

        with self.tracker("Driver=SQLite3;Timeout=300;Database=" + path) as tracker:
            with Load(tracker, SEED) as load:
                end = time.monotonic() + SECONDS
                while time.monotonic() < end:
                    time.sleep(rng.uniform(0.3, 1.5))
                    if rng.random() < 0.65:
                        seconds = rng.uniform(0.5, 3.0)
                        log.append("lock%.1f" % seconds)
                        hold_lock(seconds)
                    else:
                        self.restart(tracker, rng, log)
            self.check(load, transferred, log)

    def test_postgresql(self):
        if not PgCluster.available():
            self.skipTest("PostgreSQL server or psqlODBC not installed")
        rng = random.Random(SEED + 1)
        with PgCluster() as pg:
            proxy = ReplyDropper(pg.port)
            connection = pg.odbc_connection_string().replace("Port=%d" % pg.port, "Port=%d" % proxy.port)
            self.assertIn("Port=%d" % proxy.port, connection)
            log = []

            def backends():
                rows = pg.query("select pid from pg_stat_activity where client_addr is not null and datname = "
                                "current_database() and pid <> pg_backend_pid()")
                return [int(r[0]) for r in rows]

            hash_of = {info_hash(t).hex(): t for t in range(TORRENTS)}

            def transferred():
                rows = pg.query("select trackerAndinfo, transferred from statsTable")
                return {hash_of[k.split("|", 1)[1]]: int(v) for k, v in rows if k.split("|", 1)[1] in hash_of}

            with self.tracker(connection) as tracker:
                with Load(tracker, SEED) as load:
                    end = time.monotonic() + SECONDS
                    while time.monotonic() < end:
                        time.sleep(rng.uniform(0.3, 1.5))
                        self.pg_fault(pg, proxy, tracker, rng, log, backends)
                    proxy.dropping.clear()
                    pg.resume()
                self.check(load, transferred, log)
            proxy.close()

    def pg_fault(self, pg, proxy, tracker, rng, log, backends):
        fault = rng.choice(("halt", "sigstop", "terminate", "drop", "restart", "restart-in-fault"))
        seconds = rng.uniform(0.3, 3.0)
        if fault == "halt":
            mode = rng.choice(("fast", "immediate"))
            log.append("halt-%s%.1f" % (mode, seconds))
            pg.halt(mode)
            time.sleep(seconds)
            pg.resume()
        elif fault == "sigstop":
            pids = backends()
            log.append("sigstop%.1f(%d)" % (seconds, len(pids)))
            for pid in pids:
                os.kill(pid, signal.SIGSTOP)
            time.sleep(seconds)
            for pid in pids:
                os.kill(pid, signal.SIGCONT)
        elif fault == "terminate":
            log.append("terminate")
            pg.sql("select pg_terminate_backend(pid) from pg_stat_activity where client_addr is not null "
                   "and pid <> pg_backend_pid()")
        elif fault == "drop":
            log.append("drop%.1f" % seconds)
            proxy.dropping.set()
            time.sleep(seconds)
            proxy.dropping.clear()
        elif fault == "restart":
            self.restart(tracker, rng, log)
        else:
            log.append("halt-in-restart")
            pg.halt("immediate")
            self.restart(tracker, rng, log)
            time.sleep(seconds)
            pg.resume()


def complete(tracker, torrent, count, first_peer=0):
    """`count` answered "completed" announces of `torrent`, each from its own peer."""
    for n in range(first_peer, first_peer + count):
        line = faults.announce_line(info_hash(torrent), b"-CE0001-%012d" % n, left=0, event="completed")
        reply = exchange(tracker.port, line, timeout=30)
        assert reply.startswith(b"HTTP/1.1 200 OK\n"), reply[:200]


class StatisticsEdgesTest(unittest.TestCase):
    """The edges an operator's machine meets, one row each, with the journal on: after each every
    answered completion is counted exactly once."""

    def sqlite_database(self):
        folder = tempfile.mkdtemp(prefix="vossa-edge-")
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "vossa.db")
        subprocess.run("sqlite3 '%s' < '%s/sql/sqlite.sql'" % (path, SOURCE_DIR), shell=True, check=True)
        return path

    @staticmethod
    def config(connection):
        return ("no_limit = 0\nbt_debug = 0\ndb_insert = 0\ndb_keepconnect = 1\ndb_journal = 1\n"
                "db_call_bound = 4\ntracker = %s\ndb_connstring = %s\n" % (TRACKER_URL, connection))

    @staticmethod
    def sqlite_transferred(path):
        def read():
            with sqlite3.connect(path, timeout=30) as db:
                rows = db.execute("select transferred from statsTable where trackerAndinfo like '%%|%s'"
                                  % info_hash(0).hex()).fetchall()
            return int(rows[0][0]) if rows else 0
        return read

    def expect_counted(self, read, answered):
        faults.wait_until(lambda: read() >= answered, 120, "every answered completion written")
        time.sleep(1.0)
        self.assertEqual(read(), answered)

    def test_edges(self):
        rows = [
            ("a clock set back between runs", self.clock_set_back),
            ("a role without CREATE on schema public, then SIGKILL", self.role_without_create),
            ("a full disk under SQLite while completions are answered", self.full_disk),
            ("a journal that cannot be read at start", self.unreadable_journal),
        ]
        for name, row in rows:
            with self.subTest(name):
                row()

    def clock_set_back(self):
        """Five completions under a clock an hour ahead, a clean stop, ten on the true clock."""
        path = self.sqlite_database()
        # libfaketime preloaded into the tracker itself (the faketime command would stand between it
        # and its signals); its monotonic clock is left true.
        library = "/usr/lib/%s-linux-gnu/faketime/libfaketimeMT.so.1" % os.uname().machine
        if not os.path.exists(library):
            self.skipTest("libfaketime (Debian package faketime) not installed")
        ahead = ["env", "LD_PRELOAD=" + library, "FAKETIME=+1h", "FAKETIME_DONT_FAKE_MONOTONIC=1"]
        with faults.Tracker(config=self.config("Driver=SQLite3;Timeout=300;Database=" + path), program=PROGRAM,
                            prefix=ahead) as tracker:
            complete(tracker, 0, 5)
            self.expect_counted(self.sqlite_transferred(path), 5)
            self.assertEqual(tracker.stop_cleanly(), 0)
            tracker.kill()
            tracker.prefix = []
            tracker._write_launcher()
            tracker.start()
            complete(tracker, 0, 10, first_peer=5)
            self.expect_counted(self.sqlite_transferred(path), 15)

    def role_without_create(self):
        """The tracker's role may use statsTable but create nothing in schema public, so trackerJournal
        cannot be made; twenty completions answered, SIGKILL, the table made for it, a restart."""
        if not PgCluster.available():
            self.skipTest("PostgreSQL server or psqlODBC not installed")
        with PgCluster() as pg:
            # As PostgreSQL 15 makes every database: only the owner may create in schema public.
            pg.superuser_sql("DROP TABLE trackerJournal; REVOKE CREATE ON SCHEMA public FROM PUBLIC; "
                             "CREATE ROLE edge LOGIN PASSWORD 'edgepw'; "
                             "GRANT SELECT, INSERT, UPDATE, DELETE ON statsTable, metatable TO edge")
            connection = pg.odbc_connection_string().replace("UID=%s;" % pg.user, "UID=edge;")
            connection = connection[:connection.index("PWD=")] + "PWD={edgepw}"

            def transferred():
                rows = pg.query("select transferred from statsTable where trackerAndinfo like '%%|%s'"
                                % info_hash(0).hex())
                return int(rows[0][0]) if rows else 0

            with faults.Tracker(config=self.config(connection), program=PROGRAM) as tracker:
                complete(tracker, 0, 20)
                faults.wait_until(lambda: "ledger cannot be used" in tracker.stdout(), 60, "the ledger refusal logged")
                self.assertIn("trackerJournal", tracker.stdout())
                self.assertEqual(transferred(), 0)
                tracker.kill()
                pg.superuser_sql("CREATE TABLE trackerJournal (journal VARCHAR(64) NOT NULL PRIMARY KEY, "
                                 "applied BIGINT NOT NULL DEFAULT 0); "
                                 "GRANT SELECT, INSERT, UPDATE ON trackerJournal TO edge")
                tracker.start()
                self.expect_counted(transferred, 20)

    def full_disk(self):
        """The database on a small file system that fills up while seventy completions are answered,
        then gets room again."""
        if os.geteuid() != 0:
            self.skipTest("mounting a small tmpfs needs root")
        mount = tempfile.mkdtemp(prefix="vossa-edge-disk-")
        self.addCleanup(shutil.rmtree, mount, True)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", mount]).returncode != 0:
            self.skipTest("tmpfs cannot be mounted here")
        self.addCleanup(subprocess.run, ["umount", "-l", mount])
        path = os.path.join(mount, "vossa.db")
        subprocess.run("sqlite3 '%s' < '%s/sql/sqlite.sql'" % (path, SOURCE_DIR), shell=True, check=True)
        filler = os.path.join(mount, "filler")
        with faults.Tracker(config=self.config("Driver=SQLite3;Timeout=300;Database=" + path), program=PROGRAM) as tracker:
            complete(tracker, 0, 10)
            self.expect_counted(self.sqlite_transferred(path), 10)
            descriptor = os.open(filler, os.O_WRONLY | os.O_CREAT)
            try:
                while os.write(descriptor, b"\0" * 4096) > 0:
                    pass
            except OSError:
                pass
            os.close(descriptor)
            complete(tracker, 0, 70, first_peer=10)
            faults.wait_until(lambda: "full" in tracker.stdout(), 60, "the full disk met")
            os.remove(filler)
            self.expect_counted(self.sqlite_transferred(path), 80)

    def unreadable_journal(self):
        """A folder where the journal should be: its read fails, and the start stops, naming it."""
        path = self.sqlite_database()
        tracker = faults.Tracker(config=self.config("Driver=SQLite3;Timeout=300;Database=" + path), program=PROGRAM,
                                 start=False)
        with tracker:
            os.mkdir(tracker.path("dstate.btc.journal"))
            with self.assertRaises(AssertionError):
                tracker.start()
            self.assertEqual(tracker.process.returncode, 1)
            self.assertIn("the statistics journal", tracker.stdout())
            self.assertIn("dstate.btc.journal cannot be read", tracker.stdout())
            self.assertTrue(os.path.isdir(tracker.path("dstate.btc.journal")))


if __name__ == "__main__":
    unittest.main()
