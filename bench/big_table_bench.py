#!/usr/bin/env python3
"""vossad holding a large peer table restored from a state file: the resident memory per peer, how
long `/metrics` takes to answer, and the longest wait of a probe announce while the periodic save
writes the table.

The state file (--peers peers, --per-torrent to a torrent, IPv4 addresses or with --ipv6 IPv6 ones)
is written by this script in the tracker's own format; vossad (Release build, bt_debug 0,
metrics on) restores it at start. Then:
- memory: the resident size after the restore, less that of the same tracker started without a
  state file, per peer;
- /metrics: --metrics-requests requests one after the other, the median and the longest answer;
- the save: a probe thread announces one after the other (no event, so no database work) while
  the periodic save (save_dfile_interval = --save-interval) runs; the save is seen in the metrics
  (vossa_state_saves_total and the duration it reports); the longest probe wait from one second
  before the save is due until two seconds after it ended.

    BUILD_TYPE=Release scripts/build.sh build-perf -DVOSSA_GUI=OFF
    python3 bench/big_table_bench.py --build-dir build-perf --peers 1000000

Talks to 127.0.0.1 only; every phase is bounded in time.
"""

import argparse
import ipaddress
import os
import shutil
import socket
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from compare import Vossad  # noqa: E402
from db_push_bench import Probe, load_average  # noqa: E402


def bencoded_string(data):
    return b"%d:%s" % (len(data), data)


def write_state(path, peers, per_torrent, ipv6):
    """Torrents and peers in ascending key order, records as an announce makes them."""
    torrents = peers // per_torrent
    with open(path, "wb") as out:
        out.write(b"d")
        for t in range(torrents):
            info_hash = b"\x01" + t.to_bytes(4, "big") + b"\x00" * 15
            out.write(bencoded_string(info_hash))
            out.write(b"d")
            parts = []
            for p in range(per_torrent):
                n = t * per_torrent + p
                peer_id = b"-VB0000-" + b"%012d" % p
                # IPv6 in its standard text form, so the tracker holds it compact.
                ip = str(ipaddress.IPv6Address((0x20010db8 << 96) | n)).encode() if ipv6 else (
                    b"10.%d.%d.%d" % ((n >> 16) & 255, (n >> 8) & 255, n & 255))
                parts.append(bencoded_string(peer_id))
                parts.append(b"d10:downloadedi%de2:ip%s4:lefti%de4:porti%de8:uploadedi%dee" % (
                    n % 7919, bencoded_string(ip), 0 if p == 0 else 1000 + n % 100000, 1024 + n % 60000,
                    n % 104729))
            out.write(b"".join(parts))
            out.write(b"e")
        out.write(b"e")
    return torrents * per_torrent


def http_get(port, path, timeout=60):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(("GET %s HTTP/1.0\r\n\r\n" % path).encode())
        answer = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            answer += chunk
    return answer


def metric(port, name):
    for line in http_get(port, "/metrics").decode("latin-1").splitlines():
        if line.startswith(name + " "):
            return float(line.split()[1])
    return None


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.path.join(SOURCE, "build-perf"))
    parser.add_argument("--peers", type=int, default=1000000)
    parser.add_argument("--per-torrent", type=int, default=5)
    parser.add_argument("--ipv6", action="store_true", help="IPv6 peers instead of IPv4")
    parser.add_argument("--save-interval", type=int, default=60,
                        help="save_dfile_interval; the restore must be over well before it")
    parser.add_argument("--metrics-requests", type=int, default=50)
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build_dir)

    scratch = tempfile.mkdtemp(prefix="vossa-bench-")
    empty = server = probe = None
    try:
        state = os.path.join(scratch, "dstate.btc")
        peers = write_state(state, args.peers, args.per_torrent, args.ipv6)
        print("state file: %d peers (%d torrents x %d, %s), %.1f MB" % (
            peers, peers // args.per_torrent, args.per_torrent, "IPv6" if args.ipv6 else "IPv4",
            os.path.getsize(state) / 1e6), flush=True)

        settings = ["metrics = 1", "save_dfile_interval = %d" % args.save_interval, "check_tfile_interval = 0",
                    "downloader_timeout_interval = 100000"]
        empty = Vossad(build_dir, settings=settings + ["dfile = %s" % os.path.join(scratch, "none.btc")])
        http_get(empty.port, "/metrics")
        baseline = resident_kib(empty.pid)
        empty.stop()
        empty = None

        started = time.monotonic()
        server = Vossad(build_dir, settings=settings + ["dfile = %s" % state])
        # The port listens before the restore; the first answer comes once it is over.
        http_get(server.port, "/metrics", timeout=600)
        restored = time.monotonic()
        held = resident_kib(server.pid)
        print("restored in %.1f s; resident memory %d KiB (without peers %d KiB): %.1f bytes per peer" % (
            restored - started, held, baseline, (held - baseline) * 1024 / peers), flush=True)
        counted = metric(server.port, "vossa_peers{family=\"%s\"}" % ("ipv6" if args.ipv6 else "ipv4"))
        if counted != peers:
            sys.exit("the tracker holds %s peers, not %d" % (counted, peers))

        times = []
        for _ in range(args.metrics_requests):
            sent = time.monotonic()
            http_get(server.port, "/metrics")
            times.append(time.monotonic() - sent)
        print("/metrics: median %.2f ms, longest %.2f ms over %d requests" % (
            1000 * statistics.median(times), 1000 * max(times), len(times)), flush=True)

        if time.monotonic() > started + args.save_interval - 5:
            sys.exit("the restore took too long: give a larger --save-interval")
        saves_before = metric(server.port, "vossa_state_saves_total") or 0
        probe = Probe(server.port, "01" + "00" * 19)
        probe.start()
        load_before = load_average()
        # The save is due save_interval seconds after start; it has ended once its seconds count.
        due = started + args.save_interval
        deadline = due + 300
        ended = None
        while time.monotonic() < deadline:
            if (metric(server.port, "vossa_state_saves_total") or 0) > saves_before and (
                    metric(server.port, "vossa_state_save_last_seconds") or 0) > 0:
                ended = time.monotonic()
                break
            time.sleep(0.2)
        if ended is None:
            sys.exit("no save ended within %d s of its due time" % (deadline - due))
        time.sleep(2)
        probe.stopping.set()
        probe.join(60)
        window = [s for s in probe.samples if due - 1 <= s[0] <= ended + 2]
        outside = [s for s in probe.samples if s[0] > ended + 2 or s[0] < due - 1]
        longest = max(window, key=lambda s: s[1])
        print("save: %.2f s as the tracker measured it; longest probe wait from 1 s before it was due to "
              "2 s after it ended: %.1f ms (%d probes, %d not answered)%s" % (
                  metric(server.port, "vossa_state_save_last_seconds"), 1000 * longest[1], len(window),
                  sum(1 for s in window if not s[2]),
                  "; outside it: %.1f ms" % (1000 * max(s[1] for s in outside)) if outside else ""))
        print("the five longest waits (ms) and when they began, in s from the save's due time: %s" % ", ".join(
            "%.1f at %+.2f" % (1000 * w, t - due) for t, w, _ in sorted(window, key=lambda s: -s[1])[:5]))
        print("the save was seen ended %.2f s after it was due" % (ended - due))
        print("load average before / after: %s / %s" % (load_before, load_average()), flush=True)
    finally:
        if probe is not None:
            probe.stopping.set()
        for running in (empty, server):
            if running is not None:
                running.stop()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
