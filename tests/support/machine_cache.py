"""Folders that tests make once per machine and afterwards only read (the Wine prefix, the systemd
container's root), safe when several tests, or several ctest runs, ask for one at the same time.

Usage:

    from machine_cache import made_once, recipe_key

    folder = "/var/tmp/vossa-thing-" + recipe_key(RECIPE)   # a new recipe gets a folder of its own
    made = made_once(folder, RECIPE, make)   # make(building) fills the empty folder `building`
    made.built                               # True in the one process that ran make
    waiting(folder)                          # how many processes wait for its lock now (for tests)

One process makes the folder while the others wait on a lock (flock) on `<folder>.lock`. It is made
under another name (`<folder>.building-<pid>`) and renamed into place with a marker inside that holds
its recipe, so a folder with its marker is whole and is never removed or replaced afterwards: tests
copy or overlay it without a lock. Under the lock, what a killed run left (a building folder, or a
folder without its marker) is removed and made again. A folder whose marker names another recipe is
refused, not replaced: another checkout may be reading it.
"""

import collections
import fcntl
import glob
import hashlib
import os
import shutil
import subprocess

__all__ = ["made_once", "recipe_key", "lock_path", "waiting", "Made"]

Made = collections.namedtuple("Made", "path built")


def recipe_key(recipe):
    """A short name for a recipe, for folder names."""
    return hashlib.sha256(recipe.encode()).hexdigest()[:12]


def lock_path(folder):
    return folder.rstrip("/") + ".lock"


def _read_marker(folder, marker):
    try:
        with open(os.path.join(folder, marker)) as f:
            return f.read()
    except OSError:
        return None


def _whole(folder, recipe, marker):
    found = _read_marker(folder, marker)
    if found is not None and found != recipe:
        raise RuntimeError("%s holds another recipe (%r, not %r); it is left as it is, as another checkout may "
                           "use it: point the tests at another folder or remove it by hand"
                           % (folder, found, recipe))
    return found is not None


def _unescape_mount_point(field):
    """/proc/self/mountinfo writes blanks and some other bytes as octal escapes."""
    return field.encode().decode("unicode_escape").encode("latin-1").decode(errors="replace")


def _remove(path):
    """Removes a left-over folder. A build killed inside a chroot can leave /proc, /sys or device
    files mounted beneath it; those are unmounted first, so the removal never reaches the host's."""
    if not os.path.lexists(path):
        return
    real = os.path.realpath(path)
    try:
        with open("/proc/self/mountinfo") as f:
            points = [_unescape_mount_point(line.split()[4]) for line in f]
    except OSError:
        points = []
    beneath = sorted((p for p in points if p == real or p.startswith(real + "/")), key=len, reverse=True)
    for point in beneath:
        subprocess.run(["umount", "--lazy", point], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    shutil.rmtree(path, ignore_errors=True)
    if os.path.lexists(path):
        raise RuntimeError("cannot remove the left-over %s" % path)


def made_once(folder, recipe, make, marker=".complete", log=None):
    """The folder, made by `make` if no whole one exists; returns Made(path, built).

    make(building) gets an empty folder to fill and may raise; nothing it leaves is taken for whole.
    marker: the file (relative to the folder) that holds the recipe once the folder is whole.
    log(text): told when this process waits for another or makes the folder."""
    folder = folder.rstrip("/")
    if _whole(folder, recipe, marker):
        return Made(folder, False)
    os.makedirs(os.path.dirname(folder) or ".", exist_ok=True)
    with open(lock_path(folder), "a") as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            if log:
                log("waiting for another test that is making %s" % folder)
            fcntl.flock(lock, fcntl.LOCK_EX)
        if _whole(folder, recipe, marker):
            return Made(folder, False)
        # Whoever made these held the lock we now hold, so they are what a killed run left.
        for left in glob.glob(glob.escape(folder) + ".building-*"):
            _remove(left)
        _remove(folder)
        if log:
            log("making %s once for this machine" % folder)
        building = "%s.building-%d" % (folder, os.getpid())
        os.mkdir(building)
        try:
            make(building)
            with open(os.path.join(building, marker), "w") as f:
                f.write(recipe)
            os.rename(building, folder)
        finally:
            _remove(building)
    return Made(folder, True)


def waiting(folder):
    """How many processes wait now for the folder's lock, as the kernel lists them in /proc/locks."""
    try:
        status = os.stat(lock_path(folder))
    except FileNotFoundError:
        return 0
    wanted = (os.major(status.st_dev), os.minor(status.st_dev), status.st_ino)
    count = 0
    with open("/proc/locks") as f:
        for line in f:
            fields = line.split()
            if len(fields) < 2 or fields[1] != "->":
                continue
            for field in fields:
                parts = field.split(":")
                if len(parts) == 3 and all(parts):
                    try:
                        if (int(parts[0], 16), int(parts[1], 16), int(parts[2])) == wanted:
                            count += 1
                    except ValueError:
                        pass
                    break
    return count
