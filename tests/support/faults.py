"""Tools for the fault tests: a tracker started from a chosen build (the sanitizer tree, valgrind, a
service-mode run that stops cleanly), announce loads with latency figures, crowds of idle and
trickling connections, disk faults (read-only folders, a small tmpfs, a file-size limit), resident
memory readings and the state file's acceptance rules.

Usage:

    import os, sys
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
    import faults

    with faults.Tracker(config="no_limit = 0\\n", program=faults.sanitizer_program()) as tracker:
        load = faults.AnnounceLoad(tracker.port, torrents=50, peers=20)
        result = load.run(count=2000, threads=4)      # answers, failures, latency percentiles
        faults.rss_kib(tracker.process.pid)
        tracker.sanitizer_reports()                   # texts of any ASan/UBSan/LSan report

Everything talks to 127.0.0.1 only, and every loop is bounded in count and time.
"""

import contextlib
import os
import resource
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vossad import Vossad, bdecode, exchange, quote_bytes  # noqa: E402

__all__ = ["Tracker", "sanitizer_program", "normal_program", "AnnounceLoad", "describe_load", "IdleCrowd",
           "announce_line", "send_request", "percentile", "accept_queue", "rss_kib", "wait_until",
           "state_problem", "can_mount", "tmpfs", "read_only_folder", "fill_file_system",
           "lower_file_size_limit", "bdecode", "quote_bytes"]


# ----- which program -------------------------------------------------------------------------------

