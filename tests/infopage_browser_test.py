"""The information page in a real browser: headless Chromium opens the page of a tracker started the
way the README's run command starts it (embedded SQLite database), decodes it as GB2312, and renders
it. The title's two GB2312 characters must come out as the word for "index" (U+7D22 U+5F15).

Set VOSSA_SCREENSHOT_DIR to keep the screenshots (the page as it is, and the page with its decoded
title shown in large type, for a person to look at the CJK glyphs)."""

import base64
import fcntl
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from vossad import Vossad, source_dir  # noqa: E402

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
TITLE = "BitTorrent \u7d22\u5f15"
CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--disable-dev-shm-usage", "--window-size=800,600"]


def png_pixels(data):
    """(width, height, rows of (r, g, b)) of an 8-bit RGB or RGBA, non-interlaced PNG."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    position, idat = 8, b""
    while position < len(data):
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        chunk = data[position + 8:position + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", chunk)
            assert depth == 8 and colour in (2, 6) and interlace == 0, (depth, colour, interlace)
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += chunk
        position += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            left = line[x - channels] if x >= channels else 0
            up = previous[x]
            corner = previous[x - channels] if x >= channels else 0
            if kind == 1:
                line[x] = (line[x] + left) & 0xFF
            elif kind == 2:
                line[x] = (line[x] + up) & 0xFF
            elif kind == 3:
                line[x] = (line[x] + (left + up) // 2) & 0xFF
            elif kind == 4:
                estimate = left + up - corner
                pa, pb, pc = abs(estimate - left), abs(estimate - up), abs(estimate - corner)
                line[x] = (line[x] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xFF
        rows.append([tuple(line[x:x + 3]) for x in range(0, stride, channels)])
        previous = line
    return width, height, rows


def dark_pixels(rows, top=0, bottom=None):
    return sum(1 for row in rows[top:bottom] for pixel in row if sum(pixel) < 300)


class Browser:
    """Headless Chromium driven over its DevTools pipe (fd 3 in, fd 4 out; JSON messages ending in
    a zero byte)."""

    def __init__(self):
        self.profile = tempfile.mkdtemp(prefix="vossa-chromium-")
        to_browser_read, self.to_browser = os.pipe()
        self.from_browser, from_browser_write = os.pipe()
        # The browser expects its pipe ends as descriptors 3 and 4; bash puts them there. Above 9
        # first, so that the two redirections cannot overwrite each other.
        high_read = fcntl.fcntl(to_browser_read, fcntl.F_DUPFD, 10)
        high_write = fcntl.fcntl(from_browser_write, fcntl.F_DUPFD, 10)
        for fd in (to_browser_read, from_browser_write):
            os.close(fd)
        command = [CHROMIUM] + CHROMIUM_FLAGS + ["--user-data-dir=" + self.profile, "--remote-debugging-pipe",
                                                  "about:blank"]
        self.process = subprocess.Popen(
            ["bash", "-c", 'exec "$@" 3<&%d 4>&%d %d<&- %d>&-' % (high_read, high_write, high_read, high_write),
             "chromium"] + command,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            pass_fds=(high_read, high_write))
        os.close(high_read)
        os.close(high_write)
        self.next_id = 0
        self.pending = b""
        self.session = None

    def command(self, method, session=True, **params):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params}
        if session and self.session:
            message["sessionId"] = self.session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            while b"\0" not in self.pending:
                chunk = os.read(self.from_browser, 65536)
                if not chunk:
                    raise AssertionError("the browser closed its pipe")
                self.pending += chunk
            text, self.pending = self.pending.split(b"\0", 1)
            reply = json.loads(text)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise AssertionError("%s: %s" % (method, reply["error"]))
                return reply["result"]
        raise AssertionError("no answer to " + method)

    def open(self, url):
        target = self.command("Target.createTarget", url="about:blank")["targetId"]
        self.session = self.command("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        self.command("Page.enable")
        self.command("Emulation.setDeviceMetricsOverride", width=800, height=600, deviceScaleFactor=1, mobile=False)
        self.command("Page.navigate", url=url)
        deadline = time.monotonic() + 60
        while self.evaluate("document.readyState") != "complete" or self.evaluate("location.href") != url:
            if time.monotonic() > deadline:
                raise AssertionError("the page did not load")
            time.sleep(0.05)

    def evaluate(self, expression):
        result = self.command("Runtime.evaluate", expression=expression, returnByValue=True)
        return result["result"].get("value")

    def screenshot(self):
        return base64.b64decode(self.command("Page.captureScreenshot", format="png")["data"])

    def close(self):
        try:
            self.command("Browser.close", session=False)
        except (AssertionError, OSError):
            pass
        try:
            self.process.wait(20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        os.close(self.to_browser)
        os.close(self.from_browser)
        shutil.rmtree(self.profile, ignore_errors=True)


def prepared_run_folder():
    """vossac.cfg and vossa.db as scripts/prepare_run.sh makes them for the README's run command."""
    folder = tempfile.mkdtemp(prefix="vossa-run-")
    try:
        subprocess.run([os.path.join(source_dir(), "scripts", "prepare_run.sh"), folder], check=True,
                       stdout=subprocess.DEVNULL, timeout=60)
        with open(os.path.join(folder, "vossac.cfg")) as f:
            config = f.read()
        with open(os.path.join(folder, "vossa.db"), "rb") as f:
            return config, f.read()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


