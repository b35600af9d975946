"""A private site tracker (`only_registered`) against the real vossad on SQLite: torrents registered
by the tracker's own registration pass are served over HTTP and UDP, any other torrent is refused
(a bencoded failure reason over HTTP, an error datagram over UDP), a row the site deletes is refused
after the next read of metatable and its peers are dropped, and a restart with the database down
serves the registered torrents kept beside the state file."""

import hashlib
import os
import sqlite3
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from cluster import wait_until  # noqa: E402
from udp_tracker import UdpTrackerClient  # noqa: E402
from vossad import Vossad, bdecode, bencode, source_dir  # noqa: E402

URL = "http://site.invalid:6969/announce"
REFUSAL = b"d14:failure reason20:unregistered torrente"
PEER = b"-OR0001-000000000001"
UNREGISTERED = b"\x07" * 20


def torrent(name):
    info = {"length": 1000, "name": name, "piece length": 262144, "pieces": b"\x5a" * 20}
    return bencode({"announce": URL, "info": info}), hashlib.sha1(bencode(info)).digest()


class OnlyRegisteredTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory(prefix="only-registered-")
        self.addCleanup(self.work.cleanup)
        self.db_path = os.path.join(self.work.name, "site.db")
        with open(os.path.join(source_dir(), "sql", "sqlite.sql")) as f, sqlite3.connect(self.db_path) as db:
            db.executescript(f.read())

    def sql(self, statement):
        with sqlite3.connect(self.db_path, timeout=30) as db:
            return db.execute(statement).fetchall()

    def start(self, connection_string, files=None):
        config = ("tracker = %s\ndb_connstring = %s\ncheck_tfile_interval = 1\nonly_registered = 1\n"
                  "only_registered_interval = 1\nlisten_udp = 1\nscrape = 1\nmetrics = 1\nno_limit = 0\n"
                  % (URL, connection_string))
        tracker = Vossad(config=config, files=files)
        self.addCleanup(tracker.stop)
        return tracker

    @staticmethod
    def announce(tracker, info_hash):
        status, _, body = tracker.announce(info_hash=info_hash, peer_id=PEER, port=6881, uploaded=0,
                                           downloaded=0, left=0)
        return status, body

    def served(self, tracker, info_hash):
        status, body = self.announce(tracker, info_hash)
        return status == "HTTP/1.1 200 OK" and b"peers" in bdecode(body)

    @staticmethod
    def metric(tracker, name):
        _, _, body = tracker.get("/metrics")
        for line in body.decode().splitlines():
            if line.startswith(name + " "):
                return float(line.split()[-1])
        return None

    def test_registered_served_others_refused_deleted_refused_kept_set_served(self):
        kept_bytes, kept_hash = torrent("kept.bin")
        gone_bytes, gone_hash = torrent("gone.bin")
        for row_id, name in ((1, "kept.torrent"), (2, "gone.torrent")):
            self.sql("insert into metatable (id, torrentlocalpath, tracker, trackerAndinfo) values (%d, '%s', '%s', "
                     "'none')" % (row_id, name, URL))
        tracker = self.start("Driver=SQLite3;Database=" + self.db_path,
                             files={"kept.torrent": kept_bytes, "gone.torrent": gone_bytes})

        # Registered by the tracker's own pass, one row a second, and served from then on.
        wait_until(lambda: self.served(tracker, kept_hash) and self.served(tracker, gone_hash), 30,
                   "both torrents registered and served")
        self.assertEqual(sorted(row[0] for row in self.sql("select trackerAndinfo from metatable")),
                         sorted("%s|%s" % (URL, h.hex()) for h in (kept_hash, gone_hash)))

        # Any other torrent: the failure reason over HTTP, byte for byte; nothing recorded.
        refused_before = self.metric(tracker, 'vossa_announce_refusals_total{reason="unregistered torrent"}') or 0
        raw = tracker.request(b"GET /announce?info_hash=%07%07%07%07%07%07%07%07%07%07%07%07%07%07%07%07%07%07"
                              b"%07%07&peer_id=-OR0001-000000000002&port=6882&uploaded=0&downloaded=0&left=5"
                              b"&event=started HTTP/1.0\r\n\r\n")
        self.assertEqual(raw, b"HTTP/1.1 200 OK\nContent-Type: text/plain\nPragma: no-cache\n\n" + REFUSAL)
        status, _, body = tracker.get("/scrape?info_hash=%07%07%07%07%07%07%07%07%07%07%07%07%07%07%07%07%07%07"
                                      "%07%07")
        self.assertEqual((status, body), ("HTTP/1.1 200 OK", REFUSAL))

        with UdpTrackerClient(tracker.port) as client:
            cid = client.connect()
            self.assertEqual(client.announce(cid, info_hash=UNREGISTERED, peer_id=PEER, port=6881, event=2),
                             {"action": 3, "error": "unregistered torrent"})
            self.assertEqual(client.scrape(cid, [kept_hash, UNREGISTERED]), {"action": 3, "error": "unregistered torrent"})
            self.assertEqual(client.announce(cid, info_hash=kept_hash, peer_id=b"-OR0001-000000000003",
                                             port=6883, event=2)["action"], 1)
            self.assertEqual(client.scrape(cid, [kept_hash]), [(2, 0, 0)])

        self.assertEqual(self.metric(tracker, 'vossa_announce_refusals_total{reason="unregistered torrent"}'),
                         refused_before + 2)
        self.assertEqual(self.metric(tracker, 'vossa_scrape_refusals_total{reason="unregistered torrent"}'), 2)
        self.assertEqual(self.metric(tracker, "vossa_registered_torrents"), 2)
        self.assertEqual(self.metric(tracker, "vossa_torrents"), 2)
        self.assertNotIn(b"07070707", b"".join(r[0].encode() for r in self.sql("select trackerAndinfo from statsTable")))

        # The site deletes a row: refused after the next read, its peers dropped.
        self.sql("delete from metatable where id = 2")
        wait_until(lambda: self.announce(tracker, gone_hash)[1] == REFUSAL, 30, "the deleted row refused")
        self.assertEqual(self.metric(tracker, "vossa_torrents"), 1)
        self.assertEqual(self.metric(tracker, "vossa_registered_torrents"), 1)
        self.assertIn("torrents no longer registered, their peers dropped", tracker.log())
        kept_file = os.path.join(tracker.folder, "dstate.btc.registered")
        with open(kept_file, "rb") as f:
            kept = f.read()
        self.assertEqual(kept, kept_hash.hex().encode() + b"\n")
        tracker.stop()

        # A restart with the database down serves the kept set.
        down = "Driver=SQLite3;Database=" + os.path.join(self.work.name, "missing", "site.db")
        restarted = self.start(down, files={"dstate.btc.registered": kept})
        self.assertTrue(self.served(restarted, kept_hash))
        self.assertEqual(self.announce(restarted, gone_hash)[1], REFUSAL)
        self.assertEqual(self.metric(restarted, "vossa_registered_torrents_known"), 1)

        # With neither a database nor a kept set, every announce is refused, and the log says so once.
        blind = self.start(down)
        self.assertEqual(self.announce(blind, kept_hash)[1], REFUSAL)
        self.assertEqual(self.metric(blind, "vossa_registered_torrents_known"), 0)
        for _ in range(3):
            self.assertEqual(self.announce(blind, kept_hash)[1], REFUSAL)
        self.assertEqual(blind.log().count("no registered torrents known yet"), 1)


if __name__ == "__main__":
    unittest.main()
