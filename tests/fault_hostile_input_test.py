"""Hostile requests over the wire: a bounded, seeded flood of malformed request lines (the fuzz
corpora and mutations of them), oversized lines, zero bytes, invalid percent escapes, numbers out of
range and raw random bytes. The tracker must stay up and keep answering, answer every request it
answers with a well-formed status line, keep its resident memory flat when the same flood comes
again, and, in the sanitizer build, end cleanly with no sanitizer report."""

import glob
import os
import random
import re
import socket
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
import faults  # noqa: E402

SOURCE = os.environ.get("VOSSA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), ".."))
CONFIG = "no_limit = 1\nbt_debug = 0\ndb_connstring = Driver=vossa-no-such-driver\n"
STATUS = re.compile(rb"HTTP/1\.1 (200 OK|400 Bad Request|404 Not Found)\n")
MUTANTS = 1500  # spread over the seeds, however many the corpora hold
RANDOM_LINES = 300

GOOD = (b"GET /announce?info_hash=%41%42%43%44%45%46%47%48%49%4a%4b%4c%4d%4e%4f%50%51%52%53%54"
        b"&peer_id=-FT0001-abcdefghijkl&port=6881&uploaded=10&downloaded=5&left=100&event=started"
        b"&num_want=5 HTTP/1.0\r\nHost: x\r\n\r\n")


def corpus_seeds():
    """Every file of every fuzz corpus (a bounded number), plus a well-formed announce."""
    seeds = [GOOD]
    for path in sorted(glob.glob(os.path.join(SOURCE, "fuzz", "corpus", "*", "*")))[:500]:
        if os.path.isfile(path):
            with open(path, "rb") as f:
                seeds.append(f.read(65536))
    return seeds


def mutate(rng, data):
    data = bytearray(data or b"GET /")
    for _ in range(rng.randint(1, 6)):
        at = rng.randrange(len(data) + 1)
        choice = rng.randrange(7)
        if choice == 0 and data:
            data[min(at, len(data) - 1)] = rng.getrandbits(8)
        elif choice == 1:
            data[at:at] = rng.choice([b"%", b"%%", b"%G", b"%4", b"%zz", b"%0", b"%00", b"\0", b"&", b"=",
                                      b"?", b" ", b"\n", b"\r", b"&info_hash=", b"&event=", b"&num_want="])
        elif choice == 2:
            del data[at:at + rng.randint(1, 8)]
        elif choice == 3:
            data[at:at] = data[max(0, at - 16):at] * rng.randint(1, 64)
        elif choice == 4:
            data[at:at] = b"9" * rng.randint(10, 40)
        elif choice == 5:
            data[at:at] = b"-" + b"9" * rng.randint(1, 25)
        else:
            data[at:at] = bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 12)))
    return bytes(data)


def crafted_lines():
    """Hand-made edge cases of the request line."""
    lines = []
    for size in (4095, 4096, 4097, 8191, 10000, 100000):
        lines.append(b"GET /announce?info_hash=" + b"a" * size)                      # no line feed
        lines.append(b"GET /announce?info_hash=" + b"a" * size + b" HTTP/1.0\n")
    lines.append(b"GET /announce?" + b"&".join(b"p%d=%d" % (i, i) for i in range(600)) + b" HTTP/1.0\n")
    lines.append(b"\n" * 5000)
    lines.append(b" " * 5000 + b"GET / HTTP/1.0\n")
    for value in (b"%", b"%%", b"%4", b"%G1", b"%zz", b"a%", b"%%%", b"%-1", b"%+f", b"% 1", b"%\0",
                  b"%ff%fF%Ff%FF", b"%0a%0d", b"%00" * 20):
        for name in (b"info_hash", b"peer_id", b"event", b"search", b"path"):
            lines.append(b"GET /announce?" + name + b"=" + value + b"&port=1 HTTP/1.0\n")
        lines.append(b"GET /announce?" + value + b"=x&info_hash=" + value + b" HTTP/1.0\n")
    for at in (0, 1, 4, 5, 14, 30, 60, len(GOOD) - 3):
        lines.append(GOOD[:at] + b"\0" + GOOD[at:])
    lines.append(b"\0" * 4096)
    for number in (b"99999999999999999999999", b"-99999999999999999999", b"9223372036854775808",
                   b"-9223372036854775809", b"2147483648", b"-2147483649", b"+", b"-", b" 5", b"\t-0",
                   b"1e9", b"0x10", b"-1"):
        for name in (b"port", b"uploaded", b"downloaded", b"left", b"num_want", b"sort", b"page"):
            lines.append(GOOD.replace(b"&num_want=5", b"&" + name + b"=" + number))
    lines.append(GOOD.replace(b"downloaded=5", b"downloaded=-1"))
    lines.append(GOOD.replace(b"downloaded=5", b"downloaded=-2").replace(b"uploaded=10", b"uploaded=-1"))
    lines.append(GOOD.replace(b"&num_want=5", b"&num_want=-1"))
    lines.append(GOOD.replace(b"&num_want=5", b"&num_want=2147483647"))
    lines.append(b"GET /announce?info_hash=&peer_id=&port=&uploaded=&downloaded=&left=&event= HTTP/1.0\n")
    lines.append(b"GET" + b" " * 4093)
    lines.append(b"GET ?" * 800)
    return lines


