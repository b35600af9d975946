"""The client address from a trusted proxy (settings `trusted_proxies` and `trusted_proxy_header`):
the PROXY protocol header, version 1 and 2, the X-Forwarded-For line and the X-Real-IP line, each
read only when it is the kind named; connections from any other address keep the request-line rules
and their own address. Behind a real HAProxy in TCP mode (send-proxy, send-proxy-v2) and in HTTP
mode (option forwardfor), where a client pads its headers to push the proxy's own line out of
reach."""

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
from vossad import Vossad, bdecode, exchange, free_port, quote_bytes, run_once  # noqa: E402

INFO_HASH = b"\x5a" * 20
LOOKER = b"-LK0001-lookerlooker"
# Not among the trusted proxies of any test here: a plain announce from it is always read.
LOOKER_SOURCE = "127.0.0.254"


def announce_line(peer_id, port=6881, info_hash=INFO_HASH):
    return ("GET /announce?info_hash=%s&peer_id=%s&port=%d&uploaded=0&downloaded=0&left=5 HTTP/1.1\r\n"
            % (quote_bytes(info_hash), quote_bytes(peer_id), port)).encode()


def recorded_addresses(tracker):
    """peer id -> recorded "ip", from the answer to a looker's announce."""
    raw = exchange(tracker.port, announce_line(LOOKER) + b"\r\n", source=LOOKER_SOURCE)
    body = raw.partition(b"\n\n")[2]
    return {peer[b"peer id"]: peer[b"ip"].decode() for peer in bdecode(body)[b"peers"]}


def proxy_v2(source, destination, source_port, destination_port):
    addresses = socket.inet_aton(source) + socket.inet_aton(destination) + struct.pack("!HH", source_port,
                                                                                         destination_port)
    return b"\r\n\r\n\x00\r\nQUIT\n\x21\x11" + struct.pack("!H", len(addresses)) + addresses


def exchange_refused_or_not(port, data, source="127.0.0.1"):
    """The answer to the bytes; empty when the tracker closed without one (a reset, when it left
    bytes unread, counts as such a close)."""
    try:
        return exchange(port, data, source=source)
    except ConnectionResetError:
        return b""


def padding(length=4100):
    return b"X-Pad: " + b"p" * length + b"\r\n"


