// For the tests that keep the settings document (docs/settings.md) in step with the code: the rows of
// the tables in one section of a Markdown file. Test-only; reads the file of the source tree built from.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

// The lines that start a table row with a code name ("| `name` | ...") between the heading
// "## <heading>" and the next heading of that level; empty when the file or the section is missing.
inline std::vector<std::string> readmeTableRows(const std::string& documentPath, std::string_view heading) {
    std::ifstream in(documentPath, std::ios::binary);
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
