// Reads a whole .torrent file into memory for the torrent reader, refusing anything that is not a
// regular file of bounded size (devices, pipes and folders would block or never end). Any thread.
#pragma once

#include <cstddef>
#include <string>

namespace torrentreader {

// Larger than any real .torrent file, small enough to read at once.
inline constexpr size_t kMaxTorrentFileBytes = 32u << 20;

// True with the file's bytes in `bytes`; otherwise false with `problem` in a few words
// (the system's reason where there is one, e.g. "No such file or directory").
bool readFileBytes(const std::string& path, size_t limit, std::string& bytes, std::string& problem);

}  // namespace torrentreader