class TrustedProxyHeaders(unittest.TestCase):
    def test_each_kind_reads_only_its_own_header(self):
        v1 = b"PROXY TCP4 192.0.2.10 127.0.0.1 5000 6969\r\n"
        forwarded = b"X-Forwarded-For: 198.51.100.1, 192.0.2.12\r\n"
        real_ip = b"X-Real-IP: 192.0.2.13\r\n"
        # kind -> (peer id, bytes before the request line, header lines, recorded address or None: refused)
        cases = {
            "PROXY": [
                (b"-PX0001-v1v1v1v1v1v1", v1, b"", "192.0.2.10"),
                (b"-PX0002-v1v6v1v6v1v6", b"PROXY TCP6 2001:db8::10 ::1 5000 6969\r\n", b"", "2001:db8::10"),
                (b"-PX0003-v2v2v2v2v2v2", proxy_v2("192.0.2.11", "127.0.0.1", 5000, 6969), b"", "192.0.2.11"),
                (b"-PX0004-unknownunkno", b"PROXY UNKNOWN\r\n", b"", "127.0.0.1"),
                (b"-PX0005-forwardedfor", b"", forwarded, None),
                (b"-PX0006-brokenbroken", b"PROXY TCP4 nowhere 127.0.0.1 1 2\r\n", b"", None),
            ],
            "X-Forwarded-For": [
                (b"-PX0011-forwardedfor", b"", forwarded + real_ip, "192.0.2.12"),
                (b"-PX0012-realiprealip", b"", real_ip, None),
                # Not read under this kind: a first line like any other, the forwarded line names the client.
                (b"-PX0013-proxyheaderx", v1, forwarded, "192.0.2.12"),
                (b"-PX0014-nothingnothi", b"", b"Host: tracker\r\n", None),
                (b"-PX0015-paddedpadded", b"", b"X-Forwarded-For: 6.6.6.6\r\n" + padding() + forwarded, None),
                (b"-PX0016-zerobytezero", b"", b"X-A: \x00\r\n" + forwarded, None),
            ],
            "X-Real-IP": [
                (b"-PX0021-realiprealip", b"", forwarded + real_ip, "192.0.2.13"),
                (b"-PX0022-forwardedfor", b"", forwarded, None),
            ],
        }
        for kind, kind_cases in cases.items():
            with self.subTest(kind=kind), \
                    Vossad(config="no_limit = 0\ntrusted_proxies = 127.0.0.1, 10.0.0.0/8\n"
                                  "trusted_proxy_header = %s\n" % kind) as tracker:
                for peer_id, before, headers, address in kind_cases:
                    raw = exchange_refused_or_not(tracker.port, before + announce_line(peer_id) + headers + b"\r\n")
                    if address is None:
                        self.assertEqual(raw, b"", (kind, peer_id))
                    else:
                        self.assertTrue(raw.startswith(b"HTTP/1.1 200 OK\n"), (kind, peer_id, raw))
                recorded = recorded_addresses(tracker)
                for peer_id, _, _, address in kind_cases:
                    self.assertEqual(recorded.get(peer_id), address, (kind, peer_id))

    def test_anyone_else_keeps_the_request_line_rules(self):
        with Vossad(config="no_limit = 0\ntrusted_proxies = 127.0.0.2\ntrusted_proxy_header = PROXY\n") as tracker:
            # Answered at the end of the request line, with the connection's own address.
            raw = exchange(tracker.port, announce_line(b"-PX0031-forwardedfor") + b"X-Forwarded-For: 192.0.2.20\r\n")
            self.assertTrue(raw.startswith(b"HTTP/1.1 200 OK\n"), raw)
            raw = exchange(tracker.port, b"PROXY TCP4 192.0.2.21 127.0.0.1 5000 6969\r\n"
                           + announce_line(b"-PX0032-proxyheader1"))
            self.assertTrue(raw.startswith(b"HTTP/1.1 200 OK\n"), raw)
            # 127.0.0.2 is trusted: the same bytes from it name the client.
            exchange(tracker.port, b"PROXY TCP4 192.0.2.22 127.0.0.1 5000 6969\r\n"
                     + announce_line(b"-PX0033-proxyheader2"), source="127.0.0.2")
            recorded = recorded_addresses(tracker)
            self.assertEqual(recorded[b"-PX0031-forwardedfor"], "127.0.0.1")
            self.assertEqual(recorded[b"-PX0032-proxyheader1"], "127.0.0.1")
            self.assertEqual(recorded[b"-PX0033-proxyheader2"], "192.0.2.22")

    def test_settings_that_do_not_parse_stop_the_start(self):
        cases = [
            ("trusted_proxies = proxy.example\ntrusted_proxy_header = PROXY\n", "trusted_proxies"),
            # The tracker never guesses which header the proxies send.
            ("trusted_proxies = 127.0.0.1\n", "trusted_proxy_header"),
            ("trusted_proxies = 127.0.0.1\ntrusted_proxy_header = Forwarded\n", "trusted_proxy_header"),
            ("trusted_proxy_header = X-Forwarded-For, X-Real-IP\n", "trusted_proxy_header"),
        ]
        for settings, named in cases:
            with self.subTest(settings=settings):
                result = run_once(["-debug"], config="port = %d\nbind = 127.0.0.1\n%s" % (free_port(), settings))
                self.assertEqual(result.returncode, 1)
                self.assertIn(named, result.stdout)


