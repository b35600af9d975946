#!/usr/bin/env python3
"""The UDP tracker protocol beside opentracker's UDP side, on loopback: the same announce load
(vossa_udp_loadgen: each simulated client connects once, then announces) against vossad with
`listen_udp = 1` and opentracker (`-P`, with a whitelist of the load's info hashes), in alternation,
several rounds; announces/s and server CPU per announce. Also vossad's own HTTP load (vossa_loadgen,
the same torrents and peers) for HTTP against UDP CPU per announce.

    python3 bench/udp_compare.py --build-dir build-perf [--workloads 1000x5,1x50] [--concurrency 8,32]
                                 [--duration 5] [--rounds 3] [--compact-peers 1]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import Opentracker, Vossad, run_load  # noqa: E402


def udp_load(loadgen, server, torrents, peers, concurrency, duration):
    out = subprocess.run([loadgen, "--port", str(server.port), "--pid", str(server.pid), "--torrents", str(torrents),
                          "--peers", str(peers), "--concurrency", str(concurrency), "--duration", str(duration)],
                         capture_output=True, text=True, timeout=600).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--workloads", default="1000x5,1x50")
    parser.add_argument("--concurrency", default="8,32")
    parser.add_argument("--duration", type=float, default=5)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--compact-peers", type=int, default=1,
                        help="vossad's compact_peers for both protocols (default 1: peers wait in binary form)")
    args = parser.parse_args()
    udp_loadgen = os.path.join(args.build_dir, "bench", "vossa_udp_loadgen")
    http_loadgen = os.path.join(args.build_dir, "bench", "vossa_loadgen")
    if shutil.which("opentracker") is None:
        sys.exit("opentracker is missing: scripts/setup.sh --bench installs it")

    rows = []
    for workload in args.workloads.split(","):
        torrents, peers = (int(v) for v in workload.split("x"))
        folder = tempfile.mkdtemp(prefix="vossa-udp-bench-")
        whitelist = os.path.join(folder, "whitelist.txt")
        hashes = subprocess.run([udp_loadgen, "--torrents", str(torrents), "--print-hashes"], capture_output=True,
                                text=True, check=True).stdout
        with open(whitelist, "w") as f:
            f.write(hashes)
        for concurrency in (int(c) for c in args.concurrency.split(",")):
            measured = {"ours": [], "theirs": [], "http": []}
            for _ in range(args.rounds):
                for kind in ("ours", "theirs"):
                    server = (Vossad(args.build_dir, settings=("listen_udp = 1", "compact_peers = %d" % args.compact_peers)) if kind == "ours"
                              else Opentracker(whitelist))
                    try:
                        measured[kind].append(udp_load(udp_loadgen, server, torrents, peers, concurrency,
                                                       args.duration))
                    finally:
                        server.stop()
                server = Vossad(args.build_dir, settings=("compact_peers = %d" % args.compact_peers,))
                try:
                    result, _ = run_load(http_loadgen, server, ["--torrents", torrents, "--peers", peers,
                                                                "--concurrency", concurrency,
                                                                "--duration", args.duration], quiet=True)
                    measured["http"].append({"rps": result.get("rps", 0), "cpu_us": result.get("cpu_us", 0)})
                finally:
                    server.stop()
            row = {"workload": workload, "concurrency": concurrency}
            for kind, results in measured.items():
                row[kind + "_rps"] = statistics.median(r["rps"] for r in results)
                row[kind + "_cpu_us"] = statistics.median(r["cpu_us"] for r in results)
                row[kind + "_retries"] = sum(r.get("retries", 0) for r in results)
            rows.append(row)
            print("%-9s c=%-3d vossad UDP %8.0f/s %5.1f us | opentracker UDP %8.0f/s %5.1f us | vossad HTTP %8.0f/s "
                  "%5.1f us" % (workload, concurrency, row["ours_rps"], row["ours_cpu_us"], row["theirs_rps"],
                                row["theirs_cpu_us"], row["http_rps"], row["http_cpu_us"]), flush=True)
        shutil.rmtree(folder, ignore_errors=True)

    print()
    print("| torrents x peers | conc. | vossad UDP announces/s | opentracker UDP announces/s | vossad UDP CPU us | "
          "opentracker UDP CPU us | vossad HTTP req/s | vossad HTTP CPU us |")
    print("|---|---|---|---|---|---|---|---|")
    for r in rows:
        print("| %s | %d | %.0f | %.0f | %.1f | %.1f | %.0f | %.1f |" % (
            r["workload"], r["concurrency"], r["ours_rps"], r["theirs_rps"], r["ours_cpu_us"], r["theirs_cpu_us"],
            r["http_rps"], r["http_cpu_us"]))


if __name__ == "__main__":
    main()
