"""Long run: rounds of announces over many torrents while expiry passes run every few seconds, so
peers keep leaving and coming back. Resident memory must stay flat once the peer count is steady,
and the sanitizer build (with "started", "completed" and "stopped" writing statistics rows through
the real SQLite ODBC driver, and the statistics push after each expiry pass) must stop cleanly with
no leak or other sanitizer report.

As a test this runs a scaled-down variant (a few hundred thousand announces at most). The full runs
are made by hand and reported in docs/development.md:

    python3 tests/fault_soak_test.py --long [--announces 3000000] [--program PATH]
    python3 tests/fault_soak_test.py --valgrind [--announces 30000]

Announces come from the benchmark load generator (bench/vossa_loadgen) when the build has it,
otherwise from a slower Python load.
"""

import argparse
import contextlib
import os
import re
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
import faults  # noqa: E402

SOURCE = os.environ.get("VOSSA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), ".."))
TORRENTS = 2000
PEERS = 10


def loadgen_program():
    build = os.environ.get("VOSSA_BUILD_DIR", os.path.join(SOURCE, "build"))
    program = os.path.join(build, "bench", "vossa_loadgen")
    return program if os.access(program, os.X_OK) else None


def soak_config(database=None, expiry_seconds=1):
    config = ("no_limit = 0\nbt_debug = 0\nsave_dfile_interval = 5\ndownloader_timeout_interval = %d\n"
              "socket_timeout = 5\n" % expiry_seconds)
    if database is None:
        return config + "db_connstring = Driver=vossa-no-such-driver\n"
    return config + "db_zhudong_update = 1\ndb_connstring = DRIVER=SQLite3;Database=%s\n" % database


def make_database(folder):
    path = os.path.join(folder, "stats.db")
    with open(os.path.join(SOURCE, "sql", "sqlite.sql")) as schema, \
            contextlib.closing(sqlite3.connect(path)) as db:
        db.executescript(schema.read())
    return path


def announce_round(tracker, count, run, torrents, events=False, seconds=3600, timeout_ms=30000):
    """Sends `count` announces (or as many as `seconds` allow) chosen at random over torrents x
    PEERS peers; returns (answered, errors, seconds)."""
    loadgen = loadgen_program()
    if loadgen is None:
        load = faults.AnnounceLoad(tracker.port, torrents=torrents, peers=PEERS, seed=run,
                                   event_every=50 if events else 0)
        result = load.run(count=count, threads=4, seconds=seconds, timeout=timeout_ms / 1000)
        return result["answered"], result["failed"], result["seconds"]
    command = [loadgen, "--port", str(tracker.port), "--torrents", str(torrents), "--peers", str(PEERS),
               "--count", str(count), "--duration", str(seconds), "--no-warm", "--concurrency", "8",
               "--run", str(run), "--timeout-ms", str(timeout_ms)]
    if events:
        command += ["--started", "2", "--completed", "1", "--stopped", "1"]
    out = subprocess.run(command, capture_output=True, text=True, timeout=seconds + 120).stdout
    found = re.search(r"^RESULT .* ok=(\d+) errors=(\d+) seconds=([\d.]+)", out, re.M)
    if found is None:
        raise AssertionError("no RESULT line from the load generator:\n" + out[-2000:])
    return int(found.group(1)), int(found.group(2)), float(found.group(3))


def tracked_torrents(tracker):
    _, _, body = tracker.get("/", timeout=60)
    found = re.search(rb"Tracking (\d+) Files", body)
    if found is None:
        raise AssertionError("no information page: %r" % body[:200])
    return int(found.group(1))


def soak(tracker, rounds, per_round, torrents=TORRENTS, events=False, seconds=3600, report=print):
    """Runs the rounds (each at most `seconds` long). After each, once the expiry passes have
    dropped every peer, reads the resident memory, so that every reading is taken in the same
    state. Returns the readings (KiB), the announces answered and the errors."""
    rss = []
    answered = errors = 0
    for run in range(1, rounds + 1):
        ok, failed, took = announce_round(tracker, per_round, run, torrents, events, seconds)
        answered += ok
        errors += failed
        peak = faults.rss_kib(tracker.process.pid)
        if not tracker.alive():
            raise AssertionError("vossad ended in round %d:\n%s" % (run, tracker.stdout()[-3000:]))
        faults.wait_until(lambda: tracked_torrents(tracker) == 0, 120, "the expiry of every peer", step=0.2)
        rss.append(faults.rss_kib(tracker.process.pid))
        report("  round %d: %d answered, %d errors in %.1f s (%.0f/s); resident %d KiB at the end of "
               "the round, %d KiB once every peer expired"
               % (run, ok, failed, took, ok / took if took else 0, peak, rss[-1]))
    return rss, answered, errors


class SoakTest(unittest.TestCase):
    def report(self, line):
        sys.stderr.write(line + "\n")

    def test_memory_flat_while_peers_expire_and_return(self):
        with faults.Tracker(config=soak_config()) as tracker:
            per_round = 40000 if loadgen_program() else 4000
            self.report("")
            # A peer set small enough to be announced in full between two expiry passes even on a
            # slow machine, so that every round reaches the same peak peer count.
            rss, answered, errors = soak(tracker, 5, per_round, torrents=200, seconds=6, report=self.report)
            self.assertEqual(errors, 0)
            # Rounds 1 and 2 bring every table and the allocator to their working size (the peer
            # cache keeps one entry per torrent seen); after that the same work must not leave more
            # memory behind.
            self.assertLess(max(rss[2:]) - rss[1], 1024, "resident memory grew: %s KiB" % rss)

    def test_sanitizer_build_stops_clean_after_churn_with_statistics(self):
        program = faults.sanitizer_program()
        if program is None:
            self.skipTest("no sanitizer build beside this one")
        with tempfile.TemporaryDirectory() as data:
            database = make_database(data)
            with faults.Tracker(config=soak_config(database), program=program, service=True) as tracker:
                # The sanitizer build itself, not the normal one (a fault these runs once had).
                self.assertEqual(os.path.realpath("/proc/%d/exe" % tracker.process.pid), os.path.realpath(program))
                per_round = 15000 if loadgen_program() else 2000
                self.report("")
                # Fewer torrents: the statistics push after each expiry pass writes every one of
                # them, one committed statement each, while the loop waits.
                _, answered, errors = soak(tracker, 2, per_round, torrents=200, events=True, seconds=12,
                                           report=self.report)
                self.assertEqual(errors, 0)
                status = tracker.stop_cleanly()
                reports = tracker.sanitizer_reports()
                self.assertEqual(reports, [], "\n".join(reports)[:6000])
                self.assertEqual(status, 0, tracker.stdout()[-2000:])
            with contextlib.closing(sqlite3.connect(database)) as db:
                self.assertEqual(db.execute("pragma integrity_check").fetchall(), [("ok",)])
                self.assertGreater(db.execute("select count(*) from statsTable").fetchone()[0], 0)


def long_run(arguments):
    """The full runs, made by hand: prints figures for docs/development.md."""
    prefix = []
    program = arguments.program or faults.normal_program()
    rounds = max(1, arguments.rounds)
    per_round = max(1, arguments.announces // rounds)
    with tempfile.TemporaryDirectory() as data:
        # In the run's own folder: two runs side by side would write one report otherwise.
        report = os.path.join(data, "valgrind.txt")
        if arguments.valgrind:
            prefix = ["valgrind", "--leak-check=full", "--show-leak-kinds=definite,indirect",
                      "--errors-for-leak-kinds=definite,indirect", "--error-exitcode=99", "--log-file=" + report]
        database = make_database(data) if arguments.events else None
        with faults.Tracker(config=soak_config(database, arguments.expiry), program=program, prefix=prefix,
                            service=True) as tracker:
            print("program %s%s, %d rounds of %d announces over %d torrents x %d peers, expiry every %d s"
                  % (program, " under valgrind" if prefix else "", rounds, per_round, arguments.torrents, PEERS,
                     arguments.expiry + 1))
            began = time.monotonic()
            rss, answered, errors = soak(tracker, rounds, per_round, arguments.torrents, arguments.events)
            elapsed = time.monotonic() - began
            status = tracker.stop_cleanly(600)
            print("answered %d, errors %d in %.0f s (%.0f/s); resident KiB first %d, steady from round 2 "
                  "%d, max after %d, last %d; exit status %s"
                  % (answered, errors, elapsed, answered / elapsed, rss[0], rss[min(1, len(rss) - 1)],
                     max(rss[1:] or rss), rss[-1], status))
            for found in tracker.sanitizer_reports():
                print("SANITIZER REPORT:\n" + found[:4000])
        if arguments.valgrind:
            with open(report) as f:
                text = f.read()
            print("\n".join(line for line in text.splitlines()
                            if "definitely lost" in line or "indirectly lost" in line or "ERROR SUMMARY" in line
                            or "possibly lost" in line or "still reachable" in line))


if __name__ == "__main__":
    if "--long" in sys.argv or "--valgrind" in sys.argv:
        parser = argparse.ArgumentParser()
        parser.add_argument("--long", action="store_true")
        parser.add_argument("--valgrind", action="store_true")
        parser.add_argument("--program")
        parser.add_argument("--announces", type=int)
        parser.add_argument("--rounds", type=int, default=15)
        parser.add_argument("--expiry", type=int, default=1)
        parser.add_argument("--events", action="store_true")
        parser.add_argument("--torrents", type=int, default=TORRENTS)
        options = parser.parse_args()
        if options.announces is None:
            options.announces = 30000 if options.valgrind else 3000000
        long_run(options)
    else:
        unittest.main()