@unittest.skipUnless(shutil.which("haproxy"), "haproxy is not installed")
class BehindHaproxy(unittest.TestCase):
    """A real HAProxy in front: a client connecting to it from 127.0.0.3 is recorded as 127.0.0.3,
    although the tracker's connection comes from 127.0.0.1."""

    def run_haproxy(self, tracker_port, mode, server_options="", backend_lines=""):
        folder = tempfile.mkdtemp(prefix="haproxy-")
        self.addCleanup(shutil.rmtree, folder, True)
        front = free_port()
        with open(os.path.join(folder, "haproxy.cfg"), "w") as f:
            # HAProxy keeps a client's connection open for its next request after an error answer of
            # its own (502 when the tracker closes without one): a short keep-alive ends it well
            # before the test's 20 s read time-out, which otherwise raced it.
            f.write("global\n  maxconn 64\ndefaults\n  mode %s\n  timeout connect 5s\n  timeout client 20s\n"
                    "  timeout server 20s\n  timeout http-keep-alive 1s\nfrontend front\n"
                    "  bind 127.0.0.1:%d\n  default_backend trackers\n"
                    "backend trackers\n%s  server t1 127.0.0.1:%d %s\n"
                    % (mode, front, backend_lines, tracker_port, server_options))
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

    def test_both_proxy_protocol_versions_name_the_client(self):
        with Vossad(config="no_limit = 0\ntrusted_proxies = 127.0.0.1\ntrusted_proxy_header = PROXY\n") as tracker:
            for option, peer_id in (("send-proxy", b"-HA0001-version1vers"), ("send-proxy-v2", b"-HA0002-version2vers")):
                front = self.run_haproxy(tracker.port, "tcp", option)
                raw = exchange(front, announce_line(peer_id) + b"\r\n", source="127.0.0.3")
                self.assertTrue(raw.startswith(b"HTTP/1.1 200 OK\n"), (option, raw))
            recorded = recorded_addresses(tracker)
            self.assertEqual(recorded[b"-HA0001-version1vers"], "127.0.0.3")
            self.assertEqual(recorded[b"-HA0002-version2vers"], "127.0.0.3")

    def test_forwardfor_names_the_client_whatever_it_pads(self):
        # The fault this guards against: a client's own X-Forwarded-For line, then padding that
        # pushed HAProxy's appended line past the tracker's 4096-byte buffer, was recorded as the
        # client's address, and the same padding opened /metrics to anyone while the proxy's
        # address (here also a forged one) was allowed to read it.
        config = ("no_limit = 0\ntrusted_proxies = 127.0.0.1\ntrusted_proxy_header = X-Forwarded-For\n"
                  "metrics = 1\nmetrics_allow = 127.0.0.1 6.6.6.6\n")
        with Vossad(config=config) as tracker:
            front = self.run_haproxy(tracker.port, "http", backend_lines="  option forwardfor\n")
            forged = b"X-Forwarded-For: 6.6.6.6\r\n"
            host = b"Host: tracker\r\n"
            raw = exchange(front, announce_line(b"-HA0011-forgedforged") + host + forged + b"\r\n", source="127.0.0.3")
            self.assertTrue(raw.startswith(b"HTTP/1.1 200 OK"), raw)
            raw = exchange_refused_or_not(front, announce_line(b"-HA0012-paddedpadded") + host + forged + padding()
                                          + b"\r\n", source="127.0.0.3")
            self.assertFalse(raw.startswith(b"HTTP/1.1 200"), raw)
            for headers in (forged, forged + padding()):
                raw = exchange_refused_or_not(front, b"GET /metrics HTTP/1.1\r\n" + host + headers + b"\r\n",
                                              source="127.0.0.3")
                self.assertFalse(raw.startswith(b"HTTP/1.1 200"), raw)
                self.assertNotIn(b"vossa_", raw)
            recorded = recorded_addresses(tracker)
            self.assertEqual(recorded[b"-HA0011-forgedforged"], "127.0.0.3")
            self.assertNotIn(b"-HA0012-paddedpadded", recorded)


if __name__ == "__main__":
    unittest.main()
