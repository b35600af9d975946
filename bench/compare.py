#!/usr/bin/env python3
"""Runs the same announce load against vossad and opentracker on loopback, in alternation (ours,
theirs, ours, theirs, ...), and prints a table of medians with the ratio ours/theirs.

Each server runs in its own temporary folder: vossad from a Release build with bt_debug 0 and no
reachable database (or the embedded SQLite one, or a private PostgreSQL cluster, for --db),
opentracker (Debian's, which serves only listed torrents) with a whitelist of every info hash the
load uses. The load generator is bench/vossa_loadgen.

    BUILD_TYPE=Release scripts/build.sh build-perf -DVOSSA_GUI=OFF
    python3 bench/compare.py --build-dir build-perf             # the first table of docs/development.md
    python3 bench/compare.py --prefill 100000                     # the same after 100,000 torrents
    python3 bench/compare.py --idle 10 --memory-peers 1000000     # idle CPU, memory per peer
    python3 bench/compare.py --db sqlite --only ours --started 10 # announces with database writes

Every run is bounded in time and count and talks to 127.0.0.1 only.
"""

import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, process, seconds=60):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if process.poll() is not None:
            raise RuntimeError("server ended during start-up (status %s)" % process.returncode)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("server did not listen on port %d within %d s" % (port, seconds))


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


class Server:
    """One tracker process in a temporary folder, stopped by its own process id."""

    name = "?"

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="vossa-bench-")
        self.port = free_port()
        self.process = None

    @property
    def pid(self):
        return self.process.pid

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None
        shutil.rmtree(self.folder, ignore_errors=True)


