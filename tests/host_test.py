"""Start-up of the tracker program as a process: banner and usage bytes, the choice of run mode from
the command line and the console menu (numbers, other text, end of input), the service modes'
messages, debug mode's first start creating vossac.cfg, and a fatal start-up error with standard
input closed. Each run has a temporary folder of its own."""

import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from vossad import Vossad, free_port, source_dir, vossad_path  # noqa: E402

MENU = (b"============================\r\n"
        b"[1]:To Test The DB Connection\r\n"
        b"[2]:To Run As Debug Mod\r\n"
        b"[3]:To Install The Service\r\n"
        b"[4]:To Uninstall The Service\r\n"
        b"[0]:To Exit\r\n"
        b"Enter your choose:")


def product_text(name):
    with open(os.path.join(source_dir(), "base", "product.h"), encoding="utf-8") as f:
        match = re.search(r"%s\[\] = \"([^\"]*)\";" % name, f.read())
    return match.group(1).encode()


def banner_and_usage(name):
    banner = (b"Vossa " + product_text("kVersionText") + b" POWERED BY " + product_text("kAuthorCredit")
              + b"\r\n " + product_text("kHomePage") + b"\r\n")
    usage = (b"\r\nUsage:\r\nFor Install use %s -install\r\nFor UnInstall use %s -remove\r\n"
             b"For Debug  use %s -debug\r\nFor Test  use %s -test\r\n\r\n") % ((name,) * 4)
    return banner + usage


def environment(**extra):
    env = {k: v for k, v in os.environ.items() if k != "NOTIFY_SOCKET"}
    env.update(extra)
    return env


class Run:
    """vossad run to its end in a fresh folder; stdout as bytes."""

    def __init__(self, args, stdin=b"", argv0="vossad", config=None, env=None, timeout=30):
        self.folder = tempfile.mkdtemp(prefix="vossad-host-")
        try:
            os.mkdir(os.path.join(self.folder, "log"))
            if config is not None:
                with open(os.path.join(self.folder, "vossac.cfg"), "wb") as f:
                    f.write(config.encode())
            completed = subprocess.run([argv0] + list(args), executable=vossad_path(), cwd=self.folder,
                                       input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       env=env or environment(), timeout=timeout)
            self.status = completed.returncode
            self.stdout = completed.stdout
            self.stderr = completed.stderr
            self.config = self._read("vossac.cfg")
            log_folder = os.path.join(self.folder, "log")
            self.log = b"".join(self._read(os.path.join("log", n)) for n in sorted(os.listdir(log_folder)))
        finally:
            shutil.rmtree(self.folder, ignore_errors=True)

    def _read(self, name):
        try:
            with open(os.path.join(self.folder, name), "rb") as f:
                return f.read()
        except OSError:
            return None


class StartUpOutput(unittest.TestCase):
    def test_without_arguments_prints_banner_and_usage_and_ends(self):
        run = Run([])
        self.assertEqual(run.stdout, banner_and_usage(b"vossad.exe"))
        self.assertEqual(run.status, 0)

    def test_usage_shows_the_program_name_with_one_exe(self):
        for argv0 in ("vossad", "vossad.exe", "./vossad.exe.exe"):
            expected = b"./vossad.exe" if argv0.startswith("./") else b"vossad.exe"
            with self.subTest(argv0=argv0):
                self.assertEqual(Run([], argv0=argv0).stdout, banner_and_usage(expected))