@unittest.skipUnless(os.path.exists(CHROMIUM), "needs chromium")
class InformationPageInChromium(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        config, database = prepared_run_folder()
        cls.tracker = Vossad(config=config, files={"vossa.db": database})
        # Three torrents, so that the page shows a count other than zero.
        for n in range(3):
            status = cls.tracker.announce(info_hash=bytes([n]) * 20, peer_id=b"-XX0001-abcdefghijkl", port=6881,
                                          uploaded=0, downloaded=0, left=0)[0]
            assert status == "HTTP/1.1 200 OK", status
        cls.keep = os.environ.get("VOSSA_SCREENSHOT_DIR")

    @classmethod
    def tearDownClass(cls):
        cls.tracker.stop()

    def keep_screenshot(self, name, data):
        if self.keep:
            os.makedirs(self.keep, exist_ok=True)
            with open(os.path.join(self.keep, name), "wb") as f:
                f.write(data)

    def test_dumped_dom_has_the_decoded_title(self):
        with tempfile.TemporaryDirectory(prefix="vossa-chromium-") as profile:
            completed = subprocess.run([CHROMIUM] + CHROMIUM_FLAGS + ["--user-data-dir=" + profile, "--dump-dom",
                                                                      self.tracker.url("/")],
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=120)
        dom = completed.stdout.decode("utf-8")
        self.assertIn("<title>%s</title>" % TITLE, dom)
        self.assertIn("<li><strong>Tracking 3 Files</strong></li>", dom)

    def test_page_renders_with_its_title(self):
        browser = Browser()
        try:
            browser.open(self.tracker.url("/index.html"))
            self.assertEqual(browser.evaluate("document.title"), TITLE)
            self.assertEqual(browser.evaluate("document.characterSet"), "GBK")
            self.assertEqual(browser.evaluate("document.querySelector('h3').textContent"), "BitTorrent Tracker Info")
            self.assertIn("Vossa BETA 2.0", browser.evaluate("document.body.innerText"))
            self.assertEqual(browser.evaluate("document.querySelector('center a').href"), "http://www.vossa-tracker.org/")

            page = browser.screenshot()
            self.keep_screenshot("infopage.png", page)
            width, height, rows = png_pixels(page)
            self.assertEqual((width, height), (800, 600))
            heading_bottom = int(browser.evaluate("document.querySelector('center').getBoundingClientRect().bottom"))
            self.assertGreater(dark_pixels(rows, 0, heading_bottom + 1), 500, "the page's text is drawn")
            self.assertEqual(dark_pixels(rows, heading_bottom + 20), 0, "nothing below the credit line")

            # The decoded title, drawn in large type above the page, one span per CJK character. A
            # missing glyph would be drawn as two identical boxes; the real glyphs differ: the ten
            # strokes of U+7D22 cover far more pixels than the four of U+5F15.
            browser.evaluate("""
                const [latin, word] = document.title.split(' ');
                const shown = document.createElement('div');
                shown.style.fontSize = '64px';
                shown.append(latin + ' ');
                for (const [index, character] of [...word].entries()) {
                    const span = document.createElement('span');
                    span.id = 'cjk' + index;
                    span.textContent = character;
                    shown.append(span);
                }
                document.body.prepend(shown);
                true""")
            titled = browser.screenshot()
            self.keep_screenshot("infopage-title.png", titled)
            _, _, rows = png_pixels(titled)
            ink = []
            for index in range(2):
                box = browser.evaluate("(() => { const r = document.getElementById('cjk%d').getBoundingClientRect();"
                                       " return [r.left, r.top, r.right, r.bottom]; })()" % index)
                left, top, right, bottom = (int(v) for v in box)
                self.assertGreater(right - left, 50, "a full-width character at 64 px")
                ink.append(sum(1 for row in rows[top:bottom] for pixel in row[left:right] if sum(pixel) < 300))
            self.assertGreater(ink[1], 150, ink)
            self.assertGreater(ink[0], ink[1] * 1.25, ink)
        finally:
            browser.close()


if __name__ == "__main__":
    unittest.main()
