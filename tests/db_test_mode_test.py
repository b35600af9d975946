"""vossad -test as a process against the embedded SQLite database, reached as an ODBC data source
named in a private odbc.ini (ODBCINI) or through a connection string: the exact output, the masked
password, exit status 1, and a vossac.cfg left as it was."""

import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import unittest

BUILD = os.environ.get("VOSSA_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
SOURCE = os.environ.get("VOSSA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), ".."))
VOSSAD = os.path.join(BUILD, "vossad")


def run_test_mode(folder, odbc_ini):
    """Runs vossad -test in folder; returns (exit status, stdout bytes, stderr bytes, log bytes)."""
    env = dict(os.environ, ODBCINI=odbc_ini)
    result = subprocess.run([VOSSAD, "-test"], cwd=folder, env=env, capture_output=True,
                            stdin=subprocess.DEVNULL, timeout=60)
    log = b""
    log_dir = os.path.join(folder, "log")
    if os.path.isdir(log_dir):
        for name in sorted(os.listdir(log_dir)):
            with open(os.path.join(log_dir, name), "rb") as f:
                log += f.read()
    return result.returncode, result.stdout, result.stderr, log


class TestModeWithSqlite(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="vossa-testmode-")
        os.mkdir(os.path.join(self.folder, "log"))
        self.database = os.path.join(self.folder, "vossa.db")
        with open(os.path.join(SOURCE, "sql", "sqlite.sql")) as f:
            schema = f.read()
        with sqlite3.connect(self.database) as db:
            db.executescript(schema)
        self.odbc_ini = os.path.join(self.folder, "odbc.ini")
        with open(self.odbc_ini, "w") as f:
            f.write(f"[vossa_test]\nDriver = SQLite3\nDatabase = {self.database}\n")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def write_config(self, text):
        path = os.path.join(self.folder, "vossac.cfg")
        with open(path, "wb") as f:
            f.write(text)
        return path

    def add_stats_row(self):
        with sqlite3.connect(self.database) as db:
            db.execute("insert into statsTable (completed, connected, transferred, trackerAndinfo, ltime)"
                       " values (1, 2, 0, 'http://t/announce|00', '2024-01-01 00:00:00')")

    def test_reports_whether_statstable_has_a_row(self):
        config = b"db_dsn = vossa_test\r\ndb_user = site\r\ndb_password = hunter2\r\n"
        for rows, shown in ((0, b"0"), (1, b"1")):
            with self.subTest(rows=rows):
                if rows:
                    self.add_stats_row()
                path = self.write_config(config)
                status, out, err, log = run_test_mode(self.folder, self.odbc_ini)
                self.assertEqual(status, 1)
                self.assertTrue(out.endswith(b" using ->dsn:vossa_test,user:site,password:****\r\n"
                                             b"Database test finished! " + shown), out)
                for text in (out, err, log):
                    self.assertNotIn(b"hunter2", text)
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), config)

    def test_empty_settings_take_the_defaults_in_memory_only(self):
        # db_password present but empty ("db_password =" reads as an entry with empty key and value),
        # db_user and db_dsn missing: the defaults user, dsn and tamarind are used, the password only
        # masked, and the file stays as it was.
        config = b"db_password =\r\n"
        path = self.write_config(config)
        status, out, err, log = run_test_mode(self.folder, self.odbc_ini)
        self.assertEqual(status, 1)
        self.assertIn(b" using ->dsn:dsn,user:user,password:****\r\n", out)
        self.assertIn(b"Connect error:\r\n  [unixODBC][Driver Manager]Data source name not found", log)
        self.assertNotIn(b"Database test finished!", out)
        for text in (out, err, log):
            self.assertNotIn(b"tamarind", text)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), config)

    def test_missing_config_file_is_not_created(self):
        status, out, _, log = run_test_mode(self.folder, self.odbc_ini)
        self.assertEqual(status, 1)
        self.assertIn(b" using ->dsn:dsn,user:user,password:****\r\n", out)
        self.assertFalse(os.path.exists(os.path.join(self.folder, "vossac.cfg")))

    def test_a_connection_string_is_the_data_source_tested(self):
        # The tracker connects with db_connstring when it is set; the check must test that source,
        # not the named one beside it, which here does not exist.
        self.add_stats_row()
        config = ("db_dsn = no_such_source\r\ndb_connstring = Driver=SQLite3;Database=%s;PWD=hunter2\r\n"
                  % self.database).encode()
        path = self.write_config(config)
        status, out, err, log = run_test_mode(self.folder, self.odbc_ini)
        self.assertEqual(status, 1)
        self.assertTrue(out.endswith(b" using ->connstring:Driver=SQLite3;Database=" + self.database.encode()
                                     + b";PWD=****\r\nDatabase test finished! 1"), out)
        for text in (out, err, log):
            self.assertNotIn(b"hunter2", text)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), config)

    def test_missing_statstable_reports_the_execute_error(self):
        with sqlite3.connect(self.database) as db:
            db.execute("drop table statsTable")
        self.write_config(b"db_dsn = vossa_test\r\n")
        status, out, _, log = run_test_mode(self.folder, self.odbc_ini)
        self.assertEqual(status, 1)
        self.assertIn(b"Execute error:\r\n  [SQLite]no such table: statsTable", log)
        self.assertNotIn(b"Database test finished!", out)


if __name__ == "__main__":
    unittest.main()
