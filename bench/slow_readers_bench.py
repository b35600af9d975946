#!/usr/bin/env python3
"""How long other clients wait while some clients try to hold the tracker.

One vossad (bt_debug 0, listen_udp 1) restores one torrent of --peers peers from a state file. A
probe over HTTP (GET /) and a probe over UDP (connect, then an announce of another torrent) each ask
every --probe-every seconds, one request at a time, and record how long each answer took. The runs:

- quiet: nothing else;
- slow readers once: --readers connections with a 4 KiB receive window ask the large torrent for
  every peer (num_want=-1, an answer of about 6 MB at 100,000 peers) and never read; the probes
  start once every reader's answer has begun to arrive, while the tracker holds the rest;
- slow readers again and again: the same, but each reader keeps its connection --hold seconds and
  then asks again, so the tracker builds 16 such answers every --hold seconds and always has
  answers waiting; the probes run throughout (their waits include the building of the answers);
- UDP flood: vossa_udp_loadgen announces at full rate with --flood-concurrency clients in flight;
- HTTP flood: vossa_loadgen announces at full rate with --flood-concurrency connections.

    cmake --build build -j2 --target vossad vossa_loadgen vossa_udp_loadgen
    python3 bench/slow_readers_bench.py --build-dir build --peers 100000 --readers 16 --seconds 10

Prints per run and probe: answers, p50, p99 and the longest wait in ms, failures (no answer within
5 s, or a broken one), and the load average. Talks to 127.0.0.1 only; every run is bounded in time.
"""

import argparse
import os
import random
import select
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "support"))
from compare import Vossad  # noqa: E402
from vossad import bencode  # noqa: E402

LARGE_TORRENT = b"\x6b" * 20
PROBE_TORRENT = b"\x6c" * 20


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def write_state(path, peers):
    swarm = {b"-SB0001-%012d" % n: {"ip": "10.%d.%d.%d" % (n >> 16, (n >> 8) & 255, n & 255), "left": 1,
                                    "port": 1024 + n % 60000} for n in range(peers)}
    with open(path, "wb") as f:
        f.write(bencode({LARGE_TORRENT: swarm}))


def every_peer_request(n):
    query = "info_hash=%s&peer_id=%s&port=7000&uploaded=0&downloaded=0&left=1&num_want=-1" % (
        urllib.parse.quote_from_bytes(LARGE_TORRENT, safe=""),
        urllib.parse.quote_from_bytes(b"-SB0002-%012d" % n, safe=""))
    return ("GET /announce?%s HTTP/1.0\r\n\r\n" % query).encode()


class Stop:
    def __init__(self):
        self.event = threading.Event()


def slow_reader(port, n, hold, stop, answered, again):
    """Asks for every peer and never reads; counts in `answered` once the answer begins to arrive.
    With `again`, connects and asks again after `hold` seconds."""
    while not stop.event.is_set():
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        try:
            sock.connect(("127.0.0.1", port))
            sock.sendall(every_peer_request(n))
            began = time.monotonic()
            if select.select([sock], [], [], hold if again else 30)[0]:
                answered.append(n)
            stop.event.wait(max(0.0, hold - (time.monotonic() - began)) if again else 3600)
        except OSError:
            stop.event.wait(0.1)
        finally:
            sock.close()


def http_probe(port):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
        sock.sendall(b"GET / HTTP/1.0\r\n\r\n")
        answer = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            answer += chunk
    return answer.startswith(b"HTTP/1.1 200")


class UdpProbe:
    def __init__(self, port):
        self.port = port
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.settimeout(5)
        self.peer_id = b"-SB0003-%012d" % random.randrange(10 ** 12)

    def exchange(self, datagram, transaction):
        self.sock.sendto(datagram, ("127.0.0.1", self.port))
        while True:
            answer = self.sock.recv(2048)
            if len(answer) >= 8 and struct.unpack(">I", answer[4:8])[0] == transaction:
                return answer

    def __call__(self):
        transaction = random.getrandbits(32)
        answer = self.exchange(struct.pack(">QII", 0x41727101980, 0, transaction), transaction)
        connection_id = struct.unpack(">Q", answer[8:16])[0]
        transaction = random.getrandbits(32)
        announce = struct.pack(">QII20s20sQQQIIIiH", connection_id, 1, transaction, PROBE_TORRENT, self.peer_id,
                               0, 1, 0, 0, 0, 0, 10, 7001)
        answer = self.exchange(announce, transaction)
        return struct.unpack(">I", answer[:4])[0] == 1


def probe_loop(probe, every, stop, waits, failures):
    while not stop.event.is_set():
        began = time.monotonic()
        try:
            ok = probe()
        except OSError:
            ok = False
        waited = time.monotonic() - began
        if ok:
            waits.append(waited * 1000)
        else:
            failures.append(waited)
        stop.event.wait(max(0.0, every - waited))


def summary(name, waits, failures):
    waits = sorted(waits)
    if not waits:
        return "%-5s no answer, %d failures" % (name, len(failures))

    def at(fraction):
        return waits[min(len(waits) - 1, int(fraction * len(waits)))]

    return "%-5s %5d answers  p50 %7.1f ms  p99 %7.1f ms  max %7.1f ms  %d failures" % (
        name, len(waits), at(0.5), at(0.99), waits[-1], len(failures))


