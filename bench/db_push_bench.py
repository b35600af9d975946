#!/usr/bin/env python3
"""The statistics push after an expiry pass (db_zhudong_update = 1) on the embedded SQLite database:
how long probe announces wait while it runs, and how long the push takes to land.

vossad (Release build, bt_debug 0) gets --torrents torrents of one peer each over HTTP; their rows
are already in statsTable, written by this script, so the push updates every one of them. A probe
thread then announces (no event, so no database work of its own) one after the other and times
each answer, while a watcher looks at the database's journal file: SQLite creates it at the first
write of the push's transaction and removes it at the commit, when all rows change at once.

    BUILD_TYPE=Release scripts/build.sh build-perf -DVOSSA_GUI=OFF
    python3 bench/db_push_bench.py --build-dir build-perf --torrents 100000
    python3 bench/db_push_bench.py --build-dir build-perf --torrents 100000 --interval 30 --mass-expiry

Prints the longest probe wait around the push (and before it, for comparison), the time from the
push's first write to its commit, and the load average. Talks to
127.0.0.1 only; every phase is bounded in time.
"""

import argparse
import os
import socket
import sqlite3
import subprocess
import sys
import tempfile
import shutil
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from compare import Vossad, run_load  # noqa: E402

TRACKER_URL = "http://bench.test/announce"


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def probe_line(info_hash_hex, port_number):
    escaped = "".join("%%%s" % info_hash_hex[i:i + 2] for i in range(0, 40, 2))
    return ("GET /announce?info_hash=%s&peer_id=-VB0000-probe%07d&port=%d&uploaded=0&downloaded=0&left=5"
            "&compact=1 HTTP/1.0\r\n\r\n" % (escaped, port_number % 10000000, 1 + port_number % 60000)).encode()


class Probe(threading.Thread):
    """Announces one after the other until stopped; keeps (send time, seconds waited, answered)."""

    def __init__(self, port, info_hash_hex):
        super().__init__(daemon=True)
        self.port = port
        self.info_hash_hex = info_hash_hex
        self.samples = []
        self.stopping = threading.Event()

    def run(self):
        number = 0
        while not self.stopping.is_set():
            number += 1
            sent = time.monotonic()
            answer = b""
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=30) as s:
                    s.sendall(probe_line(self.info_hash_hex, number % 50))
                    while True:
                        chunk = s.recv(65536)
                        if not chunk:
                            break
                        answer += chunk
            except OSError:
                pass
            waited = time.monotonic() - sent
            self.samples.append((sent, waited, answer.startswith(b"HTTP/1.1 200") and b"failure" not in answer))
            time.sleep(0.001)


def thread_cpu_seconds(pid, tid):
    with open("/proc/%d/task/%d/stat" % (pid, tid)) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class JournalWatch(threading.Thread):
    """Notes when the database's rollback journal appears (first write of a transaction) and goes
    (its commit), and samples the CPU time of the tracker's loop thread (its main thread)."""

    def __init__(self, database, pid):
        super().__init__(daemon=True)
        self.journal = database + "-journal"
        self.pid = pid
        self.loop_cpu = []  # (time, CPU seconds of the loop thread)
        self.appeared = None
        self.gone = None
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set() and self.gone is None:
            there = os.path.exists(self.journal)
            now = time.monotonic()
            self.loop_cpu.append((now, thread_cpu_seconds(self.pid, self.pid)))
            if there and self.appeared is None:
                self.appeared = now
            elif not there and self.appeared is not None:
                self.gone = now
            time.sleep(0.0005)


