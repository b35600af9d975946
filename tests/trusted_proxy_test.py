"""The client address from a trusted proxy (setting `trusted_proxies`): the PROXY protocol header,
version 1 and 2, as a real HAProxy sends it, and the X-Forwarded-For / X-Real-IP header lines;
connections from any other address keep the request-line rules and their own address."""

import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
from vossad import Vossad, bdecode, exchange, free_port, quote_bytes  # noqa: E402

INFO_HASH = b"\x5a" * 20
LOOKER = b"-LK0001-lookerlooker"


def announce_line(peer_id, port=6881, info_hash=INFO_HASH):
    return ("GET /announce?info_hash=%s&peer_id=%s&port=%d&uploaded=0&downloaded=0&left=5 HTTP/1.1\r\n"
            % (quote_bytes(info_hash), quote_bytes(peer_id), port)).encode()


def recorded_addresses(tracker):
    """peer id -> recorded "ip", from the answer to a looker's announce."""
    raw = tracker.request(announce_line(LOOKER) + b"\r\n")
    body = raw.partition(b"\n\n")[2]
    return {peer[b"peer id"]: peer[b"ip"].decode() for peer in bdecode(body)[b"peers"]}


def proxy_v2(source, destination, source_port, destination_port):
    addresses = socket.inet_aton(source) + socket.inet_aton(destination) + struct.pack("!HH", source_port,
                                                                                         destination_port)
    return b"\r\n\r\n\x00\r\nQUIT\n\x21\x11" + struct.pack("!H", len(addresses)) + addresses


class TrustedProxyHeaders(unittest.TestCase):
    def test_trusted_connection_names_its_client(self):
        with Vossad(config="no_limit = 0\ntrusted_proxies = 127.0.0.1, 10.0.0.0/8\n") as tracker:
            cases = [
                (b"-PX0001-v1v1v1v1v1v1", b"PROXY TCP4 192.0.2.10 127.0.0.1 5000 6969\r\n", b"", "192.0.2.10"),
                (b"-PX0002-v1v6v1v6v1v6", b"PROXY TCP6 2001:db8::10 ::1 5000 6969\r\n", b"", "2001:db8::10"),
                (b"-PX0003-v2v2v2v2v2v2", proxy_v2("192.0.2.11", "127.0.0.1", 5000, 6969), b"", "192.0.2.11"),
                (b"-PX0004-unknownunkno", b"PROXY UNKNOWN\r\n", b"", "127.0.0.1"),
                (b"-PX0005-forwardedfor", b"", b"X-Forwarded-For: 198.51.100.1, 192.0.2.12\r\n", "192.0.2.12"),
                (b"-PX0006-realiprealip", b"", b"X-Real-IP: 192.0.2.13\r\n", "192.0.2.13"),
                (b"-PX0007-nothingnothi", b"", b"Host: tracker\r\n", "127.0.0.1"),
            ]
            for peer_id, before, headers, _ in cases:
                raw = exchange(tracker.port, before + announce_line(peer_id) + headers + b"\r\n")
                self.assertTrue(raw.startswith(b"HTTP/1.1 200 OK\n"), (peer_id, raw))
            recorded = recorded_addresses(tracker)
            for peer_id, _, _, address in cases:
                self.assertEqual(recorded[peer_id], address, peer_id)

            # A broken header from a trusted proxy closes the connection without an answer.
            self.assertEqual(exchange(tracker.port, b"PROXY TCP4 nowhere 127.0.0.1 1 2\r\n" + announce_line(LOOKER)),
                             b"")

    def test_anyone_else_keeps_the_request_line_rules(self):
        with Vossad(config="no_limit = 0\ntrusted_proxies = 127.0.0.2\n") as tracker:
            # Answered at the end of the request line, with the connection's own address.
            raw = exchange(tracker.port, announce_line(b"-PX0011-forwardedfor") + b"X-Forwarded-For: 192.0.2.20\r\n")
            self.assertTrue(raw.startswith(b"HTTP/1.1 200 OK\n"), raw)
            raw = exchange(tracker.port, b"PROXY TCP4 192.0.2.21 127.0.0.1 5000 6969\r\n"
                           + announce_line(b"-PX0012-proxyheader1"))
            self.assertTrue(raw.startswith(b"HTTP/1.1 200 OK\n"), raw)
            # 127.0.0.2 is trusted: the same bytes from it name the client.
            exchange(tracker.port, b"PROXY TCP4 192.0.2.22 127.0.0.1 5000 6969\r\n"
                     + announce_line(b"-PX0013-proxyheader2"), source="127.0.0.2")
            recorded = recorded_addresses(tracker)
            self.assertEqual(recorded[b"-PX0011-forwardedfor"], "127.0.0.1")
            self.assertEqual(recorded[b"-PX0012-proxyheader1"], "127.0.0.1")
            self.assertEqual(recorded[b"-PX0013-proxyheader2"], "192.0.2.22")

    def test_a_list_that_does_not_parse_stops_the_start(self):
        from vossad import run_once
        result = run_once(["-debug"], config="port = %d\nbind = 127.0.0.1\ntrusted_proxies = proxy.example\n"
                          % free_port())
        self.assertEqual(result.returncode, 1)
        self.assertIn("trusted_proxies", result.stdout)


@unittest.skipUnless(shutil.which("haproxy"), "haproxy is not installed")
class BehindHaproxy(unittest.TestCase):
    """HAProxy in TCP mode in front, with send-proxy and send-proxy-v2: a client connecting to it
    from 127.0.0.3 is recorded as 127.0.0.3, although the tracker's connection comes from 127.0.0.1."""

    def run_haproxy(self, tracker_port, option):
        folder = tempfile.mkdtemp(prefix="haproxy-")
        self.addCleanup(shutil.rmtree, folder, True)
        front = free_port()
        with open(os.path.join(folder, "haproxy.cfg"), "w") as f:
            f.write("global\n  maxconn 64\ndefaults\n  mode tcp\n  timeout connect 5s\n  timeout client 20s\n"
                    "  timeout server 20s\nfrontend front\n  bind 127.0.0.1:%d\n  default_backend trackers\n"
                    "backend trackers\n  server t1 127.0.0.1:%d %s\n" % (front, tracker_port, option))
        process = subprocess.Popen(["haproxy", "-db", "-f", os.path.join(folder, "haproxy.cfg")],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (process.terminate(), process.wait(10)))
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            with socket.socket() as probe:
                if probe.connect_ex(("127.0.0.1", front)) == 0:
                    return front
            self.assertIsNone(process.poll(), "haproxy ended")
            time.sleep(0.05)
        self.fail("haproxy did not listen")

    def test_both_versions_name_the_client(self):
        with Vossad(config="no_limit = 0\ntrusted_proxies = 127.0.0.1\n") as tracker:
            for option, peer_id in (("send-proxy", b"-HA0001-version1vers"), ("send-proxy-v2", b"-HA0002-version2vers")):
                front = self.run_haproxy(tracker.port, option)
                raw = exchange(front, announce_line(peer_id) + b"\r\n", source="127.0.0.3")
                self.assertTrue(raw.startswith(b"HTTP/1.1 200 OK\n"), (option, raw))
            recorded = recorded_addresses(tracker)
            self.assertEqual(recorded[b"-HA0001-version1vers"], "127.0.0.3")
            self.assertEqual(recorded[b"-HA0002-version2vers"], "127.0.0.3")


if __name__ == "__main__":
    unittest.main()
