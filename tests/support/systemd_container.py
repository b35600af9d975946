"""A real systemd booted in a container, for tests of the service as operators run it.

Usage:

    from systemd_container import SystemdContainer, cannot_boot_reason

    reason = cannot_boot_reason()          # None, or why this machine cannot boot a container
    with SystemdContainer(binds={"/host/dir": "/in/container"}) as box:
        result = box.run(["systemctl", "is-active", "ssh"])   # CompletedProcess, text output
        box.path("/etc/os-release")         # the container's file, seen from the host
        box.in_network(["python3", ...])    # a host program inside the container's network namespace

The root is Debian 12 made by `debootstrap --variant=minbase` with systemd, systemd-sysv and dbus
(no netbase, as in most container images), plus the packages of DOWNLOADED fetched into its apt
cache, so that installing them later needs no network. It is made once per machine and recipe under
$VOSSA_SYSTEMD_ROOT (default /var/tmp/vossa-systemd-root-<recipe key>; three to six minutes on two busy
cores) by one test while others wait (tests/support/machine_cache.py), and never changed afterwards:
every boot runs on a throw-away overlay (`--volatile=overlay`), so a test starts from the pristine root
in seconds.
The container shares the host's network namespace; tests use loopback addresses only.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from machine_cache import made_once, recipe_key  # noqa: E402

MIRROR = "http://deb.debian.org/debian"
# Fetched, not installed: what the Debian package of the tracker pulls in, and what the tests add.
DOWNLOADED = ["unixodbc", "libsqliteodbc", "sqlite3", "odbc-postgresql"]
# Changing the recipe makes a new root beside the old one, which a run of older tests may still boot.
RECIPE = "bookworm minbase systemd systemd-sysv dbus unsafe-io; fetched: " + " ".join(DOWNLOADED)
ROOT = os.environ.get("VOSSA_SYSTEMD_ROOT") or "/var/tmp/vossa-systemd-root-" + recipe_key(RECIPE)


def cannot_boot_reason():
    """None when this machine can make the root and boot it, else the reason."""
    if os.geteuid() != 0:
        return "booting a container needs root"
    for tool in ("systemd-nspawn", "nsenter", "debootstrap"):
        if shutil.which(tool) is None:
            return "%s is not installed (packages systemd-container, util-linux, debootstrap)" % tool
    with open("/proc/filesystems") as f:
        if "overlay" not in f.read():
            return "the kernel has no overlay file system"
    return None


def _make_root(fresh):
    subprocess.run(["debootstrap", "--foreign", "--variant=minbase", "--include=systemd,systemd-sysv,dbus",
                    "bookworm", fresh, MIRROR], check=True, stdout=subprocess.DEVNULL, timeout=1800)
    # The root is for tests only: dpkg need not sync every file it writes, which is most of the
    # time an install takes, here and in the tests' own installs.
    with open(os.path.join(fresh, "etc", "dpkg", "dpkg.cfg.d", "vossa-test-unsafe-io"), "w") as f:
        f.write("force-unsafe-io\n")
    subprocess.run(["chroot", fresh, "/debootstrap/debootstrap", "--second-stage"], check=True,
                   stdout=subprocess.DEVNULL, timeout=1800)
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["chroot", fresh, "apt-get", "update", "-qq"], check=True, env=env, timeout=600)
    subprocess.run(["chroot", fresh, "apt-get", "install", "-qq", "-y", "--download-only"] + DOWNLOADED,
                   check=True, env=env, stdout=subprocess.DEVNULL, timeout=600)


def ensure_root(log=print):
    """Makes the container root when this machine has none of this recipe; returns the seconds spent
    (0 when it was there, or another test made it while this one waited)."""
    began = time.monotonic()
    made = made_once(ROOT, RECIPE, _make_root, marker=os.path.join("etc", "vossa-test-root"), log=log)
    if not made.built:
        return 0.0
    spent = time.monotonic() - began
    log("container root made in %.0f s" % spent)
    return spent


def _container_init(nspawn_pid):
    """The host pid of the container's first process: the descendant of nspawn that is pid 1 inside."""
    pending = [nspawn_pid]
    while pending:
        pid = pending.pop()
        try:
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("NSpid:") and line.split()[-1] == "1" and len(line.split()) > 2:
                        return pid
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                pending.extend(int(child) for child in f.read().split())
        except OSError:
            continue
    return None


class SystemdContainer:
    def __init__(self, binds=None, boot_seconds=120):
        self.binds = binds or {}
        self.boot_seconds = boot_seconds
        self.process = None
        self.init = None
        self.console = None

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()  # a container that booted halfway is not left running
            raise
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        ensure_root()
        self.console = tempfile.NamedTemporaryFile("w+", prefix="vossa-nspawn-", suffix=".log", delete=False)
        command = ["systemd-nspawn", "--quiet", "--register=no", "--keep-unit", "--boot", "--directory", ROOT,
                   "--volatile=overlay", "--console=read-only",
                   "--machine=vossa-test-%d" % os.getpid()]
        command += ["--bind=%s:%s" % (host, inside) for host, inside in self.binds.items()]
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=self.console,
                                        stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + self.boot_seconds
        while self.init is None and time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError("systemd-nspawn ended at boot:\n" + self.console_text())
            self.init = _container_init(self.process.pid)
            time.sleep(0.1)
        if self.init is None:
            raise AssertionError("no container init within %d s:\n%s" % (self.boot_seconds, self.console_text()))
        state = ""
        while state not in ("running", "degraded") and time.monotonic() < deadline:
            # Until systemd has made its private bus socket there is nothing to ask.
            state = self.run(["systemctl", "is-system-running", "--wait"], timeout=self.boot_seconds).stdout.strip()
            if not state:
                time.sleep(0.1)
        if state not in ("running", "degraded"):
            raise AssertionError("the container's systemd is %r:\n%s" % (state, self.console_text()))

    def console_text(self):
        self.console.seek(0)
        return self.console.read()[-4000:]

    def run(self, command, timeout=60, check=False, input=None):
        """Runs a command inside the container (all its namespaces but the network, its root, working folder /)."""
        entered = ["nsenter", "--target", str(self.init), "--mount", "--uts", "--ipc", "--pid", "--cgroup",
                   "--root", "--wd", "env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"]
        result = subprocess.run(entered + command, capture_output=True, text=True, timeout=timeout, input=input)
        if check and result.returncode != 0:
            raise AssertionError("%s failed with %d:\n%s%s" % (" ".join(command), result.returncode, result.stdout,
                                                              result.stderr))
        return result

    def shell(self, script, timeout=60, check=True):
        return self.run(["sh", "-ec", script], timeout=timeout, check=check)

    def path(self, inside):
        """A path inside the container, seen from the host."""
        return "/proc/%d/root%s" % (self.init, inside)

    def stop(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)  # nspawn asks the container's systemd to power off
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.process = None
        self.console.close()
        os.unlink(self.console.name)