def _build_dir():
    source = os.environ.get("VOSSA_SOURCE_DIR",
                            os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
    return os.environ.get("VOSSA_BUILD_DIR", os.path.join(source, "build"))


def normal_program():
    return os.path.realpath(os.path.join(_build_dir(), "vossad"))


def sanitizer_program():
    """The vossad of the sanitizer tree beside the current build ("<build>-asan", else "build-asan"),
    or None when there is none. VOSSA_SANITIZER_VOSSAD names one explicitly."""
    named = os.environ.get("VOSSA_SANITIZER_VOSSAD")
    if named:
        return named if os.access(named, os.X_OK) else None
    build = os.path.realpath(_build_dir())
    for candidate in (build + "-asan", os.path.join(os.path.dirname(build), "build-asan")):
        program = os.path.join(candidate, "vossad")
        if os.access(program, os.X_OK):
            return program
    return None


# ----- the tracker -----------------------------------------------------------------------------------

class Tracker(Vossad):
    """A Vossad (see vossad.py) run from `program` (default: the normal build), behind an optional
    command `prefix` (valgrind, prlimit ...). With service=True it runs in service mode under a
    notify socket owned by the test, so that stop() (SIGTERM) ends it through its normal exit, which
    is where the leak checkers report. Sanitizer reports go to files in the working folder."""

    def __init__(self, config="", program=None, prefix=(), service=False, env=None, **options):
        self.program = program or normal_program()
        self.prefix = list(prefix)
        self._launch_dir = tempfile.mkdtemp(prefix="vossad-launch-")
        self._notify = None
        environment = dict(os.environ)
        environment.update(env or {})
        self._sanitizer_dir = tempfile.mkdtemp(prefix="vossad-reports-")
        reports = os.path.join(self._sanitizer_dir, "report")
        for name, wanted in (("ASAN_OPTIONS", "detect_leaks=1"), ("UBSAN_OPTIONS", "print_stacktrace=1")):
            given = environment.get(name, "")
            environment[name] = ":".join(o for o in (given, wanted, "log_path=" + reports) if o)
        args = ("-debug",)
        if service:
            args = ()
            self._notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            path = os.path.join(self._launch_dir, "notify")
            self._notify.bind(path)
            environment["NOTIFY_SOCKET"] = path
        self._write_launcher()
        # The launcher is the command only when another program or a prefix is asked for; otherwise the
        # default command stands, which is Wine's vossad.exe where VOSSA_VOSSAD_COMMAND names it.
        command = None if program is None and not self.prefix else [os.path.join(self._launch_dir, "vossad")]
        start = options.pop("start", True)
        super().__init__(config=config, args=args, env=environment, start=False, command=command, **options)
        if start:
            self.start()

    def _write_launcher(self):
        # The command vossad.py starts: runs the chosen program behind its prefix, keeping the
        # process id (exec).
        script = os.path.join(self._launch_dir, "vossad")
        words = " ".join("'%s'" % w.replace("'", "'\\''") for w in self.prefix + [self.program])
        with open(script, "w") as f:
            f.write("#!/bin/sh\nexec %s \"$@\"\n" % words)
        os.chmod(script, 0o755)

    def start(self, seconds=60):
        return super().start(seconds)

    def kill(self):
        """SIGKILL, as a crash or a power cut would end the process; the folder stays and start()
        may run the program again in it."""
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if getattr(self, "_stdout", None) is not None:
            self._stdout.close()
            self._stdout = None

    def stop_cleanly(self, seconds=120):
        """SIGTERM and wait for the process to end by itself; returns its exit status."""
        if self.process is None:
            return None
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(seconds)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                raise AssertionError("vossad did not stop within %d s of SIGTERM" % seconds)
        return self.process.returncode

    def stop(self):
        super().stop()
        if self._notify is not None:
            self._notify.close()
            self._notify = None
        shutil.rmtree(self._launch_dir, ignore_errors=True)

    def sanitizer_reports(self):
        """The texts of every sanitizer report the process wrote so far."""
        texts = []
        console = self.stdout() if self.folder else ""
        for marker in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"):
            if marker in console:
                texts.append(console[console.index(marker):][:4000])
        for name in sorted(os.listdir(self._sanitizer_dir)):
            with open(os.path.join(self._sanitizer_dir, name), "rb") as f:
                texts.append(f.read().decode("utf-8", "backslashreplace"))
        return texts

    def __exit__(self, *exc):
        self.stop()
        shutil.rmtree(self._sanitizer_dir, ignore_errors=True)

    def path(self, *names):
        return os.path.join(self.folder, *names)


# ----- requests ----------------------------------------------------------------------------------------

def announce_line(info_hash, peer_id, port=6881, uploaded=0, downloaded=0, left=0, event=None,
                  extra=""):
    """The request line of one announce, as bytes ending in a line feed."""
    query = "info_hash=%s&peer_id=%s&port=%d&uploaded=%d&downloaded=%d&left=%d" % (
        quote_bytes(info_hash), quote_bytes(peer_id), port, uploaded, downloaded, left)
    if event is not None:
        query += "&event=" + event
    return ("GET /announce?%s%s HTTP/1.0\r\n\r\n" % (query, extra)).encode()


def send_request(port, data, timeout=10):
    """Sends the bytes on a new loopback connection and returns all bytes until the tracker closes."""
    return exchange(port, data, timeout=timeout)


def percentile(values, fraction):
    """The value below which `fraction` of the sorted values lie (nearest rank); None when empty."""
    if not values:
        return None
    ordered = sorted(values)
    rank = min(len(ordered) - 1, max(0, int(round(fraction * len(ordered) + 0.5)) - 1))
    return ordered[rank]


class AnnounceLoad:
    """Announces from `peers` peers over `torrents` torrents, each on its own connection, answered
    when the reply starts with "HTTP/1.1 200". Info hashes and peer ids are derived from `seed` so
    that two loads with the same seed hit the same torrents."""

    def __init__(self, port, torrents=100, peers=20, seed=1, event_every=0):
        self.port = port
        self.torrents = [(b"%08d" % (seed * 1000003 + t)).rjust(20, b"T") for t in range(torrents)]
        self.peer_ids = [(b"-FL0001-%012d" % (seed * 1000003 + p)) for p in range(peers)]
        self.event_every = event_every

    def request(self, number):
        info_hash = self.torrents[number % len(self.torrents)]
        peer_id = self.peer_ids[(number // len(self.torrents)) % len(self.peer_ids)]
        event = None
        if self.event_every and number % self.event_every == 0:
            event = "started"
        return announce_line(info_hash, peer_id, port=1024 + number % 50000, left=number % 3, event=event)

    def run(self, count=1000, threads=4, seconds=120, timeout=10):
        """Sends `count` announces from `threads` threads, stopping early after `seconds`. Returns a
        dict: sent, answered, failed, errors (first few), latencies (seconds), rate (per second)."""
        latencies = []
        errors = []
        counters = {"sent": 0, "answered": 0, "failed": 0}
        lock = threading.Lock()
        next_number = [0]
        deadline = time.monotonic() + seconds

        def worker():
            while time.monotonic() < deadline:
                with lock:
                    number = next_number[0]
                    if number >= count:
                        return
                    next_number[0] += 1
                    counters["sent"] += 1
                started = time.monotonic()
                try:
                    reply = send_request(self.port, self.request(number), timeout)
                    ok = reply.startswith(b"HTTP/1.1 200")
                    problem = None if ok else reply[:80]
                except OSError as error:
                    ok, problem = False, repr(error)
                took = time.monotonic() - started
                with lock:
                    if ok:
                        counters["answered"] += 1
                        latencies.append(took)
                    else:
                        counters["failed"] += 1
                        if len(errors) < 5:
                            errors.append(problem)

        began = time.monotonic()
        workers = [threading.Thread(target=worker, daemon=True) for _ in range(threads)]
        for w in workers:
            w.start()
        for w in workers:
            w.join(seconds + timeout + 5)
        elapsed = time.monotonic() - began
        result = dict(counters)
        result.update(errors=errors, latencies=latencies, seconds=elapsed,
                      rate=result["answered"] / elapsed if elapsed > 0 else 0.0)
        return result


def describe_load(result):
    """One line of figures for a load result."""
    lat = result["latencies"]
    share = 100.0 * result["answered"] / result["sent"] if result["sent"] else 0.0

    def ms(fraction):
        value = percentile(lat, fraction)
        return "-" if value is None else "%.1f" % (value * 1000)

    return ("%d sent, %d answered (%.2f%%), %d failed; %.0f/s; latency ms p50 %s p90 %s p99 %s max %s"
            % (result["sent"], result["answered"], share, result["failed"], result["rate"],
               ms(0.50), ms(0.90), ms(0.99), ms(1.0)))


class IdleCrowd:
    """`count` connections that send nothing (trickle=False) or one byte of a request line every
    `trickle_seconds` (trickle=True), held from one background thread. A connection the tracker
    closes is counted and, with reconnect=True, opened again, as a hostile client would; the crowd
    stops by itself after `seconds`."""

    def __init__(self, port, count, trickle=False, trickle_seconds=1.0, reconnect=True, seconds=60):
        self.port = port
        self.count = count
        self.trickle = trickle
        self.trickle_seconds = trickle_seconds
        self.reconnect = reconnect
        self.seconds = seconds
        self.opened = 0
        self.closed_by_tracker = 0
        self.refused = 0
        self.lifetimes = []  # seconds from connect to the tracker's close
        self._open_now = 0
        self._stop = threading.Event()
        self._thread = None
        self._payload = b"GET /announce?info_hash=" + b"A" * 4000  # never a line feed

    def __enter__(self):
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        self._stop.set()
        if self._thread is not None:
            self._thread.join(30)

    def open_count(self):
        return self._open_now

    def _open_one(self, selector):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        try:
            sock.connect_ex(("127.0.0.1", self.port))
        except OSError:
            sock.close()
            self.refused += 1
            return
        state = {"opened": time.monotonic(), "sent": 0, "next": time.monotonic() + self.trickle_seconds}
        selector.register(sock, selectors.EVENT_READ, state)
        self.opened += 1

    def _run(self):
        selector = selectors.DefaultSelector()
        deadline = time.monotonic() + self.seconds
        to_open = self.count
        while not self._stop.is_set() and time.monotonic() < deadline:
            # Connect only while the listen backlog has room: a burst beyond it leaves silent
            # clients that believe they are connected (SYN cookies) while the tracker never saw them.
            while to_open > 0 and accept_queue(self.port) < 4:
                self._open_one(selector)
                to_open -= 1
            for key, _ in selector.select(timeout=0.01 if to_open else 0.1):
                sock = key.fileobj
                try:
                    data = sock.recv(4096)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    data = b""
                if data:
                    continue  # an answer; the close follows
                self.lifetimes.append(time.monotonic() - key.data["opened"])
                self.closed_by_tracker += 1
                selector.unregister(sock)
                sock.close()
                if self.reconnect and not self._stop.is_set():
                    to_open += 1
            if self.trickle:
                now = time.monotonic()
                for key in list(selector.get_map().values()):
                    state = key.data
                    if now >= state["next"] and state["sent"] < len(self._payload):
                        try:
                            key.fileobj.send(self._payload[state["sent"]:state["sent"] + 1])
                            state["sent"] += 1
                        except OSError:
                            pass
                        state["next"] = now + self.trickle_seconds
            self._open_now = len(selector.get_map())
        for key in list(selector.get_map().values()):
            key.fileobj.close()
        selector.close()
        self._open_now = 0


def accept_queue(port):
    """How many connections wait in the listen backlog of the socket listening on `port` (0 when
    there is none)."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                        return int(fields[4].split(":")[1], 16)
        except OSError:
            continue
    return 0


# ----- the process -------------------------------------------------------------------------------------

def rss_kib(pid):
    """Resident memory of the process in KiB (VmRSS)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for process %d" % pid)


def wait_until(condition, seconds, what, step=0.05):
    """Polls `condition` until it holds; raises AssertionError naming `what` after `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step)
    raise AssertionError("timed out after %.0f s waiting for %s" % (seconds, what))


# ----- the state file ------------------------------------------------------------------------------------

def state_problem(data):
    """None when the bytes are a state file the tracker adopts at start (a dictionary of torrents,
    each a dictionary of 20-byte peer ids to records with "ip" text, "port" >= 1 and "left" >= 0);
    otherwise a short text saying what is wrong."""
    try:
        state = bdecode(data)
    except (ValueError, IndexError) as error:
        return "does not decode: %s" % error
    if not isinstance(state, dict):
        return "top level is not a dictionary"
    for info_hash, peers in state.items():
        if not isinstance(peers, dict):
            return "torrent %r is not a dictionary" % info_hash
        for peer_id, record in peers.items():
            if len(peer_id) != 20 or not isinstance(record, dict):
                return "bad peer %r" % peer_id
            if not isinstance(record.get(b"ip"), bytes):
                return "peer %r has no ip" % peer_id
            port, left = record.get(b"port"), record.get(b"left")
            if not isinstance(port, int) or port < 1 or not isinstance(left, int) or left < 0:
                return "peer %r has a bad port or left" % peer_id
    return None


# ----- disk faults ---------------------------------------------------------------------------------------

def can_mount():
    """True when this process may mount file systems (root with mount privileges)."""
    if os.geteuid() != 0 or shutil.which("mount") is None:
        return False
    probe = tempfile.mkdtemp(prefix="vossa-mount-probe-")
    try:
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", probe],
                                 capture_output=True, timeout=30).returncode == 0
        if mounted:
            subprocess.run(["umount", probe], capture_output=True, timeout=30)
        return mounted
    finally:
        os.rmdir(probe)


@contextlib.contextmanager
def tmpfs(folder, size_bytes):
    """Mounts a tmpfs of the given size on the folder for the duration of the block."""
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=0755" % size_bytes, "tmpfs", folder],
                   check=True, capture_output=True, timeout=30)
    try:
        yield folder
    finally:
        subprocess.run(["umount", "-l", folder], capture_output=True, timeout=30)


@contextlib.contextmanager
def read_only_folder(folder):
    """Makes the folder unwritable for the duration of the block: by its mode bits for an ordinary
    user; for root, whom mode bits do not stop, by a read-only bind mount of the folder on itself."""
    if os.geteuid() != 0:
        mode = os.stat(folder).st_mode & 0o7777
        os.chmod(folder, 0o555)
        try:
            yield folder
        finally:
            os.chmod(folder, mode)
        return
    subprocess.run(["mount", "--bind", folder, folder], check=True, capture_output=True, timeout=30)
    try:
        subprocess.run(["mount", "-o", "remount,bind,ro", folder], check=True, capture_output=True,
                       timeout=30)
        yield folder
    finally:
        subprocess.run(["umount", "-l", folder], capture_output=True, timeout=30)


def fill_file_system(folder, name="filler"):
    """Writes a file into the folder until its file system has no room left; returns its path."""
    path = os.path.join(folder, name)
    block = b"\0" * 4096
    with open(path, "wb", buffering=0) as f:
        try:
            while True:
                f.write(block)
        except OSError:
            pass
        # A partial block may still fit.
        try:
            while True:
                f.write(b"\0")
        except OSError:
            pass
    return path


def lower_file_size_limit(pid, limit_bytes):
    """Sets the process's RLIMIT_FSIZE soft limit, as a quota or a small volume would bound it."""
    _, hard = resource.prlimit(pid, resource.RLIMIT_FSIZE)
    resource.prlimit(pid, resource.RLIMIT_FSIZE, (limit_bytes, hard))

