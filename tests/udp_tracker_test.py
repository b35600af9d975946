"""The UDP tracker front (`listen_udp`, `udp_port`) against the real vossad: nothing on UDP with the
setting off; connect, announce and scrape over IPv4 and IPv6 into the same swarms, scrape counts,
metrics, statistics rows and state file as HTTP announces; refusals as error answers; no answer to
a wrong connection id."""

import os
import shutil
import sqlite3
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from udp_tracker import UdpTrackerClient, udp_ports_of  # noqa: E402
from vossad import Vossad, bdecode, free_port, source_dir  # noqa: E402

HASH = b"\x5a" * 20
TRACKER = "http://udp.example:6969/announce"


def peer_id(n):
    return b"-UD0001-%012d" % n


def has_ipv6_loopback():
    import socket
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


class UdpPortsTest(unittest.TestCase):
    def udp_ports(self, tracker):
        """The UDP ports the running tracker listens on."""
        return udp_ports_of(tracker.process.pid)


class SettingOff(UdpPortsTest):
    def test_nothing_listens_on_udp_by_default(self):
        with Vossad(config="listen_ipv6 = 1\nbind6 = ::1\nscrape = 1\n") as tracker:
            self.assertEqual(self.udp_ports(tracker), set())
            self.assertNotIn("listen_udp", tracker.config())
            self.assertNotIn("udp_port", tracker.config())


