"""Real BitTorrent clients end to end: a file and its .torrent made by mktorrent, vossad in debug mode
with the embedded SQLite database, one real client seeding and another real client downloading
through it. Passes when the downloaded copy equals the original byte for byte and the statistics
row holds what the announces imply.

Run once with no_limit = 0 (started, completed and stopped all accepted, so the completed download
is counted) and once with the default settings (no_limit = 1: the downloader's "completed" and
"stopped" carry an upload ratio far below one half and are refused, so the row keeps the counts of
the start). Both clients ask for compact=1 and send numwant; the tracker understands neither and
answers with the dictionary list of peers and its own wanted count, which both clients take.

transmission seeds here but does not download: it drops every tracker-supplied peer whose address
is in 127.0.0.0/8, so over loopback it never finds the seeder. aria2c downloads in both runs.

Everything stays on 127.0.0.1: private torrents, no DHT, no local peer discovery, no peer exchange,
no port mapping."""

import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from vossad import bdecode, Vossad, free_port, source_dir  # noqa: E402

TOOLS = ["mktorrent", "aria2c", "transmission-cli", "transmission-show", "sqlite3"]
SWARM_SECONDS = 120
PAYLOAD_BYTES = 3 * 1024 * 1024 + 12345


def missing_tools():
    return [tool for tool in TOOLS if shutil.which(tool) is None]


def wait_until(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.2)
    raise AssertionError("timed out waiting for " + what)


class Client:
    """One client process with its own folder; its output goes to a file there."""

    def __init__(self, name, command, folder):
        self.name = name
        self.folder = folder
        self.output_path = os.path.join(folder, name + ".out")
        self._output = open(self.output_path, "wb")
        self.process = subprocess.Popen(command, cwd=folder, stdin=subprocess.DEVNULL, stdout=self._output,
                                        stderr=subprocess.STDOUT, start_new_session=True)

    def output(self):
        with open(self.output_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self, seconds=20):
        """A graceful stop (the client sends its "stopped" announce), then a kill if it hangs. Both
        clients take an interrupt for the graceful way; aria2c takes SIGTERM for an emergency stop."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(seconds)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._output.close()


def aria2c(folder, torrent, port, seed):
    command = ["aria2c", "--dir=" + folder, "--listen-port=%d" % port, "--enable-dht=false",
               "--enable-dht6=false", "--bt-enable-lpd=false", "--enable-peer-exchange=false",
               "--disable-ipv6=true", "--interface=127.0.0.1", "--summary-interval=0",
               "--console-log-level=notice", "--file-allocation=none", "--bt-tracker-connect-timeout=10",
               "--bt-tracker-timeout=10"]
    if seed:
        command += ["--check-integrity=true"]
    # Seed whatever the share ratio until stopped: a downloader that left right after the download
    # would send "stopped" without ever sending "completed".
    return command + ["--seed-ratio=0.0", torrent]


def transmission(folder, torrent, port):
    """transmission-cli with a settings file that keeps it on loopback and the tracker."""
    config = os.path.join(folder, "transmission-config")
    os.makedirs(config, exist_ok=True)
    settings = {
        "bind-address-ipv4": "127.0.0.1", "bind-address-ipv6": "::1", "dht-enabled": False,
        "lpd-enabled": False, "pex-enabled": False, "port-forwarding-enabled": False, "utp-enabled": False,
        "peer-port": port, "peer-port-random-on-start": False, "rpc-enabled": False,
        "ratio-limit-enabled": False, "idle-seeding-limit-enabled": False, "speed-limit-up-enabled": False,
        "speed-limit-down-enabled": False, "encryption": 1, "message-level": 2,
    }
    with open(os.path.join(config, "settings.json"), "w") as f:
        json.dump(settings, f)
    return ["transmission-cli", "--no-portmap", "-p", str(port), "-g", config, "-w", folder, torrent]


def make_client(kind, name, folder, torrent, port, seed):
    if kind == "aria2c":
        return Client(name, aria2c(folder, torrent, port, seed), folder)
    return Client(name, transmission(folder, torrent, port), folder)


def prepared_run_folder():
    """vossac.cfg and vossa.db as scripts/prepare_run.sh makes them for the README's run command."""
    folder = tempfile.mkdtemp(prefix="vossa-run-")
    try:
        subprocess.run([os.path.join(source_dir(), "scripts", "prepare_run.sh"), folder], check=True,
                       stdout=subprocess.DEVNULL, timeout=60)
        with open(os.path.join(folder, "vossac.cfg")) as f:
            config = f.read()
        with open(os.path.join(folder, "vossa.db"), "rb") as f:
            database = f.read()
        return config, database
    finally:
        shutil.rmtree(folder, ignore_errors=True)


