"""The scale-out example end to end: examples/cluster/start.sh runs HAProxy, three vossad and one
private PostgreSQL on loopback; real clients (libtorrent and aria2c, each bound to its own 127.0.0.x
address) share four torrents through HAProxy; the example site uploads one of them.

Checks: every swarm meets and transfers; each torrent's peers live on exactly one instance, the one
HAProxy sends its info hash to, with the clients' own addresses (which only the PROXY header can
give: HAProxy connects from 127.0.0.1); statsTable holds one row per torrent with the counts of its
announces; the uploaded torrent is registered once, by instance 1 alone. Then instance 3 stops: its
two torrents move to the others, a new downloader of one of them finds the seeder after the seeder's
next announce, and the torrents of instances 1 and 2 stay where they were. A scrape through HAProxy
reaches the instance that holds the torrent.

With `only_registered` on every instance (two of them), a torrent the site uploads is registered by
instance 1, read by both from the one PostgreSQL, and served through HAProxy; any other is refused.

Bounded: small torrents, a 5-second announce interval, waits of at most a few minutes in all."""

import hashlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from cluster import ExampleCluster, build_dir, free_port, source_dir, wait_until  # noqa: E402
from vossad import bdecode, bencode, exchange  # noqa: E402

LT_PYTHON = "/usr/bin/python3"
PIECE = 16384
PAYLOAD_BYTES = 12 * PIECE + 1234
EXTRA_CONFIG = "no_limit = 0\nannounce_interval = 5\nsave_dfile_interval = 1\nscrape = 1\n"


def missing():
    needed = [tool for tool in ("haproxy", "aria2c", "psql", "curl", "lighttpd") if shutil.which(tool) is None]
    if subprocess.run([LT_PYTHON, "-c", "import libtorrent"], capture_output=True).returncode != 0:
        needed.append("python3-libtorrent")
    return needed


class Torrent:
    """A private single-file torrent with its payload in a seed folder."""

    def __init__(self, work, name, announce):
        self.name = name
        self.payload = os.urandom(PAYLOAD_BYTES)
        self.seed_folder = os.path.join(work, name + "-seed")
        os.mkdir(self.seed_folder)
        with open(os.path.join(self.seed_folder, name), "wb") as f:
            f.write(self.payload)
        pieces = b"".join(hashlib.sha1(self.payload[i:i + PIECE]).digest()
                          for i in range(0, PAYLOAD_BYTES, PIECE))
        info = {"length": PAYLOAD_BYTES, "name": name, "piece length": PIECE, "pieces": pieces, "private": 1}
        self.info_hash = hashlib.sha1(bencode(info)).digest()
        self.path = os.path.join(work, name + ".torrent")
        with open(self.path, "wb") as f:
            f.write(bencode({"announce": announce, "info": info}))

    def downloaded_to(self, folder):
        try:
            with open(os.path.join(folder, self.name), "rb") as f:
                return f.read() == self.payload
        except OSError:
            return False


class Peer:
    """One client process bound to its own loopback address."""

    def __init__(self, kind, address, torrent, folder, seed):
        self.kind, self.address, self.torrent, self.folder = kind, address, torrent, folder
        self.port = free_port()
        os.makedirs(folder, exist_ok=True)
        if kind == "libtorrent":
            command = [LT_PYTHON, os.path.join(source_dir(), "tests", "support", "lt_peer.py"), "--address", address,
                       "--port", str(self.port), "--folder", folder, "--torrent", torrent.path] + (
                          ["--seed"] if seed else [])
        else:
            command = ["aria2c", "--dir=" + folder, "--listen-port=%d" % self.port, "--interface=" + address,
                       "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
                       "--enable-peer-exchange=false", "--disable-ipv6=true", "--summary-interval=0",
                       "--file-allocation=none", "--bt-tracker-connect-timeout=10", "--bt-tracker-timeout=10",
                       "--seed-ratio=0.0", "--check-integrity=%s" % ("true" if seed else "false"), torrent.path]
        self.output_path = os.path.join(folder, "%s-%s.out" % (kind, address))
        self._output = open(self.output_path, "wb")
        self.process = subprocess.Popen(command, cwd=folder, stdin=subprocess.DEVNULL, stdout=self._output,
                                        stderr=subprocess.STDOUT, start_new_session=True)

    def output(self):
        with open(self.output_path, "rb") as f:
            return f.read().decode("utf-8", "replace")[-3000:]

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._output.close()


def http_get(port, target, source="127.0.0.1"):
    answer = exchange(port, b"GET " + target.encode("latin-1") + b" HTTP/1.0\r\n\r\n", source)
    head, _, body = answer.partition(b"\r\n\r\n")
    return head.split(b"\r\n", 1)[0].decode("latin-1"), body


