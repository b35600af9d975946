#!/usr/bin/env python3
"""The statistics journal's cost: announces per second with no database, with SQLite, and with SQLite
and the journal (db_journal = 1), at 10% and 100% "started" and the concurrencies asked for; then the
journal's bytes per unit and its syncs per second, read from /metrics after each journaled run.

    scripts/build.sh build-perf -DVOSSA_GUI=OFF        # or any build with bench/vossa_loadgen
    python3 bench/journal_bench.py --build-dir build-perf --duration 5

Loopback only; every run is bounded by --duration.
"""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import compare  # noqa: E402


def metrics(port):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(b"GET /metrics HTTP/1.0\r\n\r\n")
        data = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    values = {}
    for line in data.decode().splitlines():
        if line and not line.startswith("#") and " " in line:
            name, _, value = line.rpartition(" ")
            try:
                values[name] = float(value)
            except ValueError:
                pass
    return values


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default=os.path.join(compare.SOURCE, "build-perf"))
    parser.add_argument("--workload", default="1000x5")
    parser.add_argument("--concurrency", default="8,32")
    parser.add_argument("--started", default="10,100")
    parser.add_argument("--duration", default="5")
    args = parser.parse_args()
    loadgen = os.path.join(args.build_dir, "bench", "vossa_loadgen")
    scratch = tempfile.mkdtemp(prefix="vossa-journal-bench-")
    rows = []
    try:
        for started in args.started.split(","):
            for concurrency in args.concurrency.split(","):
                row = {"started": started, "concurrency": concurrency}
                for kind in ("none", "sqlite", "journal"):
                    connstring = ""
                    settings = ["metrics = 1"]
                    if kind != "none":
                        database = os.path.join(scratch, "%s-%s-%s.db" % (kind, started, concurrency))
                        with open(os.path.join(compare.SOURCE, "sql", "sqlite.sql")) as schema:
                            subprocess.run(["sqlite3", database], stdin=schema, check=True)
                        connstring = "DRIVER=SQLite3;Database=" + database
                    if kind == "journal":
                        settings.append("db_journal = 1")
                    server = compare.Vossad(os.path.abspath(args.build_dir), connstring, None, settings)
                    try:
                        load = compare.workload_args(args.workload) + [
                            "--concurrency", concurrency, "--duration", args.duration,
                            "--started", started]
                        result, _ = compare.run_load(loadgen, server, load, quiet=True)
                        row[kind] = result.get("rps", float("nan"))
                        if kind == "journal":
                            seen = metrics(server.port)
                            units = seen.get("vossa_journal_units_total", 0)
                            row["bytes/unit"] = seen.get("vossa_journal_appended_bytes_total", 0) / units if units else 0
                            row["syncs/s"] = seen.get("vossa_journal_syncs_total", 0) / float(args.duration)
                    finally:
                        server.stop()
                rows.append(row)
                print(row, flush=True)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print()
    print("| started | conc. | none req/s | SQLite req/s | SQLite + journal req/s | journal/none | bytes/unit | syncs/s |")
    print("|---|---|---|---|---|---|---|---|")
    for r in rows:
        print("| %s%% | %s | %.0f | %.0f | %.0f | %.2f | %.0f | %.1f |" % (
            r["started"], r["concurrency"], r["none"], r["sqlite"], r["journal"],
            compare.ratio(r["journal"], r["none"]), r["bytes/unit"], r["syncs/s"]))


if __name__ == "__main__":
    main()
