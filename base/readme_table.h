// For the tests that keep a settings table in step with the README: the rows of the tables in one
// README section. Test-only; reads the README of the source tree the test was built from.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

// The lines that start a table row with a code name ("| `name` | ...") between the heading
// "## <heading>" and the next heading of that level; empty when the README or the section is missing.
inline std::vector<std::string> readmeTableRows(const std::string& readmePath, std::string_view heading) {
    std::ifstream in(readmePath, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string readme = text.str();
    const std::string start = "\n## " + std::string(heading) + "\n";
    const auto section = readme.find(start);
    if (section == std::string::npos) return {};
    const auto end = readme.find("\n## ", section + 1);
    std::istringstream lines(readme.substr(section, end - section));
    std::vector<std::string> rows;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("| `", 0) == 0) rows.push_back(line);
    }
    return rows;
}
