/*
 * Turns settings text into a SiteConfig and checks the result. LoadSiteConfig finds and reads the
 * file, then hands its whole text to ParseSiteConfig, which overwrites only the settings it meets,
 * so defaults already in the caller's struct survive.
 */
#include "examples/site/site_config.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace site {
namespace {

std::string Trim(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    std::size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

}  // namespace

bool ParseSiteConfig(const std::string& text, SiteConfig* config, std::string* error) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == '#') continue;
        // Only the first '=' splits, so "db_connstring = DRIVER=SQLite3" keeps "DRIVER=SQLite3"
        // whole as the value.
        std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string name = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
        if (name == "torrent_folder") config->torrentFolder = value;
        else if (name == "db_connstring") config->dbConnectionString = value;
        else if (name == "tracker") config->tracker = value;
        else if (name == "max_size") config->maxSize = std::strtol(value.c_str(), nullptr, 10);
    }
    if (config->torrentFolder.empty() || config->dbConnectionString.empty()) {
        *error = "the site settings need torrent_folder and db_connstring";
        return false;
    }
    // The upper bound is the largest signed 32-bit value, because the upload page narrows maxSize
    // to a LONG.
    if (config->maxSize <= 0 || config->maxSize > 0x7FFFFFFF) {
        *error = "max_size must be a positive number of bytes";
        return false;
    }
    return true;
}

bool LoadSiteConfig(SiteConfig* config, std::string* error) {
    const char* path = std::getenv("VOSSA_SITE_CONFIG");
    std::string file = path != nullptr && *path != '\0' ? path : "site.cfg";
    std::ifstream in(file);
    if (!in) {
        *error = "cannot read the site settings " + file;
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return ParseSiteConfig(text.str(), config, error);
}

}  // namespace site
