// Text conversions at the torrent reader's edges: torrents hold UTF-8 bytes, callers pass and receive
// UTF-16, and file names are handled as UTF-8 (bytes on POSIX, turned back into UTF-16 on Windows).
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace torrentreader {

// A byte that is not part of a valid UTF-8 sequence becomes the character of the same number
// (as in Latin-1), so legacy names stay readable and nothing is dropped.
std::u16string utf8ToUtf16(std::string_view bytes);

// An unpaired surrogate becomes U+FFFD.
std::string utf16ToUtf8(std::u16string_view text);

}  // namespace torrentreader
