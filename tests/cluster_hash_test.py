"""The scale-out example's HAProxy configuration (examples/cluster) in front of small stand-in
backends that answer with their own name and the client address the PROXY header gave them.

Checks that the balancing key is the info hash as the tracker decodes it: every spelling of one
torrent (escapes in either case, unreserved bytes raw, "+", "%00", a raw "?" before a "+", the
tracker's lenient escapes such as "%4g", a repeated info_hash of which the last counts) reaches the
same backend, for announces and scrapes alike; that the PROXY header carries the client's own 127.0.0.x address; that requests
without an info hash are spread; and that a stopped backend hands on only its own torrents."""

import os
import random
import socket
import struct
import sys
import threading
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from cluster import Haproxy, free_port, wait_until  # noqa: E402
from vossad import exchange  # noqa: E402

PROXY_V2_SIGNATURE = b"\r\n\r\n\x00\r\nQUIT\n"
UNRESERVED = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~")


def read_proxy_v2(sock):
    """(source address, source port) of a PROXY v2 header read from the socket; None for LOCAL."""
    head = b""
    while len(head) < 16:
        chunk = sock.recv(16 - len(head))
        if not chunk:
            raise ConnectionError("closed inside the PROXY header")
        head += chunk
    if head[:12] != PROXY_V2_SIGNATURE:
        raise ValueError("no PROXY v2 header: %r" % head)
    length = struct.unpack("!H", head[14:16])[0]
    body = b""
    while len(body) < length:
        body += sock.recv(length - len(body))
    if head[12] & 0x0F == 0 or head[13] >> 4 != 1:
        return None
    return socket.inet_ntoa(body[0:4]), struct.unpack("!H", body[8:10])[0]


class StandIn:
    """A backend answering "<name> <client address> <request line>" after the PROXY header."""

    def __init__(self, name):
        self.name = name
        self.port = free_port()
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", self.port))
        self.listener.listen(64)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            with connection:
                try:
                    connection.settimeout(10)
                    source = read_proxy_v2(connection)
                    request = b""
                    while b"\r\n\r\n" not in request:
                        chunk = connection.recv(4096)
                        if not chunk:
                            break
                        request += chunk
                    line = request.split(b"\r\n", 1)[0]
                    address = source[0] if source else "-"
                    connection.sendall(b"HTTP/1.1 200 OK\nContent-Type: text/plain\n\n%s %s %s"
                                       % (self.name.encode(), address.encode(), line))
                except (OSError, ValueError):
                    pass

    def close(self):
        self.listener.close()


def escape(data, upper=False, keep=()):
    """Percent-escapes every byte except those in `keep` (kept raw)."""
    out = []
    for byte in data:
        if byte in keep:
            out.append(chr(byte))
        else:
            out.append(("%%%02X" if upper else "%%%02x") % byte)
    return "".join(out)


def spellings(info_hash):
    """Different texts that the tracker decodes to the same 20 bytes."""
    texts = [
        escape(info_hash),
        escape(info_hash, upper=True),
        urllib.parse.quote_from_bytes(info_hash, safe=""),
        escape(info_hash, keep=UNRESERVED),
        escape(info_hash, upper=True, keep=UNRESERVED | set(b"+!*'()$,;:@/?")),
    ]
    # The tracker's lenient escapes: one hexadecimal digit followed by a non-digit ("%4g" is 0x04).
    lenient = []
    for byte in info_hash:
        lenient.append("%%%xg" % byte if byte < 16 else "%%%02x" % byte)
    texts.append("".join(lenient))
    return texts


def get(port, target, source="127.0.0.1"):
    answer = exchange(port, b"GET " + target.encode("latin-1") + b" HTTP/1.1\r\nHost: tracker\r\n\r\n", source)
    head, _, body = answer.partition(b"\r\n\r\n")
    if b"Transfer-Encoding: chunked" in head:
        size, _, rest = body.partition(b"\r\n")
        body = rest[:int(size, 16)]
    return head.split(b"\r\n", 1)[0].decode(), body.decode("latin-1")


def announce_target(query):
    return "/announce?" + query


