// Feeds outside bytes to the settings file reader. Checks, beyond the sanitizers, what every entry
// of the format must look like, and reads every entry as text and as a number.
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config_store.h"

namespace {

void require(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    ParsedConfig parsed = parseConfigText(text);

    std::size_t lines = 0;
    for (char c : text) {
        lines += c == '\n';
    }
    lines += !text.empty() && text.back() != '\n';
    require(parsed.entries.size() + static_cast<std::size_t>(parsed.linesWithoutEquals) <= lines);

    ConfigStore store;
    for (const auto& [key, value] : parsed.entries) {
        // A key ends at a blank and a value starts after the blanks; both are empty or neither is.
        require(key.empty() == value.empty());
        require(key.find(' ') == std::string::npos);
        require(key.find('\n') == std::string::npos && value.find('\n') == std::string::npos);
        require(value.empty() || value.front() != ' ');
        store.setString(key, value);
    }
    for (const auto& entry : parsed.entries) {
        // Values never hold a line feed, so this default shows an absent key.
        require(store.getString(entry.first, "\n") != "\n");
        store.getInt(entry.first, -1);
    }
    return 0;
}
