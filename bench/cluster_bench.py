#!/usr/bin/env python3
"""Announces per second and CPU per announce of the scale-out example (examples/cluster): the same
load through HAProxy to 1, 2 and 3 vossad instances, and straight to one instance, on loopback.

Every instance runs from a Release build with bt_debug 0, no reachable database and the example's
settings (trusted_proxies = 127.0.0.1 with trusted_proxy_header = PROXY, listen_backlog 1024);
HAProxy runs the example's configuration (haproxy_cfg.sh), its request log sent to /dev/null as a
site would send it to a file. The load generator is bench/vossa_loadgen: each measured run follows
an unmeasured warm-up over the same peers, and the CPU time of HAProxy and of every instance is read from /proc around
the measured run. Rounds alternate the set-ups so a busy machine skews them alike; medians are
printed as a Markdown table.

    BUILD_TYPE=Release scripts/build.sh build-perf -DVOSSA_GUI=OFF
    python3 bench/cluster_bench.py --build-dir build-perf
    python3 bench/cluster_bench.py --setups direct            # no HAProxy needed

Bounded in time and count; talks to 127.0.0.1 only.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from compare import cpu_seconds, free_port, run_load, wait_listening  # noqa: E402


class Process:
    """A program in its own temporary folder, stopped by its process id."""

    def __init__(self, name, command, folder, port):
        self.name = name
        self.folder = folder
        self.port = port
        self.process = subprocess.Popen(command, cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        wait_listening(port, self.process)

    @property
    def pid(self):
        return self.process.pid

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def start_instance(build_dir, scratch, n, behind_proxy):
    folder = os.path.join(scratch, "vossa%d" % n)
    os.makedirs(os.path.join(folder, "log"))
    port = free_port()
    lines = ["port = %d" % port, "bind = 127.0.0.1", "bt_debug = 0", "no_limit = 1", "listen_backlog = 1024",
             "db_dsn = vossa-bench-none"]
    if behind_proxy:
        lines += ["trusted_proxies = 127.0.0.1", "trusted_proxy_header = PROXY"]
    with open(os.path.join(folder, "vossac.cfg"), "w") as f:
        f.write("\n".join(lines) + "\n")
    return Process("vossa%d" % n, [os.path.join(build_dir, "vossad"), "-debug"], folder, port)


def start_haproxy(scratch, instances):
    port = free_port()
    config = subprocess.run([os.path.join(SOURCE, "examples", "cluster", "haproxy_cfg.sh"), "127.0.0.1", str(port),
                             "1s"] + ["127.0.0.1:%d" % i.port for i in instances],
                            check=True, capture_output=True, text=True).stdout
    path = os.path.join(scratch, "haproxy.cfg")
    with open(path, "w") as f:
        f.write(config)
    return Process("haproxy", ["haproxy", "-db", "-f", path], scratch, port)


class Setup:
    """`direct` (one instance, no proxy) or `proxyN` (HAProxy and N instances)."""

    def __init__(self, name, build_dir):
        self.name = name
        self.scratch = tempfile.mkdtemp(prefix="vossa-cluster-bench-")
        count = 1 if name == "direct" else int(name[len("proxy"):])
        self.instances = [start_instance(build_dir, self.scratch, n + 1, name != "direct") for n in range(count)]
        self.haproxy = start_haproxy(self.scratch, self.instances) if name != "direct" else None
        self.front = self.haproxy or self.instances[0]

    def processes(self):
        return ([self.haproxy] if self.haproxy else []) + self.instances

    def stop(self):
        for p in self.processes():
            p.stop()
        shutil.rmtree(self.scratch, ignore_errors=True)


def measure(loadgen, setup, args, seed):
    load = ["--concurrency", args.concurrency, "--torrents", args.torrents, "--peers", args.peers,
            "--seed", seed]
    run_load(loadgen, setup.front, load + ["--duration", 1], quiet=True)
    before = {p.name: cpu_seconds(p.pid) for p in setup.processes()}
    result, _ = run_load(loadgen, setup.front, load + ["--no-warm", "--duration", args.duration, "--run", 2],
                         quiet=True)
    used = {p.name: cpu_seconds(p.pid) - before[p.name] for p in setup.processes()}
    ok = max(result.get("ok", 0), 1)
    instances_us = sum(v for k, v in used.items() if k != "haproxy") * 1e6 / ok
    haproxy_us = used.get("haproxy", 0) * 1e6 / ok
    shares = [used[p.name] for p in setup.instances]
    return {"rps": result.get("rps", 0), "errors": result.get("errors", 0), "p99": result.get("p99_us", 0),
            "instances_us": instances_us, "haproxy_us": haproxy_us,
            "haproxy_share": haproxy_us / max(instances_us + haproxy_us, 1e-9),
            "spread": min(shares) / max(max(shares), 1e-9)}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.path.join(SOURCE, "build-perf"))
    parser.add_argument("--setups", default="direct,proxy1,proxy2,proxy3")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--duration", type=float, default=5)
    parser.add_argument("--concurrency", type=int, default=32)
    parser.add_argument("--torrents", type=int, default=1000)
    parser.add_argument("--peers", type=int, default=20)
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build_dir)
    loadgen = os.path.join(build_dir, "bench", "vossa_loadgen")
    for program in (loadgen, os.path.join(build_dir, "vossad")):
        if not os.path.exists(program):
            sys.exit("missing %s: build it first (see the header of this script)" % program)
    names = args.setups.split(",")
    samples = {name: [] for name in names}
    for round_number in range(args.rounds):
        for name in names:
            setup = Setup(name, build_dir)
            try:
                sample = measure(loadgen, setup, args, seed=round_number + 1)
            finally:
                setup.stop()
            samples[name].append(sample)
            print("round %d %-7s %8.0f announces/s, %d errors, instances %.1f us + HAProxy %.1f us CPU per announce"
                  % (round_number + 1, name, sample["rps"], sample["errors"], sample["instances_us"],
                     sample["haproxy_us"]), flush=True)

    def med(name, key):
        return statistics.median(s[key] for s in samples[name])

    print()
    print("concurrency %d, %d torrents x %d peers, %d rounds of %.0f s, %d cores" % (
        args.concurrency, args.torrents, args.peers, args.rounds, args.duration, os.cpu_count()))
    print()
    print("| set-up | announces/s | errors | p99 latency | vossad CPU/announce | HAProxy CPU/announce "
          "| HAProxy share of CPU | least/most busy instance |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for name in names:
        label = "straight to one instance" if name == "direct" else "HAProxy + %s instance%s" % (
            name[5:], "" if name == "proxy1" else "s")
        print("| %s | %.0f | %.0f | %.0f us | %.1f us | %s | %s | %s |" % (
            label, med(name, "rps"), med(name, "errors"), med(name, "p99"), med(name, "instances_us"),
            "-" if name == "direct" else "%.1f us" % med(name, "haproxy_us"),
            "-" if name == "direct" else "%.0f%%" % (100 * med(name, "haproxy_share")),
            "-" if name in ("direct", "proxy1") else "%.2f" % med(name, "spread")))


if __name__ == "__main__":
    main()