class Menu(unittest.TestCase):
    """An unknown first argument shows the menu until a number from 0 to 4 is entered."""

    CASES = [
        # (stdin, times the menu is shown)
        (b"0\n", 1),
        (b"7\n0\n", 2),
        (b"-1\n5\n0\n", 3),
        (b"abc\n0\n", 2),
        (b"abc def\n\n\n  0\n", 2),
        (b"99999999999999999999\n0\n", 2),
        (b"", 1),            # end of input ends the program as 0 would
        (b"abc", 2),
        (b"7", 2),
        (b"7\nxyz\n", 3),
    ]

    def test_menu_choices_and_end_of_input(self):
        for stdin, shown in self.CASES:
            with self.subTest(stdin=stdin):
                run = Run(["-help"], stdin=stdin)
                self.assertEqual(run.stdout, banner_and_usage(b"vossad.exe") + MENU * shown)
                self.assertEqual(run.status, 0)

    def test_only_the_first_argument_counts(self):
        run = Run(["-help", "-debug"], stdin=b"0\n")
        self.assertEqual(run.stdout, banner_and_usage(b"vossad.exe") + MENU)
        self.assertEqual(Run(["-Debug"], stdin=b"").stdout, banner_and_usage(b"vossad.exe") + MENU)

    def test_choice_one_runs_the_test_mode(self):
        run = Run(["-help"], stdin=b"1\n", config="db_dsn = no-such-dsn-for-vossa-tests\n")
        self.assertTrue(run.stdout.startswith(banner_and_usage(b"vossad.exe") + MENU))
        self.assertEqual(run.status, 1)


class ServiceModes(unittest.TestCase):
    """Install and remove report through the log; "-i" is "-install", and menu choices 3 and 4 are
    the same modes. The unit goes to a folder of the test's own."""

    def setUp(self):
        self.units = tempfile.mkdtemp(prefix="vossad-units-")
        self.addCleanup(shutil.rmtree, self.units, True)

    def run_mode(self, args, stdin=b""):
        return Run(args, stdin=stdin, env=environment(VOSSAD_UNIT_DIR=self.units))

    def message_of(self, run):
        return re.sub(rb"\[\d\d:\d\d:\d\d\] ", b"", run.stdout[len(banner_and_usage(b"vossad.exe")):])

    def test_install_and_remove_by_every_way_of_choosing_them(self):
        installed = b"\n\nService Installed Sucessfully\n\r\n"
        removed = b"\n\nService UnInstalled Sucessfully\n\r\n"
        for install, remove in ((["-i"], ["-remove"]), (["-install"], ["-remove"])):
            with self.subTest(install=install):
                run = self.run_mode(install)
                self.assertTrue(run.stdout.endswith(installed), run.stdout)
                self.assertEqual(run.status, 0)
                self.assertIn(installed, run.log)
                again = self.run_mode(install)
                self.assertTrue(again.stdout.endswith(b"\n\nError Installing Service\n\r\n"), again.stdout)
                self.assertEqual(again.status, 0)
                run = self.run_mode(remove)
                self.assertTrue(run.stdout.endswith(removed), run.stdout)
                run = self.run_mode(remove)
                self.assertTrue(run.stdout.endswith(b"\n\nError UnInstalling Service\n\r\n"), run.stdout)
                self.assertEqual(run.status, 0)

        run = self.run_mode(["-help"], stdin=b"3\n")
        self.assertTrue(run.stdout.endswith(installed), run.stdout)
        run = self.run_mode(["-help"], stdin=b"4\n")
        self.assertTrue(run.stdout.endswith(removed), run.stdout)


