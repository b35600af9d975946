// The settings of the example site, read from its text file: "name = value" lines, '#' comments.
// The file is $VOSSA_SITE_CONFIG, else site.cfg in the current folder.
#pragma once

#include <string>

namespace site {

struct SiteConfig {
    std::string torrentFolder;                                  // torrent_folder: where uploads go
    std::string dbConnectionString;                             // db_connstring: the tracker's database
    std::string tracker = "http://localhost:6969/announce";     // tracker: the rows' tracker column
    long maxSize = 1048576;                                     // max_size: largest accepted file, bytes
};

// False with *error set when the file cannot be read or lacks a required setting.
bool LoadSiteConfig(SiteConfig* config, std::string* error);
bool ParseSiteConfig(const std::string& text, SiteConfig* config, std::string* error);

}  // namespace site
