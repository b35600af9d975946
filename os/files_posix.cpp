/*
 * Writes, reads, lists and replaces files through POSIX calls. An OutputFile keeps its descriptor
 * in handle_ from create or openForAppend until close, and both of those close an earlier file
 * first. The free functions keep no state between calls. A replacement that must outlast a power
 * cut needs flushToDisk on the new file, then replaceFile, then syncFolderOf, since a file's data
 * and the folder entry that names it reach the disk separately.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "os/files.h"

namespace os {

const char kPathSeparator = '/';

namespace {

int descriptorOf(std::intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

OutputFile::~OutputFile() { close(); }

bool OutputFile::create(const std::string& path, FileAccess access) {
    close();
    const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0644;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    // The mode passed to open counts only when the file is created, so an existing 0644 file would
    // keep that mode without this call.
    if (access == FileAccess::OwnerOnly) fchmod(fd, 0600);
    handle_ = fd;
    return true;
}

bool OutputFile::openForAppend(const std::string& path) {
    close();
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    handle_ = fd;
    return true;
}

bool OutputFile::write(std::string_view bytes) {
    if (!isOpen()) return false;
    std::size_t done = 0;
    // One call may take fewer bytes than asked: if the first takes 60 of 100, done is 60 and the
    // next sends the last 40. An empty view succeeds without any call.
    while (done < bytes.size()) {
        const ssize_t n = ::write(descriptorOf(handle_), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool OutputFile::flushToDisk() { return isOpen() && ::fsync(descriptorOf(handle_)) == 0; }

bool OutputFile::close() {
    if (!isOpen()) return true;
    const int fd = descriptorOf(handle_);
    // Cleared before the system call, so even a failed close is not repeated on a number that
    // another file may have by then.
    handle_ = kClosed;
    return ::close(fd) == 0;
}

bool readFile(const std::string& path, std::string& bytes) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bytes.clear();
    struct stat info {};
    // The size only reserves room; the loop below does not depend on it, so files that report 0,
    // as many in /proc do, are read too.
    if (fstat(fd, &info) == 0 && info.st_size > 0) {
        bytes.reserve(static_cast<std::size_t>(info.st_size));
    }
    char chunk[65536];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    close(fd);
    return true;
}

bool isRegularFile(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool replaceFile(const std::string& from, const std::string& to) { return std::rename(from.c_str(), to.c_str()) == 0; }

bool removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool listFolder(const std::string& folder, std::vector<std::string>& names) {
    DIR* entries = ::opendir(folder.c_str());
    if (entries == nullptr) return false;
    names.clear();
    while (const dirent* entry = ::readdir(entries)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(entries);
    return true;
}

bool syncFolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    // "log/a.txt" gives "log", "/a.txt" gives "/", and a bare "a.txt" gives ".".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

}  // namespace os
