"""The TorrentReader DLL as a real COM server under Wine: registered and removed with regsvr32 (the
keys read back with `reg query`), then created by ProgID from VBScript under cscript, which reads the
test torrents of torrentreader/testdata and gets the component's errors as Err.Number/Err.Description."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from cscript import run_vbscript, vbs_string  # noqa: E402
from wine import WinePrefix, require_wine, source_dir  # noqa: E402

CLSID = "{83359FF9-CA9F-4EF9-8F58-BCDCA347E961}"
PROGID = "TorrentReader.TorrentReader"
TESTDATA = os.path.join(source_dir(), "torrentreader", "testdata")
# The component's failure codes as VBScript's Err.Number shows them (signed 32-bit).
TORRENT_E_UNREADABLE = 0x80041001 - (1 << 32)
TORRENT_E_INVALID = 0x80041002 - (1 << 32)

# The same fixtures and values as torrentreader/torrent_reader_test.cpp.
TORRENTS = [
    ("single.torrent", "notes.txt", "http://tracker.example:6969/announce",
     "f8bc6f97a845a38e6733e7338e56c57221790797", "42000", 1,
     "2 pieces of 32768 bytes|Created by: mktorrent 1.1|Comment: Made for the reader tests"),
    ("multi.torrent", "album", "http://127.0.0.1:6969/announce", "b13e8c8cc4d2f0ebab69ba8a5f63bddf160126cd",
     "70026", 3, "5 pieces of 16384 bytes|Created by: Transmission/3.00 (bb6b5a062e)|Comment: Multi-file fixture"),
    ("unicode.torrent", "\u00dcberblick \u2013 \u65e5\u672c.txt", "",
     "82d8694ddcbd119e0aabc981522d8d60258831e4", "100", 1, "1 pieces of 32768 bytes|Created by: mktorrent 1.1"),
]


class TorrentReaderUnderWine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_wine("TorrentReader.dll")
        cls.wine = WinePrefix()
        cls.folder = tempfile.mkdtemp(prefix="torrentreader-", dir=cls.wine.root)
        cls.dll = cls.wine.windows_path(cls.wine.exe("TorrentReader.dll"))

    @classmethod
    def tearDownClass(cls):
        cls.wine.close()

    def register(self):
        result = self.wine.run(["regsvr32", "/s", self.dll])
        self.assertEqual(result.returncode, 0, result.stderr)

    def vbs(self, body):
        return run_vbscript(self.wine, self.folder, body)

    def test_regsvr32_writes_the_class_keys_and_removes_them(self):
        self.register()
        clsid = self.wine.reg_query("HKCR\\CLSID\\" + CLSID)
        self.assertIsNotNone(clsid)
        self.assertRegex(clsid, r"InprocServer32\r?\n\s+\(Default\)\s+REG_SZ\s+" +
                         self.dll.replace("\\", "\\\\"))
        self.assertRegex(clsid, r"ThreadingModel\s+REG_SZ\s+Apartment")
        self.assertRegex(clsid, r"ProgID\r?\n\s+\(Default\)\s+REG_SZ\s+" + PROGID)
        self.assertRegex(self.wine.reg_query("HKCR\\" + PROGID + "\\CLSID"), r"REG_SZ\s+" + CLSID)

        result = self.wine.run(["regsvr32", "/u", "/s", self.dll])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIsNone(self.wine.reg_query("HKCR\\CLSID\\" + CLSID))
        self.assertIsNone(self.wine.reg_query("HKCR\\" + PROGID))
        lines = self.vbs('On Error Resume Next\nSet r = CreateObject("%s")\nOut Err.Number' % PROGID)
        self.assertEqual(lines, ["429"])

    def test_script_reads_the_test_torrents(self):
        self.register()
        body = 'Set r = CreateObject("%s")\n' % PROGID
        for name, *_ in TORRENTS:
            body += ('r.Load %s\nOut r.Name & vbTab & r.Announce & vbTab & r.InfoHash & vbTab & r.TotalSize & '
                     'vbTab & r.FileCount & vbTab & r.Status & vbTab & Replace(r.StatusText, vbLf, "|")\n'
                     % vbs_string(self.wine.windows_path(os.path.join(TESTDATA, name))))
        lines = self.vbs(body)
        self.assertEqual(len(lines), len(TORRENTS))
        for line, (file, name, announce, infohash, size, count, status) in zip(lines, TORRENTS):
            path = self.wine.windows_path(os.path.join(TESTDATA, file))
            self.assertEqual(line.split("\t"), [name, announce, infohash, size, str(count), "0",
                                                 'Loaded "%s"|%s' % (path, status)], file)

    def test_bad_files_reach_the_script_as_errors(self):
        self.register()
        garbage = os.path.join(self.folder, "garbage.torrent")
        with open(garbage, "w") as f:
            f.write("this is not bencoded")
        missing = self.wine.windows_path(os.path.join(self.folder, "missing.torrent"))
        cases = [
            (missing, TORRENT_E_UNREADABLE, 2, 'Cannot read "%s": File not found' % missing),
            ("", TORRENT_E_UNREADABLE, 2, 'Cannot read "": no file name given'),
            (self.wine.windows_path(self.folder), TORRENT_E_UNREADABLE, 2,
             'Cannot read "%s": it is a folder' % self.wine.windows_path(self.folder)),
            (self.wine.windows_path(garbage), TORRENT_E_INVALID, 3,
             '"%s" is not a valid torrent: the data is not bencoded: not the start of a value at byte 0'
             % self.wine.windows_path(garbage)),
        ]
        body = 'On Error Resume Next\nSet r = CreateObject("%s")\n' % PROGID
        for path, *_ in cases:
            body += ('r.Load %s\nOut Err.Number & vbTab & Err.Source & vbTab & Err.Description & vbTab & r.Status '
                     '& vbTab & r.Name\nErr.Clear\n' % vbs_string(path))
        lines = self.vbs(body)
        self.assertEqual(len(lines), len(cases))
        for line, (path, number, status, description) in zip(lines, cases):
            self.assertEqual(line.split("\t"), [str(number), PROGID, description, str(status), ""], path)


if __name__ == "__main__":
    unittest.main()
