/*
 * Reads a file through OpenFile into a string sized from the reported length, then goes on until a
 * read returns 0 or the limit is filled. A failure returns false with bytes empty.
 */
#include "torrentreader/file_bytes.h"

#include <algorithm>

#include "torrentreader/open_file.h"

namespace torrentreader {
namespace {

std::string tooLarge(size_t limit) { return "it is larger than " + std::to_string(limit) + " bytes"; }

}  // namespace

bool readFileBytes(const std::string& path, size_t limit, std::string& bytes, std::string& problem) {
    bytes.clear();
    if (path.empty()) {
        problem = "no file name given";
        return false;
    }
    OpenFile file(path, problem);
    std::uint64_t size = 0;
    if (!file.isOpen() || !file.size(size, problem)) return false;
    if (size > limit) {
        problem = tooLarge(limit);
        return false;
    }
    bytes.resize(static_cast<size_t>(size));
    size_t done = 0;
    // The file may change while it is read: stop at its end, and never read past the limit.
    while (true) {
        // A full buffer does not prove the end of the file, so up to 4096 bytes of room are added
        // for the next read.
        if (done == bytes.size()) {
            if (bytes.size() >= limit) break;
            bytes.resize(std::min(limit, bytes.size() + 4096));
        }
        const long long n = file.read(bytes.data() + done, bytes.size() - done, problem);
        if (n < 0) {
            bytes.clear();
            return false;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    char extra;
    // One byte more tells a file of exactly limit bytes from one that has grown past it.
    if (done == limit && file.read(&extra, 1, problem) == 1) {
        problem = tooLarge(limit);
        bytes.clear();
        return false;
    }
    bytes.resize(done);
    return true;
}

}  // namespace torrentreader
