/*
 * Implements OpenFile on Win32 handles, with UTF-8 paths widened for the W calls. The constructor
 * turns folders and non-disk handles away and stores only a handle it keeps, which the destructor
 * closes. SystemMessage words a failure from GetLastError, read directly after the failing call.
 */
#include <windows.h>

#include <algorithm>

#include "torrentreader/open_file.h"
#include "torrentreader/text.h"

namespace torrentreader {
namespace {

// The system's words for an error code, without the closing full stop and line end.
std::string SystemMessage(DWORD error) {
    char text[512];
    // Placeholders such as %1 stay as they are, since no arguments are supplied. A failed lookup
    // gives length 0, and the number is shown instead.
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                                  text, sizeof text, nullptr);
    std::string message(text, length);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
        message.pop_back();
    return message.empty() ? "error " + std::to_string(error) : message;
}

HANDLE nativeOf(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

OpenFile::OpenFile(const std::string& path, std::string& problem) {
    const std::u16string text = utf8ToUtf16(path);
    // wchar_t is 16 bits on Windows, so UTF-16 units carry over one to one.
    const std::wstring name(reinterpret_cast<const wchar_t*>(text.data()), text.size());
    const DWORD attributes = GetFileAttributesW(name.c_str());
    // Tested first because CreateFileW, opened this way, refuses a folder with a plain access
    // error.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        problem = "it is a folder";
        return;
    }
    HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        problem = SystemMessage(GetLastError());
        return;
    }
    if (GetFileType(file) != FILE_TYPE_DISK) {
        problem = "it is not a regular file";
        CloseHandle(file);
        return;
    }
    handle_ = reinterpret_cast<std::intptr_t>(file);
}

OpenFile::~OpenFile() {
    if (isOpen()) CloseHandle(nativeOf(handle_));
}

bool OpenFile::size(std::uint64_t& bytes, std::string& problem) const {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(nativeOf(handle_), &size)) {
        problem = SystemMessage(GetLastError());
        return false;
    }
    bytes = static_cast<std::uint64_t>(size.QuadPart);
    return true;
}

long long OpenFile::read(char* into, std::size_t length, std::string& problem) const {
    DWORD n = 0;
    // At most 1 MiB per call, which fits a DWORD whatever length is; a request for 3 MiB therefore
    // needs several calls.
    const DWORD want = DWORD(std::min<std::size_t>(length, 1u << 20));
    if (!ReadFile(nativeOf(handle_), into, want, &n, nullptr)) {
        problem = SystemMessage(GetLastError());
        return -1;
    }
    return n;
}

}  // namespace torrentreader
