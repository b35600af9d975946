#!/usr/bin/env python3
"""Announce latency while the database takes the connection and never answers.

A TCP listener on loopback poses as a PostgreSQL server: it accepts every connection and never
sends a byte. vossad (Release build, bt_debug 0) reaches it through the PostgreSQL ODBC driver, so
every connect waits for the driver's login time-out. The load generator then sends announces with
--started percent "started" events; the same load runs against vossad with no database reachable,
for comparison.

    BUILD_TYPE=Release scripts/build.sh build-perf -DVOSSA_GUI=OFF
    python3 bench/db_hang_bench.py --build-dir build-perf

Prints p50/p99/max latency, requests/s and errors (a refusal inside a 200 answer, a time-out or a
broken answer) per run, with the load average. Talks to 127.0.0.1 only; runs are bounded in time.
"""

import argparse
import os
import socket
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from compare import Vossad, run_load, workload_args  # noqa: E402


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class SilentServer(threading.Thread):
    """Accepts connections and keeps them open without a word."""

    def __init__(self):
        super().__init__(daemon=True)
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.held = []

    def run(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.held.append(connection)

    def close(self):
        self.listener.close()
        for connection in self.held:
            connection.close()


def measure(build_dir, loadgen, connstring, args, label):
    server = Vossad(build_dir, connstring, settings=["db_keepconnect = 1"])
    try:
        run_load(loadgen, server, workload_args(args.workload) + ["--duration", 0, "--concurrency", 8], quiet=True)
        for concurrency in args.concurrency.split(","):
            for repeat in range(args.repeats):
                before = load_average()
                result, _ = run_load(loadgen, server, workload_args(args.workload) + [
                    "--no-warm", "--run", repeat, "--concurrency", concurrency, "--duration", args.duration,
                    "--started", args.started, "--label", label], quiet=True)
                print("%-8s c=%-3s run %d: %7.0f req/s p50 %5.0f p99 %6.0f max %7.0f us, ok %d errors %d, "
                      "load %s -> %s" % (label, concurrency, repeat, result.get("rps", 0), result.get("p50_us", 0),
                                         result.get("p99_us", 0), result.get("max_us", 0), result.get("ok", 0),
                                         result.get("errors", 0), before, load_average()), flush=True)
    finally:
        server.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.path.join(SOURCE, "build-perf"))
    parser.add_argument("--workload", default="10000x5", help="torrents x peers")
    parser.add_argument("--concurrency", default="8,32")
    parser.add_argument("--started", default="10", help="percent of announces with event=started")
    parser.add_argument("--duration", default="10", help="seconds per run")
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--no-baseline", action="store_true", help="skip the run without a database")
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build_dir)
    loadgen = os.path.join(build_dir, "bench", "vossa_loadgen")

    silent = SilentServer()
    silent.start()
    try:
        connstring = ("DRIVER={PostgreSQL ANSI};Server=127.0.0.1;Port=%d;Database=vossa;UID=vossa;PWD=x"
                      % silent.port)
        measure(build_dir, loadgen, connstring, args, "silent")
        print("silent server: %d connections taken, none answered" % len(silent.held), flush=True)
        if not args.no_baseline:
            measure(build_dir, loadgen, "", args, "none")
    finally:
        silent.close()


if __name__ == "__main__":
    main()
