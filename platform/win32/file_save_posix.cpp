/*
 * Writes the data to a uniquely named temporary file in the target's folder, closes it and renames
 * it onto the target. Failures go through one table that turns errno into a script error number.
 * Once the temporary exists, a failed step unlinks it before returning.
 */
#include "platform/win32/file_save.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>

namespace win32 {

std::u16string_view PathSeparator() { return u"/"; }

bool PlainFileName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

int FileErrorNumber(int err, bool reading) {
    switch (err) {
        case ENOENT: return reading ? 53 : 76;
        case ENOTDIR: return 76;
        case EACCES:
        case EPERM:
        case EROFS:
        case ETXTBSY: return 70;
        case ENOSPC:
        case EDQUOT: return 61;
        case EIO: return 57;
        default: return 75;
    }
}

int SaveReplacing(const std::string& path, std::string_view data) {
    std::size_t slash = path.rfind('/');
    // rename works only within one file system, so the temporary goes in the target's folder:
    // "a.txt" gives ".", "/a.txt" gives "/" and "/x/a.txt" gives "/x".
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    static std::atomic<unsigned> counter{0};
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        char name[64];
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        std::snprintf(name, sizeof name, "/.quillpost-%d-%u-%llx.tmp", int(getpid()), unsigned(++counter),
                      static_cast<unsigned long long>(now));
        temp = (folder == "/" ? "" : folder) + name;
        // O_EXCL makes an existing name fail with EEXIST, the one error that is retried, with a
        // new counter value.
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno != EEXIST) return FileErrorNumber(errno, false);
    }
    if (fd < 0) return FileErrorNumber(EEXIST, false);
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of zero bytes sets no errno, so it counts as an I/O error, 57.
            int err = n < 0 ? errno : EIO;
            close(fd);
            unlink(temp.c_str());
            return FileErrorNumber(err, false);
        }
        done += std::size_t(n);
    }
    if (close(fd) != 0) {
        // Kept before unlink, which may overwrite errno.
        int err = errno;
        unlink(temp.c_str());
        return FileErrorNumber(err, false);
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        unlink(temp.c_str());
        return FileErrorNumber(err, false);
    }
    return 0;
}

}  // namespace win32
