"""Slow and idle clients: 200 connections that send nothing or one byte a second (and connect again
whenever the tracker drops them) while a load of real announces runs. The connection table holds 63
clients, so the crowd keeps it full; the announces must still all be answered, and connections that
stay silent must be swept after the socket time-out, while a slow client that keeps sending is not.
Clients that ask for a large answer and never read it hold only their own connections: others are
answered meanwhile, their answers are closed by their deadlines, and all held answers are bounded."""

import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
import faults  # noqa: E402
from vossad import bdecode, bencode, quote_bytes, read_until_closed  # noqa: E402

SOCKET_TIMEOUT = 2
CHECK_INTERVAL = 1
CONFIG = ("no_limit = 0\nbt_debug = 0\nsocket_timeout = %d\ntimeout_check_interval = %d\n"
          "db_connstring = Driver=vossa-no-such-driver\n" % (SOCKET_TIMEOUT, CHECK_INTERVAL))
# A connection silent since second s is closed by the first sweep with the clock past s + timeout;
# sweeps run every interval + 1 seconds. The slack covers a loaded machine.
LONGEST_IDLE = SOCKET_TIMEOUT + CHECK_INTERVAL + 2 + 5
ANNOUNCES = 1500


# One torrent whose every peer is asked for: an answer of about a megabyte, far more than a socket
# takes at once from a client that does not read.
SWARM_HASH = b"\x5a" * 20
SWARM_PEERS = 15000
SLOW_READERS = 4


def swarm_state():
    peers = {b"-SR0001-%012d" % n: {"ip": "10.%d.%d.%d" % (n >> 16, (n >> 8) & 255, n & 255), "left": 1,
                                    "port": 6000 + n % 1000} for n in range(SWARM_PEERS)}
    return bencode({SWARM_HASH: peers})


def every_peer_request(n):
    return ("GET /announce?info_hash=%s&peer_id=%s&port=7000&uploaded=0&downloaded=0&left=1&num_want=-1 "
            "HTTP/1.0\r\n\r\n" % (quote_bytes(SWARM_HASH), quote_bytes(b"-SR0002-%012d" % n))).encode()


def metric_values(tracker):
    values = {}
    for line in tracker.get("/metrics")[2].decode().splitlines():
        if line and not line.startswith("#"):
            name, _, value = line.rpartition(" ")
            values[name] = float(value)
    return values


def closed(values, reason):
    return values['vossa_connections_closed_total{reason="%s"}' % reason]


def report(name, result):
    sys.stderr.write("\n  %s: %s\n" % (name, faults.describe_load(result)))


