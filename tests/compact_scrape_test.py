"""Compact answers (`compact_peers`), scrape (`scrape`, `scrape_all`) and IPv6 peers over the wire:
the forms a client asks for, the counts of a scrape, and IPv6 peers in one swarm with IPv4 ones."""

import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
from vossad import Vossad, bdecode, quote_bytes, read_until_closed  # noqa: E402

HASH = b"\x11" * 20
OTHER = b"\x22" * 20


def peer_id(n):
    return b"-CP0001-%012d" % n


def announce(tracker, n, info_hash=HASH, port=None, left=5, extra="", family=socket.AF_INET, event=None):
    query = "info_hash=%s&peer_id=%s&port=%d&uploaded=0&downloaded=0&left=%d%s" % (
        quote_bytes(info_hash), quote_bytes(peer_id(n)), 7000 + n if port is None else port, left, extra)
    if event:
        query += "&event=" + event
    request = ("GET /announce?%s HTTP/1.1\r\n\r\n" % query).encode()
    host = "127.0.0.1" if family == socket.AF_INET else "::1"
    with socket.socket(family, socket.SOCK_STREAM) as sock:
        sock.settimeout(20)
        sock.connect((host, tracker.port))
        sock.sendall(request)
        raw = read_until_closed(sock)
    status, _, body = raw.partition(b"\n\n")
    assert status.startswith(b"HTTP/1.1 200 OK"), raw
    return bdecode(body)


class CompactAnswers(unittest.TestCase):
    def test_each_form_a_client_asks_for(self):
        with Vossad(config="no_limit = 0\ncompact_peers = 1\nlisten_ipv6 = 1\nbind6 = ::1\n") as tracker:
            for n in range(1, 4):
                announce(tracker, n)
            announce(tracker, 4, family=socket.AF_INET6)

            compact = announce(tracker, 9, extra="&compact=1")
            self.assertEqual(sorted(compact), [b"interval", b"peers", b"peers6"])
            v4 = [compact[b"peers"][i:i + 6] for i in range(0, len(compact[b"peers"]), 6)]
            self.assertEqual(sorted(v4), sorted(socket.inet_aton("127.0.0.1") + (7000 + n).to_bytes(2, "big")
                                                for n in (1, 2, 3, 9)))
            self.assertEqual(compact[b"peers6"], socket.inet_pton(socket.AF_INET6, "::1") + (7004).to_bytes(2, "big"))

            without_ids = announce(tracker, 9, extra="&no_peer_id=1&num_want=50")
            self.assertTrue(without_ids[b"peers"])
            for peer in without_ids[b"peers"]:
                self.assertEqual(sorted(peer), [b"ip", b"port"])
            self.assertIn({b"ip": b"::1", b"port": 7004}, without_ids[b"peers"])

            full = announce(tracker, 9)
            self.assertIn({b"ip": b"127.0.0.1", b"peer id": peer_id(2), b"port": 7002}, full[b"peers"])

            # numwant counts when num_want is absent; num_want wins when both come.
            self.assertEqual(len(announce(tracker, 9, extra="&numwant=2")[b"peers"]), 2)
            self.assertEqual(len(announce(tracker, 9, extra="&numwant=2&num_want=3")[b"peers"]), 3)
            self.assertEqual(len(announce(tracker, 9, extra="&numwant=1&compact=1")[b"peers"]), 6)

    def test_what_modern_clients_send(self):
        with Vossad(config="no_limit = 0\ncompact_peers = 1\n") as tracker:
            # A partial seed's regular announce: recorded and answered like one without an event.
            paused = announce(tracker, 1, left=0, event="paused")
            self.assertEqual(paused[b"peers"], [{b"ip": b"127.0.0.1", b"peer id": peer_id(1), b"port": 7001}])
            # A peer at port 0 is answered, and handed to nobody.
            self.assertEqual(announce(tracker, 2, port=0, extra="&num_want=50")[b"peers"],
                             [{b"ip": b"127.0.0.1", b"peer id": peer_id(1), b"port": 7001}])
            handed = announce(tracker, 3, extra="&num_want=50&compact=1")[b"peers"]
            self.assertEqual(sorted(handed[i:i + 6] for i in range(0, len(handed), 6)),
                             sorted(socket.inet_aton("127.0.0.1") + (7000 + n).to_bytes(2, "big") for n in (1, 3)))
        with Vossad(config="no_limit = 0\n") as tracker:
            status, _, body = tracker.announce(info_hash=HASH, peer_id=peer_id(1), port=7001, uploaded=0,
                                               downloaded=0, left=0, event="paused")
            self.assertEqual((status, body), ("HTTP/1.1 400 Bad Request", b"invalid event"))

    def test_without_the_setting_every_form_is_the_dictionary_list(self):
        with Vossad(config="no_limit = 0\n") as tracker:
            announce(tracker, 1)
            answer = announce(tracker, 2, extra="&compact=1&no_peer_id=1&numwant=1")
            self.assertEqual(sorted(answer), [b"interval", b"peers"])
            self.assertEqual(sorted(answer[b"peers"][0]), [b"ip", b"peer id", b"port"])
            self.assertEqual(len(answer[b"peers"]), 2)
            self.assertEqual(tracker.get("/scrape?info_hash=" + quote_bytes(HASH))[0], "HTTP/1.1 404 Not Found")


class Scrape(unittest.TestCase):
    def test_counts_of_the_torrents_asked_for(self):
        with Vossad(config="no_limit = 0\nscrape = 1\n") as tracker:
            announce(tracker, 1, left=0)
            announce(tracker, 2, left=7)
            announce(tracker, 3, left=0, event="completed")
            announce(tracker, 4, info_hash=OTHER, left=1)
            status, headers, body = tracker.get("/scrape?info_hash=%s&info_hash=%s&info_hash=%s" % (
                quote_bytes(HASH), quote_bytes(OTHER), quote_bytes(b"\x33" * 20)))
            self.assertEqual(status, "HTTP/1.1 200 OK")
            self.assertEqual(bdecode(body), {b"files": {
                HASH: {b"complete": 2, b"downloaded": 1, b"incomplete": 1},
                OTHER: {b"complete": 0, b"downloaded": 0, b"incomplete": 1}}})
            status, _, body = tracker.get("/scrape")
            self.assertEqual((status, body), ("HTTP/1.1 400 Bad Request", b"no info hash"))

    def test_scrape_all_lists_every_torrent(self):
        with Vossad(config="no_limit = 0\nscrape = 1\nscrape_all = 1\n") as tracker:
            announce(tracker, 1)
            announce(tracker, 2, info_hash=OTHER)
            self.assertEqual(sorted(bdecode(tracker.get("/scrape")[2])[b"files"]), [HASH, OTHER])


if __name__ == "__main__":
    unittest.main()
