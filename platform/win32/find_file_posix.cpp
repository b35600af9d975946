/*
 * Runs the search over opendir and readdir. FindFirstFileA splits the path at its last slash; a
 * last part without wildcards is looked up directly, otherwise the folder is read until an entry
 * matches. The handle is a heap-allocated Search that FindNextFileA continues and FindClose frees,
 * so each successful first call needs one close.
 */
#include "platform/win32/find_file.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

namespace {

struct Search {
    DIR* folder = nullptr;  // null for a name without wildcards: one entry, already reported
    std::string folderPath;
    std::string pattern;
};

void Fill(const std::string& path, const char* name, WIN32_FIND_DATAA* data) {
    std::memset(data, 0, sizeof *data);
    struct stat st{};
    // An entry that vanished meanwhile, or a dangling link, still counts as an entry.
    if (stat(path.c_str(), &st) != 0 && lstat(path.c_str(), &st) != 0) st = {};
    // When both calls failed, the zeroed st makes this a normal file of size 0.
    data->dwFileAttributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    std::uint64_t size = S_ISREG(st.st_mode) ? std::uint64_t(st.st_size) : 0;
    // Split into 32-bit halves: 5 GiB gives high 1 and low 0x40000000.
    data->nFileSizeHigh = DWORD(size >> 32);
    data->nFileSizeLow = DWORD(size & 0xFFFFFFFFu);
    // At most 259 bytes are copied, so the last byte stays zero from memset and ends a longer
    // name.
    std::strncpy(data->cFileName, name, MAX_PATH - 1);
}

bool NextMatch(Search* search, WIN32_FIND_DATAA* data) {
    while (dirent* entry = readdir(search->folder)) {
        if (win32::MatchesPattern(search->pattern.c_str(), entry->d_name)) {
            Fill(search->folderPath + "/" + entry->d_name, entry->d_name, data);
            return true;
        }
    }
    return false;
}

}  // namespace

HANDLE FindFirstFileA(const char* fileName, WIN32_FIND_DATAA* findData) {
    if (fileName == nullptr || findData == nullptr) return INVALID_HANDLE_VALUE;
    std::string path(fileName);
    std::size_t slash = path.rfind('/');
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    if (last.empty()) return INVALID_HANDLE_VALUE;
    auto* search = new Search;
    if (last.find_first_of("*?") == std::string::npos) {
        struct stat st{};
        // lstat does not follow a link, so a dangling one is found.
        if (lstat(path.c_str(), &st) != 0) {
            delete search;
            return INVALID_HANDLE_VALUE;
        }
        Fill(path, last.c_str(), findData);
        return search;
    }
    // For "/a*" the folder is "", so NextMatch builds "/name" and not "//name"; opendir then gets
    // "/".
    search->folderPath = slash == std::string::npos ? "." : slash == 0 ? "" : path.substr(0, slash);
    search->pattern = last;
    search->folder = opendir(search->folderPath.empty() ? "/" : search->folderPath.c_str());
    if (search->folder == nullptr || !NextMatch(search, findData)) {
        // FindClose accepts a Search whose folder did not open.
        FindClose(search);
        return INVALID_HANDLE_VALUE;
    }
    return search;
}

int FindNextFileA(HANDLE find, WIN32_FIND_DATAA* findData) {
    if (find == nullptr || find == INVALID_HANDLE_VALUE || findData == nullptr) return 0;
    auto* search = static_cast<Search*>(find);
    return search->folder != nullptr && NextMatch(search, findData) ? 1 : 0;
}

int FindClose(HANDLE find) {
    if (find == nullptr || find == INVALID_HANDLE_VALUE) return 0;
    auto* search = static_cast<Search*>(find);
    if (search->folder != nullptr) closedir(search->folder);
    delete search;
    return 1;
}
