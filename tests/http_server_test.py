"""The listening server as a process: its settings and start-up failures, the idle sweep, the
connection table (peers that close, a full table), accepting bursts, and the wait between turns
(no busy polling, timers of the tracker still fire while nothing happens on the network)."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from vossad import Vossad, free_port, run_once, vossad_path  # noqa: E402

FATAL_PROMPT = " \npress any key to exit..."


def config_value(config, key):
    """The value of the first "key = value" line of a saved vossac.cfg."""
    for line in config.splitlines():
        name, _, value = line.partition(" = ")
        if name == key:
            return value
    return None


def recv_until_closed(sock, seconds=20):
    """Every byte until the tracker closes the connection."""
    sock.settimeout(seconds)
    chunks = []
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


def can_unshare():
    try:
        return subprocess.run(["unshare", "-n", "-m", "true"], capture_output=True, timeout=20).returncode == 0
    except (OSError, subprocess.SubprocessError):
        return False


class Settings(unittest.TestCase):
    @unittest.skipUnless(can_unshare(), "needs a private network namespace (root)")
    def test_without_a_configuration_file_listens_on_6969_and_saves_the_defaults(self):
        # A private network namespace keeps port 6969 free whatever else runs on this machine.
        with Vossad(config=None, netns=True) as tracker:
            self.assertEqual(tracker.port, 6969)
            config = tracker.config()
        self.assertEqual(config_value(config, "port"), "6969")
        self.assertEqual(config_value(config, "socket_timeout"), "15")
        self.assertEqual(config_value(config, "timeout_check_interval"), "5")

    @unittest.skipUnless(can_unshare(), "needs a private network namespace (root)")
    def test_port_below_one_is_replaced_by_6969_and_saved(self):
        for value in ("0", "-7", "abc"):
            with self.subTest(port=value):
                with Vossad(config="port = %s\n" % value, netns=True) as tracker:
                    self.assertEqual(tracker.port, 6969)
                    config = tracker.config()
                # The first entry with the key is the one that was replaced.
                self.assertEqual(config_value(config, "port"), "6969")

    def test_negative_timeouts_are_replaced_and_saved(self):
        with Vossad(config="socket_timeout = -1\ntimeout_check_interval = -9\n") as tracker:
            config = tracker.config()
        self.assertEqual(config_value(config, "socket_timeout"), "15")
        self.assertEqual(config_value(config, "timeout_check_interval"), "5")

    def test_port_above_65535_listens_on_its_low_16_bits(self):
        port = free_port()
        with Vossad(config="port = %d\n" % (65536 + port)) as tracker:
            self.assertEqual(tracker.port, port)
            self.assertEqual(tracker.get("/")[0], "HTTP/1.1 200 OK")
            self.assertEqual(config_value(tracker.config(), "port"), str(65536 + port))

    def test_listen_backlog_is_read_but_never_saved(self):
        def backlog(port):
            # For a listening socket, ss reports the backlog in the Send-Q column.
            out = subprocess.run(["ss", "-ltnH", "sport = :%d" % port], capture_output=True, text=True).stdout
            return int(out.split()[2])
        with open("/proc/sys/net/core/somaxconn") as f:
            default = min(1024, int(f.read()))  # the system caps the queue at its own limit
        for given, expected in ((None, default), ("128", 128), ("0", default)):
            with self.subTest(given=given):
                setting = "" if given is None else "listen_backlog = %s\n" % given
                with Vossad(config=setting) as tracker:
                    self.assertEqual(backlog(tracker.port), expected)
                    # No default is written, and a value out of range stays as the operator wrote it.
                    self.assertEqual(config_value(tracker.config(), "listen_backlog"), given)

    def test_bind_takes_every_classic_address_form(self):
        # As the classic address function reads them: shortened, octal and hexadecimal parts, and
        # anything after a blank ignored.
        for text in ("127.0.0.1   ", "127.1", "0x7f.0.0.1", "0177.0.0.1", "2130706433", "127.0.0.1 loopback"):
            with self.subTest(bind=text):
                with Vossad(config="bind = %s\n" % text) as tracker:
                    self.assertEqual(tracker.get("/")[0], "HTTP/1.1 200 OK")


class FatalStart(unittest.TestCase):
    """Each start-up failure ends the process with status 1 and its own message on the console."""

    # The system's error code for a port another program listens on (errno 98 here).
    ADDRESS_IN_USE = 98

    def assertFatal(self, result, message):
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn(message + FATAL_PROMPT, result.stdout)
        self.assertNotIn("Debug Mode Started!", result.stdout)

    def test_messages(self):
        cases = [
            ("port = 65536\n", "error starting server - invalid port 65536\n"),
            ("port = 131072\n", "error starting server - invalid port 131072\n"),
            ("port = %d\nbind = localhost\n" % free_port(),
             "error starting server - unable to bind master socket to localhost\n"),
            ("port = %d\nbind = 127.0.0.1.1\n" % free_port(),
             "error starting server - unable to bind master socket to 127.0.0.1.1\n"),
            ("port = %d\nbind = 127.0.0.256\n" % free_port(),
             "error starting server - unable to bind master socket to 127.0.0.256\n"),
        ]
        for config, message in cases:
            with self.subTest(config=config):
                self.assertFatal(run_once(["-debug"], config=config), message)

    def test_port_in_use(self):
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen(1)
            port = holder.getsockname()[1]
            result = run_once(["-debug"], config="port = %d\nbind = 127.0.0.1\n" % port)
        message = "error starting server - unable to bind master socket to port %d (error %d)\n"
        self.assertFatal(result, message % (port, self.ADDRESS_IN_USE))

    def run_with_failing_call(self, call, error):
        """Starts vossad under strace, which makes the first `call` fail with `error`."""
        port = free_port()
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "vossac.cfg"), "w") as f:
                f.write("port = %d\nbind = 127.0.0.1\n" % port)
            completed = subprocess.run(
                ["strace", "-f", "-o", "/dev/null", "-e", "trace=" + call,
                 "-e", "inject=%s:error=%s:when=1" % (call, error), vossad_path(), "-debug"],
                cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                timeout=60)
        return port, completed.returncode, completed.stdout.decode("utf-8", "replace")

    @unittest.skipUnless(shutil.which("strace"), "needs strace to make a system call fail")
    def test_socket_and_listen_failures(self):
        port, status, output = self.run_with_failing_call("socket", "EMFILE")
        self.assertEqual(status, 1, output)
        self.assertIn("error starting server - unable to allocate master socket (error 24)\n" + FATAL_PROMPT,
                      output)
        port, status, output = self.run_with_failing_call("listen", "EADDRINUSE")
        self.assertEqual(status, 1, output)
        self.assertIn("error starting server - unable to listen on port %d (error 98)\n" % port + FATAL_PROMPT,
                      output)

    @unittest.skipUnless(can_unshare(), "needs a private mount namespace (root)")
    def test_starts_without_a_protocols_database(self):
        # Guards against reading TCP's number from /etc/protocols, which roots without netbase (most
        # container images) lack: the start failed there with "unable to get tcp protocol entry".
        # An empty database, in a mount namespace of its own, hides the "tcp" entry.
        port = free_port()
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "vossac.cfg"), "w") as f:
                f.write("port = %d\nbind = 127.0.0.1\n" % port)
            script = ('mount --bind /dev/null /etc/protocols && ! getent protocols tcp && exec "$0" -debug')
            process = subprocess.Popen(["unshare", "-m", "sh", "-c", script, vossad_path()], cwd=folder,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.STDOUT)
            try:
                deadline = time.monotonic() + 30
                answer = None
                while answer is None and process.poll() is None and time.monotonic() < deadline:
                    try:
                        with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
                            sock.sendall(b"GET / HTTP/1.0\n")
                            answer = recv_until_closed(sock)
                    except OSError:
                        time.sleep(0.05)
            finally:
                process.terminate()
                output = process.communicate(timeout=30)[0].decode("utf-8", "replace")
        self.assertIsNotNone(answer, output)
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\n"), answer)
        self.assertNotIn("tcp protocol entry", output)


class Connections(unittest.TestCase):
    def assertServing(self, tracker):
        self.assertEqual(tracker.get("/")[0], "HTTP/1.1 200 OK")

    def test_silent_connection_is_closed_without_an_answer_by_the_sweep(self):
        # socket_timeout 0 and a sweep every second: closed at the first sweep after its second.
        with Vossad(config="socket_timeout = 0\ntimeout_check_interval = 0\n") as tracker:
            silent = tracker.connect()
            self.assertServing(tracker)
            self.assertEqual(recv_until_closed(silent), b"")
            silent.close()
            self.assertServing(tracker)

    def test_partial_request_survives_until_completed_with_the_default_timeout(self):
        with Vossad(config="") as tracker:
            first, second = tracker.connect(), tracker.connect()
            first.sendall(b"GET /announce?info_ha")
            second.sendall(b"GET /index.ht")
            self.assertServing(tracker)
            first.close()  # the peer gives up; the other connection must be left as it is
            self.assertServing(tracker)
            second.sendall(b"ml HTTP/1.0\r\n\r\n")
            answer = recv_until_closed(second)
            second.close()
            self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\nContent-Type: text/html; charset=gb2312\n\n"),
                            answer[:80])

    def test_request_split_in_two_pieces_is_answered_from_both(self):
        with Vossad(config="") as tracker:
            with tracker.connect() as sock:
                sock.sendall(b"GET /announce?info_hash=%41%41%41%41%41%41%41%41%41%41")
                self.assertServing(tracker)  # the first piece alone is not answered meanwhile
                sock.sendall(b"%41%41%41%41%41%41%41%41%41%41&peer_id=-XX0001-abcdefghijkl&port=7000"
                             b"&uploaded=0&downloaded=0&left=5 HTTP/1.0\n")
                answer = recv_until_closed(sock)
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\n"), answer)
        self.assertIn(b"7:peer id20:-XX0001-abcdefghijkl4:porti7000e", answer)

    def test_second_request_on_the_same_connection_gets_no_answer(self):
        with Vossad(config="") as tracker:
            with tracker.connect() as sock:
                sock.sendall(b"GET / HTTP/1.0\n")
                first = recv_until_closed(sock)
                try:
                    sock.sendall(b"GET / HTTP/1.0\n")
                except OSError:
                    pass
                second = recv_until_closed(sock)
        self.assertTrue(first.startswith(b"HTTP/1.1 200 OK\n"))
        self.assertEqual(second, b"")

    def test_full_table_closes_the_connection_idle_longest_and_serves_the_new_one(self):
        with Vossad(config="") as tracker:
            held = []
            try:
                for _ in range(63):
                    sock = tracker.connect()
                    sock.sendall(b"GET /index.html")  # a request still waiting for its line end
                    held.append(sock)
                # Ten peers give up; the answer to the first connection comes from a turn that has
                # also seen those ten closings, so the table holds 52 afterwards.
                for sock in held[53:]:
                    sock.close()
                del held[53:]
                held[0].sendall(b" HTTP/1.0\n")
                self.assertTrue(recv_until_closed(held[0]).startswith(b"HTTP/1.1 200 OK\n"))
                held[0].close()
                del held[0]
                # 52 + 11 fill the table; the next connection makes room by closing the oldest.
                for _ in range(11):
                    sock = tracker.connect()
                    sock.sendall(b"GET /index.html")
                    held.append(sock)
                newcomer = tracker.connect()
                newcomer.sendall(b"GET / HTTP/1.0\n")
                self.assertTrue(recv_until_closed(newcomer).startswith(b"HTTP/1.1 200 OK\n"))
                newcomer.close()
                self.assertEqual(recv_until_closed(held[0]), b"", "the connection idle longest is closed")
                # Every other connection is still open and is answered when its line ends.
                for sock in held[1:]:
                    sock.sendall(b" HTTP/1.0\n")
                for index, sock in enumerate(held[1:], 1):
                    self.assertTrue(recv_until_closed(sock).startswith(b"HTTP/1.1 200 OK\n"), index)
            finally:
                for sock in held:
                    sock.close()
            self.assertServing(tracker)

    def test_burst_of_connections_is_answered(self):
        with Vossad(config="") as tracker:
            socks = [tracker.connect() for _ in range(40)]
            for sock in socks:
                sock.sendall(b"GET / HTTP/1.0\n")
            answers = [recv_until_closed(sock) for sock in socks]
            for sock in socks:
                sock.close()
        for answer in answers:
            self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\n"))


class Waiting(unittest.TestCase):
    def cpu_seconds(self, pid):
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def test_idle_tracker_does_not_poll(self):
        # A loop that polled continuously would use most of a core over the two seconds.
        with Vossad(config="") as tracker:
            before = self.cpu_seconds(tracker.process.pid)
            time.sleep(2)
            used = self.cpu_seconds(tracker.process.pid) - before
            self.assertTrue(tracker.alive())
        self.assertLess(used, 0.2)

    def test_tracker_timer_fires_while_nothing_happens_on_the_network(self):
        # The state file is saved by the first turn after its due second, with no traffic at all.
        with Vossad(config="save_dfile_interval = 1\n") as tracker:
            state = os.path.join(tracker.folder, "dstate.btc")
            deadline = time.monotonic() + 20
            while not os.path.exists(state) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertTrue(os.path.exists(state), tracker.stdout())
            self.assertIn("saving dfile (dstate.btc)", tracker.stdout())


if __name__ == "__main__":
    unittest.main()