class UdpAnnounces(UdpPortsTest):
    def start(self, settings=""):
        tracker = Vossad(config="no_limit = 0\nlisten_udp = 1\n" + settings)
        self.addCleanup(tracker.stop)
        return tracker

    def test_one_swarm_for_both_protocols(self):
        tracker = self.start("compact_peers = 1\nscrape = 1\nmetrics = 1\n")
        self.assertEqual(self.udp_ports(tracker), {tracker.port})
        with UdpTrackerClient(tracker.port) as client:
            cid = client.connect()
            first = client.announce(cid, info_hash=HASH, peer_id=peer_id(1), port=7001, left=0, event=2)
            self.assertEqual((first["action"], first["interval"], first["seeders"], first["leechers"]),
                             (1, 1800, 1, 0))
            self.assertEqual(first["peers"], [("127.0.0.1", 7001)])
            # An HTTP peer joins the same torrent and sees the UDP peer.
            status, _, body = tracker.announce(info_hash=HASH, peer_id=peer_id(2), port=7002, uploaded=0,
                                               downloaded=0, left=500, event="started", compact=1)
            self.assertEqual(status, "HTTP/1.1 200 OK")
            compact = bdecode(body)[b"peers"]
            self.assertIn(bytes([127, 0, 0, 1]) + (7001).to_bytes(2, "big"),
                          [compact[i:i + 6] for i in range(0, len(compact), 6)])
            second = client.announce(cid, info_hash=HASH, peer_id=peer_id(1), port=7001, left=0, event=1,
                                     num_want=50)
            self.assertEqual((second["seeders"], second["leechers"]), (1, 1))
            self.assertIn(("127.0.0.1", 7002), second["peers"])
            self.assertEqual(client.scrape(cid, [HASH, b"\x00" * 20]), [(1, 1, 1), (0, 0, 0)])
            none = client.announce(cid, info_hash=HASH, peer_id=peer_id(1), port=7001, left=0, num_want=0)
            self.assertEqual(none["peers"], [])
            client.announce(cid, info_hash=HASH, peer_id=peer_id(1), port=7001, left=0, event=3)
            self.assertEqual(client.scrape(cid, [HASH]), [(0, 1, 1)])

        status, _, body = tracker.get("/metrics")
        text = body.decode()
        self.assertIn('vossa_announces_by_protocol_total{protocol="udp"} 4', text)
        self.assertIn('vossa_announces_by_protocol_total{protocol="http"} 1', text)
        self.assertIn('vossa_udp_datagrams_total{outcome="answered"} 7', text)

    def test_dictionary_entries_are_handed_out_compact_without_compact_peers(self):
        tracker = self.start()
        tracker.announce(info_hash=HASH, peer_id=peer_id(3), port=7003, uploaded=0, downloaded=0, left=5)
        with UdpTrackerClient(tracker.port) as client:
            answer = client.announce(client.connect(), info_hash=HASH, peer_id=peer_id(4), port=7004, left=5)
        # The tracker hands out every peer of the torrent, the announcing one too, in random order.
        self.assertEqual(sorted(answer["peers"]), [("127.0.0.1", 7003), ("127.0.0.1", 7004)])
        # The HTTP answer keeps its dictionaries, now with the UDP peer among them.
        _, _, body = tracker.announce(info_hash=HASH, peer_id=peer_id(3), port=7003, uploaded=0, downloaded=0,
                                      left=5)
        self.assertIn({b"ip": b"127.0.0.1", b"peer id": peer_id(4), b"port": 7004}, bdecode(body)[b"peers"])

    def test_refusals_are_error_answers_with_the_http_messages(self):
        tracker = Vossad(config="listen_udp = 1\n")  # no_limit on
        self.addCleanup(tracker.stop)
        with UdpTrackerClient(tracker.port) as client:
            cid = client.connect()
            ratio = client.announce(cid, info_hash=HASH, peer_id=peer_id(5), port=7005, downloaded=1000, uploaded=0,
                                    left=5)
            self.assertEqual(ratio, {"action": 3, "error": "your uploaded is too poor,please don't limit it!:P"})
            event = client.announce(cid, info_hash=HASH, peer_id=peer_id(5), port=7005, left=5, event=7)
            self.assertEqual(event["error"], "invalid event")
            self.assertEqual(client.scrape(cid, [HASH]), {"action": 3, "error": "scrape is off"})
        self.assertIn(":limit speed,up/down:", tracker.log())

    def test_what_real_clients_send(self):
        tracker = Vossad(config="listen_udp = 1\n")  # no_limit on
        self.addCleanup(tracker.stop)
        largest = 2 ** 63 - 1
        # name -> (announce fields, what the answer holds): "peers" lists the peers handed out, or the
        # error's message
        cases = [
            ("paused is a regular announce", dict(peer_id=peer_id(10), port=7010, left=0, event=4),
             {"action": 1, "seeders": 1, "leechers": 0, "peers": [("127.0.0.1", 7010)]}),
            ("port 0 is refused and not recorded", dict(peer_id=peer_id(11), port=0, left=5),
             {"action": 3, "error": "invalid port"}),
            # 2^64 - 1 uploaded would read as -1 and fail the ratio check; it counts as 2^63 - 1.
            ("counters of 2^63 and more saturate", dict(peer_id=peer_id(12), port=7012, left=-1, uploaded=-1,
                                                        downloaded=largest), {"action": 1, "seeders": 1,
                                                                              "leechers": 1}),
            ("2^63 itself", dict(peer_id=peer_id(13), port=7013, left=5, uploaded=-2 ** 63, downloaded=largest),
             {"action": 1, "seeders": 1, "leechers": 2}),
            ("stopped takes no peers", dict(peer_id=peer_id(13), port=7013, left=5, event=3),
             {"action": 1, "seeders": 1, "leechers": 1, "peers": []}),
        ]
        with UdpTrackerClient(tracker.port) as client:
            cid = client.connect()
            for name, fields, expected in cases:
                answer = client.announce(cid, info_hash=HASH, num_want=50, **fields)
                self.assertEqual({key: answer[key] for key in expected}, expected, name)
            peers = client.announce(cid, info_hash=HASH, peer_id=peer_id(14), port=7014, left=5, num_want=50)["peers"]
            self.assertEqual(sorted(peers), [("127.0.0.1", 7010), ("127.0.0.1", 7012), ("127.0.0.1", 7014)])

    def test_no_answer_to_a_wrong_connection_id_or_a_short_datagram(self):
        tracker = self.start("metrics = 1\n")
        with UdpTrackerClient(tracker.port) as client:
            cid = client.connect()
            client.send(UdpTrackerClient.announce_request(cid ^ 0xFFFF, HASH, peer_id(6), 7006))
            client.send(b"\x00" * 15)
            client.send(UdpTrackerClient.connect_request(5)[:-1])
            client.send(b"\x00" * 5000)
            # The tracker answers in order: the first answer after those is the next connect's.
            answer = client.exchange(UdpTrackerClient.connect_request(42))
            self.assertEqual(answer[:8], (0).to_bytes(4, "big") + (42).to_bytes(4, "big"))
        text = tracker.get("/metrics")[2].decode()
        self.assertIn('vossa_udp_datagrams_total{outcome="unanswered"} 4', text)
        self.assertIn('vossa_udp_datagrams_total{outcome="answered"} 2', text)
        self.assertIn("vossa_torrents 0", text)

    def test_udp_port_apart_from_the_tcp_port(self):
        udp_port = free_port()
        tracker = self.start("udp_port = %d\n" % udp_port)
        self.assertEqual(self.udp_ports(tracker), {udp_port})
        with UdpTrackerClient(udp_port) as client:
            self.assertIsInstance(client.connect(), int)

    @unittest.skipUnless(has_ipv6_loopback(), "no IPv6 loopback")
    def test_ipv6_answers_eighteen_byte_entries(self):
        tracker = self.start("listen_ipv6 = 1\nbind6 = ::1\ncompact_peers = 1\n")
        self.assertEqual(self.udp_ports(tracker), {tracker.port})
        with UdpTrackerClient(tracker.port, host="::1") as client:
            cid = client.connect()
            client.announce(cid, info_hash=HASH, peer_id=peer_id(7), port=7007, left=5)
            answer = client.announce(cid, info_hash=HASH, peer_id=peer_id(8), port=7008, left=5)
        self.assertEqual(sorted(answer["peers"]), [("::1", 7007), ("::1", 7008)])
        self.assertEqual(answer["size"], 20 + 2 * 18)

    @unittest.skipUnless(has_ipv6_loopback(), "no IPv6 loopback")
    def test_each_family_gets_its_own_peers_from_a_mixed_swarm(self):
        # Seven peers of each family; each client asks for six. The hand-out takes only entries of the
        # client's family and leaves the others waiting, so every answer is full, and two answers in a
        # row to one family hand out all seven of its peers.
        for compact in (0, 1):
            with self.subTest(compact_peers=compact):
                tracker = self.start("listen_ipv6 = 1\nbind6 = ::1\ncompact_peers = %d\n" % compact)
                with UdpTrackerClient(tracker.port) as v4, UdpTrackerClient(tracker.port, host="::1") as v6:
                    ids = {v4: v4.connect(), v6: v6.connect()}
                    for n in range(7):
                        for client, base in ((v4, 100), (v6, 200)):
                            client.announce(ids[client], info_hash=HASH, peer_id=peer_id(base + n), port=7000 + base + n,
                                            left=5, num_want=0)
                    for client, base, address in ((v4, 100, "127.0.0.1"), (v6, 200, "::1"), (v4, 100, "127.0.0.1")):
                        handed = []
                        for _ in range(2):
                            answer = client.announce(ids[client], info_hash=HASH, peer_id=peer_id(base), port=7000 + base,
                                                     left=5, num_want=6)
                            self.assertEqual(len(answer["peers"]), 6, answer)
                            handed += answer["peers"]
                        self.assertEqual(set(handed), {(address, 7000 + base + n) for n in range(7)})
                tracker.stop()

    def test_the_state_file_keeps_udp_peers(self):
        tracker = self.start("save_dfile_interval = 1\n")
        with UdpTrackerClient(tracker.port) as client:
            client.announce(client.connect(), info_hash=HASH, peer_id=peer_id(9), port=7009, left=0, event=2)
        path = os.path.join(tracker.folder, "dstate.btc")
        deadline = time.monotonic() + 30
        state = {}
        while HASH not in state and time.monotonic() < deadline:
            time.sleep(0.1)
            if os.path.exists(path):
                with open(path, "rb") as f:
                    state = bdecode(f.read())
        record = state[HASH][peer_id(9)]
        self.assertEqual((record[b"ip"], record[b"port"], record[b"left"]), (b"127.0.0.1", 7009, 0))


