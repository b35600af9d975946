"""A private PostgreSQL cluster for tests: made in a temporary folder, listening on a free loopback
port only, with one database holding the tracker's schema, and removed again at the end.

Usage:

    import sys, os
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
    from pgcluster import PgCluster

    with PgCluster() as pg:                 # initdb, start, create role + database + schema
        conn = pg.odbc_connection_string()  # DRIVER=PostgreSQL ANSI;Server=127.0.0.1;Port=...;...
        pg.sql("insert into statsTable ...")          # run SQL as the database owner
        rows = pg.query("select completed from statsTable")  # -> list of tuples of texts
        pg.halt(); pg.resume()              # an outage: server stopped, started again, data kept

Or without `with`: `pg = PgCluster(); pg.start(); ...; pg.stop()` (stop is safe to call twice and
also runs at interpreter exit). `PgCluster.available()` tells whether PostgreSQL and psqlODBC are
installed, so a test can skip cleanly where they are not.

The server runs as the `postgres` user when the test runs as root (initdb refuses root), as the
current user otherwise. Connections by TCP need the password (`pg.password`); the server's own
socket folder (`pg.socket_dir`) is trusted for local administration.
"""

import atexit
import glob
import os
import shutil
import socket
import subprocess
import tempfile

__all__ = ["PgCluster"]

_SOURCE_DIR = os.environ.get(
    "VOSSA_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))


def _bin_dir():
    """The newest /usr/lib/postgresql/<version>/bin that holds initdb, or None."""
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"),
                   key=lambda p: int(p.split("/")[4]) if p.split("/")[4].isdigit() else 0)
    return os.path.dirname(found[-1]) if found else None


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _odbc_driver_registered(name):
    try:
        out = subprocess.run(["odbcinst", "-q", "-d"], capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.SubprocessError):
        return False
    return f"[{name}]" in out.stdout


