"""The run folder that the README's run command prepares (scripts/prepare_run.sh): an SQLite database
made from the schema and a first vossac.cfg that reaches it through the SQLite3 ODBC driver, so that
vossad -debug started there has a working database with no further step; what exists is kept."""

import os
import select
import shutil
import socket
import sqlite3
import stat
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

BUILD = os.environ.get("VOSSA_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
SOURCE = os.environ.get("VOSSA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), ".."))
VOSSAD = os.path.join(BUILD, "vossad")
PREPARE = os.path.join(SOURCE, "scripts", "prepare_run.sh")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def prepare(folder):
    subprocess.run([PREPARE, folder], check=True, capture_output=True, timeout=60)


class RunFolderTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="vossa-run-")
        self.run_folder = os.path.join(self.folder, "run")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def test_prepares_database_and_config(self):
        prepare(self.run_folder)
        self.assertTrue(os.path.isdir(os.path.join(self.run_folder, "log")))
        with sqlite3.connect(os.path.join(self.run_folder, "vossa.db")) as db:
            tables = {row[0] for row in db.execute("select name from sqlite_master where type='table'")}
        # trackerJournal is the statistics journal's ledger (used with db_journal on only).
        self.assertEqual(tables, {"statsTable", "metatable", "trackerJournal"})
        config = os.path.join(self.run_folder, "vossac.cfg")
        with open(config, "rb") as f:
            text = f.read()
        self.assertRegex(text, rb"^db_connstring = DRIVER=[^;\r\n]+;Database=vossa.db;Timeout=2000\r\n"
                               rb"db_journal = 1\r\ndb_call_bound = 30\r\n$")
        self.assertEqual(stat.S_IMODE(os.stat(config).st_mode), 0o600)

    def test_keeps_what_exists(self):
        prepare(self.run_folder)
        config = os.path.join(self.run_folder, "vossac.cfg")
        mine = b"db_dsn = mine\r\n"
        with open(config, "wb") as f:
            f.write(mine)
        with sqlite3.connect(os.path.join(self.run_folder, "vossa.db")) as db:
            db.execute("insert into metatable (torrentlocalpath) values ('kept.torrent')")
        prepare(self.run_folder)
        with open(config, "rb") as f:
            self.assertEqual(f.read(), mine)
        with sqlite3.connect(os.path.join(self.run_folder, "vossa.db")) as db:
            self.assertEqual(db.execute("select torrentlocalpath from metatable").fetchall(),
                             [("kept.torrent",)])

    def test_first_run_has_a_working_database(self):
        prepare(self.run_folder)
        port = free_port()
        with open(os.path.join(self.run_folder, "vossac.cfg"), "ab") as f:
            f.write(b"port = %d\r\n" % port)
        process = subprocess.Popen([VOSSAD, "-debug"], cwd=self.run_folder, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            output = b""
            # The tracker prints the outcome of its start-up database test before it serves.
            deadline = time.monotonic() + 60
            while b"Debug Mode Started!" not in output and time.monotonic() < deadline:
                ready, _, _ = select.select([process.stdout], [], [], deadline - time.monotonic())
                if not ready:
                    break
                chunk = os.read(process.stdout.fileno(), 4096)
                if not chunk:
                    break
                output += chunk
            self.assertIn(b"Database test finished! 0\r\n", output)
            self.assertNotIn(b"Connect error", output)

            # A "started" announce writes the torrent's statistics row into the prepared database.
            info_hash = bytes(range(20))
            query = urllib.parse.urlencode({
                "info_hash": info_hash, "peer_id": b"-VS0001-abcdefghijkl", "port": "51413",
                "uploaded": "0", "downloaded": "0", "left": "100", "event": "started"})
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/announce?{query}", timeout=30) as answer:
                answer.read()
            # The row is written by the database thread, a little after the answer.
            deadline = time.monotonic() + 30
            rows = []
            while not rows and time.monotonic() < deadline:
                with sqlite3.connect(os.path.join(self.run_folder, "vossa.db"), timeout=30) as db:
                    rows = db.execute("select completed, connected, transferred, trackerAndinfo "
                                      "from statsTable").fetchall()
                if not rows:
                    time.sleep(0.02)
            self.assertEqual(len(rows), 1, rows)
            self.assertEqual(rows[0][:3], (0, 1, 0))
            self.assertTrue(rows[0][3].endswith("|" + info_hash.hex()), rows)
        finally:
            process.terminate()
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            process.stdout.close()


if __name__ == "__main__":
    unittest.main()
