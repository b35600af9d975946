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
