"""torprobe.exe, Form1 as a Win32 dialog, under Wine on a private Xvfb display.

Both buttons are clicked with xdotool on the real window, as a user's mouse would; torprobe_driver.exe
(torprobe/dialog_driver.cpp) reads the controls with WM_GETTEXT and records and answers the message
boxes. The TorrentReader DLL is registered with `wine regsvr32` and reached through real COM; the
values are those the Linux form test (torprobe/form1_test.cpp) expects for the same files.

    python3 tests/windows/torprobe_dialog_test.py -v
    python3 tests/windows/torprobe_dialog_test.py --screenshot out.png file.torrent   # the picture in docs/components.md
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from wine import WinePrefix, require_wine, source_dir  # noqa: E402

TESTDATA = os.path.join(source_dir(), "torrentreader", "testdata")
NOT_REGISTERED = ("ActiveX component can't create object "
                  "(TorrentReader {83359FF9-CA9F-4EF9-8F58-BCDCA347E961} is not registered)")
INITIAL = ["Text1"] * 5

# name, announce, file count, info hash, total size; the status text after the "Loaded" line
VALID = {
    "single.torrent": (["notes.txt", "http://tracker.example:6969/announce", "1",
                        "f8bc6f97a845a38e6733e7338e56c57221790797", "42000"],
                       "2 pieces of 32768 bytes\nCreated by: mktorrent 1.1\nComment: Made for the reader tests"),
    "multi.torrent": (["album", "http://127.0.0.1:6969/announce", "3",
                       "b13e8c8cc4d2f0ebab69ba8a5f63bddf160126cd", "70026"],
                      "5 pieces of 16384 bytes\nCreated by: Transmission/3.00 (bb6b5a062e)\nComment: Multi-file fixture"),
    "unicode.torrent": (["\u00dcberblick \u2013 \u65e5\u672c.txt", "", "1",
                         "82d8694ddcbd119e0aabc981522d8d60258831e4", "100"],
                        "1 pieces of 32768 bytes\nCreated by: mktorrent 1.1"),
}


def require_tools():
    for program in ("torprobe.exe", "torprobe_driver.exe", "TorrentReader.dll"):
        require_wine(program)
    for tool in ("Xvfb", "xdotool"):
        if shutil.which(tool) is None:
            raise unittest.SkipTest("%s is not installed (scripts/build-windows.sh installs it)" % tool)


class Display:
    """A private Xvfb server; ready once it has written its display number."""

    def __init__(self):
        read, write = os.pipe()
        self.process = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24", "-nolisten",
                                         "tcp"], pass_fds=[write], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as numbers:
            number = numbers.readline().strip()
        if not number:
            self.close()
            raise unittest.SkipTest("Xvfb did not start")
        self.name = ":" + number

    def close(self):
        self.process.kill()
        self.process.wait()


def unmanaged(wine):
    """There is no window manager on Xvfb: Wine then draws the frames and captions itself, and does not wait
    (two seconds each time) for a manager to take a closed message box off the screen."""
    result = wine.run(["reg", "add", r"HKCU\Software\Wine\X11 Driver", "/v", "Managed", "/d", "N", "/f"])
    assert result.returncode == 0, result.stderr


class Torprobe:
    """One running torprobe.exe in a prefix, driven from outside."""

    def __init__(self, wine, display, folder):
        self.wine, self.display, self.folder = wine, display, folder
        self.buttons = {}
        self.process = wine.popen([wine.exe("torprobe.exe")], cwd=folder, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)

    def driver(self, *args):
        out = os.path.join(self.folder, "driver.json")
        if os.path.exists(out):
            os.remove(out)
        result = self.wine.run([self.wine.exe("torprobe_driver.exe")] + [a.replace("@out", WinePrefix.windows_path(out))
                                                                          for a in args], timeout=120)
        if result.returncode != 0:
            raise AssertionError("torprobe_driver %s failed: %s" % (args[0], result.stderr.decode(errors="replace")))
        if "@out" in args:
            with open(out, encoding="utf-8") as f:
                return json.load(f)
        return None

    def form(self):
        return self.driver("form", "@out")

    def texts(self):
        form = self.form()
        return [form["Text%d" % n]["text"] for n in range(1, 6)]

    def set_path(self, path):
        self.driver("settext", "6", path)

    def click(self, button, keep=None):
        """Clicks the button where it is on the screen; returns the message boxes, (caption, text) in order."""
        if button not in self.buttons:
            self.buttons[button] = self.form()[button]["rect"]
        left, top, right, bottom = self.buttons[button]
        subprocess.run(["xdotool", "mousemove", str((left + right) // 2), str((top + bottom) // 2),
                        "click", "1"], env=dict(os.environ, DISPLAY=self.display.name), check=True, timeout=60)
        answer = self.driver("answer", "@out", *([str(keep)] if keep else []))
        return answer if keep else [(box["caption"], box["text"]) for box in answer["boxes"]]

    def close(self):
        """Closes the window as its close button would; the program then ends."""
        self.driver("close")
        try:
            return self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise


class DialogCase(unittest.TestCase):
    register = False

    @classmethod
    def setUpClass(cls):
        require_tools()
        cls.display = Display()
        os.environ["DISPLAY"] = cls.display.name
        cls.wine = WinePrefix()
        cls.folder = tempfile.mkdtemp(prefix="vossa-torprobe-")
        unmanaged(cls.wine)
        if cls.register:
            result = cls.wine.run(["regsvr32", "/s", WinePrefix.exe("TorrentReader.dll")], timeout=120)
            assert result.returncode == 0, result.stderr

    @classmethod
    def tearDownClass(cls):
        cls.wine.close()
        cls.display.close()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def setUp(self):
        self.probe = Torprobe(self.wine, self.display, self.folder)

    def tearDown(self):
        self.assertEqual(self.probe.close(), 0)


class WithTheReaderRegistered(DialogCase):
    register = True

    def assertEvenColumn(self, rects):
        """What the template promises of boxes placed one below the other at equal steps in dialog units:
        one left and right edge, one height, equal gaps that keep them apart. Dialog units become pixels
        through the dialog font's metrics, each coordinate rounded on its own, so each of these holds
        within a pixel, whatever the font on this machine."""
        left, top, right, bottom = rects[0]
        height = bottom - top
        for rect in rects:
            self.assertLessEqual(abs(rect[0] - left), 1, rects)
            self.assertLessEqual(abs(rect[2] - right), 1, rects)
            self.assertLessEqual(abs((rect[3] - rect[1]) - height), 1, rects)
        # Equal steps rounded one coordinate at a time come out as the two whole numbers around them.
        steps = [below[1] - above[1] for above, below in zip(rects, rects[1:])]
        self.assertLessEqual(max(steps) - min(steps), 1, rects)
        for step, above in zip(steps, rects):
            self.assertGreater(step, above[3] - above[1], "the boxes keep apart: %s" % rects)

    def test_opens_with_its_captions_and_layout(self):
        form = self.probe.form()
        self.assertEqual(form["Form1"]["text"], "Form1")
        self.assertEqual([form["Text%d" % n]["text"] for n in range(1, 6)], INITIAL)
        self.assertEqual(form["Text6"]["text"], "e:\\1.torrent")
        self.assertEqual(form["Command1"]["text"], "Command1")
        self.assertEqual(form["Command2"]["text"], "Command2")

        column = [form["Text%d" % n]["rect"] for n in range(1, 6)]
        self.assertEvenColumn(column)
        left, _, right, _ = column[0]
        path, c1, c2 = form["Text6"]["rect"], form["Command1"]["rect"], form["Command2"]["rect"]
        self.assertGreater(path[1], column[4][3])
        self.assertLess(path[0], left)
        self.assertLess(path[2] - path[0], right - left)
        self.assertGreater(c1[0], path[2])
        self.assertGreater(c2[0], c1[2])
        middle = (path[1] + path[3]) / 2
        for button in (c1, c2):
            self.assertLessEqual(abs((button[1] + button[3]) / 2 - middle), 2)

    def test_both_buttons_show_the_values_of_valid_torrents(self):
        for button in ("Command1", "Command2"):
            for name, (values, status) in VALID.items():
                with self.subTest(button=button, file=name):
                    path = WinePrefix.windows_path(os.path.join(TESTDATA, name))
                    self.probe.set_path(path)
                    self.assertEqual(self.probe.click(button),
                                     [("torprobe", "0"), ("torprobe", 'Loaded "%s"\n%s' % (path, status))])
                    self.assertEqual(self.probe.texts(), values)

    def test_a_missing_file_shows_the_later_values_and_the_last_error(self):
        for button in ("Command1", "Command2"):
            with self.subTest(button=button):
                self.probe.set_path(WinePrefix.windows_path(os.path.join(TESTDATA, "multi.torrent")))
                self.probe.click(button)
                self.assertEqual(self.probe.texts()[0], "album")

                self.probe.set_path("e:\\1.torrent")
                boxes = self.probe.click(button)
                self.assertEqual(len(boxes), 3, boxes)
                self.assertEqual(boxes[0], ("torprobe", "2"))
                description = boxes[1][1]
                self.assertTrue(description.startswith('Cannot read "e:\\1.torrent": '), description)
                self.assertEqual(boxes[1:], [("torprobe", description), ("TorrentReader.TorrentReader", description)])
                self.assertEqual(self.probe.texts(), ["", "", "0", "", ""])


class WithoutTheReader(DialogCase):
    def test_a_click_shows_only_the_error_box(self):
        self.probe.set_path(WinePrefix.windows_path(os.path.join(TESTDATA, "single.torrent")))
        for button in ("Command1", "Command2"):
            with self.subTest(button=button):
                self.assertEqual(self.probe.click(button), [("torprobe", NOT_REGISTERED)])
                self.assertEqual(self.probe.texts(), INITIAL)


def screenshot(output, torrent):
    """Form1 after Command1 on `torrent`, with the status box beside it, saved as a PNG."""
    require_tools()
    display = Display()
    os.environ["DISPLAY"] = display.name
    folder = tempfile.mkdtemp(prefix="vossa-torprobe-")
    try:
        with WinePrefix() as wine:
            unmanaged(wine)
            wine.run(["regsvr32", "/s", WinePrefix.exe("TorrentReader.dll")], timeout=120)
            shutil.copy(torrent, os.path.join(folder, os.path.basename(torrent)))
            probe = Torprobe(wine, display, folder)
            probe.set_path(os.path.basename(torrent))
            kept = probe.click("Command1", keep=2)
            left = min(kept["form"]["rect"][0], kept["kept"]["rect"][0])
            top = min(kept["form"]["rect"][1], kept["kept"]["rect"][1])
            right = max(kept["form"]["rect"][2], kept["kept"]["rect"][2])
            bottom = max(kept["form"]["rect"][3], kept["kept"]["rect"][3])
            subprocess.run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (right - left + 8, bottom - top + 8,
                                                                                  max(left - 4, 0), max(top - 4, 0)),
                            "+repage", output], check=True, timeout=60)
            probe.driver("answer", "@out")
            probe.close()
    finally:
        display.close()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--screenshot":
        screenshot(os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3]))
    else:
        unittest.main()
