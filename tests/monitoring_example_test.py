"""The monitoring example and document against the tracker: examples/monitoring/ passes
`promtool check config`, `promtool check rules` and its own rule tests, every metric the rules use is
one the tracker writes, and docs/monitoring.md lists every metric family of /metrics with its type."""

import os
import re
import shutil
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
from vossad import Vossad  # noqa: E402

SOURCE = os.environ.get("VOSSA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), ".."))
EXAMPLE = os.path.join(SOURCE, "examples", "monitoring")
DOCUMENT = os.path.join(SOURCE, "docs", "monitoring.md")


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def metric_families():
    """{name: type} of a tracker's /metrics with every optional part on (a database thread, the UDP
    front, the statistics journal, the database call bound, the list of registered torrents, traffic)."""
    config = ("metrics = 1\nlisten_udp = 1\nudp_port = %d\ndb_journal = 1\ndb_call_bound = 30\nonly_registered = 1\n"
              % free_udp_port())
    with Vossad(config=config) as tracker:
        tracker.get("/announce?port=1")
        text = tracker.get("/metrics")[2].decode()
    return dict(re.findall(r"^# TYPE (\S+) (\S+)$", text, re.M))


def documented_families():
    """{name: type} of the rows of the table under "## Every metric" in docs/monitoring.md."""
    with open(DOCUMENT, encoding="utf-8") as f:
        text = f.read()
    section = text.split("\n## Every metric\n", 1)[1].split("\n## ", 1)[0]
    return dict(re.findall(r"^\| `([a-z_]+)` \| (\w+) \|", section, re.M))


@unittest.skipUnless(shutil.which("promtool"), "needs promtool (Debian package prometheus)")
class MonitoringExample(unittest.TestCase):
    def promtool(self, *args):
        run = subprocess.run(["promtool", *args], cwd=EXAMPLE, capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)

    def test_configuration_rules_and_rule_tests_pass(self):
        for args in (("check", "config", "prometheus.yml"), ("check", "rules", "vossa-alerts.yml"),
                     ("test", "rules", "vossa-alerts.test.yml")):
            with self.subTest(args=" ".join(args)):
                self.promtool(*args)


class MetricsAgainstTheTracker(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.families = metric_families()

    def test_rules_use_only_metrics_the_tracker_writes(self):
        with open(os.path.join(EXAMPLE, "vossa-alerts.yml"), encoding="utf-8") as f:
            used = set(re.findall(r"\b(vossa_[a-z_]+)", f.read()))
        self.assertTrue(used)
        self.assertEqual(used - set(self.families), set())

    def test_document_lists_every_family_with_its_type(self):
        self.assertEqual(documented_families(), self.families)


if __name__ == "__main__":
    unittest.main()
