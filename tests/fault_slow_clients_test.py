"""Slow and idle clients: 200 connections that send nothing or one byte a second (and connect again
whenever the tracker drops them) while a load of real announces runs. The connection table holds 63
clients, so the crowd keeps it full; the announces must still all be answered, and connections that
stay silent must be swept after the socket time-out, while a slow client that keeps sending is not."""

import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
import faults  # noqa: E402

SOCKET_TIMEOUT = 2
CHECK_INTERVAL = 1
CONFIG = ("no_limit = 0\nbt_debug = 0\nsocket_timeout = %d\ntimeout_check_interval = %d\n"
          "db_connstring = Driver=vossa-no-such-driver\n" % (SOCKET_TIMEOUT, CHECK_INTERVAL))
# A connection silent since second s is closed by the first sweep with the clock past s + timeout;
# sweeps run every interval + 1 seconds. The slack covers a loaded machine.
LONGEST_IDLE = SOCKET_TIMEOUT + CHECK_INTERVAL + 2 + 5
ANNOUNCES = 1500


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