@unittest.skipIf(missing_tools(), "needs %s" % ", ".join(TOOLS))
class RealClients(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="vossa-swarm-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.payload = os.urandom(PAYLOAD_BYTES)
        self.clients = []
        self.addCleanup(self.stop_clients)

    def stop_clients(self):
        for client in self.clients:
            client.stop()

    def start_tracker(self, extra_config):
        config, database = prepared_run_folder()
        port = free_port()
        tracker = Vossad(config=config + "port = %d\n" % port + extra_config, files={"vossa.db": database})
        self.addCleanup(tracker.stop)
        return tracker

    def make_torrent(self, port):
        seed_folder = os.path.join(self.work, "seed")
        os.mkdir(seed_folder)
        with open(os.path.join(seed_folder, "payload.bin"), "wb") as f:
            f.write(self.payload)
        torrent = os.path.join(self.work, "payload.torrent")
        subprocess.run(["mktorrent", "-p", "-l", "16", "-a", "http://127.0.0.1:%d/announce" % port,
                        "-o", torrent, os.path.join(seed_folder, "payload.bin")],
                       check=True, stdout=subprocess.DEVNULL, timeout=60)
        shown = subprocess.run(["transmission-show", torrent], check=True, capture_output=True, text=True,
                               timeout=60).stdout
        info_hash = next(line.split(":", 1)[1].strip() for line in shown.splitlines()
                         if line.strip().startswith("Hash:"))
        return seed_folder, torrent, info_hash

    def statistics_rows(self, tracker):
        with sqlite3.connect(os.path.join(tracker.folder, "vossa.db"), timeout=10) as db:
            return db.execute("select trackerAndinfo, completed, connected, transferred from statsTable").fetchall()

    def run_swarm(self, extra_config, seeder_kind, leecher_kind):
        tracker = self.start_tracker(extra_config)
        seed_folder, torrent, info_hash = self.make_torrent(tracker.port)
        leech_folder = os.path.join(self.work, "leech")
        os.mkdir(leech_folder)
        key = "http://localhost:6969/announce|" + info_hash
        start = time.monotonic()

        seeder = make_client(seeder_kind, "seeder", seed_folder, torrent, free_port(), seed=True)
        self.clients.append(seeder)
        wait_until(lambda: self.statistics_rows(tracker) == [(key, 1, 0, 0)], 60,
                   "the seeder's started announce (%s):\n%s\n%s" % (seeder_kind, seeder.output(), tracker.stdout()))

        leecher = make_client(leecher_kind, "leecher", leech_folder, torrent, free_port(), seed=False)
        self.clients.append(leecher)
        copy = os.path.join(leech_folder, "payload.bin")

        def downloaded():
            if not os.path.exists(copy) or os.path.getsize(copy) != PAYLOAD_BYTES:
                return False
            with open(copy, "rb") as f:
                return f.read() == self.payload

        remaining = SWARM_SECONDS - (time.monotonic() - start)
        wait_until(downloaded, remaining, "the download (%s from %s):\n%s\n%s\n%s" % (
            leecher_kind, seeder_kind, leecher.output(), seeder.output(), tracker.stdout()[-3000:]))
        return tracker, leecher, key, info_hash

    def test_full_flow_with_no_limit_off(self):
        tracker, leecher, key, info_hash = self.run_swarm("no_limit = 0\n", "transmission", "aria2c")
        # "completed" counts the finished download and makes the downloader a seeder.
        wait_until(lambda: self.statistics_rows(tracker) == [(key, 2, 0, 1)], 60,
                   "the completed announce:\n" + tracker.stdout()[-3000:])
        # "stopped" removes it again; the completed download stays counted.
        leecher.stop()
        wait_until(lambda: self.statistics_rows(tracker) == [(key, 1, 0, 1)], 30,
                   "the stopped announce:\n" + tracker.stdout()[-3000:])
        log = tracker.log()
        self.assertIn("event:completed", log)
        self.assertNotIn("limit speed", log)

    def test_aria2_takes_compact_answers(self):
        # aria2c sends compact=1 and no_peer_id=1: with compact_peers on it gets 6-byte entries.
        tracker, leecher, key, info_hash = self.run_swarm("no_limit = 0\ncompact_peers = 1\n", "aria2c", "aria2c")
        status, _, body = tracker.announce(info_hash=bytes.fromhex(info_hash), peer_id=b"-CK0001-compactcheck",
                                           port=7001, uploaded=0, downloaded=0, left=1, compact=1)
        self.assertEqual(status, "HTTP/1.1 200 OK")
        peers = bdecode(body)[b"peers"]
        self.assertIsInstance(peers, bytes)
        self.assertEqual(len(peers) % 6, 0)
        self.assertGreaterEqual(len(peers) // 6, 2)

    def test_default_settings_refuse_the_downloaders_low_ratio(self):
        tracker, leecher, key, info_hash = self.run_swarm("", "aria2c", "aria2c")
        # The downloader's "completed" and "stopped" (uploaded 0, downloaded the whole file) are
        # refused, so the row still shows the downloader of the start and no completed download.
        wait_until(lambda: tracker.log().count("limit speed") >= 1, 60,
                   "the refused completed announce:\n" + tracker.stdout()[-3000:])
        leecher.stop()
        wait_until(lambda: tracker.log().count("limit speed") >= 2, 30,
                   "the refused stopped announce:\n" + tracker.stdout()[-3000:])
        self.assertEqual(self.statistics_rows(tracker), [(key, 1, 1, 0)])
        self.assertNotIn("event:completed", tracker.log())
        self.assertTrue(tracker.alive())


if __name__ == "__main__":
    unittest.main()
