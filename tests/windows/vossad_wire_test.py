"""vossad.exe in debug mode under Wine, reached from this host's loopback: the wire tests of the
Linux build run unchanged against it, the same requests are answered byte for byte as the Linux
build answers them, saving the same vossac.cfg and log lines, and an idle tracker leaves the
processor alone while a stop still ends its wait at once (the wait is select over the socket table,
woken by sockets, timers or a stop)."""

import os
import re
import signal
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, ".."))
# The module runs the Linux build's tests against vossad.exe under Wine.
from wine import stop_windows_vossad as tearDownModule, use_windows_vossad as setUpModule  # noqa: E402,F401
from wine import windows_vossad_prefix  # noqa: E402
from vossad import Vossad, bdecode, vossad_path  # noqa: E402
import http_wire_test  # noqa: E402
from http_wire_test import line  # noqa: E402


# The Linux build's wire tests, subclassed here so that they run against the Windows program:
# unittest runs a class under the setUpModule of the module that defines it.
class BrokenInput(http_wire_test.BrokenInput):
    @unittest.skip("Wine's sockets live in the wineserver's network namespace, not the private one "
                   "with small send buffers the test makes")
    def test_client_that_never_reads_a_large_answer(self):
        pass


class Refusals(http_wire_test.Refusals):
    pass


class StatisticsTableName(http_wire_test.StatisticsTableName):
    pass


HASH_A = "%A1" * 20
HASH_B = "%B2" * 20


def announce(info_hash, peer, port, event=None, left=0, extra=""):
    query = "info_hash=%s&peer_id=-XX0001-%012d&port=%d&uploaded=0&downloaded=0&left=%d" % (
        info_hash, peer, port, left)
    if event:
        query += "&event=" + event
    return line("/announce?" + query + extra)


# Requests whose answers depend only on what came before them: refusals, a swarm that grows on two
# torrents, a peer that completes and one that leaves. The tracker lists peers in a random order,
# so lists are compared as sets (see comparable()); every other byte must be the same.
SAME_ANSWER_REQUESTS = [
    ("garbage", b"POST /announce HTTP/1.1\r\n\r\n"),
    ("empty line", b"\r\n"),
    ("other path", line("/scrape")),
    ("no info hash", line("/announce")),
    ("invalid event", line("/announce?info_hash=a&event=paused")),
    ("port missing", line("/announce?info_hash=a&downloaded=0&left=0")),
    ("poor ratio", line("/announce?info_hash=a&port=1&uploaded=0&downloaded=2&left=0")),
    ("short peer id", line("/announce?info_hash=a&peer_id=short&port=1&uploaded=0&downloaded=0&left=0")),
    ("zero byte", b"GET /announce?info_hash=ab\0cd&port=1 HTTP/1.0\n"),
    ("4096 bytes without an end", b"GET /" + b"a" * 4091),
    ("first seeder", announce(HASH_A, 1, 6881, "started")),
    ("first leecher", announce(HASH_A, 2, 6882, "started", left=100)),
    ("second leecher", announce(HASH_A, 3, 6883, "started", left=50)),
    ("other torrent", announce(HASH_B, 4, 7001, "started")),
    ("leecher completes", announce(HASH_A, 2, 6882, "completed")),
    ("seeder stops", announce(HASH_A, 1, 6881, "stopped")),
    ("regular announce", announce(HASH_A, 3, 6883, left=10)),
    ("num_want of one", announce(HASH_A, 5, 6885, "started", left=1, extra="&num_want=1")),
    ("other torrent again", announce(HASH_B, 4, 7001)),
]


def comparable(answer):
    """The answer as bytes; an announce answer as its head, its length and its body with the peer
    list sorted."""
    head, separator, body = answer.partition(b"\n\n")
    if not separator or not body.startswith(b"d8:interval"):
        return answer
    decoded = bdecode(body)
    decoded[b"peers"] = sorted(decoded[b"peers"], key=lambda peer: sorted(peer.items()))
    return head, len(body), decoded


def comparable_log(text):
    """The daily log with every time of day written as [time], less the database thread's retry
    lines, whose number depends on how long the run took (no database is configured)."""
    text = re.sub(r"^\[\d\d:\d\d:\d\d\] ", "[time] ", text, flags=re.MULTILINE)
    lines = text.splitlines(keepends=True)
    return "".join(line for line in lines if "Database connection failed:" not in line)


class SameAnswersAsTheLinuxBuild(unittest.TestCase):
    def run_requests(self, command):
        """The answers to SAME_ANSWER_REQUESTS of a fresh tracker, its vossac.cfg after start with
        the free port it was given written as PORT, and its daily log (see comparable_log)."""
        with Vossad(config="", command=command) as tracker:
            answers = [tracker.request(sent) for _, sent in SAME_ANSWER_REQUESTS]
            self.assertTrue(tracker.alive())
            config = tracker.config()
            self.assertIn("port = %d\r\n" % tracker.port, config)
            return (answers, config.replace("port = %d\r\n" % tracker.port, "port = PORT\r\n"),
                    comparable_log(tracker.log()))

    def test_answers_saved_settings_and_log_lines_are_the_linux_builds(self):
        if not os.path.exists(vossad_path()):
            self.skipTest("no Linux build of vossad in %s to compare with" % vossad_path())
        windows, windows_config, windows_log = self.run_requests(None)
        linux, linux_config, linux_log = self.run_requests([vossad_path()])
        for (label, _), from_windows, from_linux in zip(SAME_ANSWER_REQUESTS, windows, linux):
            with self.subTest(label):
                self.assertEqual(comparable(from_windows), comparable(from_linux))
        self.assertEqual(windows_config, linux_config)
        self.assertIn("[time] Debug Mode Started!\r\n", windows_log)
        self.assertEqual(windows_log, linux_log)


class IdleWait(unittest.TestCase):
    def test_a_stop_request_ends_the_wait_at_once(self):
        # No timer is due for 1000 s, so only the stop wake in the select set ends the wait; without
        # it the loop would sleep until the longest wait (60 s) ran out. Wine hands the SIGINT to the
        # console's control handler, which asks for the stop from a thread of its own.
        with Vossad(config="timeout_check_interval = 1000\nsave_dfile_interval = 1000\n") as tracker:
            self.assertTrue(tracker.request(line("/")).startswith(b"HTTP/1.1 200 OK"))
            tracker.process.send_signal(signal.SIGINT)
            self.assertEqual(tracker.process.wait(timeout=30), 0)
            self.assertIn("Debug Mode End!", tracker.stdout())

    def test_an_idle_tracker_uses_almost_no_processor_time(self):
        with Vossad(config="") as tracker:
            self.assertTrue(tracker.request(line("/")).startswith(b"HTTP/1.1 200 OK"))
            before = cpu_seconds(tracker.process.pid)
            server_before = cpu_seconds(windows_vossad_prefix().server_pid)
            time.sleep(4)
            used = cpu_seconds(tracker.process.pid) - before
            server_used = cpu_seconds(windows_vossad_prefix().server_pid) - server_before
            self.assertTrue(tracker.alive())
        # A loop that polled without waiting would use close to the 4 s it ran; the bound is
        # generous for a slow, shared machine.
        self.assertLess(used, 0.5)
        self.assertLess(server_used, 0.5)


def cpu_seconds(pid):
    """User plus system processor time of a process of this host, from /proc."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


if __name__ == "__main__":
    unittest.main()
