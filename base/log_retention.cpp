#include "base/log_retention.h"

#include "os/local_time.h"

namespace {

constexpr std::string_view kLogExtension = ".log";

// "YYYY-MM-DD": the daily file's date, digits and dashes in their places.
bool isDate(std::string_view text) {
    if (text.size() != 10) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 4 || i == 7;
        if (dash ? text[i] != '-' : (text[i] < '0' || text[i] > '9')) return false;
    }
    return true;
}

}  // namespace

std::string oldestKeptDay(std::time_t now, int keepDays) {
    std::tm day{};
    if (keepDays < 1 || !os::localTime(now, day)) return std::string();
    // Noon, so that a clock change on the way never moves the result by a day.
    day.tm_mday -= keepDays - 1;
    day.tm_hour = 12;
    day.tm_min = 0;
    day.tm_sec = 0;
    day.tm_isdst = -1;
    if (std::mktime(&day) == static_cast<std::time_t>(-1)) return std::string();
    char text[16];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d", &day);
    return std::string(text, n);
}

std::vector<std::string> expiredLogFiles(const std::vector<std::string>& names, std::string_view oldestKept) {
    std::vector<std::string> expired;
    if (!isDate(oldestKept)) return expired;
    for (const std::string& name : names) {
        const std::string_view view = name;
        if (view.size() != 10 + kLogExtension.size() || view.substr(10) != kLogExtension) continue;
        // Dates of this form sort as text in the order of the days.
        const std::string_view date = view.substr(0, 10);
        if (isDate(date) && date < oldestKept) expired.push_back(name);
    }
    return expired;
}
