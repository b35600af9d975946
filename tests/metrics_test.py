"""The metrics page (`metrics`, `metrics_allow`): its counts after some traffic, accepted by
`promtool check metrics`, and answered only to the listed addresses."""

import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
from vossad import Vossad, bencode, quote_bytes  # noqa: E402


def samples(text):
    values = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            name, _, value = line.rpartition(" ")
            values[name] = float(value)
    return values


def after_two_saves(tracker, seconds):
    """The metrics once two saves have been started (or once `seconds` have passed)."""
    deadline = time.monotonic() + seconds
    while True:
        values = samples(tracker.get("/metrics")[2].decode())
        if values["vossa_state_saves_total"] >= 2 or time.monotonic() > deadline:
            return values
        time.sleep(0.2)


class Metrics(unittest.TestCase):
    def announce(self, tracker, n, event=None):
        query = "info_hash=%s&peer_id=%s&port=%d&uploaded=0&downloaded=0&left=1" % (
            quote_bytes(b"\x44" * 20), quote_bytes(b"-MT0001-%012d" % n), 6000 + n)
        if event:
            query += "&event=" + event
        return tracker.get("/announce?" + query)

    def test_counts_and_format(self):
        with Vossad(config="no_limit = 0\nmetrics = 1\n") as tracker:
            self.announce(tracker, 1, "started")
            self.announce(tracker, 2)
            self.announce(tracker, 3, "completed")
            tracker.get("/announce?port=1")
            status, headers, body = tracker.get("/metrics")
            self.assertEqual(status, "HTTP/1.1 200 OK")
            text = body.decode()
            values = samples(text)
            self.assertEqual(values['vossa_announces_total{event="started"}'], 1)
            self.assertEqual(values['vossa_announces_total{event="none"}'], 1)
            self.assertEqual(values['vossa_announces_total{event="completed"}'], 1)
            self.assertEqual(values['vossa_announce_refusals_total{reason="no info hash"}'], 1)
            self.assertEqual(values["vossa_torrents"], 1)
            self.assertEqual(values['vossa_peers{family="ipv4"}'], 3)
            self.assertGreaterEqual(values["vossa_connections_accepted_total"], 5)
            self.assertEqual(values["vossa_connections_open"], 1)
            self.assertGreater(values["process_resident_memory_bytes"], 0)
            # Two events went to the database thread (the data source does not exist: they wait).
            self.assertEqual(values["vossa_db_units_queued_total"], 2)
            if shutil.which("promtool"):
                check = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True)
                self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def test_failed_saves_are_counted_apart(self):
        # The state file's folder does not exist, so every periodic save fails and keeps nothing;
        # a working folder's saves count as written.
        for dfile, failing in (("missing/dstate.btc", True), ("dstate.btc", False)):
            with self.subTest(dfile=dfile), Vossad(
                    config="metrics = 1\nsave_dfile_interval = 1\ndfile = %s\n" % dfile) as tracker:
                values = after_two_saves(tracker, 30)
                self.assertGreaterEqual(values["vossa_state_saves_total"], 2)
                expected = values["vossa_state_saves_total"] if failing else 0
                self.assertEqual(values["vossa_state_save_failures_total"], expected)

    def test_failed_saves_apart_from_the_loop_are_counted(self):
        # A table of 20,000 peers is saved by a child process (or a thread) apart from the loop; its
        # failure must be counted as well, once the save has ended. The folder of the state file is
        # removed after the restore, so every save fails.
        state = {}
        for t in range(4000):
            state[b"%020d" % t] = {b"-ST0001-%06d%06d" % (t, p): {"ip": "10.0.%d.%d" % (t % 250, p + 1), "left": 1,
                                                                   "port": 6000 + p} for p in range(5)}
        with Vossad(config="metrics = 1\nsave_dfile_interval = 1\ndfile = kept/dstate.btc\n",
                    files={"kept/dstate.btc": bencode(state)}) as tracker:
            self.assertEqual(samples(tracker.get("/metrics")[2].decode())['vossa_peers{family="ipv4"}'], 20000)
            shutil.rmtree(os.path.join(tracker.folder, "kept"))
            values = after_two_saves(tracker, 60)
            self.assertGreaterEqual(values["vossa_state_saves_total"], 2)
            self.assertEqual(values["vossa_state_save_failures_total"], values["vossa_state_saves_total"])

    def test_only_listed_addresses_and_only_when_on(self):
        with Vossad(config="metrics = 1\nmetrics_allow = 10.0.0.0/8\n") as tracker:
            self.assertEqual(tracker.get("/metrics")[0], "HTTP/1.1 404 Not Found")
        with Vossad(config="") as tracker:
            self.assertEqual(tracker.get("/metrics")[0], "HTTP/1.1 404 Not Found")

    def test_a_list_that_does_not_parse_stops_the_start(self):
        # The fault this guards against: such a list locked everyone out without a word in the log.
        from vossad import free_port, run_once
        result = run_once(["-debug"], config="port = %d\nbind = 127.0.0.1\nmetrics = 1\nmetrics_allow = monitor.example\n"
                          % free_port())
        self.assertEqual(result.returncode, 1)
        self.assertIn("metrics_allow", result.stdout)


if __name__ == "__main__":
    unittest.main()
