"""The service host: installing and removing the systemd unit, and service mode as the service manager
runs it (a notify socket owned by the test, SIGTERM as the stop control)."""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from vossad import bencode, exchange, free_port  # noqa: E402

BUILD = os.environ.get("VOSSA_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
VOSSAD = os.path.realpath(os.path.join(BUILD, "vossad"))


def wait_for_port(port, process, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise AssertionError("vossad ended early with status %s" % process.returncode)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("vossad did not listen on port %d" % port)


def announce(port, info_hash, peer_id):
    def escape(raw):
        return "".join("%%%02x" % b for b in raw)

    line = ("GET /announce?info_hash=%s&peer_id=%s&port=6881&uploaded=0&downloaded=0&left=0 HTTP/1.0\n"
            % (escape(info_hash), escape(peer_id)))
    return exchange(port, line.encode(), timeout=10)


class Folder:
    """A working folder with a log folder and a vossac.cfg."""

    def __init__(self, settings=None):
        self.temp = tempfile.TemporaryDirectory()
        self.path = self.temp.name
        os.mkdir(os.path.join(self.path, "log"))
        self.port = free_port()
        lines = {"port": str(self.port), "bt_debug": "0", "db_connstring": "Driver=none-such"}
        lines.update(settings or {})
        with open(os.path.join(self.path, "vossac.cfg"), "w") as f:
            for key, value in lines.items():
                f.write("%s = %s\r\n" % (key, value))

    def log_text(self):
        text = b""
        for name in sorted(os.listdir(os.path.join(self.path, "log"))):
            with open(os.path.join(self.path, "log", name), "rb") as f:
                text += f.read()
        return text

    def close(self):
        self.temp.cleanup()


# What the unit allows the tracker besides its working folder (docs/operating.md, "What the sandbox allows").
SANDBOX = """LimitNOFILE=65536
CapabilityBoundingSet=CAP_NET_BIND_SERVICE CAP_DAC_OVERRIDE
NoNewPrivileges=yes
ProtectSystem=strict
ProtectHome=read-only
PrivateTmp=yes
PrivateDevices=yes
PrivateIPC=yes
PrivateMounts=yes
ProtectKernelTunables=yes
ProtectKernelModules=yes
ProtectKernelLogs=yes
ProtectControlGroups=yes
ProtectClock=yes
ProtectHostname=yes
ProtectProc=invisible
ProcSubset=pid
KeyringMode=private
RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6
RestrictNamespaces=yes
RestrictRealtime=yes
RestrictSUIDSGID=yes
RemoveIPC=yes
LockPersonality=yes
MemoryDenyWriteExecute=yes
SystemCallArchitectures=native
SystemCallFilter=@system-service
SystemCallFilter=~@privileged @resources
SystemCallErrorNumber=EPERM
"""


def expected_unit(program, folder):
    return ("[Unit]\nDescription=Vossa BETA 2.0\n\n[Service]\nType=notify\n"
            'ExecStart="%s"\nWorkingDirectory=%s\nUser=root\nRestart=on-failure\nRestartSec=5\nReadWritePaths="%s"\n%s'
            % (program, folder, folder, SANDBOX))


class InstallAndRemove(unittest.TestCase):
    def setUp(self):
        self.folder = Folder()
        self.units = tempfile.TemporaryDirectory()
        self.env = dict(os.environ, VOSSAD_UNIT_DIR=self.units.name)
        self.env.pop("NOTIFY_SOCKET", None)
        self.unit = os.path.join(self.units.name, "VossaService.service")

    def tearDown(self):
        self.folder.close()
        self.units.cleanup()

    def run_vossad(self, *args):
        return subprocess.run([VOSSAD, *args], cwd=self.folder.path, env=self.env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=30)

    def test_install_writes_the_unit_and_refuses_a_second_install(self):
        for flag in ("-install", "-i"):
            with self.subTest(flag=flag):
                first = self.run_vossad(flag)
                self.assertEqual(first.returncode, 0)
                self.assertIn(b"] \n\nService Installed Sucessfully\n\r\n", first.stdout)
                with open(self.unit) as f:
                    text = f.read()
                self.assertEqual(text, expected_unit(VOSSAD, os.path.realpath(self.folder.path)))
                second = self.run_vossad(flag)
                self.assertEqual(second.returncode, 0)
                self.assertIn(b"\n\nError Installing Service\n", second.stdout)
                with open(self.unit) as f:
                    self.assertEqual(f.read(), text, "a failed install must leave the unit alone")
                self.assertEqual(self.run_vossad("-remove").returncode, 0)

    def test_remove_deletes_the_unit_and_fails_when_it_is_missing(self):
        self.run_vossad("-install")
        removed = self.run_vossad("-remove")
        self.assertIn(b"\n\nService UnInstalled Sucessfully\n", removed.stdout)
        self.assertFalse(os.path.exists(self.unit))
        again = self.run_vossad("-remove")
        self.assertEqual(again.returncode, 0)
        self.assertIn(b"\n\nError UnInstalling Service\n", again.stdout)
        log = self.folder.log_text()
        self.assertIn(b"Service UnInstalled Sucessfully", log)
        self.assertIn(b"Error UnInstalling Service", log)

    def test_a_working_folder_with_a_percent_sign_blank_and_quote_is_kept_literally(self):
        odd = os.path.join(self.folder.path, '100%d a"b')
        os.mkdir(odd)
        result = subprocess.run([VOSSAD, "-install"], cwd=odd, env=self.env, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=30)
        self.assertIn(b"Service Installed Sucessfully", result.stdout)
        escaped = os.path.realpath(odd).replace("%", "%%")
        with open(self.unit) as f:
            text = f.read()
        self.assertIn("WorkingDirectory=%s\n" % escaped, text)
        self.assertIn('ReadWritePaths="%s"\n' % escaped.replace('"', '\\"'), text)

    @unittest.skipUnless(shutil.which("systemd-analyze"), "needs systemd-analyze to rate the sandbox")
    def test_the_unit_is_rated_at_most_4_0_by_systemd_analyze(self):
        self.assertEqual(self.run_vossad("-install").returncode, 0)
        rating = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--no-pager", self.unit],
                                capture_output=True, text=True, timeout=60)
        found = re.search(r"Overall exposure level for VossaService.service: (\d+\.\d)", rating.stdout)
        self.assertIsNotNone(found, rating.stdout + rating.stderr)
        self.assertLessEqual(float(found.group(1)), 4.0, rating.stdout)

    def test_a_program_path_over_1023_characters_is_refused(self):
        deep = self.folder.path
        while len(deep) < 1100:
            deep = os.path.join(deep, "d" * 100)
        os.makedirs(deep)
        result = subprocess.run([VOSSAD, "-install"], cwd=deep, env=self.env, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=30)
        self.assertIn(b"\n\nError Installing Service\n", result.stdout)
        self.assertFalse(os.path.exists(self.unit))


class ServiceMode(unittest.TestCase):
    def setUp(self):
        self.notify_dir = tempfile.TemporaryDirectory()
        self.notify_path = os.path.join(self.notify_dir.name, "notify")
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.notify.bind(self.notify_path)
        self.notify.settimeout(30)
        self.process = None

    def tearDown(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.notify.close()
        self.notify_dir.cleanup()

    def start(self, folder):
        env = dict(os.environ, NOTIFY_SOCKET=self.notify_path)
        self.process = subprocess.Popen([VOSSAD], cwd=folder.path, env=env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def expect_notice(self, text):
        self.assertEqual(self.notify.recv(4096), text)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.expect_notice(b"STOPPING=1")
        out, _ = self.process.communicate(timeout=30)
        return out

    def test_reports_ready_serves_and_stops_on_sigterm(self):
        folder = Folder()
        try:
            self.start(folder)
            self.expect_notice(b"READY=1")
            # READY=1 comes once the tracker answers: no wait for the port.
            answer = announce(folder.port, b"\x01" * 20, b"-TS0001-abcdefghijkl")
            self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\n"), answer)
            self.process.send_signal(signal.SIGINT)  # any control but the stop is ignored
            self.assertEqual(announce(folder.port, b"\x01" * 20, b"-TS0001-abcdefghijkm")[:15], b"HTTP/1.1 200 OK")
            out = self.stop()
            self.assertEqual(self.process.returncode, 0)
            self.assertTrue(out.startswith(b"Vossa BETA 2.0 POWERED BY "), out)
            self.assertNotIn(b"Service started!", out, "service mode echoes nothing of the log")
            log = folder.log_text()
            self.assertIn(b"] Service started!\r\n", log)
            self.assertIn(b"] Service end!\r\n", log)
            self.assertLess(log.index(b"Service started!"), log.index(b"Service end!"))
        finally:
            folder.close()

    def test_a_stop_during_a_large_save_lets_the_save_finish(self):
        torrents = {bytes([i, j]) * 10: {bytes([k]) * 20: {"ip": "10.0.0.1", "port": 6881, "left": k,
                                                          "uploaded": 1, "downloaded": 2}
                                         for k in range(1, 60)}
                    for i in range(1, 40) for j in range(1, 40)}
        state = bencode(torrents)
        folder = Folder({"save_dfile_interval": "0"})
        try:
            with open(os.path.join(folder.path, "dstate.btc"), "wb") as f:
                f.write(state)
            self.start(folder)
            self.expect_notice(b"READY=1")
            wait_for_port(folder.port, self.process)
            state_file = os.path.join(folder.path, "dstate.btc")
            first = os.stat(state_file).st_mtime_ns
            deadline = time.monotonic() + 20
            while os.stat(state_file).st_mtime_ns == first and time.monotonic() < deadline:
                time.sleep(0.05)  # saves now follow each other every second
            self.stop()
            self.assertEqual(self.process.returncode, 0)
            with open(state_file, "rb") as f:
                self.assertEqual(f.read(), state, "the state file must hold a whole save")
        finally:
            folder.close()

    def test_a_fatal_start_up_error_exits_1_without_waiting_for_a_key(self):
        folder = Folder()
        blocker = socket.socket()
        blocker.bind(("0.0.0.0", folder.port))
        blocker.listen(1)
        try:
            self.start(folder)
            out, _ = self.process.communicate(timeout=30)  # stdin stays open: a wait for a key would hang
            self.assertEqual(self.process.returncode, 1)
            self.assertNotIn(b"press any key", out)
            # A start that cannot listen is never reported ready, so the manager sees the start fail.
            self.notify.setblocking(False)
            with self.assertRaises(BlockingIOError):
                self.notify.recv(4096)
        finally:
            blocker.close()
            folder.close()


class StartedByHand(unittest.TestCase):
    def test_without_arguments_and_service_manager_prints_usage_and_exits_0(self):
        with tempfile.TemporaryDirectory() as folder:
            env = dict(os.environ)
            env.pop("NOTIFY_SOCKET", None)
            result = subprocess.run([VOSSAD], cwd=folder, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                    timeout=30)
            self.assertEqual(result.returncode, 0)
            self.assertTrue(result.stdout.endswith(b"vossad.exe -test\r\n\r\n"), result.stdout)


if __name__ == "__main__":
    unittest.main()
