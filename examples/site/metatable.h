// The site's one write to the tracker's database: a metatable row for a saved torrent file, waiting
// for the tracker to register it. Values go in as bound parameters.
#pragma once

#include <string>

namespace site {

// Adds (torrentlocalpath = path, tracker = tracker, trackerAndinfo = 'none'); the database gives the id.
// False with the driver's diagnostic in *error.
bool AddWaitingRow(const std::string& connectionString, const std::string& path, const std::string& tracker,
                   std::string* error);

}  // namespace site
