"""Registration of real .torrent files listed in metatable, on SQLite and on PostgreSQL.

The torrents come from mktorrent and transmission-create (one file, several files), and from
dictionaries written here where no tool makes them (a 5 GiB single file, names in other character
sets, broken contents). Each group of rows is registered by its own vossad (its `tracker` setting
selects its rows), so the groups run side by side with a registration pass every second. The stored
info hash must equal the one transmission-show reports; a real client (aria2c) then announces the
registered torrent to a tracker whose `tracker` setting is the torrent's announce URL, and the
statistics row it updates must be the one registration inserted.

Outcomes chosen where the tracker leaves a choice: a torrent whose size cannot be computed (no
`info` dictionary, a `name` that is not a string, a `files` that is not a list, no lengths) is
registered with size 0; a `length` that is a string counts by its leading digits."""

import hashlib
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from pgcluster import PgCluster  # noqa: E402
from vossad import Vossad, bdecode, bencode, free_port, source_dir  # noqa: E402

TOOLS = ["mktorrent", "transmission-create", "transmission-show", "aria2c"]
MIB = 1 << 20


def missing_tools():
    return [tool for tool in TOOLS if shutil.which(tool) is None]


def sql_text(value):
    if isinstance(value, bytes):
        value = value.decode("utf-8")
    return "'" + value.replace("'", "''") + "'"


def shown_hash(torrent_path):
    shown = subprocess.run(["transmission-show", torrent_path], check=True, capture_output=True,
                           timeout=60).stdout.decode("utf-8", "replace")
    return next(line.split(":", 1)[1].strip() for line in shown.splitlines() if line.strip().startswith("Hash:"))


def info_hash_of(torrent_bytes):
    return hashlib.sha1(bencode(bdecode(torrent_bytes)[b"info"])).hexdigest()


def wait_until(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what())


class SqliteBackend:
    """One SQLite database per tracker, made from the project's schema."""

    name = "sqlite"
    accepts_any_bytes = True

    def __init__(self, work):
        self.work = work

    def database(self, group):
        path = os.path.join(self.work, group + ".db")
        with open(os.path.join(source_dir(), "sql", "sqlite.sql")) as f, sqlite3.connect(path) as db:
            db.executescript(f.read())
        return SqliteDatabase(path)


class SqliteDatabase:
    def __init__(self, path):
        self.path = path

    def connection_string(self):
        return "Driver=SQLite3;Database=" + self.path

    def execute(self, sql):
        with sqlite3.connect(self.path, timeout=30) as db:
            db.execute(sql)

    def rows(self, sql):
        """Rows as tuples of bytes (numbers in their decimal text)."""
        db = sqlite3.connect(self.path, timeout=30)
        db.text_factory = bytes
        try:
            return [tuple(v if isinstance(v, bytes) else str(v).encode() for v in row)
                    for row in db.execute(sql).fetchall()]
        finally:
            db.close()


class PostgresBackend:
    """One private cluster shared by all trackers of the run."""

    name = "postgresql"
    accepts_any_bytes = False  # a UTF8 database takes UTF-8 text only

    def __init__(self, cluster):
        self.cluster = cluster

    def database(self, group):
        return PostgresDatabase(self.cluster)


class PostgresDatabase:
    def __init__(self, cluster):
        self.cluster = cluster

    def connection_string(self):
        return self.cluster.odbc_connection_string()

    def execute(self, sql):
        self.cluster.sql(sql)

    def rows(self, sql):
        return [tuple((v or "").encode() for v in row) for row in self.cluster.query(sql)]