class ClusterHashing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.backends = [StandIn("vossa%d" % n) for n in (1, 2, 3)]
        cls.proxy = Haproxy(["127.0.0.1:%d" % b.port for b in cls.backends], check_interval="200ms")
        cls.proxy.wait_until_up(3)

    @classmethod
    def tearDownClass(cls):
        cls.proxy.stop()
        for backend in cls.backends:
            backend.close()

    def backend_for(self, query, source="127.0.0.1", path="/announce"):
        status, body = get(self.proxy.port, path + "?" + query, source)
        self.assertEqual(status, "HTTP/1.1 200 OK", body)
        return body.split(" ", 2)

    def test_every_spelling_of_one_torrent_reaches_one_backend(self):
        rng = random.Random(17)
        hashes = [bytes(rng.randrange(256) for _ in range(20)) for _ in range(40)]
        # Bytes that escape differently or not at all: "+", "~", zero, "?", "%", "&", "=".
        hashes += [b"+" * 20, b"~" * 20, b"\x00" * 20, b"?+" * 10, b"%&=" * 6 + b"\x00+",
                   b"\x2b\x7e\x00" + bytes(range(17))]
        owners = {}
        for info_hash in hashes:
            canonical = escape(info_hash)
            owner = self.backend_for("info_hash=%s&peer_id=x&port=1" % canonical)[0]
            owners[info_hash] = owner
            for text in spellings(info_hash):
                for query in ("info_hash=" + text, "peer_id=-XX-&port=6881&info_hash=%s&left=0" % text,
                              "info_hash=%s&info_hash=%s" % (escape(b"\xff" * 20), text)):
                    self.assertEqual(self.backend_for(query)[0], owner, (info_hash.hex(), query))
            # A scrape of the torrent reaches the instance that holds its peers.
            self.assertEqual(self.backend_for("info_hash=" + spellings(info_hash)[-1], path="/scrape")[0], owner)
        self.assertEqual(set(owners.values()), {"vossa1", "vossa2", "vossa3"})

    def test_zero_byte_and_plus_are_part_of_the_key(self):
        # Keys that a decoder stopping at a zero byte, or reading "+" as a blank, would merge.
        groups = {}
        rng = random.Random(5)
        for n in range(30):
            tail = bytes(rng.randrange(256) for _ in range(19))
            for head in (b"\x00", b"+", b" "):
                groups.setdefault(head, []).append(self.backend_for("info_hash=" + escape(head + tail))[0])
        self.assertNotEqual(groups[b"\x00"], [groups[b"\x00"][0]] * 30)
        self.assertNotEqual(groups[b"+"], groups[b" "])

    def test_client_address_arrives_in_the_proxy_header(self):
        for source in ("127.0.0.2", "127.0.0.7", "127.0.0.1"):
            name, address, line = self.backend_for("info_hash=" + escape(b"a" * 20), source)
            self.assertEqual(address, source)
            self.assertEqual(line, "GET /announce?info_hash=%s HTTP/1.1" % escape(b"a" * 20))

    def test_requests_without_an_info_hash_are_spread(self):
        seen = {get(self.proxy.port, target)[1].split(" ")[0] for target in ["/", "/metrics", "/announce?port=1"] * 4}
        self.assertGreater(len(seen), 1)


class StoppedBackend(unittest.TestCase):
    def test_only_the_stopped_backends_torrents_move(self):
        backends = [StandIn("vossa%d" % n) for n in (1, 2, 3)]
        self.addCleanup(lambda: [b.close() for b in backends])
        with Haproxy(["127.0.0.1:%d" % b.port for b in backends], check_interval="200ms") as proxy:
            proxy.wait_until_up(3)
            rng = random.Random(3)
            hashes = [bytes(rng.randrange(256) for _ in range(20)) for _ in range(60)]

            def owners():
                return {h: get(proxy.port, announce_target("info_hash=" + escape(h)))[1].split(" ")[0]
                        for h in hashes}

            before = owners()
            backends[2].close()
            wait_until(lambda: proxy.servers_up() == ["vossa1", "vossa2"], 30, "vossa3 marked down")
            after = owners()
            moved = {h for h in hashes if before[h] != after[h]}
            self.assertEqual(moved, {h for h in hashes if before[h] == "vossa3"})
            self.assertTrue(moved)
            self.assertEqual({after[h] for h in moved} - {"vossa1", "vossa2"}, set())


if __name__ == "__main__":
    unittest.main()