class DebugMode(unittest.TestCase):
    def test_first_start_creates_the_settings_file_with_bt_debug_first(self):
        # No vossac.cfg: the tracker takes its default port, so it runs in a network of its own.
        with Vossad(config=None, netns=True) as tracker:
            config = tracker.config()
            self.assertTrue(config.startswith("bt_debug = 1\r\n"), config)
            mode = stat.S_IMODE(os.stat(os.path.join(tracker.folder, "vossac.cfg")).st_mode)
            self.assertEqual(mode, 0o600)
            log = tracker.log()
            self.assertEqual(log.count("config error - error opening vossac.cfg for reading"), 1, log)
            self.assertRegex(tracker.stdout(), r"\[\d\d:\d\d:\d\d\] Debug Mode Started!\r\n")
            self.assertRegex(log, r"\[\d\d:\d\d:\d\d\] Debug Mode Started!\r\n")

    def test_bt_debug_is_completed_only_when_missing_or_negative(self):
        for given, expected in (("bt_debug = -4\n", "bt_debug = 1\r\n"), ("bt_debug = 0\n", "bt_debug = 0\r\n"),
                                ("bt_debug = 3\n", "bt_debug = 3\r\n")):
            with self.subTest(given=given):
                with Vossad(config=given) as tracker:
                    self.assertTrue(tracker.config().startswith(expected), tracker.config())

    def test_menu_choice_two_runs_debug_mode(self):
        folder = tempfile.mkdtemp(prefix="vossad-host-")
        self.addCleanup(shutil.rmtree, folder, True)
        os.mkdir(os.path.join(folder, "log"))
        port = free_port()
        with open(os.path.join(folder, "vossac.cfg"), "w") as f:
            f.write("port = %d\nbind = 127.0.0.1\n" % port)
        output = open(os.path.join(folder, "stdout.txt"), "wb")
        self.addCleanup(output.close)
        process = subprocess.Popen([vossad_path(), "-help"], cwd=folder, stdin=subprocess.PIPE,
                                   stdout=output, stderr=subprocess.STDOUT, env=environment())
        try:
            process.stdin.write(b"2\n")
            process.stdin.flush()
            deadline = time.monotonic() + 30
            while True:
                with open(os.path.join(folder, "stdout.txt"), "rb") as f:
                    text = f.read()
                if b"Debug Mode Started!" in text:
                    break
                self.assertIsNone(process.poll(), text)
                self.assertLess(time.monotonic(), deadline, text)
                time.sleep(0.02)
            with socket.create_connection(("127.0.0.1", port), timeout=10):
                pass
        finally:
            process.kill()
            process.wait()
            process.stdin.close()

    def test_a_console_pipe_that_closes_does_not_end_the_tracker(self):
        # Guards against SIGPIPE ending debug mode when its output goes to a program that has quit.
        folder = tempfile.mkdtemp(prefix="vossad-host-")
        self.addCleanup(shutil.rmtree, folder, True)
        os.mkdir(os.path.join(folder, "log"))
        port = free_port()
        with open(os.path.join(folder, "vossac.cfg"), "w") as f:
            f.write("port = %d\nbind = 127.0.0.1\nbt_debug = 1\n" % port)
        reader, writer = os.pipe()
        process = subprocess.Popen([vossad_path(), "-debug"], cwd=folder, stdin=subprocess.DEVNULL,
                                   stdout=writer, stderr=subprocess.DEVNULL, env=environment())
        os.close(writer)
        try:
            os.read(reader, 10)
            os.close(reader)  # the console goes away; later log lines echo into a closed pipe
            deadline = time.monotonic() + 30
            while True:
                self.assertIsNone(process.poll(), "vossad ended when its console went away")
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                        # An accepted "started" writes a log line, echoed to the console.
                        s.sendall(b"GET /announce?info_hash=%s&peer_id=-XX0001-abcdefghijkl&port=1&uploaded=0"
                                  b"&downloaded=0&left=0&event=started HTTP/1.0\n" % (b"%01" * 20))
                        self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 200"))
                    break
                except ConnectionRefusedError:
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.05)
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(b"GET / HTTP/1.0\n")
                self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 200"))
            self.assertIsNone(process.poll())
        finally:
            process.kill()
            process.wait()

    def test_fatal_start_up_error_with_standard_input_closed_ends_with_status_one(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            port = taken.getsockname()[1]
            run = Run(["-debug"], stdin=b"", config="port = %d\nbind = 127.0.0.1\n" % port)
        self.assertEqual(run.status, 1)
        self.assertTrue(run.stdout.endswith(b" \npress any key to exit..."), run.stdout)
        self.assertIn(b"error starting server", run.stdout)
        self.assertNotIn(b"Debug Mode Started!", run.stdout)


if __name__ == "__main__":
    unittest.main()
