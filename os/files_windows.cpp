/*
 * Writes, reads, lists and replaces files through the Win32 calls that take narrow strings. An
 * OutputFile holds its HANDLE as an integer in handle_ from create or openForAppend until close,
 * and both of those close an earlier file first. Files are opened with the kSharing flags for
 * writing and reading alike, so one that is open here can still be opened, renamed or deleted
 * elsewhere.
 */
#include <windows.h>

#include "os/files.h"

namespace os {

const char kPathSeparator = '\\';

namespace {

HANDLE handleOf(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// Other programs may read (and the log's readers follow) a file while the tracker writes it.
constexpr DWORD kSharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

OutputFile::~OutputFile() { close(); }

bool OutputFile::create(const std::string& path, FileAccess) {
    close();
    const HANDLE file =
        CreateFileA(path.c_str(), GENERIC_WRITE, kSharing, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    handle_ = reinterpret_cast<std::intptr_t>(file);
    return true;
}

bool OutputFile::openForAppend(const std::string& path) {
    close();
    // FILE_APPEND_DATA without FILE_WRITE_DATA puts each write at the file's current end, so no
    // seek is needed after opening an existing file.
    const HANDLE file =
        CreateFileA(path.c_str(), FILE_APPEND_DATA, kSharing, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    handle_ = reinterpret_cast<std::intptr_t>(file);
    return true;
}

bool OutputFile::write(std::string_view bytes) {
    if (!isOpen()) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::size_t left = bytes.size() - done;
        // WriteFile takes a 32-bit count, so a large buffer goes out in pieces of at most 1 GiB:
        // 2.5 GiB need at least three calls, for 1, 1 and 0.5 GiB.
        const DWORD piece = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!WriteFile(handleOf(handle_), bytes.data() + done, piece, &written, nullptr) || written == 0) return false;
        done += written;
    }
    return true;
}

bool OutputFile::flushToDisk() { return isOpen() && FlushFileBuffers(handleOf(handle_)) != 0; }

bool OutputFile::close() {
    if (!isOpen()) return true;
    const HANDLE file = handleOf(handle_);
    // Cleared first, so the destructor does not close the same handle again, even after a failed
    // CloseHandle.
    handle_ = kClosed;
    return CloseHandle(file) != 0;
}

bool readFile(const std::string& path, std::string& bytes) {
    const HANDLE file =
        CreateFileA(path.c_str(), GENERIC_READ, kSharing, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    // Reached only with the file open, so a failed open leaves the caller's bytes as they were.
    bytes.clear();
    LARGE_INTEGER size{};
    if (GetFileSizeEx(file, &size) && size.QuadPart > 0) bytes.reserve(static_cast<std::size_t>(size.QuadPart));
    char chunk[65536];
    DWORD count = 0;
    while (ReadFile(file, chunk, sizeof chunk, &count, nullptr) && count > 0) bytes.append(chunk, count);
    CloseHandle(file);
    return true;
}

bool isRegularFile(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

bool replaceFile(const std::string& from, const std::string& to) {
    // Without the replace flag the move fails when the target exists. With write-through the call
    // returns only once the move has reached the disk.
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool removeFile(const std::string& path) { return DeleteFileA(path.c_str()) != 0; }

bool listFolder(const std::string& folder, std::vector<std::string>& names) {
    WIN32_FIND_DATAA entry;
    const HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return false;
    names.clear();
    // FindFirstFileA has already filled entry with the first match, so the body must run before
    // the next one is fetched.
    do {
        const std::string name = entry.cFileName;
        if (name != "." && name != "..") names.push_back(name);
    } while (FindNextFileA(search, &entry));
    FindClose(search);
    return true;
}

bool syncFolderOf(const std::string&) { return true; }

}  // namespace os
