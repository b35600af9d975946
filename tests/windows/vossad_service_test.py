"""vossad.exe under Wine as the Windows service host and database check run it: `-test` through Wine's
odbc32 to the host's SQLite ODBC driver, the service entry made and deleted through the Service Control
Manager, `net start` / an announce from the host's loopback / `net stop` with its clean stop, and a fatal
start-up error of the service reaching the event log (Wine prints an information event on its `eventlog`
debug channel, on the standard error of the process that started its service manager)."""

import contextlib
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from vossad import bdecode, exchange, free_port, quote_bytes  # noqa: E402
from wine import WinePrefix, require_wine, source_dir  # noqa: E402

SERVICE_KEY = r"HKLM\SYSTEM\CurrentControlSet\Services\VossaService"
_wine = None  # the module's Wine prefix, made by the first test class


def setUpModule():
    require_wine()


def tearDownModule():
    if _wine is not None:
        _wine.close()


class Folder:
    """A working folder on this host: log/, an SQLite database made from sql/sqlite.sql, vossac.cfg."""

    def __init__(self, settings):
        self.path = tempfile.mkdtemp(prefix="vossa-wine-folder-")
        os.mkdir(os.path.join(self.path, "log"))
        self.database = os.path.join(self.path, "vossa.db")
        with open(os.path.join(source_dir(), "sql", "sqlite.sql")) as f, sqlite3.connect(self.database) as db:
            db.executescript(f.read())
        self.config = b"".join(b"%s = %s\r\n" % (k.encode(), v.encode()) for k, v in settings.items())
        with open(self.file("vossac.cfg"), "wb") as f:
            f.write(self.config)

    def file(self, name):
        return os.path.join(self.path, name)

    def read(self, name):
        with open(self.file(name), "rb") as f:
            return f.read()

    def log_text(self):
        return b"".join(self.read(os.path.join("log", name)) for name in sorted(os.listdir(self.file("log"))))

    def stats_rows(self):
        with sqlite3.connect(self.database) as db:
            return db.execute("select trackerAndinfo, completed from statsTable").fetchall()

    def close(self):
        shutil.rmtree(self.path, ignore_errors=True)


class WineCase(unittest.TestCase):
    """One Wine prefix for the module. Its first program starts the service manager, whose services
    inherit that program's standard error: a file here (a pipe would stay open), with the event log's
    debug channel on."""

    @classmethod
    def setUpClass(cls):
        global _wine
        if _wine is None:
            _wine = WinePrefix(debug="-all,+eventlog")
            with open(os.path.join(_wine.root, "services.stderr"), "wb") as err:
                subprocess.run(["wine", "sc", "query", "eventlog"], env=_wine.env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=err, timeout=120)
        cls.wine = _wine
        cls.service_stderr = os.path.join(_wine.root, "services.stderr")

    def vossad(self, args, folder, timeout=60):
        return self.wine.run([self.wine.exe("vossad.exe")] + args, cwd=folder.path, timeout=timeout)

    def service_errors(self):
        with open(self.service_stderr, "rb") as f:
            return f.read()

    def wait_until(self, condition, what, seconds=60):
        deadline = time.monotonic() + seconds
        while not condition():
            if time.monotonic() > deadline:
                self.fail("timed out waiting for " + what)
            time.sleep(0.1)

    @contextlib.contextmanager
    def debug_mode(self, folder, port):
        """vossad.exe -debug in `folder`, listening on `port`; killed if the block leaves it running."""
        with open(os.path.join(self.wine.root, "debug.out"), "wb") as out:
            process = self.wine.popen([self.wine.exe("vossad.exe"), "-debug"], cwd=folder.path,
                                      stdin=subprocess.DEVNULL, stdout=out, stderr=out)
            try:
                self.wait_until(lambda: process.poll() is not None or self.listening(port), "debug mode")
                self.assertIsNone(process.poll(), "vossad.exe -debug ended early")
                yield process
            finally:
                if process.poll() is None:
                    process.kill()
                    process.wait()

    def stop_with_ctrl_c(self, process):
        process.send_signal(signal.SIGINT)
        self.assertEqual(process.wait(timeout=60), 0)

    def listening(self, port):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            return False

    def announce(self, port, peer_id):
        line = ("GET /announce?info_hash=%s&peer_id=%s&port=6881&uploaded=0&downloaded=0&left=0&event=started"
                " HTTP/1.0\n" % (quote_bytes(b"\x01" * 20), quote_bytes(peer_id)))
        return exchange(port, line.encode(), timeout=10)