class PgCluster:
    """One private cluster. Attributes after start(): port, socket_dir, database, user, password."""

    ODBC_DRIVER = "PostgreSQL ANSI"

    def __init__(self, database="vossa", user="vossa", password="s3cret'pw", schema=True):
        self.database = database
        self.user = user
        self.password = password
        self.schema = schema
        self.port = None
        self.folder = None
        self.socket_dir = None
        self._data_dir = None
        self._bin = _bin_dir()
        self._started = False

    @staticmethod
    def available():
        """True when initdb, pg_ctl, psql and the psqlODBC driver are installed."""
        return (_bin_dir() is not None and shutil.which("psql") is not None
                and _odbc_driver_registered(PgCluster.ODBC_DRIVER))

    # --- lifecycle -------------------------------------------------------------------------

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def start(self):
        """Creates and starts the cluster, then the role, the database and (if asked) the schema."""
        if self._bin is None:
            raise RuntimeError("PostgreSQL server programs not found under /usr/lib/postgresql")
        self.folder = tempfile.mkdtemp(prefix="vossa-pg-")
        self._data_dir = os.path.join(self.folder, "data")
        self.socket_dir = os.path.join(self.folder, "socket")
        os.mkdir(self.socket_dir)
        if os.geteuid() == 0:
            shutil.chown(self.folder, "postgres", "postgres")
            shutil.chown(self.socket_dir, "postgres", "postgres")
        atexit.register(self.stop)
        self._as_server_user([
            os.path.join(self._bin, "initdb"), "-D", self._data_dir, "-U", "postgres",
            "--auth-local=trust", "--auth-host=scram-sha-256", "--encoding=UTF8", "--locale=C",
            "--no-sync"])
        self.port = _free_port()
        # fsync off is safe for a test server: a crash of its processes leaves written WAL with the
        # operating system. Commits stay synchronous, or a crash would lose commits already answered.
        self._options = (f"-c listen_addresses=127.0.0.1 -p {self.port} -k {self.socket_dir} "
                         "-c fsync=off -c full_page_writes=off")
        self._server_start()
        quoted_password = self.password.replace("'", "''")
        self._psql("postgres", "postgres",
                   f"CREATE ROLE {self.user} LOGIN PASSWORD '{quoted_password}'")
        self._psql("postgres", "postgres", f"CREATE DATABASE {self.database} OWNER {self.user}")
        if self.schema:
            with open(os.path.join(_SOURCE_DIR, "sql", "postgresql.sql")) as f:
                self.sql(f.read())

    def halt(self, mode="fast"):
        """Stops the server but keeps the cluster, as in a database outage: "fast" ends the
        sessions with a message to the clients, "immediate" as a crash would."""
        if self._started:
            self._started = False
            self._as_server_user([os.path.join(self._bin, "pg_ctl"), "-D", self._data_dir,
                                  "-m", mode, "-w", "-t", "60", "stop"])

    def resume(self):
        """Starts a halted server again, on the same port and with the same data."""
        if not self._started:
            self._server_start()

    def _server_start(self):
        self._as_server_user([
            os.path.join(self._bin, "pg_ctl"), "-D", self._data_dir, "-l",
            os.path.join(self.folder, "server.log"), "-o", self._options, "-w", "-t", "60", "start"])
        self._started = True

    def stop(self):
        """Stops the server at once and removes the folder. Safe to call more than once."""
        if self._started:
            self._started = False
            try:
                self._as_server_user([os.path.join(self._bin, "pg_ctl"), "-D", self._data_dir,
                                      "-m", "immediate", "-w", "-t", "60", "stop"])
            except subprocess.CalledProcessError:
                pass
        if self.folder is not None:
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None

    # --- use -------------------------------------------------------------------------------

    def odbc_connection_string(self, password=None):
        """An ODBC connection string for psqlODBC that reaches the database by TCP as the user."""
        secret = self.password if password is None else password
        # Braces keep ';' or '}' in the password from ending the attribute; '}' doubles inside.
        braced = "{" + secret.replace("}", "}}") + "}"
        return (f"DRIVER={{{self.ODBC_DRIVER}}};Server=127.0.0.1;Port={self.port};"
                f"Database={self.database};UID={self.user};PWD={braced}")

    def odbc_ini_section(self, name):
        """An odbc.ini section that names this database as the data source `name` (no password:
        a data source connect passes user and password separately)."""
        return (f"[{name}]\nDriver = {self.ODBC_DRIVER}\nServername = 127.0.0.1\n"
                f"Port = {self.port}\nDatabase = {self.database}\n")

    def sql(self, text):
        """Runs SQL text (several statements allowed) in the database as its owner."""
        return self._psql(self.database, self.user, text)

    def superuser_sql(self, text):
        """Runs SQL in the database as the cluster's superuser (roles, grants, schema rights)."""
        return self._psql(self.database, "postgres", text)

    def query(self, text):
        """Runs one query and returns its rows as tuples of texts (NULL as None)."""
        out = self._psql(self.database, self.user, text, rows=True)
        rows = []
        for line in out.split("\n"):
            if line == "":
                continue
            rows.append(tuple(None if v == "\\N" else v for v in line.split("\x1f")))
        return rows

    # --- inside ----------------------------------------------------------------------------

    def _psql(self, database, user, text, rows=False):
        command = ["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", self.socket_dir, "-p",
                   str(self.port), "-U", user, "-d", database]
        if rows:
            command += ["-A", "-t", "-F", "\x1f", "-P", "null=\\N"]
        result = subprocess.run(command, input=text, capture_output=True, text=True, timeout=60)
        if result.returncode != 0:
            raise RuntimeError(f"psql failed: {result.stderr.strip()}")
        return result.stdout

    def _as_server_user(self, command):
        if os.geteuid() == 0:
            command = ["runuser", "-u", "postgres", "--"] + command
        subprocess.run(command, check=True, capture_output=True, timeout=120, cwd="/")
