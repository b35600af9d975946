"""What a client sees on the wire: the exact status line, headers and body of every refusal and
answer kind, and hostile or broken input (non-GET lines, 4096 bytes without a line end, zero bytes,
percent signs at the end of values, numbers that are not numbers, clients that send nothing, close
early or never read). After each, the tracker must still be serving."""

import os
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from vossad import Vossad, bdecode, quote_bytes  # noqa: E402

PLAIN_400 = b"HTTP/1.1 400 Bad Request\nContent-Type: text/plain\n\n"
NOT_FOUND = b"HTTP/1.1 404 Not Found\nContent-Type: text/plain\n\nnot found\n"
OK_ANNOUNCE = b"HTTP/1.1 200 OK\nContent-Type: text/plain\nPragma: no-cache\n\n"
OK_PAGE = b"HTTP/1.1 200 OK\nContent-Type: text/html; charset=gb2312\n\n"

HASH = "%AA" * 20
PEER = "-XX0001-abcdefghijkl"


def line(target):
    return b"GET " + target.encode("latin-1") + b" HTTP/1.1\r\nHost: tracker\r\n\r\n"


def recv_until_closed(sock, seconds=20):
    sock.settimeout(seconds)
    chunks = []
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)
    return b"".join(chunks)


def can_unshare():
    try:
        return subprocess.run(["unshare", "-n", "true"], capture_output=True, timeout=20).returncode == 0
    except (OSError, subprocess.SubprocessError):
        return False


class WireTest(unittest.TestCase):
    config = ""

    @classmethod
    def setUpClass(cls):
        cls.tracker = Vossad(config=cls.config)

    @classmethod
    def tearDownClass(cls):
        cls.tracker.stop()

    def assertServing(self):
        self.assertTrue(self.tracker.request(line("/")).startswith(OK_PAGE))
        self.assertTrue(self.tracker.alive())

    def assertAnswers(self, cases):
        """cases: (label, bytes sent, exact answer or a prefix ending in "...")"""
        for label, sent, expected in cases:
            with self.subTest(label):
                answer = self.tracker.request(sent)
                if expected.endswith(b"..."):
                    self.assertTrue(answer.startswith(expected[:-3]), answer[:200])
                else:
                    self.assertEqual(answer, expected)
        self.assertServing()


class Refusals(WireTest):
    def test_every_refusal_and_answer_kind(self):
        base = "info_hash=%s&peer_id=%s" % (HASH, PEER)
        self.assertAnswers([
            ("POST gets garbage", b"POST /announce HTTP/1.1\r\n\r\n", PLAIN_400 + b"garbagestatsTable"),
            ("HEAD gets garbage", b"HEAD / HTTP/1.1\r\n\r\n", PLAIN_400 + b"garbagestatsTable"),
            ("lower-case get", b"get / HTTP/1.1\r\n\r\n", PLAIN_400 + b"garbagestatsTable"),
            ("query without version", b"GET /announce?info_hash=x\n", PLAIN_400 + b"garbagestatsTable"),
            ("empty line", b"\r\n", PLAIN_400 + b"garbagestatsTable"),
            ("other path", line("/scrape"), NOT_FOUND),
            ("announce with slash", line("/announce/"), NOT_FOUND),
            ("announce with capital", line("/Announce?" + base), NOT_FOUND),
            ("index page in capitals", line("/INDEX.HTML"), NOT_FOUND),
            ("index page with query", line("/index.html?x=1"), OK_PAGE + b"..."),
            ("root", line("/"), OK_PAGE + b"..."),
            ("announce without query", line("/announce"), PLAIN_400 + b"no info hash"),
            ("empty event", line("/announce?info_hash=a&event="), PLAIN_400 + b"invalid event"),
            ("unknown event", line("/announce?info_hash=a&event=paused"), PLAIN_400 + b"invalid event"),
            ("no port and no uploaded", line("/announce?info_hash=a&downloaded=0&left=0"),
             PLAIN_400 + b"port missing or wrong type"),
            ("no uploaded", line("/announce?info_hash=a&port=1"), PLAIN_400 + b"uploaded missing or wrong type"),
            ("no downloaded", line("/announce?info_hash=a&port=1&uploaded=0"),
             PLAIN_400 + b"downloaded missing or wrong type"),
            ("no left", line("/announce?info_hash=a&port=1&uploaded=0&downloaded=0"),
             PLAIN_400 + b"left missing or wrong type"),
            ("ratio below one half", line("/announce?info_hash=a&port=1&uploaded=0&downloaded=2&left=0"),
             PLAIN_400 + b"your uploaded is too poor,please don't limit it!:P"),
            ("ratio check comes before the peer id",
             line("/announce?info_hash=a&peer_id=short&port=1&uploaded=0&downloaded=2&left=0"),
             PLAIN_400 + b"your uploaded is too poor,please don't limit it!:P"),
            ("ratio of exactly one half, no peer id",
             line("/announce?info_hash=a&port=1&uploaded=0&downloaded=1&left=0"),
             PLAIN_400 + b"id missing or wrong type"),
            ("peer id of 19 bytes", line("/announce?info_hash=a&peer_id=%s&port=1&uploaded=0&downloaded=0&left=0"
                                         % PEER[:19]), PLAIN_400 + b"id not of length 20"),
            ("peer id of 21 bytes", line("/announce?info_hash=a&peer_id=%s1&port=1&uploaded=0&downloaded=0&left=0"
                                         % PEER), PLAIN_400 + b"id not of length 20"),
            ("accepted", line("/announce?%s&port=1&uploaded=0&downloaded=0&left=0" % base), OK_ANNOUNCE + b"..."),
        ])

    def test_accepted_announce_body_is_the_bencoded_dictionary(self):
        answer = self.tracker.request(line("/announce?info_hash=%s&peer_id=%s&port=6881&uploaded=0&downloaded=0"
                                           "&left=0&compact=1&numwant=5" % ("%BB" * 20, PEER)))
        self.assertTrue(answer.startswith(OK_ANNOUNCE), answer)
        body = bdecode(answer[len(OK_ANNOUNCE):])
        # compact and numwant are not understood: the list form with the announcing peer itself.
        self.assertEqual(body, {b"interval": 1800,
                                b"peers": [{b"ip": b"127.0.0.1", b"peer id": PEER.encode(), b"port": 6881}]})


