"""Run a VBScript under `wine cscript` and read what it wrote, for the tests in tests/windows/.

    from cscript import run_vbscript
    lines = run_vbscript(wine, folder, 'Out "hello" & vbTab & 1')   # ["hello\t1"]

The script gets `Out text`, which appends one line to a UTF-16 file (cscript's own console output is
in the OEM code page and would garble non-ASCII text); the lines come back as Python strings. A script
that stops on an error it did not trap fails the calling test with cscript's output.
"""

import os

__all__ = ["run_vbscript", "vbs_string"]

# The last line of every script, so that a script stopped by an error is told from one that ran through.
_END = "-- end of script --"
_PRELUDE = '''Dim outFso, outFile
Set outFso = CreateObject("Scripting.FileSystemObject")
Set outFile = outFso.CreateTextFile(%s, True, True)
Sub Out(text)
    outFile.WriteLine text
End Sub
'''


def vbs_string(text):
    """A VBScript expression for `text`: a literal with quotes doubled, characters beyond ASCII as ChrW."""
    parts, plain = [], ""
    for c in text:
        if ord(c) < 0x80:
            plain += c
            continue
        if plain:
            parts.append('"' + plain.replace('"', '""') + '"')
            plain = ""
        parts.append("ChrW(%d)" % ord(c))
    if plain or not parts:
        parts.append('"' + plain.replace('"', '""') + '"')
    return " & ".join(parts)


def run_vbscript(wine, folder, body, timeout=120):
    """Runs `body` (VBScript, ASCII: Wine's cscript reads no UTF-16 script; see vbs_string) as a script
    file in host folder `folder` and returns the lines it wrote with Out."""
    script = os.path.join(folder, "page.vbs")
    output = os.path.join(folder, "page.out")
    if os.path.exists(output):
        os.remove(output)
    text = _PRELUDE % vbs_string(wine.windows_path(output)) + body + "\nOut %s\noutFile.Close\n" % vbs_string(_END)
    with open(script, "wb") as f:
        f.write(text.replace("\n", "\r\n").encode("ascii"))
    result = wine.run(["cscript", "//nologo", wine.windows_path(script)], timeout=timeout)
    if result.returncode != 0 or not os.path.exists(output):
        raise AssertionError("cscript failed (%d): %s %s" % (
            result.returncode, result.stdout.decode(errors="replace"), result.stderr.decode(errors="replace")[-3000:]))
    with open(output, "rb") as f:
        lines = f.read().decode("utf-16").splitlines()
    if not lines or lines[-1] != _END:
        raise AssertionError("the script stopped after %r: %s %s" % (
            lines[-1:], result.stdout.decode(errors="replace"), result.stderr.decode(errors="replace")[-3000:]))
    return lines[:-1]