class TestModeThroughOdbc32(WineCase):
    """`vossad.exe -test` names a data source of a private odbc.ini (ODBCINI), which the host's unixODBC
    reads behind Wine's odbc32: the same lines as the Linux build prints and logs."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.odbc_ini = os.path.join(cls.wine.root, "odbc.ini")
        cls.wine.env["ODBCINI"] = cls.odbc_ini

    def setUp(self):
        self.folder = Folder({"db_dsn": "vossa_test", "db_user": "site", "db_password": "hunter2"})
        with open(self.odbc_ini, "w") as f:
            f.write("[vossa_test]\nDriver = SQLite3\nDatabase = %s\n" % self.folder.database)

    def tearDown(self):
        self.folder.close()

    def run_test_mode(self):
        result = self.vossad(["-test"], self.folder)
        self.assertEqual(result.returncode, 1, result.stderr[-2000:])
        for text in (result.stdout, self.folder.log_text()):
            self.assertNotIn(b"hunter2", text)
        self.assertEqual(self.folder.read("vossac.cfg"), self.folder.config, "-test changes no file")
        return result.stdout

    def test_reports_whether_statstable_has_a_row(self):
        for rows, shown in ((0, b"0"), (1, b"1")):
            with self.subTest(rows=rows):
                if rows:
                    with sqlite3.connect(self.folder.database) as db:
                        db.execute("insert into statsTable (completed, connected, transferred, trackerAndinfo,"
                                   " ltime) values (1, 2, 0, 'http://t/announce|00', '2024-01-01 00:00:00')")
                out = self.run_test_mode()
                self.assertTrue(out.endswith(b" using ->dsn:vossa_test,user:site,password:****\r\n"
                                             b"Database test finished! " + shown), out)

    def test_connect_and_execute_errors_are_logged(self):
        cases = (
            ("unknown data source", b"db_dsn = none_such\r\n",
             b"Connect error:\r\n  [unixODBC][Driver Manager]Data source name not found"),
            ("no statistics table", b"db_dsn = vossa_test\r\n",
             b"Execute error:\r\n  [SQLite]no such table: statsTable"),
        )
        with sqlite3.connect(self.folder.database) as db:
            db.execute("drop table statsTable")
        for name, config, logged in cases:
            with self.subTest(name):
                with open(self.folder.file("vossac.cfg"), "wb") as f:
                    f.write(config)
                self.folder.config = config
                out = self.run_test_mode()
                self.assertNotIn(b"Database test finished!", out)
                self.assertIn(logged, self.folder.log_text())


class ServiceCase(WineCase):
    def setUp(self):
        self.port = free_port()
        self.folder = Folder({"port": str(self.port), "bt_debug": "0"})
        # The host's SQLite driver opens a relative database path from the process's folder on this
        # host, which for a service Wine starts is not its working folder: the path is given whole.
        with open(self.folder.file("vossac.cfg"), "ab") as f:
            f.write(b"db_connstring = DRIVER=SQLite3;Database=%s;Timeout=2000\r\n" % self.folder.database.encode())

    def tearDown(self):
        self.vossad(["-remove"], self.folder)
        self.folder.close()

    def install(self):
        result = self.vossad(["-install"], self.folder)
        self.assertEqual(result.returncode, 0)
        return result.stdout

    def service_state(self):
        return self.wine.run(["sc", "query", "VossaService"]).stdout



class ServiceUnderWine(ServiceCase):
    def tearDown(self):
        self.wine.run(["net", "stop", "VossaService"], timeout=60)
        super().tearDown()

    def test_install_start_announce_stop_remove(self):
        self.assertIn(b"\n\nService Installed Sucessfully\n", self.install())
        self.assertIn(b"\n\nError Installing Service\n", self.install(), "an existing entry is not replaced")
        entry = self.wine.run(["reg", "query", SERVICE_KEY, "/s"]).stdout.decode("utf-8", "replace")
        self.assertRegex(entry, r"DisplayName\s+REG_SZ\s+Vossa BETA 2\.0\r\n")
        self.assertRegex(entry, r"Start\s+REG_DWORD\s+0x3\r\n")  # on demand
        self.assertRegex(entry, r"Type\s+REG_DWORD\s+0x10\r\n")  # its own process
        self.assertRegex(entry, r"ObjectName\s+REG_SZ\s+LocalSystem\r\n")
        self.assertIn('ImagePath    REG_SZ    "%s"' % self.wine.windows_path(self.wine.exe("vossad.exe")), entry)

        started = self.wine.run(["net", "start", "VossaService"], timeout=120)
        self.assertEqual(started.returncode, 0, started.stdout + started.stderr[-2000:])
        self.wait_until(lambda: self.listening(self.port), "the service to listen on port %d" % self.port)
        answer = self.announce(self.port, b"-TS0001-abcdefghijkl")
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\n"), answer)
        self.assertEqual(bdecode(answer.split(b"\n\n", 1)[1])[b"interval"], 1800)
        paused = self.wine.run(["sc", "pause", "VossaService"])
        self.assertNotEqual(paused.returncode, 0, "the service accepts only stop")
        self.assertIn(b"RUNNING", self.service_state())

        stopped = self.wine.run(["net", "stop", "VossaService"], timeout=120)
        self.assertEqual(stopped.returncode, 0, stopped.stdout + stopped.stderr[-2000:])
        self.assertIn(b"STOPPED", self.service_state())
        log = self.folder.log_text()
        self.assertIn(b"] Service started!\r\n", log)
        self.assertIn(b"] Service end!\r\n", log)
        # The clean stop: the peer announced since the start is in the state file, and its row written.
        self.assertIn(b"-TS0001-abcdefghijkl", self.folder.read("dstate.btc"))
        self.assertEqual(self.folder.stats_rows(), [("http://localhost:6969/announce|" + "01" * 20, 1)])

        self.assertIn(b"\n\nService UnInstalled Sucessfully\n", self.vossad(["-remove"], self.folder).stdout)
        self.assertIn(b"\n\nError UnInstalling Service\n", self.vossad(["-remove"], self.folder).stdout)
        self.assertNotEqual(self.wine.run(["reg", "query", SERVICE_KEY]).returncode, 0)

    def test_started_by_hand_prints_usage_and_exits_0(self):
        result = self.vossad([], self.folder)
        self.assertEqual(result.returncode, 0)
        self.assertTrue(result.stdout.endswith(b"vossad.exe -test\r\n\r\n"), result.stdout)

class FatalStartInService(ServiceCase):
    # Wine's manager keeps showing the service running after its process has ended; the entry can
    # still be removed, so the next install finds none.
    def test_a_fatal_start_up_error_reaches_the_event_log(self):
        blocker = socket.socket()
        blocker.bind(("0.0.0.0", self.port))
        blocker.listen(1)
        try:
            self.install()
            self.wine.run(["net", "start", "VossaService"], timeout=120)
            message = (b"trace:eventlog:ReportEventW L\"error starting server - unable to bind master socket"
                       b" to port %d (error " % self.port)
            self.wait_until(lambda: message in self.service_errors(), "the event on Wine's eventlog channel")
            self.assertNotIn(b"Service started!", self.folder.log_text())
        finally:
            blocker.close()


class DebugModeConsoleStop(WineCase):
    """Ctrl-C in debug mode (Wine hands a SIGINT to the console's control handler) ends the loop after
    its turn and stops cleanly: the peer announced since the start is saved, and the exit status is 0."""

    def test_ctrl_c_saves_the_peers_and_ends_with_status_0(self):
        port = free_port()
        folder = Folder({"port": str(port), "bt_debug": "0"})
        try:
            with self.debug_mode(folder, port) as process:
                self.assertTrue(self.announce(port, b"-TS0001-abcdefghijkl").startswith(b"HTTP/1.1 200 OK\n"))
                self.stop_with_ctrl_c(process)
            self.assertIn(b"] Debug Mode End!\r\n", folder.log_text())
            self.assertIn(b"-TS0001-abcdefghijkl", folder.read("dstate.btc"))
        finally:
            folder.close()


class JournalShrinksWhileRunning(WineCase):
    """The statistics journal is rewritten while the tracker runs and appends to it: on Windows the
    file a handle is open on cannot be renamed over, so the append handle is closed under the journal's
    lock before the rename. The journal must shrink, never turn failing, and count each completion once."""

    def metric(self, port, name):
        answer = exchange(port, b"GET /metrics HTTP/1.0\n\n", timeout=10)
        for line in answer.split(b"\n"):
            if line.startswith(name.encode() + b" "):
                return float(line.split()[1])
        self.fail("no %s in the metrics: %r" % (name, answer[-500:]))

    def test_the_journal_shrinks_and_counts_every_completion_once(self):
        port = free_port()
        folder = Folder({"port": str(port), "bt_debug": "0", "metrics": "1", "db_journal": "1"})
        with open(folder.file("vossac.cfg"), "ab") as f:
            f.write(b"db_connstring = DRIVER=SQLite3;Database=%s;Timeout=2000\r\n" % folder.database.encode())
        completions = 4000  # 54 bytes a record: well past the size at which a rewrite is due
        try:
            with self.debug_mode(folder, port) as process:
                for n in range(completions):
                    line = ("GET /announce?info_hash=%s&peer_id=%s&port=6881&uploaded=0&downloaded=0&left=0"
                            "&event=completed HTTP/1.0\n" % (quote_bytes(b"\x02" * 20),
                                                               quote_bytes(b"-TS0001-%012d" % n)))
                    self.assertTrue(exchange(port, line.encode(), timeout=10).startswith(b"HTTP/1.1 200 OK\n"))
                appended = self.metric(port, "vossa_journal_appended_bytes_total")
                self.assertGreater(appended, 2 * 65536)
                self.wait_until(lambda: self.metric(port, "vossa_journal_bytes") < appended / 2,
                                "the journal to be rewritten smaller than what was appended")
                self.assertEqual(self.metric(port, "vossa_journal_failing"), 0)
                self.stop_with_ctrl_c(process)
            self.assertLess(os.path.getsize(folder.file("dstate.btc.journal")), 4096)
            self.assertNotIn(b"units wait in memory only", folder.log_text())
            with sqlite3.connect(folder.database) as db:
                transferred = db.execute("select transferred from statsTable").fetchall()
            self.assertEqual(transferred, [(completions,)])
        finally:
            folder.close()


if __name__ == "__main__":
    unittest.main()
