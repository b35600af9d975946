// The calendar time as local time of day, for log lines, log file names and statement dates.
// Thread: any (the system's thread-safe form).
#pragma once

#include <ctime>

namespace os {

// The local time of `when`; false (and `local` zero) when the system cannot convert it.
bool localTime(std::time_t when, std::tm& local);

}  // namespace os