class Group:
    """One vossad with its own `tracker` setting and the metatable rows meant for it."""

    def __init__(self, test, backend, name, tracker_url=None, port=None):
        self.test = test
        self.name = name
        self.db = backend.database(name)
        self.tracker_url = tracker_url or "http://%s.invalid:6969/announce" % name
        self.port = port
        self.folder_files = {}
        self.rows = {}
        self.vossad = None

    def add(self, row_id, path, content=None):
        """A metatable row for `path`; the file holds `content` (bytes), or is missing for None."""
        if content is not None:
            self.folder_files[path] = content
        self.rows[row_id] = path
        self.db.execute("insert into metatable (id, torrentlocalpath, tracker, trackerAndinfo) values "
                        "(%d, %s, %s, 'none')" % (row_id, sql_text(path), sql_text(self.tracker_url)))

    def start(self):
        config = ("tracker = %s\ndb_connstring = %s\ncheck_tfile_interval = 1\n"
                  % (self.tracker_url, self.db.connection_string()))
        self.vossad = Vossad(config=config, files=self.folder_files, port=self.port)
        self.test.addCleanup(self.vossad.stop)

    def row(self, row_id):
        found = self.db.rows("select tracker, trackerAndinfo, filesize, filename from metatable where id=%d" % row_id)
        return found[0] if found else None

    def settled(self, waiting=()):
        return all(self.row(i)[1] != b"none" for i in self.rows if i not in waiting)

    def statistics(self):
        """The statistics rows keyed by this group's tracker URL (the database may be shared)."""
        rows = self.db.rows("select trackerAndinfo, completed, connected, transferred from statsTable "
                            "order by trackerAndinfo")
        return [row for row in rows if row[0].startswith(self.tracker_url.encode() + b"|")]

    def still_serving(self):
        status, _, _ = self.vossad.get("/")
        answer = self.vossad.announce(info_hash=b"\x01" * 20, peer_id=b"-RT0001-000000000001", port=6881,
                                      uploaded=0, downloaded=0, left=0)
        return status == "HTTP/1.1 200 OK" and answer[0] == "HTTP/1.1 200 OK"


