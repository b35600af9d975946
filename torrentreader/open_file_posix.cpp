/*
 * Implements OpenFile on POSIX descriptors. The constructor keeps a descriptor in handle_ only
 * after fstat has shown a regular file, and the destructor closes what was kept. Callers check
 * isOpen before size or read, since both pass handle_ on as it stands.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "torrentreader/open_file.h"

namespace torrentreader {

OpenFile::OpenFile(const std::string& path, std::string& problem) {
    // Non-blocking so that opening a pipe without a writer returns at once; regular files ignore it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        problem = std::strerror(errno);
        return;
    }
    struct stat st;
    // Asks about the descriptor, not the path, so the file examined is the one read later even if
    // the path changes meanwhile.
    if (::fstat(fd, &st) != 0) {
        problem = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        problem = S_ISDIR(st.st_mode) ? "it is a folder" : "it is not a regular file";
    } else {
        handle_ = fd;
        return;
    }
    ::close(fd);
}

OpenFile::~OpenFile() {
    if (isOpen()) ::close(int(handle_));
}

bool OpenFile::size(std::uint64_t& bytes, std::string& problem) const {
    struct stat st;
    if (::fstat(int(handle_), &st) != 0) {
        problem = std::strerror(errno);
        return false;
    }
    bytes = static_cast<std::uint64_t>(st.st_size);
    return true;
}

long long OpenFile::read(char* into, std::size_t length, std::string& problem) const {
    while (true) {
        const ssize_t n = ::read(int(handle_), into, length);
        if (n >= 0) return n;
        // A signal that interrupts the call before any byte arrives leads to a retry, not a
        // failure.
        if (errno == EINTR) continue;
        problem = std::strerror(errno);
        return -1;
    }
}

}  // namespace torrentreader
