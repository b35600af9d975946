/*
 * Writes the data to a new file in the target's folder, closes it and moves it over the target.
 * Two tables give the script's error numbers: one for the system's error codes, used while saving,
 * and one for C errno values. After the file is created, the first failure is kept in one
 * variable, and a single block at the end deletes the temporary and reports it.
 */
#include "platform/win32/file_save.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

namespace win32 {
namespace {

// The scripting language's error number for a failed file call of the system.
int SystemErrorNumber(DWORD error) {
    switch (error) {
        // Saving only writes, so a missing file means a missing path: 76, as FileErrorNumber gives
        // for ENOENT when not reading.
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME: return 76;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_WRITE_PROTECT: return 70;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return 61;
        case ERROR_WRITE_FAULT:
        case ERROR_READ_FAULT:
        case ERROR_CRC: return 57;
        default: return 75;
    }
}

}  // namespace

std::u16string_view PathSeparator() { return u"\\"; }

bool PlainFileName(std::string_view name) {
    // A colon would name a drive, as in "C:x", or a stream of a file, as in "a.txt:s".
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string_view::npos;
}

int FileErrorNumber(int err, bool reading) {
    switch (err) {
        case ENOENT: return reading ? 53 : 76;
        case ENOTDIR: return 76;
        case EACCES:
        case EPERM:
        case EROFS: return 70;
        case ENOSPC: return 61;
        case EIO: return 57;
        default: return 75;
    }
}

int SaveReplacing(const std::string& path, std::string_view data) {
    std::size_t slash = path.find_last_of("\\/");
    // The separator comes back with the temporary's name, so "\a.txt" gives an empty folder and a
    // temporary in the root.
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    static std::atomic<unsigned> counter{0};
    std::string temp;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 16 && file == INVALID_HANDLE_VALUE; ++attempt) {
        char name[64];
        std::snprintf(name, sizeof name, "\\.quillpost-%lu-%u-%lx.tmp", GetCurrentProcessId(), unsigned(++counter),
                      static_cast<unsigned long>(GetTickCount()));
        temp = folder + name;
        file = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) return SystemErrorNumber(GetLastError());
    }
    if (file == INVALID_HANDLE_VALUE) return 75;
    std::size_t done = 0;
    DWORD error = ERROR_SUCCESS;
    while (done < data.size() && error == ERROR_SUCCESS) {
        DWORD written = 0;
        // WriteFile counts in a DWORD, so data goes out in pieces of at most 1 MiB; 2.5 MiB takes
        // at least three.
        const DWORD want = DWORD(std::min<std::size_t>(data.size() - done, 1u << 20));
        if (!WriteFile(file, data.data() + done, want, &written, nullptr) || written == 0)
            error = GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_WRITE_FAULT;
        done += written;
    }
    if (!CloseHandle(file) && error == ERROR_SUCCESS) error = GetLastError();
    // The temporary was opened without sharing, so it has to be closed before it can be moved.
    if (error == ERROR_SUCCESS && !MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING))
        error = GetLastError();
    if (error != ERROR_SUCCESS) {
        DeleteFileA(temp.c_str());
        return SystemErrorNumber(error);
    }
    return 0;
}

}  // namespace win32
