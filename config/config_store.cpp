/*
 * Keeps settings as an ordered list of text pairs in memory, loaded from and saved to a file of
 * "key = value" lines. Loading reads the whole file, splits it into lines, classifies each one and
 * then fills the list, which lookups and setters scan from the front. Setters change memory only,
 * so a change reaches the disk when save is called. One store, created on first use, is shared by
 * all callers of theConfig.
 */
#include "config/config_store.h"

#include <cstdio>
#include <limits>

#include "base/leading_number.h"
#include "base/log.h"
#include "base/run_state.h"
#include "os/files.h"

namespace {

// One line of the file: skipped (empty or comment), without "=", or an entry.
enum class LineKind { Skipped, NoEquals, Entry };

// Fills `entry` only when it returns Entry. A comment needs its "#" in the first column: " # x"
// has no "=" and gives NoEquals.
LineKind parseLine(std::string_view line, std::pair<std::string, std::string>& entry) {
    if (line.empty() || line.front() == '#') {
        return LineKind::Skipped;
    }
    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
        return LineKind::NoEquals;
    }
    // The line holds "=", so a non-space character exists.
    std::size_t keyStart = line.find_first_not_of(' ');
    // The key ends at the first space after it starts. In "port = 80" that is index 4, giving
    // "port", and the value starts at index 7.
    std::size_t keyEnd = line.find(' ', keyStart);
    if (keyEnd == std::string_view::npos) {
        keyEnd = line.size();
    }
    std::size_t valueStart = line.find_first_not_of(' ', equals + 1);
    if (valueStart == std::string_view::npos) {
        // With only spaces after "=", the key is dropped too, so looking it up gives the caller's
        // default.
        entry = {std::string(), std::string()};
    } else {
        // The value runs to the end of the line, keeping later "=" signs and trailing spaces.
        entry = {std::string(line.substr(keyStart, keyEnd - keyStart)), std::string(line.substr(valueStart))};
    }
    return LineKind::Entry;
}

}  // namespace

ParsedConfig parseConfigText(std::string_view text) {
    ParsedConfig parsed;
    std::size_t position = 0;
    while (position < text.size()) {
        std::size_t end = text.find('\n', position);
        std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(position, end - position);
        // A carriage return ends the line as well when it stands before the line feed or at the very
        // end of the file, so files edited on Windows read the same.
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        std::pair<std::string, std::string> entry;
        switch (parseLine(line, entry)) {
            case LineKind::Skipped:
                break;
            case LineKind::NoEquals:
                // Counted here and logged by load, which keeps the parser free of output.
                ++parsed.linesWithoutEquals;
                break;
            case LineKind::Entry:
                parsed.entries.push_back(std::move(entry));
                break;
        }
        position = next;
    }
    return parsed;
}

void ConfigStore::load(const std::string& path) {
    // Cleared before opening, so after a failed open every lookup gives its default.
    entries_.clear();
    if (verboseLog) {
        Log::write("open the config file!");
    }
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        Log::write("config error - error opening %s for reading", path.c_str());
        return;
    }
    std::string text;
    char chunk[8192];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        text.append(chunk, n);
    }
    std::fclose(file);

    ParsedConfig parsed = parseConfigText(text);
    for (int i = 0; i < parsed.linesWithoutEquals; ++i) {
        Log::write("config error - couldn't find \"=\", ignoring line");
    }
    entries_ = std::move(parsed.entries);
}

// Writes pairs in list order. Comments and ignored lines were not kept by load, so saving over the
// loaded file removes them.
void ConfigStore::save(const std::string& path) const {
    std::string text;
    for (const auto& [key, value] : entries_) {
        text += key;
        text += " = ";
        text += value;
        text += "\r\n";
    }
    // Owner-only: the file holds the database password. An existing file is narrowed as well.
    os::OutputFile file;
    if (file.create(path, os::FileAccess::OwnerOnly)) {
        file.write(text);
    }
}

// With duplicate keys the first pair wins, the same one setString changes.
std::string ConfigStore::getString(std::string_view key, std::string_view defaultValue) const {
    for (const auto& entry : entries_) {
        if (entry.first == key) {
            return entry.second;
        }
    }
    return std::string(defaultValue);
}

// The default serves only a missing key; a present value is parsed whatever its text.
int32_t ConfigStore::getInt(std::string_view key, int32_t defaultValue) const {
    for (const auto& entry : entries_) {
        if (entry.first != key) {
            continue;
        }
        // Numbers beyond the 32-bit range read as the nearest end of the range.
        const int64_t value = leadingNumber(entry.second, std::numeric_limits<int32_t>::min(),
                                            std::numeric_limits<int32_t>::max());
        return static_cast<int32_t>(value);
    }
    return defaultValue;
}

void ConfigStore::setString(std::string_view key, std::string_view value) {
    for (auto& entry : entries_) {
        if (entry.first == key) {
            entry.second = std::string(value);
            return;
        }
    }
    // A new key goes last, while a replaced one keeps its place in the saved file.
    entries_.emplace_back(std::string(key), std::string(value));
}

void ConfigStore::setInt(std::string_view key, int32_t value) { setString(key, std::to_string(value)); }

ConfigStore& theConfig() {
    static ConfigStore store;
    return store;
}
