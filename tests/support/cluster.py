"""The scale-out example (examples/cluster) driven from tests: its HAProxy configuration in front of
any backends, and the whole cluster started by examples/cluster/start.sh.

    with Haproxy(["127.0.0.1:%d" % p for p in ports], check_interval="200ms") as proxy:
        proxy.port                      # the frontend's loopback port
        proxy.wait_until_up(3)          # every server passed its health check
        proxy.log_lines()               # "<client>:<port> <server> <status> \"<request line>\""
        proxy.server_of(target)         # the server that answered the last logged request for it

    with ExampleCluster(instances=3, extra_config="no_limit = 0\\n") as cluster:
        cluster.port, cluster.instance_folder(1), cluster.instance_port(1), cluster.pg_query(sql)
        cluster.stop_instance(3)        # SIGTERM to one vossad, as an outage of that machine

Both stop everything they started at the end (context managers), and keep their folders with
VOSSA_KEEP_TEMP set.
"""

import glob
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

_HERE = os.path.dirname(os.path.abspath(__file__))


def source_dir():
    return os.environ.get("VOSSA_SOURCE_DIR", os.path.abspath(os.path.join(_HERE, "..", "..")))


def build_dir():
    return os.environ.get("VOSSA_BUILD_DIR", os.path.join(source_dir(), "build"))


