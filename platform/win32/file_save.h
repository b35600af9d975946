// How the upload component writes a file and names a failure on this platform's file system: the
// separator between a folder and a name, which client-given names stay inside their folder, saving a
// file whole in place of an old one, and the scripting language's error number for a failed file call.
// Paths are in the ANSI code page (codepage.h), as the component's file calls take them. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace win32 {

// "/" on POSIX, "\" on Windows.
std::u16string_view PathSeparator();
// True when `name` names a file in the folder it is joined to: not empty, no folder part (nor a drive
// on Windows), not "." or "..".
bool PlainFileName(std::string_view name);
// Replaces the file at `path` by one holding `data`: written to a new file beside it, then renamed over
// it, so a reader never sees half a file, a link at `path` is replaced rather than followed, and a
// failure leaves the old file as it was. 0 when saved, else the error number (see FileErrorNumber).
int SaveReplacing(const std::string& path, std::string_view data);
// The scripting language's error number for a C library errno: 53 file not found (when reading) or
// 76 path not found, 70 permission denied, 61 disk full, 57 device I/O error, 75 path/file access error.
int FileErrorNumber(int err, bool reading);

}  // namespace win32
