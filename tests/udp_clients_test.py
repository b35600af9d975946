"""Real clients through the UDP tracker front (`listen_udp = 1`): libtorrent (Debian's
python3-libtorrent) seeding and downloading through udp://127.0.0.1 and udp://[::1], and through a
torrent that lists a UDP and an HTTP URL; Transmission seeding and aria2c downloading through
udp://127.0.0.1 (aria2c with its DHT socket on, which its UDP tracker requests need), with the
statistics row counted from the UDP announces.

The libtorrent seeder and downloader run in one process, whose sessions share one UDP connection id
per tracker (libtorrent keeps that cache process-wide): the tracker ties ids to the client's address,
so both sessions use one address, as one host would.

Transmission does not download here for the reason tests/clients_test.py gives (it drops peers at
127.x), so it seeds. Everything stays on loopback."""

import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from clients_test import (PAYLOAD_BYTES, Client, aria2c, make_client, missing_tools,  # noqa: E402
                          prepared_run_folder, wait_until)
from vossad import Vossad, free_port, source_dir  # noqa: E402

LT_PYTHON = "/usr/bin/python3"


def has_libtorrent():
    return os.path.exists(LT_PYTHON) and subprocess.run(
        [LT_PYTHON, "-c", "import libtorrent"], capture_output=True).returncode == 0


def has_ipv6_loopback():
    import socket
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


def aria2c_over_udp(folder, torrent, port):
    """aria2c as a downloader. It sends UDP tracker requests only through its DHT socket, so DHT is on
    (on a loopback port, with no entry point and its file in the folder: it finds no node, and the
    torrent is private anyway)."""
    command = ["--enable-dht=true" if part == "--enable-dht=false" else part
               for part in aria2c(folder, torrent, port, seed=False)]
    return command[:1] + ["--dht-listen-port=%d" % free_port(), "--dht-file-path=" + os.path.join(folder, "dht.dat")] \
        + command[1:]


def udp_announces(tracker):
    text = tracker.get("/metrics")[2].decode()
    for line in text.splitlines():
        if line.startswith('vossa_announces_by_protocol_total{protocol="udp"}'):
            return int(float(line.split()[-1]))
    return 0


@unittest.skipUnless(has_libtorrent(), "python3-libtorrent is not installed")
class Libtorrent(unittest.TestCase):
    def swarm(self, config, urls, seed_address, get_address):
        folder = tempfile.mkdtemp(prefix="lt-udp-swarm-")
        self.addCleanup(shutil.rmtree, folder, True)
        with Vossad(config="no_limit = 0\nlisten_udp = 1\nmetrics = 1\n" + config) as tracker:
            trackers = []
            for url in urls:
                trackers += ["--tracker", url % tracker.port]
            run = subprocess.run([LT_PYTHON, os.path.join(source_dir(), "tests", "support", "lt_swarm.py")] + trackers
                                 + ["--seed-address", seed_address, "--get-address", get_address,
                                    "--ports", "%d,%d" % (free_port(), free_port()), "--folder", folder],
                                 capture_output=True, text=True, timeout=150)
            self.assertEqual(run.returncode, 0, run.stderr)
            result = json.loads(run.stdout.strip().splitlines()[-1])
            self.assertTrue(result["downloaded"], (result, tracker.log()))
            return result, udp_announces(tracker)

    def test_ipv4_with_and_without_compact_peers(self):
        for compact in ("0", "1"):
            with self.subTest(compact_peers=compact):
                _, udp = self.swarm("compact_peers = %s\n" % compact, ["udp://127.0.0.1:%d/announce"],
                                    "127.0.0.2", "127.0.0.2")
                self.assertGreaterEqual(udp, 2)

    @unittest.skipUnless(has_ipv6_loopback(), "no IPv6 loopback")
    def test_ipv6(self):
        _, udp = self.swarm("listen_ipv6 = 1\nbind6 = ::1\n", ["udp://[::1]:%d/announce"], "::1", "::1")
        self.assertGreaterEqual(udp, 2)

    def test_a_torrent_listing_udp_and_http(self):
        _, udp = self.swarm("", ["udp://127.0.0.1:%d/announce", "http://127.0.0.1:%d/announce"],
                            "127.0.0.2", "127.0.0.2")
        self.assertGreaterEqual(udp, 2)


TOOLS = missing_tools()


@unittest.skipIf(TOOLS, "needs %s" % ", ".join(TOOLS))
class TransmissionAndAria2(unittest.TestCase):
    def test_transmission_seeds_and_aria2c_downloads_through_udp(self):
        work = tempfile.mkdtemp(prefix="vossa-udp-swarm-")
        self.addCleanup(shutil.rmtree, work, True)
        config, database = prepared_run_folder()
        tracker = Vossad(config=config + "port = %d\nno_limit = 0\nlisten_udp = 1\n" % free_port(),
                         files={"vossa.db": database})
        self.addCleanup(tracker.stop)

        payload = os.urandom(PAYLOAD_BYTES)
        seed_folder = os.path.join(work, "seed")
        leech_folder = os.path.join(work, "leech")
        os.mkdir(seed_folder)
        os.mkdir(leech_folder)
        with open(os.path.join(seed_folder, "payload.bin"), "wb") as f:
            f.write(payload)
        torrent = os.path.join(work, "payload.torrent")
        subprocess.run(["mktorrent", "-p", "-l", "16", "-a", "udp://127.0.0.1:%d/announce" % tracker.port,
                        "-o", torrent, os.path.join(seed_folder, "payload.bin")],
                       check=True, stdout=subprocess.DEVNULL, timeout=60)
        shown = subprocess.run(["transmission-show", torrent], check=True, capture_output=True, text=True,
                               timeout=60).stdout
        info_hash = next(line.split(":", 1)[1].strip() for line in shown.splitlines()
                         if line.strip().startswith("Hash:"))
        key = "http://localhost:6969/announce|" + info_hash

        def rows():
            with sqlite3.connect(os.path.join(tracker.folder, "vossa.db"), timeout=10) as db:
                return db.execute("select trackerAndinfo, completed, connected, transferred from statsTable").fetchall()

        clients = []
        self.addCleanup(lambda: [client.stop() for client in clients])
        seeder = make_client("transmission", "seeder", seed_folder, torrent, free_port(), seed=True)
        clients.append(seeder)
        wait_until(lambda: rows() == [(key, 1, 0, 0)], 60,
                   "the seeder's started announce:\n%s\n%s" % (seeder.output(), tracker.stdout()))
        leecher = Client("leecher", aria2c_over_udp(leech_folder, torrent, free_port()), leech_folder)
        clients.append(leecher)
        copy = os.path.join(leech_folder, "payload.bin")

        def downloaded():
            if not os.path.exists(copy) or os.path.getsize(copy) != PAYLOAD_BYTES:
                return False
            with open(copy, "rb") as f:
                return f.read() == payload

        try:
            wait_until(downloaded, 120, "the download")
        except AssertionError:
            raise AssertionError("no download:\n%s\n%s" % (leecher.output()[-3000:], seeder.output()[-3000:]))
        wait_until(lambda: rows() == [(key, 2, 0, 1)], 60, "the completed announce:\n" + tracker.stdout()[-3000:])
        leecher.stop()
        wait_until(lambda: rows() == [(key, 1, 0, 1)], 30, "the stopped announce:\n" + tracker.stdout()[-3000:])


if __name__ == "__main__":
    unittest.main()
