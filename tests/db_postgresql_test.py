"""The database tests on PostgreSQL through psqlODBC: a private cluster with the schema, the same
connection and statement cases the SQLite run has (the db_tests program, pointed at the cluster),
and vossad -test reaching the cluster as an ODBC data source with user and password."""

import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from pgcluster import PgCluster  # noqa: E402

BUILD = os.environ.get("VOSSA_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
DB_TESTS = os.path.join(BUILD, "db", "db_tests")
VOSSAD = os.path.join(BUILD, "vossad")
DSN = "vossa_pg"


@unittest.skipUnless(PgCluster.available(), "PostgreSQL or psqlODBC is not installed")
class PostgresqlTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pg = PgCluster()
        try:
            cls.pg.start()
        except BaseException:
            cls.pg.stop()
            raise
        cls.folder = tempfile.mkdtemp(prefix="vossa-pgtest-")
        cls.odbc_ini = os.path.join(cls.folder, "odbc.ini")
        with open(cls.odbc_ini, "w") as f:
            f.write(cls.pg.odbc_ini_section(DSN))

    @classmethod
    def tearDownClass(cls):
        cls.pg.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_connection_and_statement_cases(self):
        env = dict(os.environ,
                   VOSSA_TEST_DB_ENGINE="postgresql",
                   VOSSA_TEST_DB_CONNSTRING=self.pg.odbc_connection_string(),
                   VOSSA_TEST_DB_DSN=DSN,
                   VOSSA_TEST_DB_USER=self.pg.user,
                   VOSSA_TEST_DB_PASSWORD=self.pg.password,
                   ODBCINI=self.odbc_ini)
        result = subprocess.run([DB_TESTS, "--gtest_brief=1"], env=env, capture_output=True, text=True,
                                timeout=300)
        sys.stdout.write(result.stdout[-4000:])
        self.assertEqual(result.returncode, 0, result.stdout[-8000:] + result.stderr[-2000:])
        # Only the cases that need a given data source or engine may skip; here none does.
        self.assertNotIn("SKIPPED", result.stdout)

    def run_test_mode(self, config):
        folder = tempfile.mkdtemp(prefix="vossa-pgtestmode-", dir=self.folder)
        os.mkdir(os.path.join(folder, "log"))
        path = os.path.join(folder, "vossac.cfg")
        with open(path, "wb") as f:
            f.write(config)
        result = subprocess.run([VOSSAD, "-test"], cwd=folder, env=dict(os.environ, ODBCINI=self.odbc_ini),
                                capture_output=True, stdin=subprocess.DEVNULL, timeout=60)
        log = b""
        for name in sorted(os.listdir(os.path.join(folder, "log"))):
            with open(os.path.join(folder, "log", name), "rb") as f:
                log += f.read()
        with open(path, "rb") as f:
            self.assertEqual(f.read(), config, "test mode changed vossac.cfg")
        return result.returncode, result.stdout, result.stderr, log

    def test_test_mode_with_user_and_password(self):
        secret = self.pg.password.encode()
        config = b"db_dsn = " + DSN.encode() + b"\r\ndb_user = " + self.pg.user.encode() + \
            b"\r\ndb_password = " + secret + b"\r\n"
        self.pg.sql("delete from statsTable")
        status, out, err, log = self.run_test_mode(config)
        self.assertEqual(status, 1)
        self.assertTrue(out.endswith(b" using ->dsn:vossa_pg,user:vossa,password:****\r\n"
                                     b"Database test finished! 0"), out)
        self.pg.sql("insert into statsTable (trackerAndinfo, ltime) values ('x|y', '2024-01-01 00:00:00')")
        status, out, err, log = self.run_test_mode(config)
        self.assertEqual(status, 1)
        self.assertTrue(out.endswith(b"Database test finished! 1"), out)
        for text in (out, err, log):
            self.assertNotIn(secret, text)

        # A wrong password: the server's refusal is logged, the password never shows.
        wrong = b"not-" + secret
        status, out, err, log = self.run_test_mode(config.replace(secret, wrong))
        self.assertEqual(status, 1)
        self.assertIn(b"Connect error:\r\n  ", log)
        self.assertIn(b"password authentication failed", log)
        self.assertNotIn(b"Database test finished!", out)
        for text in (out, err, log):
            self.assertNotIn(secret, text)

    def test_test_mode_default_password(self):
        # With no db_password the built-in default is what reaches the server.
        self.pg.sql("ALTER ROLE vossa PASSWORD 'tamarind'")
        try:
            status, out, err, log = self.run_test_mode(b"db_dsn = vossa_pg\r\ndb_user = vossa\r\n")
        finally:
            quoted = self.pg.password.replace("'", "''")
            self.pg.sql(f"ALTER ROLE vossa PASSWORD '{quoted}'")
        self.assertEqual(status, 1)
        self.assertIn(b" using ->dsn:vossa_pg,user:vossa,password:****\r\n", out)
        self.assertIn(b"Database test finished! ", out)
        for text in (out, err, log):
            self.assertNotIn(b"tamarind", text)

    def run_tracker_announce(self, config_lines, info_hash):
        """Starts vossad -debug with the given settings on a free port, waits until it serves, sends
        one "started" announce, stops it; returns its console output and the day's log."""
        folder = tempfile.mkdtemp(prefix="vossa-pgtracker-", dir=self.folder)
        os.mkdir(os.path.join(folder, "log"))
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        with open(os.path.join(folder, "vossac.cfg"), "wb") as f:
            f.write(b"".join(line + b"\r\n" for line in config_lines + [b"port = %d" % port]))
        process = subprocess.Popen([VOSSAD, "-debug"], cwd=folder, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   env=dict(os.environ, ODBCINI=self.odbc_ini))
        output = b""
        try:
            deadline = time.monotonic() + 60
            while b"Debug Mode Started!" not in output and time.monotonic() < deadline:
                ready, _, _ = select.select([process.stdout], [], [], deadline - time.monotonic())
                chunk = os.read(process.stdout.fileno(), 4096) if ready else b""
                if not chunk:
                    break
                output += chunk
            self.assertIn(b"Debug Mode Started!", output)
            query = urllib.parse.urlencode({
                "info_hash": info_hash, "peer_id": b"-VS0001-abcdefghijkl", "port": "51413",
                "uploaded": "0", "downloaded": "0", "left": "0", "event": "started"})
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/announce?{query}", timeout=30) as answer:
                answer.read()
        finally:
            process.terminate()
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            output += process.stdout.read()
            process.stdout.close()
        log = b""
        for name in sorted(os.listdir(os.path.join(folder, "log"))):
            with open(os.path.join(folder, "log", name), "rb") as f:
                log += f.read()
        return output, log

    def test_tracker_reaches_postgresql_by_connection_string_or_data_source(self):
        # The two ways docs/operating.md shows: a connection string, and a data source in odbc.ini with
        # user and password beside it.
        secret = self.pg.password.encode()
        connection_string = self.pg.odbc_connection_string().encode()
        cases = [
            ("connection string", [b"db_connstring = " + connection_string],
             b"connect using: " + connection_string.replace(b"PWD={" + secret + b"}", b"PWD=****")),
            ("data source", [b"db_dsn = " + DSN.encode(), b"db_user = vossa", b"db_password = " + secret],
             b"using: vossa_pg,vossa,****"),
        ]
        for number, (name, lines, shown) in enumerate(cases):
            with self.subTest(name):
                self.pg.sql("delete from statsTable")
                info_hash = bytes([number]) * 20
                output, log = self.run_tracker_announce(lines, info_hash)
                self.assertIn(shown + b"\r\n", output)
                self.assertIn(b"Database test finished! 0", output)
                self.assertNotIn(b"error", output.lower())
                for text in (output, log):
                    self.assertNotIn(secret, text)
                rows = self.pg.query("select completed, connected, transferred, trackerAndinfo from statsTable")
                self.assertEqual(len(rows), 1, rows)
                self.assertEqual(rows[0][:3], ("1", "0", "0"))
                self.assertTrue(rows[0][3].endswith("|" + info_hash.hex()), rows)


if __name__ == "__main__":
    unittest.main()
