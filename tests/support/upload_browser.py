"""Headless Chromium driven over the DevTools protocol on a pipe (--remote-debugging-pipe), with
nothing but the standard library: open a page, choose a file in a form's file input, click a button,
wait for the next page, read the page. Every wait is bounded.

    with HeadlessChromium() as browser:
        page = browser.open("http://127.0.0.1:8080/")
        page.choose_file("#torrent", "/tmp/a.torrent")
        page.click_and_wait("#send")
        text = page.evaluate("document.getElementById('result').textContent")
"""

import json
import os
import select
import shutil
import subprocess
import tempfile
import time

CHROMIUM = "/usr/bin/chromium"


class BrowserError(AssertionError):
    pass


class HeadlessChromium:
    def __init__(self, seconds=30):
        self.seconds = seconds
        self.profile = tempfile.mkdtemp(prefix="upload-chromium-")
        to_browser_read, self._to_browser = os.pipe()
        self._from_browser, from_browser_write = os.pipe()

        def pipes_at_3_and_4():
            # The protocol pipe is fixed at fds 3 (commands in) and 4 (answers out).
            a, b = os.dup(to_browser_read), os.dup(from_browser_write)
            os.dup2(a, 3)
            os.dup2(b, 4)

        self.process = subprocess.Popen(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--disable-dev-shm-usage", "--user-data-dir=" + self.profile, "--remote-debugging-pipe", "about:blank"],
            preexec_fn=pipes_at_3_and_4, close_fds=False, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        os.close(to_browser_read)
        os.close(from_browser_write)
        self._buffer = b""
        self._next_id = 0
        self._events = []

    def _send(self, method, params=None, session=None):
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self._to_browser, json.dumps(message).encode() + b"\0")
        return self._next_id

    def _receive(self, deadline):
        while b"\0" not in self._buffer:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self._from_browser], [], [], max(0.0, left))
            if not ready:
                raise BrowserError("the browser did not answer in time")
            data = os.read(self._from_browser, 1 << 16)
            if not data:
                raise BrowserError("the browser closed its pipe")
            self._buffer += data
        message, _, self._buffer = self._buffer.partition(b"\0")
        return json.loads(message)

    def call(self, method, params=None, session=None):
        wanted = self._send(method, params, session)
        deadline = time.monotonic() + self.seconds
        while True:
            message = self._receive(deadline)
            if message.get("id") == wanted:
                if "error" in message:
                    raise BrowserError("%s: %s" % (method, message["error"]))
                return message.get("result", {})
            if "method" in message:
                self._events.append(message)

    def wait_event(self, method, session=None):
        deadline = time.monotonic() + self.seconds
        while True:
            for i, event in enumerate(self._events):
                if event["method"] == method and (session is None or event.get("sessionId") == session):
                    return self._events.pop(i)
            message = self._receive(deadline)
            if "method" in message:
                self._events.append(message)

    def open(self, url):
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        page = Page(self, session)
        self.call("Page.enable", session=session)
        page.navigate(url)
        return page

    def close(self):
        if self.process.poll() is None:
            try:
                self.call("Browser.close")
                self.process.wait(timeout=10)
            except (BrowserError, OSError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()
        for fd in (self._to_browser, self._from_browser):
            try:
                os.close(fd)
            except OSError:
                pass
        shutil.rmtree(self.profile, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Page:
    def __init__(self, browser, session):
        self.browser = browser
        self.session = session

    def navigate(self, url):
        self.browser._events.clear()
        self.browser.call("Page.navigate", {"url": url}, self.session)
        self.browser.wait_event("Page.loadEventFired", self.session)

    def evaluate(self, expression):
        result = self.browser.call("Runtime.evaluate", {"expression": expression, "returnByValue": True}, self.session)
        if "exceptionDetails" in result:
            raise BrowserError("script failed: %s" % result["exceptionDetails"])
        return result["result"].get("value")

    def choose_file(self, selector, path):
        root = self.browser.call("DOM.getDocument", {}, self.session)["root"]["nodeId"]
        node = self.browser.call("DOM.querySelector", {"nodeId": root, "selector": selector}, self.session)["nodeId"]
        self.browser.call("DOM.setFileInputFiles", {"files": [path], "nodeId": node}, self.session)

    def click_and_wait(self, selector):
        self.browser._events.clear()
        self.evaluate("document.querySelector(%s).click()" % json.dumps(selector))
        self.browser.wait_event("Page.loadEventFired", self.session)
