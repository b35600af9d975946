"""Helpers for the upload component's process tests: multipart bodies as browsers lay them out, the
built programs, a private component registry, an SQLite database made from the project's schema,
and the example site's upload page run as a CGI program or served by lighttpd (examples/site/start.sh).

    body = multipart([field("title", b"x"), file_part("torrent", "a.torrent", b"...")])
    with SiteFolder() as site:                # temp folder, registry with Quillpost, database, site.cfg
        answer = site.cgi(body)               # upload.cgi run directly: .status, .result, .returncode
        answer = site.cgi(body[:100], content_length=len(body))   # a client that stopped sending
        with site.serve() as url: ...         # lighttpd through start.sh on a free port, until the block ends
        site.rows()                           # metatable rows as dicts
"""

import contextlib
import html
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import tempfile
import time

BOUNDARY = b"----WebKitFormBoundaryV0ssaQu1llp0st"


def source_dir():
    return os.environ.get("VOSSA_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))


def build_dir():
    return os.environ.get("VOSSA_BUILD_DIR", os.path.join(source_dir(), "build"))


def built(*parts):
    return os.path.join(build_dir(), *parts)


def field(name, value):
    return (b"--" + BOUNDARY + b'\r\nContent-Disposition: form-data; name="' + name.encode() + b'"\r\n\r\n' +
            value + b"\r\n")


def file_part(name, filename, data, content_type=b"application/x-bittorrent"):
    fn = filename.encode() if isinstance(filename, str) else filename
    return (b"--" + BOUNDARY + b'\r\nContent-Disposition: form-data; name="' + name.encode() + b'"; filename="' + fn +
            b'"\r\nContent-Type: ' + content_type + b"\r\n\r\n" + data + b"\r\n")


def multipart(parts):
    return b"".join(parts) + b"--" + BOUNDARY + b"--\r\n"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, process, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise AssertionError("the server ended before listening")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("nothing listens on port %d" % port)


class Answer:
    def __init__(self, returncode, raw):
        self.returncode = returncode
        self.raw = raw
        head, _, self.body = raw.partition(b"\r\n\r\n")
        match = re.search(rb"^Status: (\d+)", head, re.M)
        self.status = int(match.group(1)) if match else None
        match = re.search(rb'<p id="result">(.*?)</p>', self.body, re.S)
        self.result = (html.unescape(re.sub(r"<[^>]*>", "", match.group(1).decode("utf-8", "replace")))
                       if match else None)


class SiteFolder:
    def __init__(self, max_size=1048576, tracker="http://localhost:6969/announce"):
        self.folder = tempfile.mkdtemp(prefix="upload-site-")
        self.run_dir = os.path.join(self.folder, "run")
        self.site_dir = os.path.join(self.run_dir, "site")
        self.torrents = os.path.join(self.site_dir, "torrents")
        self.registry = os.path.join(self.folder, "components.reg")
        self.database = os.path.join(self.run_dir, "vossa.db")
        self.max_size = max_size
        os.makedirs(self.torrents)
        with open(os.path.join(source_dir(), "sql", "sqlite.sql")) as schema:
            db = sqlite3.connect(self.database)
            db.executescript(schema.read())
            db.close()
        with open(os.path.join(self.run_dir, "vossac.cfg"), "w") as cfg:
            cfg.write("tracker = %s\n" % tracker)
        subprocess.run([built("platform", "regsvr"), "-s", built("upload", "libquillpost.so")], check=True,
                       env=self.env(), timeout=30)
        self.config = os.path.join(self.site_dir, "site.cfg")
        with open(self.config, "w") as cfg:
            cfg.write("torrent_folder = %s\ndb_connstring = DRIVER=SQLite3;Database=%s;Timeout=2000\n"
                      "tracker = %s\nmax_size = %d\n" % (self.torrents, self.database, tracker, max_size))

    def env(self, **extra):
        env = dict(os.environ)
        env.update(COMPONENT_REGISTRY=self.registry, **extra)
        return env

    def cgi(self, body, content_length=None, method="POST"):
        env = self.env(REQUEST_METHOD=method, VOSSA_SITE_CONFIG=self.config,
                       CONTENT_LENGTH=str(len(body) if content_length is None else content_length),
                       CONTENT_TYPE="multipart/form-data; boundary=" + BOUNDARY.decode())
        done = subprocess.run([built("examples", "site", "upload.cgi")], input=body, capture_output=True, env=env,
                              timeout=60, cwd=self.folder)
        return Answer(done.returncode, done.stdout)

    @contextlib.contextmanager
    def serve(self):
        """lighttpd started by the site's own start script, on a free port."""
        port = free_port()
        log = open(os.path.join(self.folder, "start.log"), "wb")
        env = self.env(SITE_PORT=str(port), SITE_DIR=self.site_dir, VOSSA_RUN_DIR=self.run_dir,
                       VOSSA_BUILD_DIR=build_dir(), SITE_MAX_SIZE=str(self.max_size))
        process = subprocess.Popen([os.path.join(source_dir(), "examples", "site", "start.sh")], env=env,
                                   stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            wait_for_port(port, process)
            yield "http://127.0.0.1:%d" % port
        finally:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGTERM)
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    os.killpg(process.pid, signal.SIGKILL)
                    process.wait()
            log.close()

    def rows(self):
        db = sqlite3.connect(self.database)
        db.row_factory = sqlite3.Row
        try:
            return [dict(r) for r in db.execute("SELECT * FROM metatable ORDER BY id")]
        finally:
            db.close()

    def saved(self):
        """{name: bytes} of the torrents folder."""
        out = {}
        for name in os.listdir(self.torrents):
            with open(os.path.join(self.torrents, name), "rb") as f:
                out[name] = f.read()
        return out

    def files_outside_torrents(self):
        found = []
        for root, dirs, files in os.walk(self.folder):
            for name in files + dirs:
                path = os.path.join(root, name)
                if not path.startswith(self.torrents):
                    found.append(os.path.relpath(path, self.folder))
        return sorted(found)

    def close(self):
        if not os.environ.get("VOSSA_KEEP_TEMP"):
            shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