def example_dir():
    return os.path.join(source_dir(), "examples", "cluster")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def _end_group(process, seconds=15):
    if process is None or process.poll() is not None:
        return
    try:
        os.killpg(process.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        process.wait(seconds)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()


LOG_LINE = re.compile(r'^(\S+):(\d+) (\S+) (-?\d+) "(.*)"$')


class Haproxy:
    """HAProxy with the example's configuration, in front of the given backends."""

    def __init__(self, backends, check_interval="200ms"):
        self.folder = tempfile.mkdtemp(prefix="vossa-haproxy-")
        self.port = free_port()
        config = subprocess.run([os.path.join(example_dir(), "haproxy_cfg.sh"), "127.0.0.1", str(self.port),
                                 check_interval] + list(backends),
                                check=True, capture_output=True, text=True, timeout=30).stdout
        # A stats socket, so tests can ask which servers are up.
        self.stats_socket = os.path.join(self.folder, "stats.sock")
        config = config.replace("global\n", "global\n    stats socket %s mode 600 level admin\n"
                                % self.stats_socket, 1)
        self.config_path = os.path.join(self.folder, "haproxy.cfg")
        with open(self.config_path, "w") as f:
            f.write(config)
        self.output_path = os.path.join(self.folder, "haproxy.out")
        self._output = open(self.output_path, "wb")
        self.process = subprocess.Popen(["haproxy", "-db", "-f", self.config_path], stdin=subprocess.DEVNULL,
                                        stdout=self._output, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            wait_until(self._listening, 20, "haproxy to listen:\n" + self.output())
        except BaseException:
            self.stop()
            raise

    def _listening(self):
        if self.process.poll() is not None:
            raise AssertionError("haproxy ended:\n" + self.output())
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                return True
        except OSError:
            return False

    def output(self):
        with open(self.output_path, "rb") as f:
            return f.read().decode("utf-8", "backslashreplace")

    def log_lines(self):
        lines = []
        for line in self.output().splitlines():
            match = LOG_LINE.match(line)
            if match:
                lines.append(match.groups())
        return lines

    def admin(self, command):
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(10)
            s.connect(self.stats_socket)
            s.sendall(command.encode() + b"\n")
            chunks = []
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return b"".join(chunks).decode()
                chunks.append(chunk)

    def servers_up(self):
        """Names of the servers the health checks count as up."""
        up = []
        for line in self.admin("show stat").splitlines():
            fields = line.split(",")
            if len(fields) > 17 and fields[0] == "vossa" and fields[1].startswith("vossa") and fields[17] == "UP":
                up.append(fields[1])
        return sorted(up)

    def wait_until_up(self, count, seconds=30):
        wait_until(lambda: len(self.servers_up()) == count, seconds, "%d servers up: %s" % (count, self.admin("show stat")))

    def stop(self):
        _end_group(self.process)
        self._output.close()
        if not os.environ.get("VOSSA_KEEP_TEMP"):
            shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class ExampleCluster:
    """examples/cluster/start.sh in a temporary folder on free loopback ports, with its private
    PostgreSQL; waits for its "ready" line."""

    def __init__(self, instances=3, extra_config="", register_interval=2, check_interval="300ms"):
        self.folder = tempfile.mkdtemp(prefix="vossa-cluster-")
        # The database server runs as `postgres` when the tests run as root: it must reach its folder.
        os.chmod(self.folder, 0o755)
        self.instances = instances
        self.port = free_port()
        self.instance_ports = [free_port() for _ in range(instances)]
        self.pg_port = free_port()
        self.tracker = "http://127.0.0.1:%d/announce" % self.port
        env = dict(os.environ, CLUSTER_DIR=self.folder, CLUSTER_INSTANCES=str(instances),
                   CLUSTER_PORT=str(self.port), CLUSTER_INSTANCE_PORTS=" ".join(map(str, self.instance_ports)),
                   CLUSTER_PG_PORT=str(self.pg_port), CLUSTER_REGISTER_INTERVAL=str(register_interval),
                   CLUSTER_CHECK_INTERVAL=check_interval, CLUSTER_EXTRA_CONFIG=extra_config,
                   VOSSA_BUILD_DIR=build_dir())
        self.output_path = os.path.join(self.folder, "start.out")
        self._output = open(self.output_path, "wb")
        self.process = subprocess.Popen([os.path.join(example_dir(), "start.sh")], env=env, stdin=subprocess.DEVNULL,
                                        stdout=self._output, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            wait_until(self._ready, 120, "the cluster's ready line")
        except BaseException:
            self.stop()
            raise

    def _ready(self):
        if self.process.poll() is not None:
            raise AssertionError("start.sh ended:\n" + self.output())
        return "\nready\n" in self.output()

    def output(self):
        with open(self.output_path, "rb") as f:
            return f.read().decode("utf-8", "backslashreplace")

    def instance_folder(self, n):
        return os.path.join(self.folder, "vossa%d" % n)

    def instance_pid(self, n):
        with open(os.path.join(self.instance_folder(n), "vossad.pid")) as f:
            return int(f.read())

    def instance_alive(self, n):
        try:
            os.kill(self.instance_pid(n), 0)
            return True
        except ProcessLookupError:
            return False

    def stop_instance(self, n):
        """SIGTERM to instance n (its machine going away); waits until the process is gone."""
        os.kill(self.instance_pid(n), signal.SIGTERM)
        wait_until(lambda: not self.instance_alive(n), 20, "instance %d to end" % n)

    def instance_log(self, n):
        folder = os.path.join(self.instance_folder(n), "log")
        text = ""
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name), "rb") as f:
                text += f.read().decode("utf-8", "backslashreplace")
        return text

    def instance_config(self, n):
        with open(os.path.join(self.instance_folder(n), "vossac.cfg"), "rb") as f:
            return f.read().decode("latin-1")

    def haproxy_log_lines(self):
        """(client address, client port, server, status, request line) per logged request."""
        try:
            with open(os.path.join(self.folder, "haproxy.log"), "rb") as f:
                text = f.read().decode("latin-1")
        except OSError:
            return []
        return [m.groups() for m in map(LOG_LINE.match, text.splitlines()) if m]

    def pg_password(self):
        with open(os.path.join(self.folder, "pg", "password")) as f:
            return f.read().strip()

    def odbc_connection_string(self):
        return ("DRIVER={PostgreSQL ANSI};Server=127.0.0.1;Port=%d;Database=vossa;UID=vossa;PWD={%s}"
                % (self.pg_port, self.pg_password()))

    def pg_query(self, text):
        """Rows of one query as tuples of texts, run over the private server's socket."""
        result = subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-A", "-t", "-F", "\x1f",
                                 "-h", os.path.join(self.folder, "pg", "socket"), "-p", str(self.pg_port),
                                 "-U", "vossa", "-d", "vossa", "-c", text],
                                capture_output=True, text=True, timeout=60)
        if result.returncode != 0:
            raise RuntimeError("psql failed: " + result.stderr)
        return [tuple(line.split("\x1f")) for line in result.stdout.splitlines() if line]

    def stop(self):
        """The script's own orderly stop (HAProxy, instances, database); a kill when it hangs."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(60)
            except subprocess.TimeoutExpired:
                _end_group(self.process)
        data = os.path.join(self.folder, "pg", "data")
        if os.path.exists(os.path.join(data, "postmaster.pid")):
            bins = sorted(glob.glob("/usr/lib/postgresql/*/bin/pg_ctl"))
            command = [bins[-1], "-D", data, "-m", "immediate", "-w", "stop"]
            if os.geteuid() == 0:
                command = ["runuser", "-u", "postgres", "--"] + command
            subprocess.run(command, capture_output=True, timeout=60)
        self._output.close()
        if not os.environ.get("VOSSA_KEEP_TEMP"):
            shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
