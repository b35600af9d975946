"""The tracker as operators run it: its Debian package installed with apt on a minimal Debian 12 root
(no netbase, so no /etc/protocols), the sandboxed service unit that `vossad -install` writes, started
and stopped by a real systemd booted in a container (tests/support/systemd_container.py), with its
database in SQLite in the working folder and in PostgreSQL over TCP and over its socket; upgraded to
the next commit's package, killed, and started on a port already taken.

The container shares the host's network namespace; every address used is 127.0.0.1. The container
root is made once per machine (the first run takes a few minutes, later boots a few seconds)."""

import os
import random
import re
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from pgcluster import PgCluster  # noqa: E402
from systemd_container import SystemdContainer, cannot_boot_reason, ensure_root  # noqa: E402
from vossad import bdecode, quote_bytes  # noqa: E402

SOURCE = os.environ.get("VOSSA_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
BUILD = os.environ.get("VOSSA_BUILD_DIR", os.path.join(SOURCE, "build"))
INFO_HASH = bytes(range(1, 21))
PACKAGE_DIR = "/var/lib/vossa-test-package"  # where the package is seen inside the container


def free_port_below_1024():
    # A random start, so that runs side by side rarely probe the same port.
    start = random.randrange(600, 1024)
    for port in list(range(start, 1024)) + list(range(600, start)):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise AssertionError("no free port below 1024")


def announce(port, peer_id, event="started", peer_port=6881):
    line = ("GET /announce?info_hash=%s&peer_id=%s&port=%d&uploaded=0&downloaded=0&left=0&event=%s HTTP/1.0\n"
            % (quote_bytes(INFO_HASH), quote_bytes(peer_id), peer_port, event))
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(line.encode())
        chunks = []
        while True:
            data = s.recv(65536)
            if not data:
                break
            chunks.append(data)
    answer = b"".join(chunks)
    head, _, body = answer.partition(b"\n\n")
    if not head.startswith(b"HTTP/1.1 200 OK"):
        raise AssertionError("announce refused: %r" % answer)
    return bdecode(body)


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


def wait_until(predicate, what, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def build_package(folder, source=SOURCE):
    made = subprocess.run([os.path.join(source, "scripts", "package.sh"), BUILD, folder],
                          capture_output=True, text=True, timeout=900)
    if made.returncode != 0:
        raise AssertionError("scripts/package.sh failed:\n" + made.stdout + made.stderr)
    return made.stdout.strip().splitlines()[-1]


def package_version(source):
    return subprocess.run([os.path.join(source, "scripts", "package.sh"), "--version"], capture_output=True,
                          text=True, check=True, timeout=60).stdout.strip()


def clone_with_one_more_commit(folder):
    """A clone of the source's last commit with one commit more, as the next change would make."""
    clone = os.path.join(folder, "next")
    subprocess.run(["git", "clone", "-q", SOURCE, clone], check=True, timeout=300)
    last = int(subprocess.run(["git", "-C", clone, "log", "-1", "--format=%ct"], capture_output=True, text=True,
                              check=True).stdout)
    # At least a second after the last commit, which may have been made this very second.
    when = "@%d +0000" % max(last + 1, int(time.time()))
    env = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@t", GIT_COMMITTER_NAME="t",
               GIT_COMMITTER_EMAIL="t@t", GIT_COMMITTER_DATE=when, GIT_AUTHOR_DATE=when)
    subprocess.run(["git", "-C", clone, "commit", "-q", "--allow-empty", "-m", "next"], check=True, env=env)
    return clone


def package_version_of(package):
    return subprocess.run(["dpkg-deb", "--field", package, "Version"], capture_output=True, text=True,
                          check=True).stdout.strip()


def is_newer(version, than):
    return subprocess.run(["dpkg", "--compare-versions", version, "gt", than]).returncode == 0


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp()
        cls.package = build_package(cls.folder)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_holds_the_program_manual_schemas_script_and_documents_and_names_its_dependencies(self):
        self.assertRegex(os.path.basename(self.package), r"^vossa_2\.0~beta\+git\d{8}\.\d{6}\.[0-9a-f]+_amd64\.deb$")
        listing = subprocess.run(["dpkg-deb", "--contents", self.package], capture_output=True, text=True,
                                 check=True).stdout
        for path in ("./usr/bin/vossad", "./usr/share/vossa/sql/sqlite.sql", "./usr/share/vossa/sql/postgresql.sql",
                     "./usr/share/vossa/scripts/prepare_run.sh", "./usr/share/doc/vossa/README.md",
                     "./usr/share/doc/vossa/docs/operating.md", "./usr/share/doc/vossa/docs/settings.md",
                     "./usr/share/doc/vossa/examples/monitoring/vossa-alerts.yml",
                     "./usr/share/doc/vossa/examples/monitoring/prometheus.yml",
                     "./usr/share/man/man8/vossad.8.gz"):
            self.assertRegex(listing, r"(?m) %s$" % re.escape(path))
        depends = subprocess.run(["dpkg-deb", "--field", self.package, "Depends"], capture_output=True, text=True,
                                 check=True).stdout
        for name in ("unixodbc", "libsqliteodbc", "libodbc2"):
            self.assertRegex(depends, r"(^|, )%s\b" % name)

    def test_the_version_rises_with_each_commit_and_holds_in_a_shallow_clone(self):
        # apt takes a package of the same version as already installed: each commit must be newer.
        clone = clone_with_one_more_commit(self.folder)
        self.assertTrue(is_newer(package_version(clone), package_version(SOURCE)),
                        (package_version(clone), package_version(SOURCE)))
        shallow = os.path.join(self.folder, "shallow")
        subprocess.run(["git", "clone", "-q", "--depth", "1", "file://" + clone, shallow], check=True, timeout=300)
        self.assertEqual(package_version(shallow), package_version(clone))

    @unittest.skipUnless(shutil.which("lintian"), "needs lintian")
    def test_lintian_reports_no_error_or_warning(self):
        checked = subprocess.run(["lintian", "--allow-root", self.package], capture_output=True, text=True,
                                 timeout=600)
        # The manual page mended the one warning there was (no-manual-page); notes ("I:") remain.
        errors = [line for line in checked.stdout.splitlines() if line.startswith(("E:", "W:"))]
        self.assertEqual(errors, [], checked.stdout + checked.stderr)


class PackagedService(unittest.TestCase):
    folder = "/srv/vossa"  # the working folder inside the container
    @classmethod
    def setUpClass(cls):
        reason = cannot_boot_reason()
        if reason is not None:
            raise unittest.SkipTest("cannot boot a systemd container here: " + reason)
        began = time.monotonic()
        spent = ensure_root(log=lambda text: print(text, flush=True))
        print("container root ready (%.0f s spent making it)" % spent if spent else "container root ready",
              flush=True)
        cls.package_dir = tempfile.mkdtemp()
        cls.package = build_package(cls.package_dir)
        # The package of the next commit, for the upgrade.
        newer_dir = os.path.join(cls.package_dir, "newer")
        os.mkdir(newer_dir)
        cls.newer_package = build_package(newer_dir, clone_with_one_more_commit(cls.package_dir))
        print("set-up took %.0f s" % (time.monotonic() - began), flush=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.package_dir, ignore_errors=True)

    def boot(self, binds=None):
        all_binds = {self.package_dir: PACKAGE_DIR}
        all_binds.update(binds or {})
        box = SystemdContainer(binds=all_binds)
        self.addCleanup(box.stop)
        try:
            box.start()
        except (AssertionError, OSError, subprocess.SubprocessError) as failure:
            # Nothing of ours runs before the boot is over: the machine cannot boot a container.
            self.skipTest("this machine cannot boot a systemd container: %s" % failure)
        return box

    def install_package(self, box, *more):
        for name in ("unixodbc", "libsqliteodbc"):
            listed = box.run(["dpkg-query", "-W", "-f=${Status}", name])
            self.assertNotIn("installed", listed.stdout, "the minimal root must not have " + name)
        # The root's apt cache holds every dependency, so the install needs no network.
        box.run(["apt-get", "install", "-y", "-q",
                 os.path.join(PACKAGE_DIR, os.path.basename(self.package))] + list(more),
                timeout=300, check=True)
        for name in ("unixodbc", "libsqliteodbc", "vossa"):
            listed = box.run(["dpkg-query", "-W", "-f=${Status}", name])
            self.assertEqual(listed.stdout, "install ok installed", name)

    def prepare_folder(self, box, port, settings):
        box.shell("/usr/share/vossa/scripts/prepare_run.sh %s" % shlex.quote(self.folder))
        lines = "".join("%s = %s\r\n" % item for item in
                        [("port", str(port)), ("bind", "127.0.0.1")] + list(settings))
        with open(box.path(self.folder + "/vossac.cfg"), "a") as f:
            f.write(lines)

    def systemctl(self, box, *args, check=True):
        return box.run(["systemctl", "--no-pager"] + list(args), timeout=120, check=check)

    def service_state(self, box):
        return self.systemctl(box, "is-active", "VossaService", check=False).stdout.strip()

    def log_text(self, box):
        folder = box.path(self.folder + "/log")
        text = ""
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                text += f.read()
        return text

    def wait_for_sqlite_row(self, box):
        """The announce's statistics row, which may be written after the answer."""
        def rows():
            return box.shell("cd %s && sqlite3 vossa.db 'select trackerAndinfo from statsTable'"
                             % shlex.quote(self.folder)).stdout
        wait_until(lambda: "|" + INFO_HASH.hex() in rows(), "the statistics row in SQLite")

    def install_and_start(self, box, port):
        box.shell("cd %s && vossad -install < /dev/null" % shlex.quote(self.folder))
        self.assertTrue(os.path.exists(box.path("/etc/systemd/system/VossaService.service")))
        self.systemctl(box, "daemon-reload")
        self.systemctl(box, "start", "VossaService")  # returns once READY=1 has arrived: the port answers
        state = self.service_state(box)
        if state != "active":
            journal = box.run(["journalctl", "--no-pager", "-n", "40", "-u", "VossaService"]).stdout
            self.fail("VossaService is %s:\n%s" % (state, journal))

    def main_pid(self, box):
        return self.systemctl(box, "show", "-p", "MainPID", "--value", "VossaService").stdout.strip()

    def installed_version(self, box):
        return box.run(["dpkg-query", "-W", "-f=${Version}", "vossa"]).stdout

    def assertSandboxed(self, box):
        """The running service is root with two capabilities left, on a read-only system."""
        pid = self.main_pid(box)
        with open(box.path("/proc/%s/status" % pid)) as f:
            status = dict(line.split(":", 1) for line in f.read().splitlines())
        self.assertEqual(status["Uid"].split()[0], "0")
        self.assertEqual(status["CapEff"].strip(), "0000000000000402", "CAP_NET_BIND_SERVICE, CAP_DAC_OVERRIDE")
        inside = box.run(["nsenter", "--target", pid, "--mount", "sh", "-c",
                          "touch /var/lib/probe; echo $?; cd %s && touch probe && rm probe; echo $?" % shlex.quote(self.folder)])
        self.assertEqual(inside.stdout.split(), ["1", "0"], "only the working folder is writable: " + inside.stderr)

    def test_package_installs_on_a_minimal_root_and_runs_as_a_sandboxed_service(self):
        box = self.boot()
        self.assertFalse(os.path.exists(box.path("/etc/protocols")), "the root must lack netbase")
        self.install_package(box)
        port = free_port_below_1024()
        self.prepare_folder(box, port, [("save_dfile_interval", "1"), ("no_limit", "0")])
        self.install_and_start(box, port)

        self.assertSandboxed(box)

        first = announce(port, b"-TS0001-aaaaaaaaaaaa", peer_port=7001)
        self.assertIn(b"interval", first)
        self.wait_for_sqlite_row(box)
        state = box.path(self.folder + "/dstate.btc")
        wait_until(lambda: b"-TS0001-aaaaaaaaaaaa" in read_bytes(state), "the state file to hold the peer")

        # The next commit's package upgrades the installed one and restarts the running service,
        # which saves its peers at the stop and reads them back.
        before = self.main_pid(box)
        box.run(["apt-get", "install", "-y", "-q", os.path.join(PACKAGE_DIR, "newer",
                                                                os.path.basename(self.newer_package))],
                timeout=300, check=True)
        self.assertEqual(self.installed_version(box), package_version_of(self.newer_package))
        self.assertEqual(self.service_state(box), "active")
        self.assertNotEqual(self.main_pid(box), before, "the upgrade must restart the service")
        upgraded = announce(port, b"-TS0001-bbbbbbbbbbbb", peer_port=7002)
        self.assertIn(7001, [peer[b"port"] for peer in upgraded[b"peers"]], "the upgrade must keep the peers")

        # A crash: the unit brings the tracker back after its pause, with the peers of its last save.
        wait_until(lambda: b"-TS0001-bbbbbbbbbbbb" in read_bytes(state), "the state file to hold the second peer")
        killed = self.main_pid(box)
        self.systemctl(box, "kill", "-s", "SIGKILL", "VossaService")
        wait_until(lambda: self.service_state(box) == "active" and self.main_pid(box) not in ("0", killed),
                   "the service to start again after SIGKILL")
        again = announce(port, b"-TS0001-cccccccccccc", peer_port=7003)
        ports = {peer[b"port"] for peer in again[b"peers"]}
        self.assertTrue({7001, 7002} <= ports, "the restart must restore the saved peers: %s" % ports)

        self.systemctl(box, "stop", "VossaService")
        self.assertEqual(self.service_state(box), "inactive")
        self.assertIn("] Service end!", self.log_text(box))
        for name in ("vossac.cfg", "log", "dstate.btc", "vossa.db"):
            self.assertTrue(os.path.exists(box.path(self.folder + "/" + name)), name)

        with socket.socket() as holder:  # the port taken: a start that cannot listen fails
            holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past the announces' TIME_WAIT
            holder.bind(("127.0.0.1", port))
            holder.listen(1)
            started = self.systemctl(box, "start", "VossaService", check=False)
            self.assertNotEqual(started.returncode, 0, "systemctl start must report the failed start")
            self.systemctl(box, "stop", "VossaService")  # ends the restarts after the pause
        journal = box.run(["journalctl", "--no-pager", "-t", "VossaService"]).stdout
        self.assertIn("unable to bind master socket to port %d" % port, journal)

        removed = box.shell("cd %s && vossad -remove < /dev/null" % shlex.quote(self.folder)).stdout
        self.assertIn("Service UnInstalled Sucessfully", removed)
        self.assertFalse(os.path.exists(box.path("/etc/systemd/system/VossaService.service")))

    def test_a_folder_another_account_owns_and_an_odd_name_work(self):
        # The unit quotes and escapes the folder in ReadWritePaths=; systemd must read back this path.
        self.folder = '/srv/vossa 100%d "tracker"'
        box = self.boot()
        self.install_package(box)
        box.shell("useradd --system --no-create-home vossa")
        port = free_port_below_1024()
        self.prepare_folder(box, port, [])
        box.shell("cd %s && chown -R vossa: . && chmod 0700 log" % shlex.quote(self.folder))
        self.install_and_start(box, port)
        self.assertSandboxed(box)
        announce(port, b"-TS0001-eeeeeeeeeeee")
        self.wait_for_sqlite_row(box)
        self.systemctl(box, "stop", "VossaService")
        self.assertIn("] Service end!", self.log_text(box))
        # No periodic save is due in the first 300 s: the peer is in the state file by the stop's save.
        self.assertIn(b"-TS0001-eeeeeeeeeeee", read_bytes(box.path(self.folder + "/dstate.btc")))

    @unittest.skipUnless(PgCluster.available(), "needs PostgreSQL")
    def test_service_reaches_postgresql_over_tcp_and_over_its_socket(self):
        with PgCluster() as pg:
            os.chmod(pg.socket_dir, 0o755)  # as Debian's /run/postgresql: anyone may reach the socket
            box = self.boot({pg.socket_dir: "/run/postgresql"})
            self.install_package(box, "odbc-postgresql")
            port = free_port_below_1024()
            cases = [("tcp", "Server=127.0.0.1", "-TS0001-cccccccccccc"),
                     ("socket", "Server=/run/postgresql", "-TS0001-dddddddddddd")]
            for name, server, peer_id in cases:
                with self.subTest(over=name):
                    connstring = ("DRIVER={PostgreSQL ANSI};%s;Port=%d;Database=%s;UID=%s;PWD={%s}"
                                  % (server, pg.port, pg.database, pg.user, pg.password))
                    self.prepare_folder(box, port, [])
                    config = box.path(self.folder + "/vossac.cfg")
                    with open(config) as f:
                        text = re.sub(r"db_connstring = [^\r\n]*", lambda _: "db_connstring = " + connstring,
                                      f.read())
                    with open(config, "w") as f:
                        f.write(text)
                    pg.sql("delete from statsTable")
                    self.install_and_start(box, port)
                    announce(port, peer_id)
                    # The row may be written after the answer.
                    rows = wait_until(lambda: pg.query("select trackerAndinfo from statsTable"),
                                      "the statistics row in PostgreSQL")
                    self.assertEqual(len(rows), 1)
                    self.assertTrue(rows[0][0].endswith(INFO_HASH.hex()), rows)
                    self.systemctl(box, "stop", "VossaService")
                    box.shell("cd %s && vossad -remove < /dev/null && cd / && rm -rf %s"
                              % (shlex.quote(self.folder), shlex.quote(self.folder)))


if __name__ == "__main__":
    unittest.main()
