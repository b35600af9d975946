"""The example site served by lighttpd (started by its own start script) with real clients: curl -F
and headless Chromium submitting the real form. The saved file equals the sent one byte for byte,
and each accepted upload leaves one waiting metatable row. End to end, a browser upload becomes a
registered row once the tracker's registration pass has read the file."""

import hashlib
import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
from upload_site import SiteFolder  # noqa: E402
from upload_browser import HeadlessChromium  # noqa: E402
from vossad import Vossad, bdecode  # noqa: E402

MAX_SIZE = 1000


def curl(url, path, filename=None):
    form = "torrent=@%s" % path + (";filename=%s" % filename if filename is not None else "")
    done = subprocess.run(["curl", "-s", "--max-time", "30", "-o", "-", "-w", "\n%{http_code}", "-F", form,
                           url + "/upload.cgi"], capture_output=True, timeout=60)
    body, _, code = done.stdout.rpartition(b"\n")
    return int(code), body.decode("utf-8", "replace")


class SiteWithRealClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = SiteFolder(max_size=MAX_SIZE)
        cls.files = tempfile.mkdtemp(prefix="upload-files-")
        cls.serving = cls.site.serve()
        cls.url = cls.serving.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.serving.__exit__(None, None, None)
        cls.site.close()
        subprocess.run(["rm", "-rf", cls.files], check=False)

    def write(self, name, data):
        folder = tempfile.mkdtemp(dir=self.files)
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def assertListed(self, name):
        paths = [row["torrentlocalpath"] for row in self.site.rows()]
        self.assertIn(os.path.join(self.site.torrents, name), paths)

    def test_curl_uploads(self):
        tricky = b"d4:info" + b"\r\n\x00\x00\r\n\r\n--" + b"\xff" * 10 + b"\r\n" + b"e"
        cases = [
            ("crlf-zeros.torrent", None, tricky, 200, "crlf-zeros.torrent"),
            ("plain.torrent", "C:\\Documents\\Torrents\\winpath.torrent", b"d1:xi1ee", 200, "winpath.torrent"),
            ("plain.torrent", "../../dotdot.torrent", b"d1:yi2ee", 200, "dotdot.torrent"),
            ("empty.torrent", None, b"", 200, "empty.torrent"),
            ("exact.torrent", None, b"e" * MAX_SIZE, 200, "exact.torrent"),
            ("over.torrent", None, b"o" * (MAX_SIZE + 1), 413, None),
            ("notes.txt", None, b"text", 415, None),
        ]
        for local, sent_name, data, status, stored in cases:
            with self.subTest(sent_name or local):
                code, page = curl(self.url, self.write(local, data), sent_name)
                self.assertEqual(code, status, page)
                if stored:
                    self.assertEqual(self.site.saved()[stored], data)
                    self.assertListed(stored)
        self.assertNotIn("over.torrent", self.site.saved())
        self.assertEqual(self.site.files_outside_torrents().count("run/site/torrents"), 0)

    def test_browser_submits_the_real_form(self):
        cases = [
            ("browser-crlf.torrent", b"d4:infod\r\n\x00\r\n\r\n\x00ee" * 20, 200),
            ("\u79cd\u5b50.torrent", b"d1:zi3ee", 200),
            ("browser-empty.torrent", b"", 200),
            ("browser-exact.torrent", bytes(range(256)) * 3 + b"x" * (MAX_SIZE - 768), 200),
            ("browser-over.torrent", b"y" * (MAX_SIZE + 1), 413),
        ]
        with HeadlessChromium() as browser:
            for name, data, status in cases:
                with self.subTest(name):
                    page = browser.open(self.url + "/")
                    page.choose_file("#torrent", self.write(name, data))
                    page.click_and_wait("#send")
                    result = page.evaluate("document.getElementById('result').textContent")
                    if status == 200:
                        self.assertEqual(result, "Saved %s; the tracker will register it shortly." % name)
                        self.assertEqual(self.site.saved()[name], data)
                        self.assertListed(name)
                    else:
                        self.assertEqual(result, "The file is larger than %d bytes." % MAX_SIZE)
                        self.assertNotIn(name, self.site.saved())


class BrowserUploadIsRegistered(unittest.TestCase):
    def test_a_browser_upload_becomes_a_registered_row(self):
        announce = "http://tracker.example:6969/announce"
        with SiteFolder(tracker=announce) as site, tempfile.TemporaryDirectory() as files:
            content = os.path.join(files, "payload.bin")
            with open(content, "wb") as f:
                f.write(os.urandom(70000))
            torrent = os.path.join(files, "payload.torrent")
            subprocess.run(["mktorrent", "-a", announce, "-o", torrent, content], check=True, capture_output=True,
                           timeout=60)
            with open(torrent, "rb") as f:
                meta = f.read()
            info_start = meta.index(b"4:infod") + 6
            info_hash = hashlib.sha1(meta[info_start:-1]).hexdigest()
            self.assertEqual(bdecode(meta)[b"info"][b"name"], b"payload.bin")

            config = ("db_connstring = DRIVER=SQLite3;Database=%s;Timeout=2000\n"
                      "check_tfile_interval = 1\ntracker = %s\n" % (site.database, announce))
            with Vossad(config=config), site.serve() as url, HeadlessChromium() as browser:
                page = browser.open(url + "/")
                page.choose_file("#torrent", torrent)
                page.click_and_wait("#send")
                self.assertEqual(page.evaluate("document.getElementById('name').textContent"), "payload.torrent")
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline:
                    rows = site.rows()
                    if rows and rows[0]["trackerAndinfo"] not in ("none", ""):
                        break
                    time.sleep(0.2)
            self.assertEqual(len(rows), 1)
            row = rows[0]
            self.assertEqual(row["torrentlocalpath"], os.path.join(site.torrents, "payload.torrent"))
            self.assertEqual(row["trackerAndinfo"], announce + "|" + info_hash)
            self.assertEqual(row["filename"], "payload.bin")
            self.assertEqual(row["tracker"], announce)
            self.assertEqual(site.saved()["payload.torrent"], meta)


if __name__ == "__main__":
    unittest.main()
