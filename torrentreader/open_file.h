// The platform part of reading a .torrent file: a regular file opened for reading, its size, and
// reads of its bytes; a closed file on failure, with the reason in a few words. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace torrentreader {

class OpenFile {
public:
    // Opens `path` (UTF-8) when it names a regular file; otherwise `problem` tells why not
    // ("it is a folder", "it is not a regular file", or the system's reason).
    OpenFile(const std::string& path, std::string& problem);
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    bool isOpen() const { return handle_ != kClosed; }
    // The size now; false with `problem` when the system cannot tell.
    bool size(std::uint64_t& bytes, std::string& problem) const;
    // Up to `length` bytes into `into`: how many (0 at the end), or -1 with `problem`.
    long long read(char* into, std::size_t length, std::string& problem) const;

private:
    static constexpr std::intptr_t kClosed = -1;
    // A file descriptor or a Windows file handle.
    std::intptr_t handle_ = kClosed;
};

}  // namespace torrentreader