class Vossad(Server):
    name = "vossad"

    def __init__(self, build_dir, db_connstring="", backlog=None, settings=()):
        super().__init__()
        os.makedirs(os.path.join(self.folder, "log"))
        lines = ["port = %d" % self.port, "bind = 127.0.0.1", "bt_debug = 0", "no_limit = 1",
                 # No database is reachable unless one is given: a data source that does not exist.
                 "db_dsn = vossa-bench-none"]
        if db_connstring:
            lines.append("db_connstring = %s" % db_connstring)
        if backlog:
            lines.append("listen_backlog = %d" % backlog)
        lines.extend(settings)
        with open(os.path.join(self.folder, "vossac.cfg"), "w") as f:
            f.write("\n".join(lines) + "\n")
        self.process = subprocess.Popen([os.path.join(build_dir, "vossad"), "-debug"], cwd=self.folder,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        wait_listening(self.port, self.process)


class Opentracker(Server):
    name = "opentracker"

    def __init__(self, whitelist):
        super().__init__()
        shutil.copy(whitelist, os.path.join(self.folder, "whitelist.txt"))
        os.chmod(self.folder, 0o755)
        # -d changes root into the folder, so the whitelist is named from there.
        self.process = subprocess.Popen(
            ["opentracker", "-i", "127.0.0.1", "-p", str(self.port), "-P", str(self.port), "-d", self.folder,
             "-u", "nobody", "-w", "/whitelist.txt"],
            cwd=self.folder, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening(self.port, self.process)
        with open(whitelist) as f:
            first_hash = bytes.fromhex(f.readline().strip())
        self.wait_whitelist(first_hash)

    def wait_whitelist(self, info_hash, seconds=60):
        """The whitelist loads in the background: wait until a listed torrent is served. The probe
        is a "stopped" announce of a peer that was never there, so it leaves nothing behind."""
        query = "info_hash=%s&peer_id=-VB0000-probeprobepr&port=1&uploaded=0&downloaded=0&left=0&event=stopped" % (
            "".join("%%%02X" % b for b in info_hash))
        deadline = time.time() + seconds
        while time.time() < deadline:
            with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
                s.sendall(("GET /announce?%s HTTP/1.0\r\n\r\n" % query).encode())
                answer = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    answer += chunk
            if b" 200 " in answer.split(b"\n", 1)[0] and b"failure reason" not in answer:
                return
            time.sleep(0.1)
        raise RuntimeError("opentracker did not load its whitelist within %d s" % seconds)


def run_load(loadgen, server, args, quiet=False):
    command = [loadgen, "--port", str(server.port), "--pid", str(server.pid)] + [str(a) for a in args]
    out = subprocess.run(command, capture_output=True, text=True, timeout=3600).stdout
    if not quiet:
        for line in out.splitlines():
            if not line.startswith(("RESULT", "PREFILL")):
                print("    %-11s %s" % (server.name, line), flush=True)
    result, prefill = {}, {}
    for line in out.splitlines():
        target = result if line.startswith("RESULT ") else prefill if line.startswith("PREFILL ") else None
        if target is None:
            continue
        for pair in line.split()[1:]:
            key, _, value = pair.partition("=")
            try:
                target[key] = float(value)
            except ValueError:
                target[key] = value
    return result, prefill


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else float("nan")


def ratio(a, b):
    return a / b if b else float("nan")


def workload_args(workload):
    torrents, _, peers = workload.partition("x")
    return ["--torrents", torrents, "--peers", peers]


def make_whitelist(loadgen, folder, workloads, prefill, prefill_peers, seed):
    path = os.path.join(folder, "whitelist.txt")
    hashes = set()
    for w in workloads:
        out = subprocess.run([loadgen, "--print-hashes", "--seed", str(seed), "--prefill-torrents", str(prefill)]
                             + workload_args(w), capture_output=True, text=True, check=True).stdout
        hashes.update(out.split())
    with open(path, "w") as f:
        f.write("\n".join(sorted(hashes)) + "\n")
    return path


def start(kind, args, whitelist, db_connstring=""):
    if kind == "ours":
        return Vossad(args.build_dir, db_connstring, args.backlog, args.setting)
    return Opentracker(whitelist)


def compare(args, loadgen, whitelist, db_connstring):
    rows = []
    kinds = ["ours", "theirs"] if args.only is None else [args.only]
    for workload in args.workloads.split(","):
        servers = {}
        try:
            for kind in kinds:
                servers[kind] = start(kind, args, whitelist, db_connstring)
            # The pre-fill and the warm-up (every measured peer once) happen once per server.
            for kind in kinds:
                print("  %s: pre-fill %d torrents x %d peers, warm-up %s" % (
                    servers[kind].name, args.prefill, args.prefill_peers, workload), flush=True)
                run_load(loadgen, servers[kind],
                         workload_args(workload) + ["--seed", args.seed, "--prefill-torrents", args.prefill,
                                                    "--prefill-peers", args.prefill_peers, "--duration", 0,
                                                    "--concurrency", 8])
            for concurrency in [int(c) for c in args.concurrency.split(",")]:
                results = {kind: [] for kind in kinds}
                for repeat in range(args.repeats):
                    for kind in kinds:
                        result, _ = run_load(loadgen, servers[kind],
                                             workload_args(workload) + [
                                                 "--no-warm", "--seed", args.seed, "--run", repeat,
                                                 "--concurrency", concurrency, "--duration", args.duration,
                                                 "--started", args.started, "--label", kind])
                        results[kind].append(result)
                row = {"workload": workload, "prefill": args.prefill, "concurrency": concurrency}
                for kind in kinds:
                    for key in ("rps", "p50_us", "p90_us", "p99_us", "cpu_us", "body_bytes", "errors"):
                        row[kind + "_" + key] = median([r.get(key) for r in results[kind]])
                rows.append(row)
                print_row(row, kinds)
        finally:
            for server in servers.values():
                server.stop()
    return rows


def print_row(row, kinds):
    parts = ["%-9s c=%-3d" % (row["workload"], row["concurrency"])]
    for kind in kinds:
        parts.append("%s %8.0f req/s p50 %5.0f p99 %6.0f us cpu %5.1f us" % (
            kind, row[kind + "_rps"], row[kind + "_p50_us"], row[kind + "_p99_us"], row[kind + "_cpu_us"]))
    if len(kinds) == 2:
        parts.append("ratio req/s %.2f cpu %.2f" % (ratio(row["ours_rps"], row["theirs_rps"]),
                                                     ratio(row["ours_cpu_us"], row["theirs_cpu_us"])))
    print("  ==> " + " | ".join(parts), flush=True)


def markdown(rows, kinds, args):
    lines = []
    if len(kinds) == 2:
        lines.append("| torrents x peers | pre-fill | conc. | vossad req/s | opentracker req/s | ratio | "
                     "vossad p50/p90/p99 us | opentracker p50/p90/p99 us | vossad CPU us/req | "
                     "opentracker CPU us/req | ratio | body bytes (ours/theirs) |")
        lines.append("|---|---|---|---|---|---|---|---|---|---|---|---|")
        for r in rows:
            lines.append("| %s | %d | %d | %.0f | %.0f | %.2f | %.0f/%.0f/%.0f | %.0f/%.0f/%.0f | %.1f | %.1f | %.2f | %.0f/%.0f |" % (
                r["workload"], r["prefill"], r["concurrency"], r["ours_rps"], r["theirs_rps"],
                ratio(r["ours_rps"], r["theirs_rps"]), r["ours_p50_us"], r["ours_p90_us"], r["ours_p99_us"],
                r["theirs_p50_us"], r["theirs_p90_us"], r["theirs_p99_us"], r["ours_cpu_us"], r["theirs_cpu_us"],
                ratio(r["ours_cpu_us"], r["theirs_cpu_us"]), r["ours_body_bytes"], r["theirs_body_bytes"]))
    else:
        kind = kinds[0]
        lines.append("| torrents x peers | pre-fill | conc. | req/s | p50/p90/p99 us | CPU us/req | errors |")
        lines.append("|---|---|---|---|---|---|---|")
        for r in rows:
            lines.append("| %s | %d | %d | %.0f | %.0f/%.0f/%.0f | %.1f | %.0f |" % (
                r["workload"], r["prefill"], r["concurrency"], r[kind + "_rps"], r[kind + "_p50_us"],
                r[kind + "_p90_us"], r[kind + "_p99_us"], r[kind + "_cpu_us"], r[kind + "_errors"]))
    lines.append("")
    lines.append("Medians of %d runs of %s s each, in alternation; started %s%%." % (
        args.repeats, args.duration, args.started))
    return "\n".join(lines)


def idle_cpu(kinds, args, whitelist):
    for kind in kinds:
        server = start(kind, args, whitelist)
        try:
            time.sleep(1)
            before = cpu_seconds(server.pid)
            time.sleep(args.idle)
            used = cpu_seconds(server.pid) - before
            print("idle CPU %-11s %.3f s over %d s = %.2f%% of a core" % (
                server.name, used, args.idle, 100 * used / args.idle), flush=True)
        finally:
            server.stop()


def memory(kinds, args, loadgen, whitelist):
    peers_per_torrent = 5
    torrents = args.memory_peers // peers_per_torrent
    for kind in kinds:
        server = start(kind, args, whitelist)
        try:
            _, prefill = run_load(loadgen, server, ["--torrents", 1, "--peers", 1, "--no-warm", "--duration", 0,
                                                    "--seed", args.seed, "--prefill-torrents", torrents,
                                                    "--prefill-peers", peers_per_torrent, "--concurrency", 8,
                                                    "--prefill-limit", 1200])
            added = prefill.get("ok", 0)
            grown = prefill.get("rss_after_kib", 0) - prefill.get("rss_before_kib", 0)
            print("memory %-11s %d peers (%d torrents x %d): RSS %d -> %d KiB, %.0f bytes per peer" % (
                server.name, added, torrents, peers_per_torrent, prefill.get("rss_before_kib", 0),
                prefill.get("rss_after_kib", 0), grown * 1024 / added if added else float("nan")), flush=True)
        finally:
            server.stop()


def main():
    # Stopped from outside, still stop the servers and remove the folders (the finally blocks).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped"))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.path.join(SOURCE, "build-perf"))
    parser.add_argument("--workloads", default="1x50,10000x5", help="torrents x peers, comma-separated")
    parser.add_argument("--concurrency", default="1,8,32,63")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--duration", default="5", help="seconds per run")
    parser.add_argument("--prefill", type=int, default=0, help="extra torrents announced once before measuring")
    parser.add_argument("--prefill-peers", type=int, default=1)
    parser.add_argument("--started", type=int, default=0, help="percent of announces with event=started")
    parser.add_argument("--only", choices=["ours", "theirs"])
    parser.add_argument("--db", choices=["none", "sqlite", "postgresql"], default="none")
    parser.add_argument("--idle", type=int, default=0, help="measure idle CPU over this many seconds instead")
    parser.add_argument("--memory-peers", type=int, default=0, help="measure resident memory per peer instead")
    parser.add_argument("--backlog", type=int, help="listen_backlog for vossad (default: its own, 1024)")
    parser.add_argument("--setting", action="append", default=[],
                        help="one more vossac.cfg line for vossad, e.g. 'compact_peers = 1' (repeatable)")
    parser.add_argument("--seed", default="1")
    parser.add_argument("--markdown", help="also write the table to this file")
    args = parser.parse_args()
    args.build_dir = os.path.abspath(args.build_dir)

    loadgen = os.path.join(args.build_dir, "bench", "vossa_loadgen")
    for program in (loadgen, os.path.join(args.build_dir, "vossad")):
        if not os.path.exists(program):
            sys.exit("missing %s: build it with BUILD_TYPE=Release scripts/build.sh build-perf -DVOSSA_GUI=OFF" % program)
    kinds = ["ours", "theirs"] if args.only is None else [args.only]
    if "theirs" in kinds and shutil.which("opentracker") is None:
        sys.exit("opentracker is missing: scripts/setup.sh --bench installs it")

    scratch = tempfile.mkdtemp(prefix="vossa-bench-")
    cluster = None
    try:
        whitelist = make_whitelist(loadgen, scratch, args.workloads.split(","),
                                   max(args.prefill, args.memory_peers // 5), args.prefill_peers, args.seed)
        if args.idle:
            idle_cpu(kinds, args, whitelist)
            return
        if args.memory_peers:
            memory(kinds, args, loadgen, whitelist)
            return
        db_connstring = ""
        if args.db == "sqlite":
            database = os.path.join(scratch, "vossa.db")
            with open(os.path.join(SOURCE, "sql", "sqlite.sql")) as schema:
                subprocess.run(["sqlite3", database], stdin=schema, check=True)
            db_connstring = "DRIVER=SQLite3;Database=" + database
        elif args.db == "postgresql":
            sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
            from pgcluster import PgCluster
            cluster = PgCluster()
            cluster.start()
            db_connstring = cluster.odbc_connection_string()
        rows = compare(args, loadgen, whitelist, db_connstring)
        table = markdown(rows, kinds, args)
        print()
        print(table)
        if args.markdown:
            with open(args.markdown, "w") as f:
                f.write(table + "\n")
    finally:
        if cluster is not None:
            cluster.stop()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
