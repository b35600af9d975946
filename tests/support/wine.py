"""Run the Windows build under Wine for the tests in tests/windows/.

Usage:

    import os, sys
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
    from wine import WinePrefix, windows_build_dir, require_wine

    require_wine()                        # raises unittest.SkipTest with the reason when Wine cannot run
                                          # (or require_wine("Quillpost.dll") for another file of the build)
    with WinePrefix() as wine:            # a private copy of the cached prefix, its wineserver kept up
        result = wine.run(["cmd", "/c", "echo", "hi"], timeout=30)   # CompletedProcess, output as bytes
        process = wine.popen([wine.exe("vossad.exe"), "-debug"], cwd=folder)  # a running program
        wine.env                          # the environment every call uses (WINEPREFIX, WINEDEBUG ...)
        wine.c_drive                      # the prefix's drive_c folder on this host
        wine.server_pid                   # the process id of its wineserver
        wine.reg_query(r"HKCR\\CLSID\\{...}")   # `reg query <key> /s` as text, None when missing
        wine.windows_path("/tmp/x")       # the path Wine's programs see for a host path (Z:\\tmp\\x)

    # A module whose tests/support/vossad.py helper starts vossad.exe under Wine, in a prefix of its own:
    from wine import stop_windows_vossad as tearDownModule, use_windows_vossad as setUpModule
    windows_vossad_prefix()               # that prefix, while the module runs

The template prefix is made once per machine, Wine version and recipe under $VOSSA_WINE_CACHE (default
/var/tmp/vossa-wine-prefix-<version>-<recipe key>): `wineboot -i` without the Mono and Gecko installers,
and the crash dialog turned off, so a crashing program ends instead of waiting for a click. Tests that
start together wait for the one that makes it, and a made template is never replaced
(tests/support/machine_cache.py). Each WinePrefix copies it (its system files are mostly links, so the
copy takes a fraction of a second), starts a persistent wineserver (services die with a wineserver
that ends), and on leaving kills it and removes the copy unless VOSSA_KEEP_TEMP is set.
"""

import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from machine_cache import made_once, recipe_key  # noqa: E402

__all__ = ["WinePrefix", "require_wine", "windows_build_dir", "source_dir", "use_windows_vossad",
           "stop_windows_vossad"]

# Mono and Gecko are not installed: none of the programs needs them, and their installers would ask.
_BASE_ENV = {"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml=", "WINEARCH": "win64"}


def source_dir():
    return os.environ.get("VOSSA_SOURCE_DIR") or os.path.abspath(
        os.path.join(os.path.dirname(__file__), "..", ".."))


def windows_build_dir():
    return os.environ.get("VOSSA_WINDOWS_BUILD_DIR") or os.path.join(source_dir(), "build-windows")


def require_wine(program="vossad.exe"):
    """Skips the calling test, with the reason, where Wine cannot run programs here or the Windows
    build lacks `program` (a file name in the build folder)."""
    if shutil.which("wine") is None or shutil.which("wineserver") is None:
        raise unittest.SkipTest("Wine is not installed (scripts/build-windows.sh installs it)")
    if not os.path.exists(os.path.join(windows_build_dir(), program)):
        raise unittest.SkipTest("no %s in %s (run scripts/build-windows.sh)" % (program, windows_build_dir()))
    try:
        _template()
    except (OSError, subprocess.SubprocessError) as error:
        raise unittest.SkipTest("Wine cannot make a prefix here: %s" % error)


_windows_vossad_prefix = None


def use_windows_vossad():
    """A test module's setUpModule (import it under that name): makes tests/support/vossad.py start
    vossad.exe under Wine, in a prefix of the module's own, for its tests and the processes they
    start. Skips where Wine cannot run. windows_vossad_prefix() gives the prefix meanwhile."""
    global _windows_vossad_prefix
    require_wine()
    _windows_vossad_prefix = WinePrefix()
    os.environ.update(_windows_vossad_prefix.env)
    os.environ["VOSSA_VOSSAD_COMMAND"] = shlex.join(["wine", _windows_vossad_prefix.exe("vossad.exe")])


def windows_vossad_prefix():
    return _windows_vossad_prefix


