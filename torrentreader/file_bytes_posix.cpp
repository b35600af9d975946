/*
 * Opens a path with POSIX calls and reads it into a string, refusing what is not a regular file
 * within the limit. Type and size are taken from the open descriptor, not the path, so they
 * describe the very file that is read.
 */
#include "torrentreader/file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace torrentreader {
namespace {

// Closes the descriptor on every return path. Copying is disabled because two owners would close
// the same number twice.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

bool readFileBytes(const std::string& path, size_t limit, std::string& bytes, std::string& problem) {
    bytes.clear();
    if (path.empty()) {
        problem = "no file name given";
        return false;
    }
    // Non-blocking so that opening a pipe without a writer returns at once; regular files ignore it.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        problem = std::strerror(errno);
        return false;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        problem = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        problem = S_ISDIR(st.st_mode) ? "it is a folder" : "it is not a regular file";
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) > limit) {
        problem = "it is larger than " + std::to_string(limit) + " bytes";
        return false;
    }
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    // The file may change while it is read: stop at its end, and never read past the limit.
    while (true) {
        // With no room left, read would be asked for 0 bytes and its 0 would look like the end of
        // the file.
        if (done == bytes.size()) {
            if (bytes.size() >= limit) break;
            bytes.resize(std::min(limit, bytes.size() + 4096));
        }
        const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            // A signal arrived before any data was read, so the same read is tried again.
            if (errno == EINTR) continue;
            problem = std::strerror(errno);
            bytes.clear();
            return false;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    // A file of exactly limit bytes is accepted; one further byte means it grew.
    if (done == limit) {
        char extra;
        if (::read(fd.get(), &extra, 1) == 1) {
            problem = "it is larger than " + std::to_string(limit) + " bytes";
            bytes.clear();
            return false;
        }
    }
    // Cuts off the unused room, or the missing tail if the file shrank.
    bytes.resize(done);
    return true;
}

}  // namespace torrentreader
