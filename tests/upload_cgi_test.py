"""The example site's upload page (upload.cgi with Quillpost behind it) run as a CGI program with
bodies a client may send: good uploads and every kind of bad input. Each answer is the component's
result or error, the page never crashes, and no file appears outside the torrents folder."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
from upload_site import SiteFolder, multipart, field, file_part, BOUNDARY, built  # noqa: E402

TORRENT = b"d8:announce30:http://localhost:6969/announce4:infod6:lengthi3e4:name5:a.txt12:piece lengthi16384e6:pieces20:" + b"\x01" * 20 + b"ee"


class UploadPage(unittest.TestCase):
    def setUp(self):
        self.site = SiteFolder(max_size=1000)
        self.addCleanup(self.site.close)

    def assertNothingOutside(self):
        self.assertEqual(self.site.files_outside_torrents(),
                         ["components.reg", "components.reg.lock", "run", "run/site", "run/site/site.cfg",
                          "run/vossa.db", "run/vossac.cfg"])

    def test_saves_the_file_byte_for_byte_and_lists_it(self):
        data = TORRENT + b"\r\n\x00\r\n\r\n--" + BOUNDARY[:10] + b"\x00"
        answer = self.site.cgi(multipart([field("title", b"t"), file_part("torrent", "a.torrent", data)]))
        self.assertEqual((answer.returncode, answer.status), (0, 200), answer.raw)
        self.assertEqual(answer.result, "Saved a.torrent; the tracker will register it shortly.")
        self.assertEqual(self.site.saved(), {"a.torrent": data})
        rows = self.site.rows()
        self.assertEqual(len(rows), 1)
        self.assertEqual(rows[0]["torrentlocalpath"], os.path.join(self.site.torrents, "a.torrent"))
        self.assertEqual(rows[0]["trackerAndinfo"], "none")
        self.assertEqual(rows[0]["tracker"], "http://localhost:6969/announce")
        self.assertNothingOutside()

    def test_refusals(self):
        cases = [
            ("no file chosen", file_part("torrent", "", b"", b"application/octet-stream"), 400, "No file was chosen."),
            ("not a torrent", file_part("torrent", "a.txt", b"x"), 415, "Only .torrent files are accepted."),
            ("one byte over", file_part("torrent", "big.torrent", b"x" * 1001), 413, "The file is larger than 1000 bytes."),
            ("no such field", file_part("other", "a.torrent", b"x"), 400, "No file was chosen."),
        ]
        for what, part, status, text in cases:
            with self.subTest(what):
                answer = self.site.cgi(multipart([part]))
                self.assertEqual((answer.returncode, answer.status, answer.result), (0, status, text))
        self.assertEqual(self.site.saved(), {})
        self.assertEqual(self.site.rows(), [])
        answer = self.site.cgi(multipart([file_part("torrent", "max.torrent", b"y" * 1000)]))
        self.assertEqual(answer.status, 200)
        self.assertEqual(self.site.saved(), {"max.torrent": b"y" * 1000})
        answer = self.site.cgi(multipart([file_part("torrent", "max.torrent", b"z")]))
        self.assertEqual((answer.status, answer.result), (409, "A torrent of that name is already on the site."))
        self.assertEqual(self.site.saved(), {"max.torrent": b"y" * 1000})

    def test_client_names_stay_in_the_torrents_folder(self):
        cases = [
            ("C:\\Users\\me\\Desktop\\win.torrent", 200, "win.torrent"),
            ("/home/me/unix.torrent", 200, "unix.torrent"),
            ("../../../escape.torrent", 200, "escape.torrent"),
            ("..\\..\\back.torrent", 200, "back.torrent"),
            ("\u79cd\u5b50.torrent", 200, "\u79cd\u5b50.torrent"),
        ]
        for client, status, stored in cases:
            with self.subTest(client):
                answer = self.site.cgi(multipart([file_part("torrent", client, b"d1:ai1ee")]))
                self.assertEqual(answer.status, status, answer.raw)
                self.assertIn(stored, self.site.saved())
        # ".." and "." end in letters the ending check refuses; without that check the write itself is refused.
        for client in ("..", "x/..", "."):
            with self.subTest(client):
                answer = self.site.cgi(multipart([file_part("torrent", client, b"x")]))
                self.assertIn(answer.status, (409, 415))
        self.assertEqual(len(self.site.rows()), 5)
        self.assertNothingOutside()

    def test_bad_bodies_end_in_the_components_errors(self):
        good = multipart([file_part("torrent", "a.torrent", TORRENT)])
        cut = good.index(TORRENT) + 10
        cases = [
            ("no body", b"", 0, "error 9: Subscript out of range"),
            ("announced but not sent", b"", len(good), "error 9: Subscript out of range"),
            ("no carriage return", good.replace(b"\r", b""), None, "error 9: Subscript out of range"),
            ("first line over 32,767 bytes", b"-" * 32768 + b"\r\n" + good, None, "error 6: Overflow"),
            ("truncated body", good[:cut], len(good), "error 9: Subscript out of range"),
            ("name without closing quote",
             b"--" + BOUNDARY + b'\r\nContent-Disposition: form-data; name="torrent; filename=a.torrent\r\n\r\nx\r\n',
             None, "error 9: Subscript out of range"),
            ("file name without closing quote",
             b"--" + BOUNDARY + b'\r\nContent-Disposition: form-data; name="torrent"; filename="a.torrent\r\n\r\nx',
             None, "error 9: Subscript out of range"),
        ]
        for what, body, length, error in cases:
            with self.subTest(what):
                answer = self.site.cgi(body, content_length=length)
                self.assertEqual(answer.returncode, 0, answer.raw)
                self.assertEqual(answer.status, 400, answer.raw)
                self.assertIn(error, answer.result)
        self.assertEqual(self.site.saved(), {})
        self.assertEqual(self.site.rows(), [])
        self.assertNothingOutside()

    def test_a_first_line_of_32767_bytes_is_accepted(self):
        answer = self.site.cgi(b"-" * 32767 + b"\r\n" + multipart([file_part("torrent", "a.torrent", b"x")]))
        self.assertEqual(answer.returncode, 0)
        self.assertNotIn("error 6", answer.result or "")

    def test_the_boundary_string_inside_data_with_another_prefix(self):
        data = b"\r\n" + BOUNDARY + b"\r\n-" + BOUNDARY + b"--\r\n" + BOUNDARY[2:]
        answer = self.site.cgi(multipart([file_part("torrent", "b.torrent", data), field("after", b"1")]))
        self.assertEqual(answer.status, 200, answer.raw)
        self.assertEqual(self.site.saved(), {"b.torrent": data})

    def test_other_methods_get_the_form(self):
        answer = self.site.cgi(b"", method="GET")
        self.assertEqual(answer.status, 405)


class Library(unittest.TestCase):
    def test_exports_only_the_four_entry_points(self):
        out = subprocess.run(["nm", "-D", "--defined-only", built("upload", "libquillpost.so")], capture_output=True,
                             text=True, check=True, timeout=30).stdout
        names = sorted(line.split()[-1] for line in out.splitlines() if line.split()[-2] in "TtWwDdBbRrVv")
        self.assertEqual(names, ["DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer", "DllUnregisterServer"])

    def test_regsvr_registers_and_removes_it(self):
        with SiteFolder() as site:
            with open(site.registry) as f:
                text = f.read()
            self.assertIn("Quillpost.UploadFile\\CLSID={0E1606DF-1C46-11D4-B75C-52554C190C39}", text)
            done = subprocess.run([built("platform", "regsvr"), "-u", built("upload", "libquillpost.so")],
                                  env=site.env(), capture_output=True, text=True, timeout=30)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertIn("DllUnregisterServer", done.stdout)
            with open(site.registry) as f:
                self.assertNotIn("0E1606DF", f.read())
            answer = site.cgi(multipart([file_part("torrent", "a.torrent", b"x")]))
            self.assertEqual(answer.status, 400)
            self.assertIn("error 429: ActiveX component can't create object", answer.result)


if __name__ == "__main__":
    unittest.main()