def stop_windows_vossad():
    """The matching tearDownModule."""
    global _windows_vossad_prefix
    os.environ.pop("VOSSA_VOSSAD_COMMAND", None)
    if _windows_vossad_prefix is not None:
        _windows_vossad_prefix.close()
        _windows_vossad_prefix = None


def _wine_version():
    out = subprocess.run(["wine", "--version"], capture_output=True, text=True, timeout=30).stdout
    return re.sub(r"[^A-Za-z0-9.+-]+", "_", out.strip()).strip("_") or "unknown"


def _make_template(building):
    env = dict(os.environ, WINEPREFIX=building, **_BASE_ENV)
    subprocess.run(["wineboot", "-i"], env=env, check=True, timeout=300,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["wine", "reg", "add", r"HKCU\Software\Wine\WineDbg", "/v", "ShowCrashDialog",
                    "/t", "REG_DWORD", "/d", "0", "/f"], env=env, check=True, timeout=120,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # The registry reaches its files only when the prefix's wineserver ends.
    subprocess.run(["wineserver", "-w"], env=env, timeout=120)


_template_path = None


def _template():
    """The template prefix's folder, made first if this machine has none for this Wine and recipe."""
    global _template_path
    if _template_path is None:
        version = _wine_version()
        recipe = "%s; wineboot -i with %s; crash dialog off" % (
            version, " ".join("%s=%s" % item for item in sorted(_BASE_ENV.items())))
        cache = os.environ.get("VOSSA_WINE_CACHE") or "/var/tmp/vossa-wine-prefix-%s-%s" % (
            version, recipe_key(recipe))
        _template_path = made_once(cache, recipe, _make_template,
                                   log=lambda text: print(text, file=sys.stderr, flush=True)).path
    return _template_path


class WinePrefix:
    def __init__(self, debug=None):
        """debug: a WINEDEBUG value for this prefix (default: every channel off)."""
        self.root = tempfile.mkdtemp(prefix="vossa-wine-")
        self.prefix = os.path.join(self.root, "prefix")
        shutil.copytree(_template(), self.prefix, symlinks=True)
        self.env = dict(os.environ, WINEPREFIX=self.prefix, **_BASE_ENV)
        if debug is not None:
            self.env["WINEDEBUG"] = debug
        self.c_drive = os.path.join(self.prefix, "drive_c")
        self._server = subprocess.Popen(["wineserver", "-p", "-f"], env=self.env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self._server is None:
            return
        subprocess.run(["wineserver", "-k"], env=self.env, timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self._server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self._server.kill()
            self._server.wait()
        self._server = None
        if not os.environ.get("VOSSA_KEEP_TEMP"):
            shutil.rmtree(self.root, ignore_errors=True)

    @property
    def server_pid(self):
        """The process id of the prefix's wineserver, which does the waiting of Wine's programs."""
        return self._server.pid

    @staticmethod
    def exe(name):
        """A program or DLL of the Windows build, by file name (host path)."""
        return os.path.join(windows_build_dir(), name)

    @staticmethod
    def windows_path(host_path):
        return "Z:" + os.path.abspath(host_path).replace("/", "\\")

    def run(self, args, timeout=60, **kwargs):
        """Runs `wine <args>` to its end and returns a CompletedProcess with its output as bytes.

        The output goes through files, not pipes: Wine's own background processes (services, the
        desktop) inherit the descriptors and would keep a pipe open after the program ends."""
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            kwargs.setdefault("stdin", subprocess.DEVNULL)
            completed = subprocess.run(["wine"] + list(args), env=self.env, timeout=timeout,
                                       stdout=out, stderr=err, **kwargs)
            out.seek(0)
            err.seek(0)
            completed.stdout, completed.stderr = out.read(), err.read()
        return completed

    def reg_query(self, key):
        """`reg query <key> /s` as text; None when the key is missing."""
        result = self.run(["reg", "query", key, "/s"])
        return result.stdout.decode(errors="replace") if result.returncode == 0 else None

    def popen(self, args, **kwargs):
        return subprocess.Popen(["wine"] + list(args), env=self.env, **kwargs)
