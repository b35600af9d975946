"""Quillpost.dll as a real COM server under Wine, driven as a script page drives it: regsvr32
registration with the component's identifiers (read back with `reg query`), then VBScript under
cscript creates Quillpost.UploadFile by ProgID on our script page (ScriptPage.dll: the ASP
ScriptingContext, its Request reading a multipart/form-data body from a file), reads form fields,
saves files into a folder (checked on the host) and gets the error numbers back through Err.
SaveToDB stores a file's bytes in an SQLite row through our ADODB.Recordset (AdoRecordset.dll over
Wine's odbc32, which reaches the host's SQLite3 ODBC driver), checked on the host with sqlite3. The
cases are those of upload/upload_file_test.cpp."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from cscript import run_vbscript, vbs_string  # noqa: E402
from wine import WinePrefix, require_wine, source_dir  # noqa: E402

CLSID = "{0E1606DF-1C46-11D4-B75C-52554C190C39}"
LIBID = "{0E1606DD-1C46-11D4-B75C-52554C190C39}"
IID = "{0E1606DE-1C46-11D4-B75C-52554C190C39}"
PROGID = "Quillpost.UploadFile"
BOUNDARY = "----WebKitFormBoundaryQp7Yq2pLm9AbCdEf"
TORRENT = os.path.join(source_dir(), "torrentreader", "testdata", "multi.torrent")


# The body a browser sends for a form (multipart/form-data, WebKit's boundary), as bytes.
def field(name, value):
    return b"--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s\r\n" % (
        BOUNDARY.encode(), name.encode(), value)


def file_part(name, file_name, data, content_type=b"application/x-bittorrent"):
    return b"--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\nContent-Type: %s\r\n\r\n%s\r\n" % (
        BOUNDARY.encode(), name.encode(), file_name.encode(), content_type, data)


def end():
    return b"--%s--\r\n" % BOUNDARY.encode()


class QuillpostUnderWine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_wine("Quillpost.dll")
        cls.wine = WinePrefix()
        cls.dll = cls.wine.windows_path(cls.wine.exe("Quillpost.dll"))
        for dll in ("ScriptPage.dll", "Quillpost.dll", "AdoRecordset.dll"):
            result = cls.wine.run(["regsvr32", "/s", cls.wine.windows_path(cls.wine.exe(dll))])
            if result.returncode != 0:
                cls.wine.close()
                raise AssertionError("regsvr32 %s failed: %r" % (dll, result.stderr))

    @classmethod
    def tearDownClass(cls):
        cls.wine.close()

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="quillpost-", dir=self.wine.root)
        self.torrents = os.path.join(self.folder, "torrents")
        os.mkdir(self.torrents)

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def win(self, *parts):
        return self.wine.windows_path(os.path.join(self.folder, *parts))

    def page(self, body, script, declared=None):
        """Runs `script` after `Set up` holds Quillpost.UploadFile created on a page whose request body
        is `body` (bytes; its declared length `declared`, default its size)."""
        with open(os.path.join(self.folder, "body.bin"), "wb") as f:
            f.write(body)
        opening = 'Set page = CreateObject("Vossa.ScriptPage")\npage.Open %s%s\n' % (
            vbs_string(self.win("body.bin")), "" if declared is None else ", %d" % declared)
        return run_vbscript(self.wine, self.folder, opening + script)

    def test_regsvr32_records_the_identifiers_and_removes_them(self):
        clsid = self.wine.reg_query("HKCR\\CLSID\\" + CLSID)
        self.assertIsNotNone(clsid)
        self.assertRegex(clsid, r"InprocServer32\r?\n\s+\(Default\)\s+REG_SZ\s+" + self.dll.replace("\\", "\\\\"))
        self.assertRegex(clsid, r"ThreadingModel\s+REG_SZ\s+Apartment")
        self.assertRegex(clsid, r"ProgID\r?\n\s+\(Default\)\s+REG_SZ\s+" + PROGID)
        self.assertRegex(clsid, r"TypeLib\r?\n\s+\(Default\)\s+REG_SZ\s+" + LIBID)
        self.assertRegex(self.wine.reg_query("HKCR\\" + PROGID + "\\CLSID"), r"REG_SZ\s+" + CLSID)
        typelib = self.wine.reg_query("HKCR\\TypeLib\\" + LIBID)
        self.assertRegex(typelib, r"1\.0\r?\n\s+\(Default\)\s+REG_SZ\s+Quillpost")
        self.assertRegex(typelib, r"win64\r?\n\s+\(Default\)\s+REG_SZ\s+" + self.dll.replace("\\", "\\\\"))
        self.assertRegex(self.wine.reg_query("HKCR\\Interface\\" + IID), r"REG_SZ\s+_UploadFile")

        try:
            result = self.wine.run(["regsvr32", "/u", "/s", self.dll])
            self.assertEqual(result.returncode, 0, result.stderr)
            for key in ("CLSID\\" + CLSID, PROGID, "TypeLib\\" + LIBID, "Interface\\" + IID):
                self.assertIsNone(self.wine.reg_query("HKCR\\" + key), key)
            lines = run_vbscript(self.wine, self.folder,
                                 'On Error Resume Next\nSet up = CreateObject("%s")\nOut Err.Number' % PROGID)
            self.assertEqual(lines, ["429"])
        finally:
            self.wine.run(["regsvr32", "/s", self.dll])

    def test_form_fields_and_a_saved_torrent(self):
        with open(TORRENT, "rb") as f:
            torrent = f.read()
        body = (field("a", b"x") + field("empty", b"") + field("dup", b"first") + field("dup", b"second") +
                file_part("torrent", "C:\\Users\\me\\My Torrents\\album.torrent", torrent) + end())
        lines = self.page(body, '''Set up = page.CreateObject("%s")
Out up.Request("a") & "|" & up.request("A") & "|" & up.Request("empty") & "|" & up.Request("dup") & "|" & up.Request("nobody")
Out up.FileType("torrent")
up.MaxSize = 1048576
up.ExtName = "torrent"
Out up.SaveFile("torrent", %s, False)
Out up.FileSize
If up.FileExists(%s) Then Out "exists"
Out up.SaveFile("torrent", %s, False)
''' % (PROGID, vbs_string(self.win("torrents")), vbs_string(self.win("torrents", "album.torrent")),
            vbs_string(self.win("torrents"))))
        self.assertEqual(lines, ["x|||first|", " application/x-bittorrent", "album.torrent",
                                 str(len(torrent)), "exists", "3"])
        with open(os.path.join(self.torrents, "album.torrent"), "rb") as f:
            self.assertEqual(f.read(), torrent)
        self.assertEqual(os.listdir(self.torrents), ["album.torrent"])

    def test_save_file_checks_existence_ending_and_size_in_order(self):
        hundred = b"x" * 100
        body = (file_part("ok", "a.torrent", hundred) + file_part("big", "b.torrent", hundred + b"y") +
                file_part("rent", "a.rent", b"r") + file_part("txt", "a.txt", b"t") + file_part("none", "", b"") +
                end())
        with open(os.path.join(self.torrents, "old.txt"), "w") as f:
            f.write("old")
        cases = [("ok", "", "a.torrent"), ("big", "", "0"), ("rent", "", "a.rent"), ("txt", "", "1"),
                 ("none", "", ""), ("missing", "", ""), ("txt", "old.txt", "3"), ("ok", "17.torrent", "a.torrent")]
        script = 'Set up = page.CreateObject("%s")\nup.MaxSize = 100\nup.ExtName = "torrent"\n' % PROGID
        for tag, dest, _ in cases:
            script += 'Out up.SaveFile(%s, %s, False, %s) & "|" & up.FileSize\n' % (
                vbs_string(tag), vbs_string(self.win("torrents")), vbs_string(dest))
        lines = self.page(body, script)
        sizes = ["100", "100", "1", "1", "1", "1", "1", "100"]  # refusals keep the last file's figures
        self.assertEqual(lines, ["%s|%s" % (answer, size) for (_, _, answer), size in zip(cases, sizes)])
        self.assertEqual(sorted(os.listdir(self.torrents)), ["17.torrent", "a.rent", "a.torrent", "old.txt"])
        with open(os.path.join(self.torrents, "a.torrent"), "rb") as f:
            self.assertEqual(f.read(), hundred)

    def test_errors_reach_the_script_with_their_numbers(self):
        body = file_part("f", "a.torrent", b"0123456789") + file_part("up", "..\\..\\a.torrent", b"u") + \
            file_part("dots", "..", b"d") + end()
        cut = body[:body.index(b"0123") + 5]
        trap = '''Sub Check(what)
    Out what & "|" & Err.Number & "|" & Err.Description & "|" & Err.Source
    Err.Clear
End Sub
On Error Resume Next
'''
        cases = [
            # what, body, declared length, statements, number, description
            ("no body", b"", 0, 'Set up = page.CreateObject("%s")' % PROGID, 9, "Subscript out of range"),
            ("first line of 32,768 bytes", b"-" * 32768 + b"\r\n", None,
             'Set up = page.CreateObject("%s")' % PROGID, 6, "Overflow"),
            ("before the start", body, None,
             'Set up = CreateObject("%s")\nup.About' % PROGID, 91, "Object variable or With block variable not set"),
            ("truncated body", cut, len(body),
             'Set up = page.CreateObject("%s")\nup.SaveFile "f", %s, True' % (PROGID, vbs_string(self.win("torrents"))),
             9, "Subscript out of range"),
            ("missing folder", body, None,
             'Set up = page.CreateObject("%s")\nup.SaveFile "f", %s, True' % (PROGID, vbs_string(self.win("nowhere"))),
             76, "Path not found"),
            ("client name with a folder", body, None,
             'Set up = page.CreateObject("%s")\nup.SaveFile "dots", %s, True' % (PROGID, vbs_string(self.win("torrents"))),
             75, "Path/File access error"),
        ]
        for what, case_body, declared, statements, number, description in cases:
            lines = self.page(case_body, trap + statements + "\nCheck %s" % vbs_string(what), declared)
            self.assertEqual(lines, ["%s|%d|%s|Quillpost" % (what, number, description)], what)
        self.assertEqual(os.listdir(self.torrents), [])

    def test_a_script_hands_the_scripting_context_itself(self):
        lines = self.page(field("title", b"Field recordings") + end(), '''Set up = CreateObject("%s")
up.OnStartPage page.Context
Out up.Request("title")
''' % PROGID)
        self.assertEqual(lines, ["Field recordings"])

    def test_about_writes_its_fragment_to_the_page(self):
        lines = self.page(field("a", b"x") + end(), 'Set up = page.CreateObject("%s")\nup.About\nOut page.Output' % PROGID)
        self.assertTrue(lines[0].startswith("<p><font color='#FF80C0' face='Comic Sans MS'><strong>Quillpost</strong>"),
                        lines)
        self.assertIn("quillpost@vossa.example.org", lines[0])

    def test_save_to_db_stores_the_bytes_through_the_recordset(self):
        if shutil.which("sqlite3") is None:
            self.skipTest("sqlite3 is not installed (scripts/setup.sh installs it)")
        database = os.path.join(self.folder, "site.db")
        subprocess.run(["sqlite3", database, "CREATE TABLE metatable (id INTEGER PRIMARY KEY, torrentlocalpath TEXT, "
                        "data BLOB); INSERT INTO metatable (id) VALUES (1), (2);"], check=True)
        data = bytes(((i * 31) ^ (i >> 3)) & 0xFF for i in range(9000))
        with open(os.path.join(self.folder, "f.torrent"), "wb") as f:
            f.write(data)
        # The database path is the host's: the SQLite driver runs on the host, behind Wine's odbc32.
        connection = vbs_string("Driver=SQLite3;Database=" + database)
        save = 'up.SaveToDB %s, ' + connection + ', "SELECT data FROM metatable WHERE id=%d"\n'
        script = ('Set up = page.CreateObject("%s")\n' % PROGID + save % (vbs_string(self.win("f.torrent")), 2) +
                  'On Error Resume Next\n')
        cases = [("missing file", self.win("missing.torrent"), 2, 53, "Quillpost"),
                 ("no such row", self.win("f.torrent"), 3, 3021, "ADODB.Recordset")]
        for what, disk_file, row, _, _ in cases:
            script += save % (vbs_string(disk_file), row) + 'Out %s & "|" & Err.Number & "|" & Err.Source\nErr.Clear\n' % (
                vbs_string(what))
        lines = self.page(field("a", b"x") + end(), script)
        self.assertEqual(lines, ["%s|%d|%s" % (what, number, source) for what, _, _, number, source in cases])
        stored = subprocess.run(["sqlite3", database, "SELECT id, hex(data) FROM metatable ORDER BY id"],
                                check=True, capture_output=True, text=True).stdout.split()
        self.assertEqual(stored, ["1|", "2|" + data.hex().upper()])

        # Without the recordset registered the page gets the scripting language's "can't create object".
        ado = self.wine.windows_path(self.wine.exe("AdoRecordset.dll"))
        self.assertEqual(self.wine.run(["regsvr32", "/u", "/s", ado]).returncode, 0)
        try:
            lines = self.page(field("a", b"x") + end(), 'Set up = page.CreateObject("%s")\nOn Error Resume Next\n' % PROGID +
                              save % (vbs_string(self.win("f.torrent")), 1) + 'Out Err.Number')
            self.assertEqual(lines, ["429"])
        finally:
            self.wine.run(["regsvr32", "/s", ado])


if __name__ == "__main__":
    unittest.main()
