#!/usr/bin/env python3
"""A PostgreSQL outage under announce load: the private cluster is stopped for --outage seconds and
started again while the load generator sends announces with "started" and "completed" events.

Every torrent of the load has its statistics row before the run, so each recorded "completed" adds
one to a row's transferred. Afterwards the sum of transferred must equal the tracker's own count
of recorded "completed" announces (its /metrics), no row may be there twice, and the tracker's
resident memory, which grows while the writes wait, must come back once they have landed.

    BUILD_TYPE=Release scripts/build.sh build-perf -DVOSSA_GUI=OFF
    python3 bench/db_outage_bench.py --build-dir build-perf

Prints the counts, the reconnect lines of the log, resident memory before, during and after, and
the load average. Talks to 127.0.0.1 only; every phase is bounded in time.
"""

import argparse
import os
import re
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
from compare import Vossad, run_load, workload_args  # noqa: E402
from pgcluster import PgCluster  # noqa: E402
from vossad import exchange  # noqa: E402

TRACKER_URL = "http://bench.test/announce"


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def recorded_completed(port):
    answer = exchange(port, b"GET /metrics HTTP/1.0\r\n\r\n", timeout=10)
    found = re.search(rb'vossa_announces_total\{event="completed"\} (\d+)', answer)
    return int(found.group(1)) if found else 0


def log_text(server):
    text = ""
    folder = os.path.join(server.folder, "log")
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), errors="replace") as f:
            text += f.read()
    return text


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.path.join(SOURCE, "build-perf"))
    parser.add_argument("--workload", default="10000x5", help="torrents x peers")
    parser.add_argument("--concurrency", default="8")
    parser.add_argument("--started", default="10", help="percent of announces with event=started")
    parser.add_argument("--completed", default="10", help="percent of announces with event=completed")
    parser.add_argument("--before", type=int, default=10, help="seconds of load before the outage")
    parser.add_argument("--outage", type=int, default=30, help="seconds the server is down")
    parser.add_argument("--after", type=int, default=60, help="seconds of load after each restart")
    parser.add_argument("--outages", type=int, default=1, help="outages one after the other")
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build_dir)
    loadgen = os.path.join(build_dir, "bench", "vossa_loadgen")

    pg = PgCluster()
    server = None
    try:
        pg.start()
        hashes = subprocess.run([loadgen, "--print-hashes"] + workload_args(args.workload),
                                capture_output=True, text=True, check=True).stdout.split()
        pg.sql("insert into statsTable (trackerAndinfo, ltime) values %s;" % ",".join(
            "('%s|%s', now())" % (TRACKER_URL, h) for h in hashes))
        server = Vossad(build_dir, pg.odbc_connection_string(),
                        settings=["metrics = 1", "tracker = %s" % TRACKER_URL, "save_dfile_interval = 100000",
                                  "check_tfile_interval = 0"])
        run_load(loadgen, server, workload_args(args.workload) + ["--duration", 0, "--concurrency", 8], quiet=True)

        total = args.before + args.outages * (args.outage + args.after)
        outcome = {}
        load = threading.Thread(target=lambda: outcome.update(result=run_load(
            loadgen, server, workload_args(args.workload) + [
                "--no-warm", "--concurrency", args.concurrency, "--duration", total, "--started", args.started,
                "--completed", args.completed, "--label", "outage"], quiet=True)[0]))
        began = time.monotonic()
        load.start()
        rss = []  # (seconds since the load began, KiB)

        def sample_until(moment):
            while time.monotonic() - began < moment and load.is_alive():
                rss.append((time.monotonic() - began, rss_kib(server.pid)))
                time.sleep(1)

        sample_until(args.before)
        rss_before = rss_kib(server.pid)
        load_before = load_average()
        for outage in range(args.outages):
            moment = args.before + outage * (args.outage + args.after)
            sample_until(moment)
            pg.halt("fast")
            print("%.1f s: PostgreSQL stopped (RSS %d KiB, load %s)" % (time.monotonic() - began,
                                                                       rss_kib(server.pid), load_average()), flush=True)
            sample_until(moment + args.outage)
            pg.resume()
            print("%.1f s: PostgreSQL started (RSS %d KiB, load %s)" % (time.monotonic() - began,
                                                                       rss_kib(server.pid), load_average()), flush=True)
        sample_until(total + 5)
        load.join(total + 120)
        result = outcome.get("result", {})
        load_end = load_average()
        rss_load_end = rss_kib(server.pid)

        expected = recorded_completed(server.port)
        deadline = time.monotonic() + 180
        summed = -1
        while time.monotonic() < deadline:
            summed = int(pg.query("select coalesce(sum(transferred), 0) from statsTable")[0][0])
            if summed >= expected:
                break
            time.sleep(1)
        time.sleep(2)
        summed = int(pg.query("select coalesce(sum(transferred), 0) from statsTable")[0][0])
        rows, distinct = pg.query("select count(*), count(distinct trackerAndinfo) from statsTable")[0]
        rss_drained = rss_kib(server.pid)
        log = log_text(server)

        print("load: %d announces answered, %d errors, %.0f req/s over %d s (p99 %.0f us, max %.0f us)" % (
            result.get("ok", 0), result.get("errors", 0), result.get("rps", 0), total, result.get("p99_us", 0),
            result.get("max_us", 0)))
        print("completed announces recorded by the tracker: %d; sum of transferred: %d" % (expected, summed))
        print("statsTable rows: %s, distinct keys: %s (torrents of the load: %d)" % (rows, distinct, len(hashes)))
        print("RSS KiB: before the outage %d, peak %d, end of the load %d, after the writes landed %d" % (
            rss_before, max(k for _, k in rss), rss_load_end, rss_drained))
        for line in log.splitlines():
            if "Database" in line and ("failed" in line or "restored" in line or "queue full" in line):
                print("log: " + line.strip())
        print("load average before the outage / end of the load: %s / %s" % (load_before, load_end), flush=True)
    finally:
        if server is not None:
            server.stop()
        pg.stop()


if __name__ == "__main__":
    main()
