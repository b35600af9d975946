"""Run the built vossad in a temporary folder for process-level tests.

Usage:

    import os, sys
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
    from vossad import Vossad, run_once, bdecode, quote_bytes

    with Vossad(config="no_limit = 0\\n") as tracker:     # vossac.cfg content (text); started at once
        status, headers, body = tracker.get("/")           # a GET over a fresh connection
        raw = tracker.request(b"GET / HTTP/1.0\\n")         # any bytes in, every byte of the answer out
        status, headers, body = tracker.announce(info_hash=b"\\x01" * 20, peer_id=b"-XX0001-abcdefghijkl",
                                                 port=6881, uploaded=0, downloaded=0, left=0,
                                                 event="started")   # bytes values are %-escaped
        answer = bdecode(body)                             # {b"interval": 1800, b"peers": [...]}
        sock = tracker.connect()                           # a connected socket to drive by hand
        tracker.stdout(); tracker.log(); tracker.config()  # console output, log/*.log, vossac.cfg now
        tracker.wait_for_output("text", seconds=20)        # waits until stdout holds the text
        tracker.folder, tracker.port, tracker.process      # working folder, port, Popen object

    result = run_once(["-debug"], config="port = 65536\\n")  # runs until the program ends by itself
    result.returncode, result.stdout, result.config          # (fatal start-up errors and the like)

Vossad(config=None, args=("-debug",), port=None, bind="127.0.0.1", log_dir=True, netns=False,
       files=None, start=True, env=None, command=None)
  - config: the text of vossac.cfg; None writes no file. Unless the text already sets `port`
    (a line "port = ..."), the helper appends "port = <a free loopback port>"; unless it sets `bind`
    (or bind is None, or netns is set), it appends "bind = 127.0.0.1", so tests listen on loopback.
    With config=None nothing is added and the tracker takes its defaults (port 6969): use netns=True
    then, which runs vossad in a private network namespace (unshare -n, needs root); the helper's
    connection methods are unavailable there, readiness still works.
  - port: force a port (otherwise a free one is chosen; a start that loses the port to another
    program is retried with a new one).
  - log_dir: make the log folder, so the daily log file can be written.
  - files: {relative name: bytes or text} written into the folder before the start.
  - start(): starts vossad (cwd = the folder, stdin empty, stdout and stderr to files there) and waits
    until it listens on its port and "Debug Mode Started!" is on stdout (both within 30 s);
    raises AssertionError with the output when the program ends first.
  - command: the program to start, as a list (default: vossad_command()).
  - stop(): SIGTERM, then SIGKILL after 10 s; the folder is removed unless VOSSA_KEEP_TEMP is set.
    Safe to call twice; the context manager calls it.

run_once(args, config=None, stdin=b"", timeout=30, log_dir=True, files=None) runs vossad in a new
temporary folder until it ends and returns an object with returncode, stdout (text, undecodable
bytes escaped), config (vossac.cfg after the run, or None) and folder contents read before removal.

vossad_command() is the program the helper starts: the Linux build, or, when VOSSA_VOSSAD_COMMAND
holds a command line (such as "wine /path/to/vossad.exe", with the Wine prefix in the environment),
that command, so the same tests run against the Windows build (tests/windows/vossad_wire_test.py).
The output goes to files, never pipes, as Wine's background processes would keep a pipe open.

bdecode(bytes) -> value (int, bytes, list, dict with bytes keys); quote_bytes(bytes) -> %-escaped text.
bencode(value) -> bytes, for int, str (as UTF-8), bytes, list and dict (keys sorted).
"""

import os
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.parse

__all__ = ["Vossad", "run_once", "bdecode", "quote_bytes", "free_port", "vossad_path", "vossad_command",
           "source_dir"]

_HERE = os.path.dirname(os.path.abspath(__file__))


def source_dir():
    return os.environ.get("VOSSA_SOURCE_DIR", os.path.abspath(os.path.join(_HERE, "..", "..")))


def build_dir():
    return os.environ.get("VOSSA_BUILD_DIR", os.path.join(source_dir(), "build"))


def vossad_path():
    return os.path.realpath(os.path.join(build_dir(), "vossad"))


def vossad_command():
    """The command line that starts vossad, without its arguments."""
    command = os.environ.get("VOSSA_VOSSAD_COMMAND")
    return shlex.split(command) if command else [vossad_path()]


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def quote_bytes(value):
    if isinstance(value, str):
        value = value.encode()
    return urllib.parse.quote_from_bytes(value, safe="")