class SlowClientTest(unittest.TestCase):
    def test_announces_answered_while_crowds_hold_the_table(self):
        with faults.Tracker(config=CONFIG) as tracker:
            load = faults.AnnounceLoad(tracker.port, torrents=200, peers=30)
            baseline = load.run(count=ANNOUNCES // 3, threads=4, timeout=30)
            report("without crowd", baseline)
            self.assertEqual(baseline["answered"], baseline["sent"], baseline["errors"])

            with faults.IdleCrowd(tracker.port, 100, seconds=120) as idle, \
                    faults.IdleCrowd(tracker.port, 100, trickle=True, seconds=120) as trickle:
                faults.wait_until(lambda: idle.opened >= 100 and trickle.opened >= 100, 20, "the crowds")
                result = load.run(count=ANNOUNCES, threads=4, timeout=30)
                report("with 100 idle + 100 trickling connections", result)
                crowd = (idle.opened, idle.closed_by_tracker, trickle.opened, trickle.closed_by_tracker)
            sys.stderr.write("  crowd: idle %d opened / %d closed by the tracker, trickling %d / %d\n" % crowd)

            # A client whose request has not arrived by the time 62 newer connections were accepted
            # is the idlest one and makes room; a loaded test client can be that slow.
            self.assertGreaterEqual(result["answered"], 0.99 * result["sent"], result["errors"])
            self.assertGreater(idle.closed_by_tracker + trickle.closed_by_tracker, 0,
                               "a full table must make room for new connections")
            self.assertTrue(tracker.alive())
            status, _, _ = tracker.get("/")
            self.assertTrue(status.startswith("HTTP/1.1 200"))

    def test_silent_connections_are_swept_after_the_time_out(self):
        with faults.Tracker(config=CONFIG) as tracker:
            with faults.IdleCrowd(tracker.port, 40, reconnect=False, seconds=60) as idle:
                faults.wait_until(lambda: idle.closed_by_tracker >= 40, LONGEST_IDLE + 10,
                                  "the sweep of 40 silent connections")
            self.assertEqual(len(idle.lifetimes), 40)
            sys.stderr.write("\n  silent connections closed after %.1f to %.1f s\n"
                             % (min(idle.lifetimes), max(idle.lifetimes)))
            self.assertGreater(min(idle.lifetimes), SOCKET_TIMEOUT)
            self.assertLess(max(idle.lifetimes), LONGEST_IDLE)

    def test_slow_client_that_keeps_sending_is_answered(self):
        with faults.Tracker(config=CONFIG) as tracker:
            with tracker.connect(timeout=30) as sock:
                sock.sendall(b"GET / HTTP/1.")
                began = time.monotonic()
                # One byte a second for longer than the time-out: each byte is activity.
                for byte in b"0  \r":
                    time.sleep(1)
                    sock.sendall(bytes([byte]))
                self.assertGreater(time.monotonic() - began, SOCKET_TIMEOUT + CHECK_INTERVAL)
                sock.sendall(b"\n")
                reply = b""
                while True:
                    chunk = sock.recv(65536)
                    if not chunk:
                        break
                    reply += chunk
            self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\n"), reply[:100])
            self.assertIn(b"Tracking 0 Files", reply)

    def start_slow_readers(self, tracker):
        """Connections with a small receive window and small segments (so the tracker's socket takes
        little of an answer at once) that ask for every peer and never read."""
        readers = []
        for n in range(SLOW_READERS):
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 1000)
            sock.connect(("127.0.0.1", tracker.port))
            sock.sendall(every_peer_request(n))
            readers.append(sock)
            self.addCleanup(sock.close)
        return readers

    def test_readers_that_never_read_hold_only_their_own_connections(self):
        with faults.Tracker(config=CONFIG + "metrics = 1\n", files={"dstate.btc": swarm_state()}) as tracker:
            whole = tracker.request(every_peer_request(99))
            head, _, body = whole.partition(b"\n\n")
            self.assertTrue(head.startswith(b"HTTP/1.1 200 OK"), head)
            self.assertGreaterEqual(len(bdecode(body)[b"peers"]), SWARM_PEERS)

            self.start_slow_readers(tracker)
            # The probe is answered while every slow reader's answer still waits for its socket.
            held = []
            faults.wait_until(lambda: held.append(metric_values(tracker)) or
                              held[-1]["vossa_answer_bytes_waiting"] > SLOW_READERS * len(whole) / 2, 20,
                              "a probe answered while the slow readers' answers wait")
            self.assertEqual(closed(held[-1], "send_deadline"), 0)
            # Each held answer ends with its own connection, at its deadline.
            faults.wait_until(lambda: closed(metric_values(tracker), "send_deadline") == SLOW_READERS, 30,
                              "the slow readers closed at their deadlines")
            values = metric_values(tracker)
            self.assertEqual(values["vossa_answer_bytes_waiting"], 0)
            self.assertEqual(closed(values, "answer_buffer_full"), 0)
            self.assertEqual(tracker.request(every_peer_request(99))[:len(head)], head)

    def test_answers_held_for_slow_readers_are_bounded(self):
        # About one answer may wait: the first slow reader keeps its answer, the later ones that would
        # pass the bound are closed with theirs cut short.
        with faults.Tracker(config=CONFIG + "metrics = 1\nanswer_buffer_limit = 1000000\n",
                            files={"dstate.btc": swarm_state()}) as tracker:
            whole = tracker.request(every_peer_request(99))
            self.assertGreater(len(whole), 600000)
            readers = self.start_slow_readers(tracker)
            faults.wait_until(lambda: closed(metric_values(tracker), "answer_buffer_full") >= SLOW_READERS - 1, 20,
                              "the readers past the bound closed")
            values = metric_values(tracker)
            self.assertLessEqual(values["vossa_answer_bytes_waiting"], 1000000)
            # A reader past the bound gets what its socket took at once, then the end of the stream.
            cut_short = 0
            for sock in readers:
                sock.settimeout(20)
                try:
                    cut_short += len(read_until_closed(sock)) < len(whole)
                except ConnectionResetError:
                    cut_short += 1
            self.assertGreaterEqual(cut_short, SLOW_READERS - 1)
            self.assertTrue(tracker.get("/")[0].startswith("HTTP/1.1 200"))

    def test_connection_closed_by_peer_frees_its_place(self):
        # 63 connections opened and closed again without a word, many times over: the table must
        # not fill with dead entries.
        with faults.Tracker(config=CONFIG) as tracker:
            for _ in range(5):
                socks = [socket.create_connection(("127.0.0.1", tracker.port), timeout=10) for _ in range(63)]
                for s in socks:
                    s.close()
            load = faults.AnnounceLoad(tracker.port, torrents=10, peers=10)
            result = load.run(count=100, threads=2, timeout=30)
            self.assertEqual(result["answered"], result["sent"], result["errors"])


if __name__ == "__main__":
    unittest.main()
