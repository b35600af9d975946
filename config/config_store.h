// The process-wide settings store and its file vossac.cfg: an ordered list of key/value texts where
// the first entry with a key wins and duplicates are kept. The file is written owner-only (0600),
// because it holds the database password.
// Thread: the loop thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

inline constexpr const char kConfigFileName[] = "vossac.cfg";

class ConfigStore {
public:
    void load(const std::string& path);
    void save(const std::string& path) const;

    std::string getString(std::string_view key, std::string_view defaultValue) const;
    int32_t getInt(std::string_view key, int32_t defaultValue) const;
    void setString(std::string_view key, std::string_view value);
    void setInt(std::string_view key, int32_t value);

    const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

private:
    std::vector<std::pair<std::string, std::string>> entries_;
};

// What a settings file's text holds: its entries in file order, and how many lines had no "=".
// Lines of any length are read whole. Pure: the text is only read.
struct ParsedConfig {
    std::vector<std::pair<std::string, std::string>> entries;
    int linesWithoutEquals = 0;
};
ParsedConfig parseConfigText(std::string_view text);

// The one store of the process.
ConfigStore& theConfig();