class RegistrationScenarios:
    """The scenarios, run by one subclass per database."""

    backend = None

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="vossa-reg-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def make_payload(self, relative, size):
        path = os.path.join(self.work, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(os.urandom(size))
        return path

    def tool_torrent(self, command, output):
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        with open(output, "rb") as f:
            return f.read()

    def test_real_and_written_torrents_and_broken_ones(self):
        groups = []

        # One file by mktorrent, named with quotes; its announce URL and its path hold quotes too.
        quotes = Group(self, self.backend, "quotes", tracker_url="http://o'neil.example:6969/announce")
        single_name = "it's a \"quoted\" 'name' \u00f1and\u00fa.bin"
        payload = self.make_payload("single/payload.bin", 300000)
        single_torrent = os.path.join(self.work, "single.torrent")
        single = self.tool_torrent(["mktorrent", "-l", "16", "-n", single_name, "-a", quotes.tracker_url,
                                    "-o", single_torrent, payload], single_torrent)
        quotes.add(1, "it's the 'single'.torrent", single)
        # Several files by transmission-create: 1 MiB and half a MiB make 1 MiB in whole mebibytes.
        self.make_payload("multi/folder/one.bin", MIB)
        self.make_payload("multi/folder/half.bin", MIB // 2)
        multi_torrent = os.path.join(self.work, "multi.torrent")
        multi = self.tool_torrent(["transmission-create", "-t", quotes.tracker_url, "-o", multi_torrent,
                                   os.path.join(self.work, "multi", "folder")], multi_torrent)
        quotes.add(2, "multi.torrent", multi)
        groups.append(quotes)

        # Written dictionaries: 5 GiB in one file, and a name in another character set.
        written = Group(self, self.backend, "written")
        five_gib = 5 << 30
        large = bencode({"announce": written.tracker_url, "info": {
            "name": "large.iso", "length": five_gib, "piece length": 4 * MIB,
            "pieces": os.urandom(20 * (five_gib // (4 * MIB)))}})
        written.add(3, "large.torrent", large)
        foreign_name = ("\xc4\xe3\xba\xc3.txt".encode("latin-1") if self.backend.accepts_any_bytes
                        else "\u4f60\u597d.txt".encode())
        foreign = bencode({"announce": written.tracker_url, "info": {
            "name": foreign_name, "length": 3 * MIB, "piece length": MIB, "pieces": os.urandom(60)}})
        written.add(4, "foreign.torrent", foreign)
        groups.append(written)

        # Files that are no torrent at all end marked "Fail".
        unreadable = Group(self, self.backend, "unreadable")
        unreadable.add(5, "missing.torrent")
        unreadable.add(6, "random.torrent", os.urandom(4096).replace(b"d", b"x").replace(b"l", b"y"))
        unreadable.add(7, "list.torrent", bencode(["announce", 1, {"info": {}}]))
        groups.append(unreadable)

        # Torrents whose info is broken are registered with what can be read.
        odd = Group(self, self.backend, "odd")
        odd.add(8, "info-list.torrent", bencode({"announce": odd.tracker_url, "info": ["name", "x"]}))
        odd_files = bencode({"announce": odd.tracker_url, "info": {"name": "odd files", "files": "a.bin"}})
        odd.add(9, "files-text.torrent", odd_files)
        text_length = bencode({"announce": odd.tracker_url, "info": {"name": "text length",
                                                                   "length": "7340032 bytes"}})
        odd.add(10, "length-text.torrent", text_length)
        groups.append(odd)

        # Paths of 180 and 181 bytes, and nesting deeper than the decoder follows.
        paths = Group(self, self.backend, "paths")
        path180 = "p" * 172 + ".torrent"
        path181 = "q" * 173 + ".torrent"
        self.assertEqual((len(path180), len(path181)), (180, 181))
        at180 = bencode({"announce": paths.tracker_url, "info": {"name": "at limit", "length": MIB}})
        paths.add(11, path180, at180)
        deep = b"d8:announce3:url4:info" + b"l" * 100000 + b"e" * 100000 + b"e"
        paths.add(12, "deep.torrent", deep)
        paths.add(13, path181, at180)  # last: it stays first in line once the others are done
        groups.append(paths)

        for group in groups:
            group.start()
        for group in groups:
            waiting = (13,) if group is paths else ()
            wait_until(lambda: group.settled(waiting), 90,
                       lambda: "registration of %s:\n%s" % (group.name, group.vossad.stdout()[-3000:]))
        wait_until(lambda: paths.vossad.log().count("the path is too long\r\n") >= 2, 30,
                   lambda: "the long path selected twice:\n" + paths.vossad.log()[-3000:])

        def registered(group, content, name, size):
            info_hash = info_hash_of(content)
            url = group.tracker_url.encode()
            return (url, url + b"|" + info_hash.encode(), str(size).encode(), name)

        single_hash = shown_hash(single_torrent)
        self.assertEqual(single_hash, info_hash_of(single))
        self.assertEqual(shown_hash(multi_torrent), info_hash_of(multi))
        self.assertEqual(quotes.row(1), registered(quotes, single, single_name.encode(), 0))
        self.assertEqual(quotes.row(2), registered(quotes, multi, b"folder", 1))

        for content, row_id in ((large, 3), (foreign, 4)):
            path = os.path.join(self.work, "shown-%d.torrent" % row_id)
            with open(path, "wb") as f:
                f.write(content)
            self.assertEqual(shown_hash(path), info_hash_of(content))
        self.assertEqual(written.row(3), registered(written, large, b"large.iso", 5120))
        self.assertEqual(written.row(4), registered(written, foreign, foreign_name, 3))

        fail = (unreadable.tracker_url.encode(), b"Fail", b"0", b"")
        for row_id in (5, 6, 7):
            self.assertEqual(unreadable.row(row_id), fail, row_id)

        url = odd.tracker_url.encode()
        self.assertEqual(odd.row(8), (url, url + b"|", b"0", b""))
        self.assertEqual(odd.row(9), registered(odd, odd_files, b"odd files", 0))
        self.assertEqual(odd.row(10), registered(odd, text_length, b"text length", 7))

        self.assertEqual(paths.row(11), registered(paths, at180, b"at limit", 1))
        self.assertEqual(paths.row(12), (paths.tracker_url.encode(), b"Fail", b"0", b""))
        self.assertEqual(paths.row(13), (paths.tracker_url.encode(), b"none", b"0", b""))
        self.assertNotIn("try to open file " + path181, paths.vossad.log())

        # Each registration inserted its zeroed statistics row, keyed by the torrent's announce URL.
        self.assertIn((b"http://o'neil.example:6969/announce|" + single_hash.encode(), b"0", b"0", b"0"),
                      quotes.statistics())
        self.assertEqual(len(written.statistics()), 2)
        for group in groups:
            self.assertTrue(group.still_serving(), group.name)

    def test_a_real_client_updates_the_row_registration_inserted(self):
        port = free_port()
        group = Group(self, self.backend, "client", tracker_url="http://127.0.0.1:%d/announce" % port, port=port)
        payload = self.make_payload("seed/payload.bin", 200000)
        torrent_path = os.path.join(self.work, "payload.torrent")
        torrent = self.tool_torrent(["mktorrent", "-l", "16", "-a", group.tracker_url, "-o", torrent_path,
                                     payload], torrent_path)
        group.add(1, "payload.torrent", torrent)
        group.start()
        wait_until(lambda: group.settled(), 60, lambda: "registration:\n" + group.vossad.stdout()[-3000:])
        key = group.tracker_url.encode() + b"|" + shown_hash(torrent_path).encode()
        self.assertEqual(group.row(1)[1], key)
        self.assertEqual(group.statistics(), [(key, b"0", b"0", b"0")])

        output = open(os.path.join(self.work, "aria2c.out"), "wb")
        self.addCleanup(output.close)
        seeder = subprocess.Popen(
            ["aria2c", "--dir=" + os.path.dirname(payload), "--listen-port=%d" % free_port(),
             "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
             "--enable-peer-exchange=false", "--disable-ipv6=true", "--interface=127.0.0.1",
             "--summary-interval=0", "--check-integrity=true", "--seed-ratio=0.0",
             "--bt-tracker-connect-timeout=10", "--bt-tracker-timeout=10", torrent_path],
            cwd=self.work, stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT,
            start_new_session=True)

        def stop_seeder():
            if seeder.poll() is None:
                seeder.send_signal(signal.SIGINT)
                try:
                    seeder.wait(20)
                except subprocess.TimeoutExpired:
                    seeder.kill()
                    seeder.wait()
        self.addCleanup(stop_seeder)

        # The seeder's "started" finds the registered row and updates it: one seeder, no new row.
        wait_until(lambda: group.statistics() == [(key, b"1", b"0", b"0")], 60,
                   lambda: "the started announce:\n" + group.vossad.stdout()[-3000:])
        stop_seeder()
        wait_until(lambda: group.statistics() == [(key, b"0", b"0", b"0")], 30,
                   lambda: "the stopped announce:\n" + group.vossad.stdout()[-3000:])


@unittest.skipIf(missing_tools(), "needs " + ", ".join(TOOLS))
class SqliteRegistration(RegistrationScenarios, unittest.TestCase):
    def setUp(self):
        super().setUp()
        self.backend = SqliteBackend(self.work)


@unittest.skipIf(missing_tools() or not PgCluster.available(), "needs PostgreSQL, psqlODBC and " + ", ".join(TOOLS))
class PostgresRegistration(RegistrationScenarios, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cluster = PgCluster()
        cls.cluster.start()

    @classmethod
    def tearDownClass(cls):
        cls.cluster.stop()

    def setUp(self):
        super().setUp()
        self.cluster.sql("delete from metatable; delete from statsTable;")
        self.backend = PostgresBackend(self.cluster)


if __name__ == "__main__":
    unittest.main()