def run(label, server, args, readers=0, again=False, flood=None):
    stop = Stop()
    threads = []
    answered = []
    http_waits, http_failures, udp_waits, udp_failures = [], [], [], []
    for n in range(readers):
        threads.append(threading.Thread(target=slow_reader, args=(server.port, n, args.hold, stop, answered, again),
                                        daemon=True))
    flooder = None
    if flood is not None:
        flooder = subprocess.Popen(flood(server), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    for thread in threads:
        thread.start()
    time.sleep(1)  # the load is under way before the probes start
    if readers and not again:
        deadline = time.monotonic() + 60
        while len(answered) < readers and time.monotonic() < deadline:
            time.sleep(0.01)
    probes = [threading.Thread(target=probe_loop, args=(lambda: http_probe(server.port), args.probe_every, stop,
                                                          http_waits, http_failures), daemon=True),
              threading.Thread(target=probe_loop, args=(UdpProbe(server.port), args.probe_every, stop, udp_waits,
                                                          udp_failures), daemon=True)]
    for probe in probes:
        probe.start()
    # Answers wait at most 3 s for a reader that does not read: probe within that time.
    time.sleep(args.seconds if again or not readers else min(args.seconds, 2.0))
    load = load_average()
    stop.event.set()
    for thread in threads + probes:
        thread.join(15)
    flood_report = ""
    if flooder is not None:
        # The flood runs a little longer than the probes; its own summary is its last line.
        flood_report = (flooder.communicate(timeout=60)[0] or "").strip().splitlines()[-1:]
    print("%s (load %s)%s" % (label, load, ", %d answers to readers began" % len(answered) if readers else ""))
    if flood_report:
        print("  flood: " + flood_report[0][:300])
    print("  " + summary("HTTP", http_waits, http_failures))
    print("  " + summary("UDP", udp_waits, udp_failures))
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--peers", type=int, default=100000)
    parser.add_argument("--readers", type=int, default=16)
    parser.add_argument("--hold", type=float, default=4.0, help="seconds a slow reader keeps its connection")
    parser.add_argument("--seconds", type=float, default=10.0,
                        help="probing time of each run (slow readers once: at most 2 s, while their answers wait)")
    parser.add_argument("--probe-every", type=float, default=0.02)
    parser.add_argument("--flood-concurrency", type=int, default=64, help="UDP clients in flight in the UDP flood")
    parser.add_argument("--http-flood-concurrency", type=int, default=32,
                        help="connections of the HTTP flood (below the table's 63 places, so the probe is never "
                             "the connection closed to make room)")
    parser.add_argument("--runs", default="quiet,slow-readers-once,slow-readers-again,udp-flood,http-flood")
    args = parser.parse_args()
    build = os.path.abspath(args.build_dir)
    folder = tempfile.mkdtemp(prefix="vossa-slow-bench-")
    state = os.path.join(folder, "dstate.btc")
    write_state(state, args.peers)
    settings = ["listen_udp = 1", "dfile = %s" % state, "save_dfile_interval = 100000", "no_limit = 0"]
    server = Vossad(build, settings=settings)
    try:
        # The restore happens before the port listens; one full answer shows its size.
        with socket.create_connection(("127.0.0.1", server.port), timeout=30) as sock:
            sock.sendall(every_peer_request(9999))
            size = 0
            while True:
                chunk = sock.recv(1 << 20)
                if not chunk:
                    break
                size += len(chunk)
        print("vossad %s, %d peers in one torrent, an answer of every peer: %d bytes; %d readers holding %.0f s"
              % (build, args.peers, size, args.readers, args.hold))
        udp_flood = lambda s: [os.path.join(build, "bench", "vossa_udp_loadgen"), "--port", str(s.port),  # noqa: E731
                               "--concurrency", str(args.flood_concurrency), "--duration", str(args.seconds + 5),
                               "--torrents", "1000", "--peers", "5"]
        http_flood = lambda s: [os.path.join(build, "bench", "vossa_loadgen"), "--port", str(s.port),  # noqa: E731
                                "--concurrency", str(args.http_flood_concurrency), "--duration", str(args.seconds + 5)]
        for name in args.runs.split(","):
            if name == "quiet":
                run("quiet", server, args)
            elif name == "slow-readers-once":
                run("%d slow readers, once, while their answers wait" % args.readers, server, args,
                    readers=args.readers)
            elif name == "slow-readers-again":
                run("%d slow readers, again every %.0f s" % (args.readers, args.hold), server, args,
                    readers=args.readers, again=True)
            elif name == "udp-flood":
                run("UDP flood, %d in flight" % args.flood_concurrency, server, args, flood=udp_flood)
            elif name == "http-flood":
                run("HTTP flood, %d connections" % args.http_flood_concurrency, server, args, flood=http_flood)
            else:
                sys.exit("unknown run %s" % name)
    finally:
        server.stop()


if __name__ == "__main__":
    main()