def bencode(value):
    """The bencoding of an int, str (UTF-8), bytes, list or dict (keys str or bytes, sorted)."""
    if isinstance(value, int):
        return b"i%de" % value
    if isinstance(value, str):
        value = value.encode()
    if isinstance(value, bytes):
        return b"%d:%s" % (len(value), value)
    if isinstance(value, list):
        return b"l" + b"".join(bencode(v) for v in value) + b"e"
    if isinstance(value, dict):
        items = sorted((k.encode() if isinstance(k, str) else k, v) for k, v in value.items())
        return b"d" + b"".join(bencode(k) + bencode(v) for k, v in items) + b"e"
    raise TypeError(value)


def bdecode(data):
    """Decodes one bencoded value that fills `data` exactly; raises ValueError otherwise."""

    def value_at(i):
        c = data[i:i + 1]
        if c == b"i":
            end = data.index(b"e", i)
            return int(data[i + 1:end]), end + 1
        if c == b"l":
            items, i = [], i + 1
            while data[i:i + 1] != b"e":
                item, i = value_at(i)
                items.append(item)
            return items, i + 1
        if c == b"d":
            result, i = {}, i + 1
            while data[i:i + 1] != b"e":
                key, i = value_at(i)
                result[key], i = value_at(i)
            return result, i + 1
        if c.isdigit():
            colon = data.index(b":", i)
            length = int(data[i:colon])
            if colon + 1 + length > len(data):
                raise ValueError("string runs past the end")
            return data[colon + 1:colon + 1 + length], colon + 1 + length
        raise ValueError("no value at byte %d" % i)

    try:
        value, end = value_at(0)
    except IndexError as error:
        raise ValueError("truncated bencoding") from error
    if end != len(data):
        raise ValueError("trailing bytes after the value")
    return value


def read_until_closed(sock):
    """Every byte the peer sends until it closes the connection."""
    chunks = []
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)