def flood_inputs(seed=20240611):
    rng = random.Random(seed)
    inputs = []
    seeds = corpus_seeds()
    inputs.extend(seeds)
    inputs.extend(mutate(rng, rng.choice(seeds)) for _ in range(MUTANTS))
    inputs.extend(crafted_lines())
    for _ in range(RANDOM_LINES):
        inputs.append(bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 600))))
    return inputs


def send(port, data):
    """Sends the bytes on a fresh connection and returns the answer ("" when closed without one)."""
    with socket.create_connection(("127.0.0.1", port), timeout=20) as sock:
        try:
            sock.sendall(data)
            sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the tracker answers after 4096 bytes and may close while the rest is on its way
        chunks = []
        try:
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                chunks.append(chunk)
        except ConnectionResetError:
            pass
        return b"".join(chunks)


class HostileInputTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inputs = flood_inputs()

    def flood(self, tracker):
        answered = 0
        for number, data in enumerate(self.inputs):
            reply = send(tracker.port, data)
            if reply:
                answered += 1
                self.assertRegex(reply[:40], STATUS, "input %d: %r" % (number, data[:200]))
            if number % 500 == 0:
                self.assertTrue(tracker.alive(), "vossad ended at input %d: %r" % (number, data[:200]))
        self.assertTrue(tracker.alive())
        status, _, _ = tracker.get("/")
        self.assertTrue(status.startswith("HTTP/1.1 200"), "the tracker must still answer")
        return answered

    def test_flood_leaves_memory_flat(self):
        with faults.Tracker(config=CONFIG) as tracker:
            answered = self.flood(tracker)
            warmed = faults.rss_kib(tracker.process.pid)
            self.flood(tracker)
            self.flood(tracker)
            after = faults.rss_kib(tracker.process.pid)
            sys.stderr.write("\n  %d hostile inputs (%d answered each pass), 3 passes; resident memory "
                             "%d KiB after the first pass, %d KiB after the third\n"
                             % (len(self.inputs), answered, warmed, after))
            # The same inputs again add no torrent, so nothing may grow.
            self.assertLess(after - warmed, 1024)

    def test_flood_under_sanitizers(self):
        program = faults.sanitizer_program()
        if program is None:
            self.skipTest("no sanitizer build beside this one")
        with faults.Tracker(config=CONFIG, program=program, service=True) as tracker:
            # The sanitizer build itself, not the normal one (a fault these runs once had).
            self.assertEqual(os.path.realpath("/proc/%d/exe" % tracker.process.pid), os.path.realpath(program))
            self.flood(tracker)
            status = tracker.stop_cleanly()
            reports = tracker.sanitizer_reports()
            self.assertEqual(reports, [], "\n".join(reports)[:6000])
            self.assertEqual(status, 0, tracker.stdout()[-2000:])


if __name__ == "__main__":
    unittest.main()
