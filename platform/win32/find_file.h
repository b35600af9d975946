// The Win32 file search, FindFirstFileA / FindNextFileA / FindClose, over POSIX directories: the last
// path component may hold the wildcards * (any run of bytes) and ? (one byte); directories, "." and ".."
// count as entries, as they do on Windows. Paths use "/"; names compare byte for byte (case matters).
// Any thread; a handle belongs to its caller until FindClose. On Windows these are the system's own.
#pragma once

#include <cstdint>

#ifdef _WIN32
#include <windows.h>
#else

using HANDLE = void*;
typedef unsigned int DWORD;  // as the component runtime and the ODBC headers declare it

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~std::uintptr_t{0});
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr int MAX_PATH = 260;

struct WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    char cFileName[MAX_PATH];
};

// INVALID_HANDLE_VALUE when nothing matches (or the folder cannot be read, or the pattern is empty).
HANDLE FindFirstFileA(const char* fileName, WIN32_FIND_DATAA* findData);
// Nonzero while another entry matches.
int FindNextFileA(HANDLE find, WIN32_FIND_DATAA* findData);
int FindClose(HANDLE find);
#endif  // _WIN32

namespace win32 {
// The wildcard match used by the search: * and ? over bytes; "*.*" matches every name.
bool MatchesPattern(const char* pattern, const char* name);
}  // namespace win32