class UdpStatistics(unittest.TestCase):
    def setUp(self):
        folder = tempfile.mkdtemp(prefix="vossa-udp-stats-")
        self.addCleanup(shutil.rmtree, folder, True)
        self.path = os.path.join(folder, "vossa.db")
        with open(os.path.join(source_dir(), "sql", "sqlite.sql")) as f, sqlite3.connect(self.path) as db:
            db.executescript(f.read())

    def row(self):
        db = sqlite3.connect(self.path, timeout=30)
        try:
            found = db.execute("select completed, connected, transferred from statsTable where trackerAndinfo=?",
                               (TRACKER + "|" + HASH.hex(),)).fetchall()
        finally:
            db.close()
        return tuple(int(v) for v in found[0]) if found else None

    def expect_row(self, expected, seconds=30):
        deadline = time.monotonic() + seconds
        while self.row() != expected and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertEqual(self.row(), expected)

    def test_rows_of_udp_announce_events(self):
        tracker = Vossad(config="tracker = %s\ndb_connstring = Driver=SQLite3;Database=%s;Timeout=5000\n"
                                "no_limit = 0\nlisten_udp = 1\n" % (TRACKER, self.path))
        self.addCleanup(tracker.stop)
        with UdpTrackerClient(tracker.port) as client:
            cid = client.connect()
            client.announce(cid, info_hash=HASH, peer_id=peer_id(1), port=7001, left=500, event=2)
            self.expect_row((0, 1, 0))
            client.announce(cid, info_hash=HASH, peer_id=peer_id(1), port=7001, left=0, event=1)
            self.expect_row((1, 0, 1))
            client.announce(cid, info_hash=HASH, peer_id=peer_id(2), port=7002, left=800, event=2)
            self.expect_row((1, 1, 1))
            client.announce(cid, info_hash=HASH, peer_id=peer_id(2), port=7002, left=800, event=3)
            self.expect_row((1, 0, 1))


if __name__ == "__main__":
    unittest.main()
