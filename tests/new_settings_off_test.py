"""With every new setting off (the defaults), the tracker answers, saves its state file and writes
its first-start vossac.cfg byte for byte as it did before compact answers, scrape, IPv6, trusted
proxies and metrics existed. The golden bytes in tests/golden/ were written by the tracker built
from the commit before those settings, with `--write-golden`:

    VOSSA_BUILD_DIR=<that build> python3 tests/new_settings_off_test.py --write-golden

The requests ask for every new thing (compact=1, no_peer_id, numwant, /scrape, /metrics, a PROXY
header, X-Forwarded-For) and name torrents no database registers, which only_registered would
refuse; each answer holds at most one peer, so no shuffle makes it vary."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
from vossad import Vossad, quote_bytes, source_dir  # noqa: E402

GOLDEN = os.path.join(source_dir(), "tests", "golden")


def announce_line(torrent, peer, extra=""):
    return ("GET /announce?info_hash=%s&peer_id=%s&port=%d&uploaded=0&downloaded=0&left=%d%s HTTP/1.1\r\n"
            % (quote_bytes(bytes([torrent]) * 20), quote_bytes(b"-GD0001-%012d" % peer), 6000 + peer, peer % 2,
               extra)).encode()


REQUESTS = [
    announce_line(1, 1, "&compact=1&numwant=80&no_peer_id=1&event=started") + b"\r\n",
    announce_line(1, 2, "&compact=1&num_want=1") + b"\r\n",
    announce_line(2, 3, "&no_peer_id=1&numwant=0&event=completed") + b"Host: x\r\n\r\n",
    b"PROXY TCP4 192.0.2.1 127.0.0.1 5000 6969\r\n" + announce_line(3, 4),
    announce_line(4, 5) + b"X-Forwarded-For: 192.0.2.2\r\nX-Real-IP: 192.0.2.3\r\n\r\n",
    b"GET /scrape?info_hash=%01%01%01%01%01%01%01%01%01%01%01%01%01%01%01%01%01%01%01%01 HTTP/1.1\r\n\r\n",
    b"GET /scrape HTTP/1.1\r\n\r\n",
    b"GET /metrics HTTP/1.1\r\n\r\n",
    b"GET / HTTP/1.1\r\n\r\n",
    announce_line(1, 6, "&num_want=1&compact=1") + b"\r\n",
    announce_line(1, 2, "&event=stopped&num_want=0") + b"\r\n",
]


def wait_for(condition, seconds=20):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("the state file was not saved")
        time.sleep(0.05)


def run_tracker():
    """(answers joined with a separator, state file bytes, vossac.cfg bytes with the port masked)."""
    tracker = Vossad(config="save_dfile_interval = 1\n")
    try:
        answers = b"".join(tracker.request(data) + b"\n----\n" for data in REQUESTS)
        # A save that began after the last request: the file is removed and waited for again.
        path = os.path.join(tracker.folder, "dstate.btc")
        wait_for(lambda: os.path.exists(path))
        os.unlink(path)
        wait_for(lambda: os.path.exists(path))
        with open(path, "rb") as f:
            state = f.read()
        with open(os.path.join(tracker.folder, "vossac.cfg"), "rb") as f:
            config = f.read().replace(b"port = %d" % tracker.port, b"port = PORT")
        return answers, state, config
    finally:
        tracker.stop()


class NewSettingsOff(unittest.TestCase):
    def test_answers_state_file_and_settings_file_are_as_before(self):
        answers, state, config = run_tracker()
        for name, produced in (("answers.bin", answers), ("dstate.btc", state), ("vossac.cfg", config)):
            with open(os.path.join(GOLDEN, "new_settings_off_" + name), "rb") as f:
                self.assertEqual(produced, f.read(), name)


if __name__ == "__main__":
    if sys.argv[1:] == ["--write-golden"]:
        os.makedirs(GOLDEN, exist_ok=True)
        for name, produced in zip(("answers.bin", "dstate.btc", "vossac.cfg"), run_tracker()):
            with open(os.path.join(GOLDEN, "new_settings_off_" + name), "wb") as f:
                f.write(produced)
    else:
        unittest.main()
