/*
 * Keeps the registry as a list of pairs parsed anew from the text file for each lookup or change;
 * nothing is cached between calls. Lookups read without a lock, while writes and deletions hand a
 * small edit to Modify, which locks, reads, applies the edit and writes the whole list back. Class
 * registration and removal are built on these calls.
 */
#include "platform/com/registry.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/com/guid.h"

namespace com {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

bool SameKey(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'a' && x <= 'z') x -= 32;
        if (y >= 'a' && y <= 'z') y -= 32;
        if (x != y) return false;
    }
    return true;
}

// The backslash test keeps siblings out: for root "Quill.A", the key "Quill.A\CLSID" matches, but
// "Quill.A2" does not, because its character at index 7 is '2'.
bool UnderKey(std::string_view key, std::string_view root) {
    if (SameKey(key, root)) return true;
    return key.size() > root.size() && key[root.size()] == '\\' && SameKey(key.substr(0, root.size()), root);
}

Entries Parse(const std::string& text) {
    Entries entries;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        // Splits at the first '=', so a value may hold more of them: "a=b=c" gives key "a" and
        // value "b=c". Comments and lines without '=' are not kept in the list, so they vanish at
        // the next write.
        std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        entries.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    return entries;
}

bool ReadAll(const std::string& path, Entries* entries) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        entries->clear();
        // A missing file counts as an empty registry, which lets the first registration create it.
        // Other errors return false, so Modify stops instead of replacing an unreadable file with
        // only the new entries.
        return errno == ENOENT;
    }
    std::ostringstream text;
    text << in.rdbuf();
    *entries = Parse(text.str());
    return true;
}

void MakeParentFolder(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return;
    std::string parent = path.substr(0, slash);
    // Outer folders come first, since mkdir makes one level at a time: "/a/b/f" makes "/a", then
    // "/a/b". A failed mkdir shows up later, when the lock file cannot be opened.
    MakeParentFolder(parent);
    if (access(parent.c_str(), F_OK) != 0) mkdir(parent.c_str(), 0755);
}

// Holds the writers' lock file for one read-modify-write of the registry.
class WriterLock {
public:
    // Locks a separate file because the rename in WriteAll puts a new file under the registry's
    // name, and a lock on the old one would no longer keep writers apart. flock waits for the
    // current holder; on failure fd_ is -1 and held() is false.
    explicit WriterLock(const std::string& path) {
        fd_ = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~WriterLock() {
        // Closing the descriptor drops the lock. The lock file itself stays for the next writer.
        if (fd_ >= 0) close(fd_);
    }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

bool WriteAll(const std::string& path, const Entries& entries) {
    std::string text = "# Component registry: key=value lines, written by regsvr and DllRegisterServer.\n";
    for (const auto& [key, value] : entries) text += key + "=" + value + "\n";
    // The process id keeps processes apart, and the caller's WriterLock keeps threads of one
    // process from sharing this name at the same time.
    std::string temp = path + ".tmp." + std::to_string(getpid());
    FILE* f = std::fopen(temp.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // "&& ok" stands last so that each step still runs after an earlier failure; fclose in
    // particular must run to free the stream.
    ok = std::fflush(f) == 0 && ok;
    ok = fsync(fileno(f)) == 0 && ok;
    ok = std::fclose(f) == 0 && ok;
    // The rename comes only after fsync and fclose succeed, so an incomplete file never takes the
    // registry's place.
    if (ok) ok = std::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) std::remove(temp.c_str());
    return ok;
}

template <typename Change>
bool Modify(Change change) {
    std::string path = RegistryPath();
    MakeParentFolder(path);
    // Must be taken before ReadAll and held until WriteAll returns; otherwise two writers could
    // start from the same list and the later one would drop the other's change.
    WriterLock lock(path);
    if (!lock.held()) return false;
    Entries entries;
    if (!ReadAll(path, &entries)) return false;
    change(entries);
    return WriteAll(path, entries);
}

}  // namespace

std::string RegistryPath() {
    const char* explicitPath = std::getenv("COMPONENT_REGISTRY");
    if (explicitPath != nullptr && *explicitPath != '\0') return explicitPath;
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + "/.config/components.reg";
}

bool RegistryRead(std::string_view key, std::string* value) {
    Entries entries;
    if (!ReadAll(RegistryPath(), &entries)) return false;
    for (const auto& [k, v] : entries) {
        if (SameKey(k, key)) {
            *value = v;
            return true;
        }
    }
    return false;
}

std::vector<std::pair<std::string, std::string>> RegistryEntries() {
    Entries entries;
    ReadAll(RegistryPath(), &entries);
    return entries;
}

bool RegistryWrite(const std::vector<std::pair<std::string, std::string>>& changes) {
    // Checks all pairs before Modify runs, so one bad pair leaves the file untouched. A line break
    // would split an entry in two, and '=' in a key would move the split point in Parse.
    for (const auto& [key, value] : changes) {
        if (key.empty() || key.find_first_of("=\r\n") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos)
            return false;
    }
    return Modify([&](Entries& entries) {
        for (const auto& [key, value] : changes) {
            bool found = false;
            // Updates each match rather than stopping at the first, so duplicate lines in the file
            // end up with the same value.
            for (auto& entry : entries) {
                if (SameKey(entry.first, key)) {
                    entry.second = value;
                    found = true;
                }
            }
            if (!found) entries.emplace_back(key, value);
        }
    });
}

bool RegistryDeleteTree(std::string_view root) {
    return Modify([&](Entries& entries) {
        std::erase_if(entries, [&](const auto& entry) { return UnderKey(entry.first, root); });
    });
}

HRESULT RegisterClass(const CLSID& clsid, std::string_view progId, std::string_view description,
                      std::string_view libraryPath, std::string_view threadingModel) {
    std::string clsidKey = "CLSID\\" + GuidToString(clsid);
    std::string prog(progId);
    Entries entries = {
        {clsidKey, std::string(description)},
        {clsidKey + "\\InprocServer32", std::string(libraryPath)},
        {clsidKey + "\\InprocServer32\\ThreadingModel", std::string(threadingModel)},
    };
    if (!prog.empty()) {
        entries.emplace_back(clsidKey + "\\ProgID", prog);
        entries.emplace_back(prog, std::string(description));
        entries.emplace_back(prog + "\\CLSID", GuidToString(clsid));
    }
    return RegistryWrite(entries) ? S_OK : SELFREG_E_CLASS;
}

HRESULT UnregisterClass(const CLSID& clsid, std::string_view progId) {
    std::string clsidText = GuidToString(clsid);
    // The ProgID's own CLSID entry lies outside this tree, so it can still be read below to see
    // which class it names.
    bool ok = RegistryDeleteTree("CLSID\\" + clsidText);
    std::string mapped;
    if (!progId.empty() && RegistryRead(std::string(progId) + "\\CLSID", &mapped) && SameKey(mapped, clsidText))
        ok = RegistryDeleteTree(progId) && ok;
    return ok ? S_OK : SELFREG_E_CLASS;
}

std::string ModulePathOf(const void* address) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
    char resolved[PATH_MAX];
    // Falls back to the loader's name for the library when the path cannot be resolved.
    if (realpath(info.dli_fname, resolved) == nullptr) return info.dli_fname;
    return resolved;
}

}  // namespace com