def expiry_pass_alone(started, interval, probe, watch, what="expiry pass alone"):
    """The longest probe wait around the time the pass is due (`interval` after start)."""
    while time.monotonic() < started + interval + 6:
        time.sleep(0.1)
    probe.stopping.set()
    watch.stopping.set()
    probe.join(60)
    window = [s for s in probe.samples if started + interval - 2 <= s[0] <= started + interval + 5]
    longest = max(window, key=lambda s: s[1])

    def loop_cpu_at(moment):
        return min(watch.loop_cpu, key=lambda sample: abs(sample[0] - moment))[1]
    print("%s: longest probe wait %.1f ms (%d probes from 2 s before the pass is due to 5 s "
          "after), loop thread CPU during it %.0f ms; load average %s" % (
              what, 1000 * longest[1], len(window), 1000 * (loop_cpu_at(longest[0] + longest[1]) - loop_cpu_at(longest[0])),
              load_average()), flush=True)
    # The machine's own delays, for comparison: the same span just before, with no pass due.
    before = [s for s in probe.samples if started + interval - 9 <= s[0] < started + interval - 2]
    if before:
        print("  the five longest waits (ms, at s from when the pass is due): %s; longest in the 7 s before: %.1f ms"
              % (", ".join("%.1f at %+.2f" % (1000 * w, t - started - interval)
                           for t, w, _ in sorted(window, key=lambda s: -s[1])[:5]),
                 1000 * max(w for _, w, _ in before)), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.path.join(SOURCE, "build-perf"))
    parser.add_argument("--torrents", type=int, default=100000)
    parser.add_argument("--interval", type=int, default=60,
                        help="downloader_timeout_interval: seconds from start to the expiry pass")
    parser.add_argument("--no-push", action="store_true",
                        help="db_zhudong_update = 0: the expiry pass alone, for comparison")
    parser.add_argument("--mass-expiry", action="store_true",
                        help="wait for the second pass (2 x --interval after start), which drops every "
                             "pre-filled torrent but the probe's, with the push of the same turn")
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build_dir)
    loadgen = os.path.join(build_dir, "bench", "vossa_loadgen")

    scratch = tempfile.mkdtemp(prefix="vossa-bench-")
    server = None
    probe = watch = None
    try:
        database = os.path.join(scratch, "vossa.db")
        with open(os.path.join(SOURCE, "sql", "sqlite.sql")) as schema:
            subprocess.run(["sqlite3", database], stdin=schema, check=True)
        hashes = subprocess.run([loadgen, "--print-hashes", "--torrents", "1", "--peers", "1",
                                 "--prefill-torrents", str(args.torrents)],
                                capture_output=True, text=True, check=True).stdout.split()
        with sqlite3.connect(database) as db:
            db.executemany("insert into statsTable (trackerAndinfo, ltime) values (?, '2000-01-01 00:00:00')",
                           [(TRACKER_URL + "|" + h,) for h in hashes])
        settings = ["db_zhudong_update = %d" % (0 if args.no_push else 1), "downloader_timeout_interval = %d" % args.interval,
                    "save_dfile_interval = 100000", "check_tfile_interval = 0", "tracker = %s" % TRACKER_URL]
        started = time.monotonic()
        server = Vossad(build_dir, "DRIVER=SQLite3;Database=" + database, settings=settings)
        # Peers of the first second since start would be older than the first pass's line and go.
        time.sleep(2)
        _, prefill = run_load(loadgen, server, ["--torrents", 1, "--peers", 1, "--no-warm", "--duration", 0,
                                                "--prefill-torrents", args.torrents, "--concurrency", 8], quiet=True)
        print("pre-fill: %d torrents announced in %.1f s after start (the pass comes %d s after start)" % (
            prefill.get("ok", 0), time.monotonic() - started, args.interval), flush=True)
        if time.monotonic() - started > args.interval - 3:
            sys.exit("the pre-fill took too long: give a larger --interval")

        watch = JournalWatch(database, server.pid)
        watch.start()
        probe = Probe(server.port, hashes[0])
        probe.start()
        load_before = load_average()
        if args.mass_expiry:
            expiry_pass_alone(started, 2 * args.interval, probe, watch,
                              "mass expiry of %d torrents" % (prefill.get("ok", 0) - 1))
            return
        if args.no_push:
            expiry_pass_alone(started, args.interval, probe, watch)
            return
        deadline = started + args.interval + 120
        while watch.gone is None and time.monotonic() < deadline:
            time.sleep(0.1)
        time.sleep(1)
        probe.stopping.set()
        watch.stopping.set()
        probe.join(60)
        load_after = load_average()
        if watch.gone is None:
            sys.exit("no push landed within %d s of the expiry pass" % 120)

        with sqlite3.connect(database) as db:
            pushed = db.execute("select count(*) from statsTable where ltime <> '2000-01-01 00:00:00'").fetchone()[0]
        samples = probe.samples
        # The pass runs on the loop: the probe that waited longest just before the first write.
        window = [s for s in samples if watch.appeared - 5 <= s[0] <= watch.gone]
        outside = [s for s in samples if s[0] < watch.appeared - 5]
        longest = max(window, key=lambda s: s[1])
        failed = sum(1 for s in samples if not s[2])
        print("rows pushed: %d of %d" % (pushed, len(hashes)))
        print("probe announces: %d, not answered: %d" % (len(samples), failed))
        print("longest probe wait from 5 s before the push's first write to its commit: %.1f ms "
              "(%d probes in that window)" % (1000 * longest[1], len(window)))
        print("the five longest waits (ms) and when they began, in s from the push's first write: %s" % ", ".join(
            "%.1f at %+.2f" % (1000 * w, t - watch.appeared) for t, w, _ in sorted(window, key=lambda s: -s[1])[:5]))
        def loop_cpu_at(moment):
            return min(watch.loop_cpu, key=lambda sample: abs(sample[0] - moment))[1]
        print("CPU time of the loop thread during that longest wait: %.0f ms (clock ticks of %.0f ms)" % (
            1000 * (loop_cpu_at(longest[0] + longest[1]) - loop_cpu_at(longest[0])), 1000 / os.sysconf("SC_CLK_TCK")))
        if outside:
            print("longest probe wait before that: %.1f ms (%d probes)" % (
                1000 * max(s[1] for s in outside), len(outside)))
        print("push in the database, first write to commit: %.2f s" % (watch.gone - watch.appeared))
        print("push from the start of the longest probe wait to commit: %.2f s" % (watch.gone - longest[0]))
        print("load average before / after: %s / %s" % (load_before, load_after), flush=True)
    finally:
        if probe is not None:
            probe.stopping.set()
        if watch is not None:
            watch.stopping.set()
        if server is not None:
            server.stop()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
