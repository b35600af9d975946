// The "ANSI code page" of this platform: the codeset of the process's locale (LC_CTYPE from the
// environment; the C/POSIX locale counts as UTF-8), converted to and from UTF-16 text.
// Bytes that do not convert are kept: each becomes U+DC80..U+DCFF and turns back into the same byte,
// so bytes -> text -> bytes is exact. Text that the codeset cannot show becomes '?'. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace win32 {

// The codeset name, e.g. "UTF-8" or "ISO-8859-1"; fixed at first use.
const std::string& AnsiCodeset();
std::u16string AnsiToWide(std::string_view bytes);
std::string WideToAnsi(std::u16string_view text);

// Same conversions for a named codeset (for tests and callers with their own code page).
std::u16string BytesToWide(std::string_view bytes, const std::string& codeset);
std::string WideToBytes(std::u16string_view text, const std::string& codeset);

}  // namespace win32
