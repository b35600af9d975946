// The choice of daily log files a retention of some days removes: files named for a local date before
// the oldest day kept; any other file in the log folder is never touched.
// Pure, apart from oldestKeptDay's reading of the local time zone.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

// The local date ("YYYY-MM-DD") of the oldest day kept when `keepDays` days are kept, today counted:
// today for 1, yesterday for 2. Empty when the local time cannot be computed or keepDays is below 1.
std::string oldestKeptDay(std::time_t now, int keepDays);

// The names among `names` that are daily log files ("YYYY-MM-DD.log") of a day before `oldestKept`.
std::vector<std::string> expiredLogFiles(const std::vector<std::string>& names, std::string_view oldestKept);
