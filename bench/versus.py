#!/usr/bin/env python3
"""vossad beside opentracker in one table: announces per second and server CPU per announce, over
HTTP and UDP, with the ratios vossad/opentracker and the machine's load while each cell ran.

Each cell starts both trackers once (vossad from a Release build, compact answers on unless the
cell says otherwise, no_limit = 0 so both serve every request; opentracker from Debian's package with
a whitelist of the cell's info hashes), warms both up, then measures them in alternation (vossad,
opentracker, vossad, ...) and takes the medians. CPU per announce comes from the servers' own CPU
time (/proc), which the shared machine's other work distorts less than the rate.

    BUILD_TYPE=Release scripts/build.sh build-release -DVOSSA_TESTS=ON -DVOSSA_GUI=OFF
    python3 bench/versus.py --build-dir build-release [--rounds 3] [--duration 5] [--cells http,udp]
        [--setting 'defer_accept = 1']

Talks to 127.0.0.1 only; every run is bounded in time.
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from compare import Opentracker, Vossad, make_whitelist, run_load, workload_args  # noqa: E402
from udp_compare import udp_load  # noqa: E402

# (protocol, torrents x peers, concurrency, vossad's answers)
CELLS = [
    ("HTTP", "1000x5", 32, "compact"),
    ("HTTP", "1x50", 32, "compact"),
    ("HTTP", "10000x5", 8, "compact"),
    ("UDP", "1000x5", 32, "compact"),
    ("UDP", "1x50", 32, "compact"),
    ("UDP", "10000x5", 8, "compact"),
    ("HTTP", "1x50", 32, "defaults"),
]


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def whitelist_for(protocol, workload, build_dir, folder):
    if protocol == "HTTP":
        return make_whitelist(os.path.join(build_dir, "bench", "vossa_loadgen"), folder, [workload], 0, 1, 1)
    torrents = workload.split("x")[0]
    path = os.path.join(folder, "whitelist.txt")
    hashes = subprocess.run([os.path.join(build_dir, "bench", "vossa_udp_loadgen"), "--torrents", torrents,
                             "--print-hashes"], capture_output=True, text=True, check=True).stdout
    with open(path, "w") as f:
        f.write(hashes)
    return path


def start_vossad(build_dir, protocol, answers, extra):
    settings = ["no_limit = 0"] + extra
    if answers == "compact":
        settings.append("compact_peers = 1")
    if protocol == "UDP":
        settings.append("listen_udp = 1")
    return Vossad(build_dir, settings=settings)


def measure(protocol, workload, concurrency, server, build_dir, duration, warm):
    """One run: (announces per second, server CPU microseconds per announce)."""
    if protocol == "UDP":
        torrents, peers = (int(v) for v in workload.split("x"))
        result = udp_load(os.path.join(build_dir, "bench", "vossa_udp_loadgen"), server, torrents, peers,
                          concurrency, duration)
        return result["rps"], result["cpu_us"]
    args = workload_args(workload) + ["--concurrency", concurrency, "--duration", 0 if warm else duration]
    if not warm:
        args.append("--no-warm")
    result, _ = run_load(os.path.join(build_dir, "bench", "vossa_loadgen"), server, args, quiet=True)
    return result.get("rps", 0), result.get("cpu_us", 0)


def run_cell(cell, args):
    protocol, workload, concurrency, answers = cell
    folder = tempfile.mkdtemp(prefix="vossa-versus-")
    servers = {}
    try:
        whitelist = whitelist_for(protocol, workload, args.build_dir, folder)
        servers["vossad"] = start_vossad(args.build_dir, protocol, answers, args.setting)
        servers["opentracker"] = Opentracker(whitelist)
        for server in servers.values():
            measure(protocol, workload, concurrency, server, args.build_dir, 1, warm=True)
        loads = [load_average()]
        runs = {name: [] for name in servers}
        for _ in range(args.rounds):
            for name, server in servers.items():
                runs[name].append(measure(protocol, workload, concurrency, server, args.build_dir, args.duration,
                                          warm=False))
            loads.append(load_average())
    finally:
        for server in servers.values():
            server.stop()
        shutil.rmtree(folder, ignore_errors=True)
    row = {"cell": "%s, %s x %s peers, %d %s%s" % (
        protocol, *workload.split("x"), concurrency, "connections" if protocol == "HTTP" else "clients",
        ", defaults (dictionary answers)" if answers == "defaults" else "")}
    for name, results in runs.items():
        row[name] = (statistics.median(r[0] for r in results), statistics.median(r[1] for r in results))
    row["load"] = (min(loads), max(loads))
    return row


def print_table(rows):
    print("| cell | vossad | opentracker | ratio announces/s | ratio CPU | load |")
    print("|---|---|---|---|---|---|")
    for row in rows:
        ours, theirs = row["vossad"], row["opentracker"]
        print("| %s | %.0f/s, %.1f us CPU each | %.0f/s, %.1f us | %.2fx | %.2fx | %.1f-%.1f |" % (
            row["cell"], ours[0], ours[1], theirs[0], theirs[1], ours[0] / theirs[0] if theirs[0] else float("nan"),
            ours[1] / theirs[1] if theirs[1] else float("nan"), *row["load"]), flush=True)


def main():
    # Stopped from outside, still stop the servers and remove the folders (the finally blocks).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped"))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.path.join(os.path.dirname(HERE), "build-release"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--duration", type=float, default=5, help="seconds per run")
    parser.add_argument("--cells", default="http,udp", help="which protocols' cells: http, udp or both")
    parser.add_argument("--setting", action="append", default=[],
                        help="a further line of vossad's vossac.cfg in every cell, e.g. 'defer_accept = 1'")
    args = parser.parse_args()
    args.build_dir = os.path.abspath(args.build_dir)
    for program in ("vossad", "bench/vossa_loadgen", "bench/vossa_udp_loadgen"):
        if not os.path.exists(os.path.join(args.build_dir, program)):
            sys.exit("missing %s: build with BUILD_TYPE=Release scripts/build.sh build-release -DVOSSA_TESTS=ON "
                     "-DVOSSA_GUI=OFF" % program)
    if shutil.which("opentracker") is None:
        sys.exit("opentracker is missing: scripts/setup.sh --bench installs it")
    wanted = args.cells.lower().split(",")
    rows = []
    for cell in CELLS:
        if cell[0].lower() not in wanted:
            continue
        rows.append(run_cell(cell, args))
        print("measured: %s" % rows[-1]["cell"], file=sys.stderr, flush=True)
    print("Medians of %d runs of %g s each, in alternation; load: the 1-minute load average over the cell "
          "(%d cores)." % (args.rounds, args.duration, os.cpu_count()))
    print_table(rows)


if __name__ == "__main__":
    main()
