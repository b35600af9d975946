/*
 * Reads a file into a string with Win32 calls, refusing folders, anything that is not a disk file,
 * and files over the limit. The UTF-8 path is converted to UTF-16 for the wide calls. Failures
 * return false with bytes empty and problem set, using SystemMessage where Windows supplies the
 * reason.
 */
#include "torrentreader/file_bytes.h"

#include <windows.h>

#include <algorithm>

#include "torrentreader/text.h"

namespace torrentreader {
namespace {

// Closes the handle on every return path. CreateFileW reports failure as INVALID_HANDLE_VALUE, not
// null, so that is the value to skip.
class Handle {
public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

// The system's words for an error code, without the closing full stop and line end.
std::string SystemMessage(DWORD error) {
    char text[512];
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                                  text, sizeof text, nullptr);
    // FormatMessageA returns 0 when it has no text, which leaves message empty and leads to the
    // numbered fallback below.
    std::string message(text, length);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
        message.pop_back();
    return message.empty() ? "error " + std::to_string(error) : message;
}

}  // namespace

bool readFileBytes(const std::string& path, size_t limit, std::string& bytes, std::string& problem) {
    bytes.clear();
    if (path.empty()) {
        problem = "no file name given";
        return false;
    }
    const std::u16string text = utf8ToUtf16(path);
    // wchar_t is 16 bits wide on Windows, so the UTF-16 units can be taken over as they are.
    const std::wstring name(reinterpret_cast<const wchar_t*>(text.data()), text.size());
    const DWORD attributes = GetFileAttributesW(name.c_str());
    // Folders are caught before opening, because CreateFileW without backup semantics would fail
    // on them with a less helpful reason. If the attributes cannot be read, the open below reports
    // why.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        problem = "it is a folder";
        return false;
    }
    // Other programs may keep writing while this handle is open, so the size read below can go out
    // of date.
    Handle file(CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        problem = SystemMessage(GetLastError());
        return false;
    }
    if (GetFileType(file.get()) != FILE_TYPE_DISK) {
        problem = "it is not a regular file";
        return false;
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file.get(), &size)) {
        problem = SystemMessage(GetLastError());
        return false;
    }
    if (static_cast<unsigned long long>(size.QuadPart) > limit) {
        problem = "it is larger than " + std::to_string(limit) + " bytes";
        return false;
    }
    // The file may change while it is read: stop at its end, and never read past the limit.
    bytes.resize(static_cast<size_t>(size.QuadPart));
    size_t done = 0;
    while (true) {
        if (done == bytes.size()) {
            if (bytes.size() >= limit) break;
            bytes.resize(std::min(limit, bytes.size() + 4096));
        }
        DWORD n = 0;
        // Asks for at most 1 MiB at a time, so the cast to DWORD cannot lose bits; a larger file
        // takes several turns.
        const DWORD want = DWORD(std::min<size_t>(bytes.size() - done, 1u << 20));
        if (!ReadFile(file.get(), bytes.data() + done, want, &n, nullptr)) {
            problem = SystemMessage(GetLastError());
            bytes.clear();
            return false;
        }
        // A successful read of 0 bytes marks the end of the file; want is at least 1 here.
        if (n == 0) break;
        done += n;
    }
    // Only a buffer filled to the limit needs this extra read, which tells an exact fit from a
    // file that grew.
    if (done == limit) {
        char extra;
        DWORD n = 0;
        if (ReadFile(file.get(), &extra, 1, &n, nullptr) && n == 1) {
            problem = "it is larger than " + std::to_string(limit) + " bytes";
            bytes.clear();
            return false;
        }
    }
    // Removes the room that was added but not filled.
    bytes.resize(done);
    return true;
}

}  // namespace torrentreader
