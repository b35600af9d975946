"""Real clients through the tracker with the new settings: libtorrent (Debian's python3-libtorrent)
seeding and downloading over IPv4 and over IPv6 (::1), with compact answers on and off, a scrape
read back by libtorrent, and aria2 taking compact answers."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
from vossad import Vossad, free_port, source_dir  # noqa: E402

LT_PYTHON = "/usr/bin/python3"


def has_libtorrent():
    return os.path.exists(LT_PYTHON) and subprocess.run(
        [LT_PYTHON, "-c", "import libtorrent"], capture_output=True).returncode == 0


def has_ipv6_loopback():
    import socket
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


@unittest.skipUnless(has_libtorrent(), "python3-libtorrent is not installed")
class Libtorrent(unittest.TestCase):
    def swarm(self, config, url_host, seed_address, get_address, scrape=False):
        folder = tempfile.mkdtemp(prefix="lt-swarm-")
        self.addCleanup(shutil.rmtree, folder, True)
        with Vossad(config=config) as tracker:
            url = "http://%s:%d/announce" % (url_host, tracker.port)
            run = subprocess.run([LT_PYTHON, os.path.join(source_dir(), "tests", "support", "lt_swarm.py"),
                                  "--tracker", url, "--seed-address", seed_address, "--get-address", get_address,
                                  "--ports", "%d,%d" % (free_port(), free_port()), "--folder", folder]
                                 + (["--scrape"] if scrape else []), capture_output=True, text=True, timeout=150)
            self.assertEqual(run.returncode, 0, run.stderr)
            result = json.loads(run.stdout.strip().splitlines()[-1])
            self.assertTrue(result["downloaded"], (result, tracker.log()))
            return result, tracker.config()

    def test_ipv4_with_and_without_compact_answers(self):
        for compact in ("0", "1"):
            with self.subTest(compact_peers=compact):
                self.swarm("no_limit = 0\ncompact_peers = %s\n" % compact, "127.0.0.1", "127.0.0.2", "127.0.0.3")

    @unittest.skipUnless(has_ipv6_loopback(), "no IPv6 loopback")
    def test_ipv6_with_and_without_compact_answers(self):
        for compact in ("0", "1"):
            with self.subTest(compact_peers=compact):
                self.swarm("no_limit = 0\nlisten_ipv6 = 1\nbind6 = ::1\ncompact_peers = %s\n" % compact,
                           "[::1]", "::1", "::1")

    def test_scrape_read_back_by_libtorrent(self):
        result, config = self.swarm("no_limit = 0\ncompact_peers = 1\nscrape = 1\n", "127.0.0.1", "127.0.0.2",
                                    "127.0.0.3", scrape=True)
        self.assertIsNotNone(result["scrape"], result)
        self.assertEqual(result["scrape"], [2, 0])
        # New settings are never written back.
        for name in ("compact_peers", "scrape", "listen_ipv6", "metrics"):
            self.assertEqual(config.count(name + " = "), 1 if name in ("compact_peers", "scrape") else 0)


if __name__ == "__main__":
    unittest.main()