def exchange(port, data, source="127.0.0.1", timeout=20):
    """Sends the bytes on a new loopback connection from `source` and returns all bytes until the
    other side closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0)) as sock:
        sock.sendall(data)
        return read_until_closed(sock)


def _has_key(config, key):
    for line in config.splitlines():
        if line.lstrip(" ").split(" ", 1)[0] == key and "=" in line:
            return True
    return False


def _listening(pid, port):
    """True when the network namespace of `pid` has a TCP socket listening on `port`."""
    try:
        with open("/proc/%d/net/tcp" % pid) as table:
            next(table)
            for line in table:
                fields = line.split()
                if fields[3] == "0A" and int(fields[1].split(":")[1], 16) == port:
                    return True
    except OSError:
        return False
    return False


def _text(data):
    return data.decode("utf-8", "backslashreplace")


def _split_answer(raw):
    head, separator, body = raw.partition(b"\n\n")
    if not separator:
        return _text(raw), [], b""
    lines = _text(head).split("\n")
    return lines[0], lines[1:], body


class Vossad:
    def __init__(self, config=None, args=("-debug",), port=None, bind="127.0.0.1", log_dir=True,
                 netns=False, files=None, start=True, env=None, command=None):
        self.args = list(args)
        self.command = list(command) if command is not None else vossad_command()
        self.netns = netns
        self.env = env
        self.process = None
        self.folder = tempfile.mkdtemp(prefix="vossad-")
        self._fixed_port = port
        self._config = config
        self._bind = bind
        if log_dir:
            os.mkdir(os.path.join(self.folder, "log"))
        for name, content in (files or {}).items():
            path = os.path.join(self.folder, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(content.encode() if isinstance(content, str) else content)
        self.port = None
        if start:
            try:
                self.start()
            except BaseException:
                self.stop()
                raise

    # ----- life cycle -----

    def _write_config(self, port):
        if self._config is None:
            return 6969
        text = self._config
        if text and not text.endswith("\n"):
            text += "\n"
        if _has_key(text, "port"):
            port = None
        else:
            text += "port = %d\n" % port
        if self._bind is not None and not self.netns and not _has_key(text, "bind"):
            text += "bind = %s\n" % self._bind
        with open(os.path.join(self.folder, "vossac.cfg"), "w", newline="") as f:
            f.write(text)
        return port

    def start(self, seconds=30):
        for attempt in range(3):
            port = self._write_config(self._fixed_port or free_port())
            if port is None:
                port = self._configured_port()
            self.port = port
            command = self.command + self.args
            if self.netns:
                command = ["unshare", "-n"] + command
            self._stdout = open(os.path.join(self.folder, "stdout.txt"), "wb")
            self.process = subprocess.Popen(
                command, cwd=self.folder, stdin=subprocess.DEVNULL, stdout=self._stdout,
                stderr=subprocess.STDOUT, env=self.env, start_new_session=True)
            if self._wait_ready(seconds):
                return self
            lost_port = "unable to bind master socket to port" in self.stdout()
            if not (lost_port and self._fixed_port is None and attempt < 2):
                raise AssertionError("vossad ended before it was ready (status %s):\n%s"
                                     % (self.process.returncode, self.stdout()))
        raise AssertionError("vossad could not start")

    def _configured_port(self):
        from_file = None
        for line in self._config.splitlines():
            key, _, value = line.partition("=")
            if key.strip() == "port" and from_file is None:
                digits = value.strip().split()[0] if value.strip() else ""
                from_file = int(digits) if digits.lstrip("-").isdigit() else 0
        if from_file is None or from_file < 1:
            return 6969
        return from_file & 0xFFFF

    def _wait_ready(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            if _listening(self.process.pid, self.port) and (
                    self.args[:1] != ["-debug"] or "Debug Mode Started!" in self.stdout()):
                return True
            time.sleep(0.02)
        raise AssertionError("vossad not ready after %d s:\n%s" % (seconds, self.stdout()))

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if getattr(self, "_stdout", None) is not None:
            self._stdout.close()
            self._stdout = None
        if self.folder and not os.environ.get("VOSSA_KEEP_TEMP"):
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    # ----- what the process shows -----

    def _read(self, name):
        try:
            with open(os.path.join(self.folder, name), "rb") as f:
                return _text(f.read())
        except OSError:
            return None

    def stdout(self):
        return self._read("stdout.txt") or ""

    def log(self):
        folder = os.path.join(self.folder, "log")
        if not os.path.isdir(folder):
            return ""
        return "".join(self._read(os.path.join("log", name)) or "" for name in sorted(os.listdir(folder)))

    def config(self):
        return self._read("vossac.cfg")

    def alive(self):
        return self.process is not None and self.process.poll() is None

    def wait_for_output(self, text, seconds=20):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if text in self.stdout():
                return
            if not self.alive():
                break
            time.sleep(0.02)
        raise AssertionError("%r not on vossad's output:\n%s" % (text, self.stdout()))

    # ----- talking to it -----

    def connect(self, timeout=20):
        if self.netns:
            raise AssertionError("no connections into a private network namespace")
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        return sock

    def url(self, path="/"):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def request(self, data, timeout=20):
        """Sends the bytes on a new connection and returns everything until the tracker closes it."""
        with self.connect(timeout) as sock:
            sock.sendall(data)
            return read_until_closed(sock)

    def get(self, target, timeout=20):
        """(status line, header lines, body bytes) of "GET <target> HTTP/1.0"."""
        return _split_answer(self.request(b"GET " + target.encode("latin-1") + b" HTTP/1.0\r\n\r\n", timeout))

    def announce(self, path="/announce", **params):
        """An announce with the given parameters in order; bytes and text values are %-escaped."""
        pairs = []
        for name, value in params.items():
            text = str(value) if isinstance(value, int) else quote_bytes(value)
            pairs.append("%s=%s" % (name, text))
        return self.get(path + "?" + "&".join(pairs))


class _Result:
    pass


def run_once(args, config=None, stdin=b"", timeout=30, log_dir=True, files=None):
    folder = tempfile.mkdtemp(prefix="vossad-")
    try:
        if log_dir:
            os.mkdir(os.path.join(folder, "log"))
        if config is not None:
            with open(os.path.join(folder, "vossac.cfg"), "w", newline="") as f:
                f.write(config)
        for name, content in (files or {}).items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(content.encode() if isinstance(content, str) else content)
        # Through a file outside the folder, whose contents the result lists.
        with tempfile.TemporaryFile() as output:
            completed = subprocess.run(vossad_command() + list(args), cwd=folder, input=stdin,
                                       stdout=output, stderr=subprocess.STDOUT, timeout=timeout)
            output.seek(0)
            completed.stdout = output.read()
        result = _Result()
        result.returncode = completed.returncode
        result.stdout = _text(completed.stdout)
        path = os.path.join(folder, "vossac.cfg")
        result.config = None
        if os.path.exists(path):
            with open(path, "rb") as f:
                result.config = f.read().decode("latin-1")
        result.files = sorted(os.listdir(folder))
        return result
    finally:
        shutil.rmtree(folder, ignore_errors=True)