def logged_info_hash(request_line):
    """The info hash of a logged request line, decoded, or None."""
    parts = request_line.split(" ")
    if len(parts) < 2 or "?" not in parts[1]:
        return None
    values = [v for k, v in (p.partition("=")[::2] for p in parts[1].split("?", 1)[1].split("&")) if k == "info_hash"]
    return urllib.parse.unquote_to_bytes(values[-1]) if values else None


class SiteUpload:
    """Uploads through the example site, for a test with `work` and `cluster`."""

    def upload_through_site(self, torrent):
        """The example site (lighttpd and upload.cgi from examples/site/start.sh) writing its
        metatable row into the cluster's PostgreSQL."""
        site_dir = os.path.join(self.work, "site")
        port = free_port()
        env = dict(os.environ, SITE_PORT=str(port), SITE_DIR=site_dir, VOSSA_RUN_DIR=os.path.join(self.work, "run"),
                   VOSSA_BUILD_DIR=build_dir(), COMPONENT_REGISTRY=os.path.join(self.work, "components.reg"),
                   SITE_DB_CONNSTRING=self.cluster.odbc_connection_string(), SITE_TRACKER=self.cluster.tracker)
        log = open(os.path.join(self.work, "site.out"), "wb")
        site = subprocess.Popen([os.path.join(source_dir(), "examples", "site", "start.sh")], env=env,
                                stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            def listening():
                if site.poll() is not None:
                    with open(os.path.join(self.work, "site.out")) as f:
                        raise AssertionError("the site ended:\n" + f.read())
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    return True
                except OSError:
                    return False
            wait_until(listening, 60, "the site")
            done = subprocess.run(["curl", "-s", "--max-time", "30", "-o", "/dev/null", "-w", "%{http_code}",
                                   "-F", "torrent=@" + torrent.path, "http://127.0.0.1:%d/upload.cgi" % port],
                                  capture_output=True, text=True, timeout=60)
            self.assertEqual(done.stdout, "200")
        finally:
            if site.poll() is None:
                os.killpg(site.pid, signal.SIGTERM)
                site.wait(20)
            log.close()


@unittest.skipIf(missing(), "needs %s" % ", ".join(missing()))
class ScaleOut(SiteUpload, unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="vossa-cluster-peers-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.cluster = ExampleCluster(instances=3, extra_config=EXTRA_CONFIG, register_interval=2)
        self.addCleanup(self.cluster.stop)
        self.peers = []
        self.addCleanup(lambda: [peer.stop() for peer in self.peers])
        self.probes = 0

    # ----- what the cluster shows -----

    def owner(self, torrent):
        """The instance HAProxy sends the torrent to, from its log of a probe the tracker refuses
        (no port): a probe changes nothing on the instance."""
        self.probes += 1
        marker = "probe%d" % self.probes
        status, _ = http_get(self.cluster.port, "/announce?info_hash=%s&probe=%s"
                             % (urllib.parse.quote_from_bytes(torrent.info_hash, safe=""), marker))
        self.assertIn(" 400 ", status)
        found = []
        wait_until(lambda: found.extend(line[2] for line in self.cluster.haproxy_log_lines()
                                        if marker + " " in line[4]) or found, 20, "the probe's log line")
        return int(found[0][len("vossa"):])

    def state(self, n):
        try:
            with open(os.path.join(self.cluster.instance_folder(n), "dstate.btc"), "rb") as f:
                return bdecode(f.read())
        except (OSError, ValueError):
            return {}

    def holders(self, torrent, instances):
        """{instance: {(ip, port)}} of the running instances whose saved state holds the torrent's peers."""
        found = {}
        for n in instances:
            peers = self.state(n).get(torrent.info_hash, {})
            if peers:
                found[n] = {(p[b"ip"].decode(), p[b"port"]) for p in peers.values()}
        return found

    def stats(self):
        return {row[0]: tuple(int(v) for v in row[1:]) for row in self.cluster.pg_query(
            "select trackerandinfo, completed, connected, transferred from statstable")}

    def key(self, torrent):
        return self.cluster.tracker + "|" + torrent.info_hash.hex()

    # ----- set-up steps -----

    def torrents_owned(self, wanted):
        """Torrents made until the instances own the wanted numbers ({instance: count})."""
        owned = {n: [] for n in wanted}
        made = 0
        while any(len(owned[n]) < wanted[n] for n in wanted):
            self.assertLess(made, 60, "the hash never reached every instance")
            torrent = Torrent(self.work, "payload%d.bin" % made, self.cluster.tracker)
            made += 1
            n = self.owner(torrent)
            if n in owned and len(owned[n]) < wanted[n]:
                owned[n].append(torrent)
        return owned

    def swarm_peer(self, kind, address, torrent, seed):
        folder = torrent.seed_folder if seed else os.path.join(self.work, "%s-%s" % (torrent.name, address))
        peer = Peer(kind, address, torrent, folder, seed)
        self.peers.append(peer)
        return peer

    # ----- the run -----

    def test_swarms_shard_over_instances_and_survive_one_stopping(self):
        cluster = self.cluster
        for n in (1, 2, 3):
            self.assertIn("check_tfile_interval = %d" % (2 if n == 1 else 0), cluster.instance_config(n))
        owned = self.torrents_owned({1: 1, 2: 1, 3: 2})
        t1, t2, (t3a, t3b) = owned[1][0], owned[2][0], owned[3]
        owners = {t1: 1, t2: 2, t3a: 3, t3b: 3}

        # The uploaded torrent is registered by instance 1 alone, even though instance 2 owns it.
        self.upload_through_site(t2)
        wait_until(lambda: cluster.pg_query("select trackerandinfo from metatable") == [(self.key(t2),)], 60,
                   "the registration:\n" + cluster.instance_log(1)[-2000:])
        wait_until(lambda: self.stats() == {self.key(t2): (0, 0, 0)}, 30, "the zeroed statistics row")
        for n in (2, 3):
            self.assertNotIn("metatable", cluster.instance_log(n))

        addresses = iter("127.0.0.%d" % n for n in range(11, 30))
        self.swarm_peer("libtorrent", next(addresses), t1, seed=True)
        self.swarm_peer("aria2c", next(addresses), t2, seed=True)
        self.swarm_peer("libtorrent", next(addresses), t3a, seed=True)
        seeder_3b = self.swarm_peer("aria2c", next(addresses), t3b, seed=True)
        leechers = [self.swarm_peer("aria2c", next(addresses), t1, seed=False),
                    self.swarm_peer("libtorrent", next(addresses), t2, seed=False),
                    self.swarm_peer("aria2c", next(addresses), t3a, seed=False)]
        for leecher in leechers:
            wait_until(lambda: leecher.torrent.downloaded_to(leecher.folder), 120,
                       "%s downloading %s:\n%s" % (leecher.kind, leecher.torrent.name, leecher.output()))

        def clients_of(torrent):
            return {(p.address, p.port) for p in self.peers if p.torrent is torrent}

        # Each torrent's peers on its owner only, with the clients' own addresses.
        def placed(owner_of, instances):
            return all(self.holders(t, instances) == {owner_of[t]: clients_of(t)} for t in owner_of)
        wait_until(lambda: placed(owners, (1, 2, 3)), 60, "every peer on its owner: %s" % {
            t.name: self.holders(t, (1, 2, 3)) for t in owners})
        full = (2, 0, 1)
        wait_until(lambda: self.stats() == {self.key(t1): full, self.key(t2): full, self.key(t3a): full,
                                            self.key(t3b): (1, 0, 0)}, 60, "the statistics rows: %s" % self.stats())

        # Instance 3 goes away; its torrents move, the others stay.
        logged_before = len(cluster.haproxy_log_lines())
        cluster.stop_instance(3)
        late = self.swarm_peer("libtorrent", next(addresses), t3b, seed=False)
        wait_until(lambda: t3b.downloaded_to(late.folder), 120,
                   "the download after the move:\n%s\n%s" % (late.output(), seeder_3b.output()))

        def moved():
            new = {}
            for t in (t3a, t3b):
                holders = self.holders(t, (1, 2))
                if len(holders) != 1 or list(holders.values())[0] != clients_of(t):
                    return None
                new[t] = list(holders)[0]
            return new
        wait_until(lambda: moved() is not None, 60, "the moved swarms: %s" % {
            t.name: self.holders(t, (1, 2)) for t in (t3a, t3b)})
        new_owners = moved()
        self.assertTrue(placed({t1: 1, t2: 2}, (1, 2)))
        for t in (t3a, t3b):
            self.assertEqual(self.owner(t), new_owners[t])
        wait_until(lambda: self.stats()[self.key(t3b)] == full, 60, "the moved torrent's row: %s" % self.stats())
        self.assertEqual(len(self.stats()), 4)

        # HAProxy's own record: t1 and t2 never left their instance; after the stop, each moved torrent
        # went to one instance.
        served = {}
        for index, line in enumerate(cluster.haproxy_log_lines()):
            info_hash = logged_info_hash(line[4])
            if info_hash is not None and line[2].startswith("vossa"):
                served.setdefault((info_hash, index >= logged_before), set()).add(int(line[2][5:]))
        for t in (t1, t2):
            self.assertEqual(served.get((t.info_hash, False), set()) | served.get((t.info_hash, True), set()),
                             {owners[t]})
        for t in (t3a, t3b):
            self.assertEqual(served.get((t.info_hash, True)), {new_owners[t]})

        # A new client is handed the real clients' addresses, never HAProxy's.
        for t in (t1, t2, t3a, t3b):
            status, body = http_get(cluster.port, "/announce?info_hash=%s&peer_id=-PR0001-abcdefghijkl&port=9"
                                    "&uploaded=0&downloaded=0&left=1&num_want=50"
                                    % urllib.parse.quote_from_bytes(t.info_hash, safe=""), source="127.0.0.99")
            self.assertTrue(status.endswith("200 OK"), body)
            handed = {(p[b"ip"].decode(), p[b"port"]) for p in bdecode(body)[b"peers"]}
            self.assertTrue(clients_of(t) <= handed, (t.name, handed))
            self.assertNotIn("127.0.0.1", {ip for ip, _ in handed})

        # A scrape goes where the announces go: the owner knows the torrent's seeders.
        for t in (t1, t2, t3a, t3b):
            status, body = http_get(cluster.port, "/scrape?info_hash=%s"
                                    % urllib.parse.quote_from_bytes(t.info_hash, safe=""))
            self.assertTrue(status.endswith("200 OK"), body)
            files = bdecode(body)[b"files"]
            self.assertEqual(list(files), [t.info_hash])
            self.assertEqual(files[t.info_hash][b"complete"], 2)


PRIVATE_CONFIG = ("no_limit = 0\nonly_registered = 1\nonly_registered_interval = 1\nmetrics = 1\n"
                  "metrics_allow = 127.0.0.0/8\n")
REFUSAL = b"d14:failure reason20:unregistered torrente"


@unittest.skipIf(missing(), "needs %s" % ", ".join(missing()))
class PrivateSite(SiteUpload, unittest.TestCase):
    """Every instance with only_registered on: the torrent the site uploads is registered by instance 1,
    read by each instance from the one PostgreSQL, and served through HAProxy; any other is refused."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="vossa-cluster-private-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.cluster = ExampleCluster(instances=2, extra_config=PRIVATE_CONFIG, register_interval=1)
        self.addCleanup(self.cluster.stop)

    def registered_on(self, n):
        """vossa_registered_torrents of instance n, asked directly from an address that is no proxy."""
        answer = exchange(self.cluster.instance_ports[n - 1], b"GET /metrics HTTP/1.0\r\n\r\n", "127.0.0.5")
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\n"), answer)
        for line in answer.decode().splitlines():
            if line.startswith("vossa_registered_torrents "):
                return float(line.split()[1])
        return None

    def announce(self, torrent):
        return http_get(self.cluster.port, "/announce?info_hash=%s&peer_id=-PS0001-abcdefghijkl&port=9&uploaded=0"
                        "&downloaded=0&left=1" % urllib.parse.quote_from_bytes(torrent.info_hash, safe=""),
                        source="127.0.0.99")

    def test_site_registered_torrent_served_through_haproxy_others_refused(self):
        cluster = self.cluster
        site_torrent = Torrent(self.work, "private.bin", cluster.tracker)
        other = Torrent(self.work, "other.bin", cluster.tracker)
        for torrent in (site_torrent, other):
            status, body = self.announce(torrent)
            self.assertEqual((status.split(" ", 1)[1], body), ("200 OK", REFUSAL))

        self.upload_through_site(site_torrent)
        key = cluster.tracker + "|" + site_torrent.info_hash.hex()
        wait_until(lambda: cluster.pg_query("select trackerandinfo from metatable") == [(key,)], 60,
                   "the registration:\n" + cluster.instance_log(1)[-2000:])
        # Instance 2 registers nothing: it learns the torrent from its own read of metatable.
        wait_until(lambda: self.registered_on(1) == 1 and self.registered_on(2) == 1, 30,
                   "every instance reading the registered torrent")

        status, body = self.announce(site_torrent)
        self.assertTrue(status.endswith("200 OK"), body)
        self.assertEqual([(p[b"ip"], p[b"port"]) for p in bdecode(body)[b"peers"]], [(b"127.0.0.99", 9)])
        status, body = self.announce(other)
        self.assertEqual((status.split(" ", 1)[1], body), ("200 OK", REFUSAL))


if __name__ == "__main__":
    unittest.main()
