// Files of the tracker on the system's file calls: a file written in pieces (created, appended to,
// flushed to disk), whole-file reads, and the rename that replaces a file at once.
// OutputFile owns its handle and closes it when destroyed. Thread: any; one thread per OutputFile.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace os {

// The separator between folder and file names in paths the tracker builds.
extern const char kPathSeparator;

// Who may read a file the tracker creates: everyone, or only its owner (the file holds a password).
// Windows files take their folder's permissions either way.
enum class FileAccess { Everyone, OwnerOnly };

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates the file or empties an existing one (whose access is narrowed to `access` as well).
    bool create(const std::string& path, FileAccess access = FileAccess::Everyone);
    // Opens the file for appending, creating it when missing; each write lands at its end.
    bool openForAppend(const std::string& path);
    // Writes every byte; false when the system took fewer.
    bool write(std::string_view bytes);
    // Waits until the written bytes are on the disk.
    bool flushToDisk();
    // False when the last writes could not be completed.
    bool close();
    bool isOpen() const { return handle_ != kClosed; }

private:
    static constexpr std::intptr_t kClosed = -1;
    std::intptr_t handle_ = kClosed;  // a descriptor or a HANDLE
};

// The whole content of a file; false when it cannot be opened for reading.
bool readFile(const std::string& path, std::string& bytes);
// A plain file: not a folder, device or pipe.
bool isRegularFile(const std::string& path);
// Renames `from` to `to`, replacing `to` in one step when it exists.
bool replaceFile(const std::string& from, const std::string& to);
bool removeFile(const std::string& path);
// The names of the entries of a folder (no "." or ".."); false when it cannot be read.
bool listFolder(const std::string& folder, std::vector<std::string>& names);
// Makes a rename in the folder holding `path` survive a power cut (the folder's entry is synced);
// Windows keeps it without being asked.
bool syncFolderOf(const std::string& path);

}  // namespace os