class StatisticsTableName(WireTest):
    config = "stats_table_name = otherStats\nweb_view = 0\n"

    def test_garbage_names_the_table_and_the_page_is_off(self):
        self.assertAnswers([
            ("garbage", b"PUT / HTTP/1.1\r\n\r\n", PLAIN_400 + b"garbageotherStats"),
            ("root", line("/"), NOT_FOUND),
            ("index", line("/index.html"), NOT_FOUND),
        ])

    def assertServing(self):
        self.assertEqual(self.tracker.request(line("/")), NOT_FOUND)


class BrokenInput(WireTest):
    def announce(self, query):
        answer = self.tracker.request(line("/announce?" + query))
        self.assertTrue(answer.startswith(OK_ANNOUNCE), answer)
        return bdecode(answer[len(OK_ANNOUNCE):])

    def test_4096_bytes_without_a_line_feed_are_handled_at_once(self):
        announce = ("GET /announce?info_hash=%s&peer_id=%s&port=1&uploaded=0&downloaded=0&left=0 HTTP/1.1"
                    % ("%CC" * 20, PEER)).encode()
        self.assertAnswers([
            ("no GET", b"A" * 4096, PLAIN_400 + b"garbagestatsTable"),
            ("target without end", b"GET /" + b"a" * 4091, PLAIN_400 + b"garbagestatsTable"),
            ("query without end", b"GET /announce?info_hash=" + b"b" * 4072, PLAIN_400 + b"garbagestatsTable"),
            ("announce padded to 4096", announce + b"x" * (4096 - len(announce)), OK_ANNOUNCE + b"..."),
            ("more than 4096", announce + b"y" * (9000 - len(announce)), OK_ANNOUNCE + b"..."),
        ])

    def test_4096_bytes_are_answered_while_the_client_still_waits(self):
        # No line end and the connection stays open on the client's side: the answer comes anyway.
        with self.tracker.connect() as sock:
            sock.sendall(b"GET /" + b"z" * 4091)
            self.assertEqual(recv_until_closed(sock), PLAIN_400 + b"garbagestatsTable")
        self.assertServing()

    def test_zero_byte_ends_the_request(self):
        self.assertAnswers([
            ("in the target", b"GET /\0 HTTP/1.0\n", PLAIN_400 + b"garbagestatsTable"),
            ("in a value", b"GET /announce?info_hash=ab\0cd&port=1 HTTP/1.0\n", PLAIN_400 + b"garbagestatsTable"),
            ("first byte", b"\0GET / HTTP/1.0\n", PLAIN_400 + b"garbagestatsTable"),
            ("after the line", b"GET / HTTP/1.0\n\0\0\0", OK_PAGE + b"..."),
        ])

    def test_percent_signs_at_the_end_of_values(self):
        # "%" with nothing after it gives a zero byte; the values stay as long as they were.
        body = self.announce("info_hash=%s%%&peer_id=%s%%&port=2&uploaded=0&downloaded=0&left=0"
                             % ("%DD" * 19, PEER[:19]))
        self.assertEqual(body[b"peers"], [{b"ip": b"127.0.0.1", b"peer id": PEER[:19].encode() + b"\0",
                                           b"port": 2}])
        body = self.announce("info_hash=%s%%4&peer_id=%s%%4&port=3&uploaded=0&downloaded=0&left=0"
                             % ("%DD" * 19, PEER[:19]))
        self.assertEqual(body[b"peers"][0][b"peer id"], PEER[:19].encode() + b"\x04")
        self.assertServing()

    def test_numbers_that_are_not_numbers(self):
        info_hash = "%EE" * 20
        body = self.announce("info_hash=%s&peer_id=%s&port=abc&uploaded=x&downloaded=-&left=%%35"
                             % (info_hash, PEER))
        self.assertEqual(body[b"peers"], [{b"ip": b"127.0.0.1", b"peer id": PEER.encode(), b"port": 0}])
        # num_want that is not a number wants nothing; a negative one wants every peer.
        other = "-XX0001-mnopqrstuvwx"
        query = "info_hash=%s&peer_id=%s&port=9&uploaded=0&downloaded=0&left=1" % (info_hash, other)
        self.assertEqual(self.announce(query + "&num_want=none")[b"peers"], [])
        self.assertEqual(len(self.announce(query + "&num_want=-1")[b"peers"]), 2)
        self.assertEqual(self.announce(query + "&num_want=99999999999999")[b"interval"], 1800)
        self.assertServing()

    def test_client_that_sends_nothing_does_not_hold_up_others(self):
        with self.tracker.connect() as silent:
            self.assertServing()
            silent.sendall(b"GET / HTTP/1.0\n")
            self.assertTrue(recv_until_closed(silent).startswith(OK_PAGE))

    def test_clients_that_close_early(self):
        for partial in (b"", b"GET /announce?info_hash=", b"GET / HTTP/1.0\n"):
            with self.subTest(partial=partial):
                sock = self.tracker.connect()
                sock.sendall(partial)
                sock.close()
                self.assertServing()
        # A reset instead of an orderly close.
        sock = self.tracker.connect()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        sock.sendall(b"GET / HTTP/1.0\n")
        sock.close()
        self.assertServing()

    def test_client_that_never_reads_a_small_answer(self):
        with self.tracker.connect() as stuck:
            stuck.sendall(line("/"))
            self.assertServing()
            self.assertServing()
        self.assertServing()

    @unittest.skipUnless(can_unshare(), "needs a private network namespace (root)")
    def test_client_that_never_reads_a_large_answer(self):
        # Runs in a private network namespace whose socket send buffers stay at 4 KB, so that an
        # answer of a few hundred peers fills what the kernel takes from the tracker.
        script = ("ip link set lo up && sysctl -qw net.ipv4.tcp_wmem='4096 4096 4096' && "
                  'exec python3 "$0" --never-reads-scenario')
        completed = subprocess.run(["unshare", "-n", "sh", "-c", script, os.path.abspath(__file__)],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
        output = completed.stdout.decode("utf-8", "replace")
        self.assertEqual(completed.returncode, 0, output)
        self.assertIn("never-reads scenario passed", output)


def never_reads_scenario():
    """300 peers on one torrent; clients ask for all of them (about 17 KB) and do not read. The
    tracker hands over what the socket takes and keeps the rest with the connection while it serves
    the next client: a client that reads later gets the whole answer, one that reads nothing for
    longer than the send deadline gets what its socket took, and the end of the stream."""
    info_hash = "%F0" * 20
    with Vossad(config="metrics = 1\n") as tracker:
        for n in range(300):
            answer = tracker.request(line("/announce?info_hash=%s&peer_id=%s&port=%d&uploaded=0&downloaded=0"
                                          "&left=1&num_want=0" % (info_hash, "-XX0001-%012d" % n, 1000 + n)))
            assert answer.startswith(OK_ANNOUNCE), answer
        full = tracker.request(line("/announce?info_hash=%s&peer_id=%s&port=1&uploaded=0&downloaded=0&left=1"
                                    "&num_want=-1" % (info_hash, PEER)))
        assert len(full) > 16000, len(full)

        def stuck_client():
            stuck = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
            stuck.settimeout(30)
            stuck.connect(("127.0.0.1", tracker.port))
            stuck.sendall(line("/announce?info_hash=%s&peer_id=%s&port=1&uploaded=0&downloaded=0&left=1"
                               "&num_want=-1" % (info_hash, PEER)))
            return stuck

        def deadline_closes():
            text = tracker.request(line("/metrics")).decode()
            return 'vossa_connections_closed_total{reason="send_deadline"} 1' in text

        late = stuck_client()
        served = tracker.request(line("/"))
        assert served.startswith(OK_PAGE), served[:100]
        got = recv_until_closed(late)
        late.close()
        assert len(got) == len(full) and got.startswith(OK_ANNOUNCE), got[:100]

        never = stuck_client()
        assert tracker.request(line("/")).startswith(OK_PAGE)
        deadline = time.monotonic() + 30
        while not deadline_closes():
            assert time.monotonic() < deadline, "the send deadline never closed the connection"
            time.sleep(0.05)
        got = recv_until_closed(never)
        never.close()
        assert got.startswith(OK_ANNOUNCE), got[:100]
        assert len(got) < len(full), "the whole answer of %d bytes arrived" % len(got)
        assert tracker.request(line("/")).startswith(OK_PAGE)
        assert tracker.alive()
    print("never-reads scenario passed: %d of %d bytes handed over" % (len(got), len(full)))


if __name__ == "__main__":
    if sys.argv[1:] == ["--never-reads-scenario"]:
        never_reads_scenario()
    else:
        unittest.main()
