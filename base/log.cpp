#include "base/log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "base/log_retention.h"
#include "base/product.h"
#include "base/run_state.h"
#include "os/console.h"
#include "os/event_log.h"
#include "os/files.h"
#include "os/local_time.h"

namespace {

// Messages are cut at 1023 characters; the terminating zero takes the last byte.
constexpr std::size_t kMessageBuffer = 1024;

std::string formatMessage(const char* format, va_list args) {
    char buffer[kMessageBuffer];
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    if (n < 0) {
        return std::string();
    }
    return std::string(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), kMessageBuffer - 1));
}

std::string formatLocalTime(const char* pattern) {
    std::time_t now = currentTime();
    std::tm local{};
    os::localTime(now, local);
    char text[64];
    std::size_t n = std::strftime(text, sizeof text, pattern, &local);
    return std::string(text, n);
}

std::string logLine(const std::string& message) {
    const std::string time = formatLocalTime("%H:%M:%S");
    std::string line;
    line.reserve(time.size() + message.size() + 5);
    line.append("[").append(time).append("] ").append(message).append("\r\n");
    return line;
}

void (*fatalHook)() = nullptr;

const char kLogFolder[] = "log";

// The folder `log` under the current one (never created here), a file per local date.
const std::string& dailyLogPattern() {
    static const std::string pattern = std::string(kLogFolder) + os::kPathSeparator + "%Y-%m-%d.log";
    return pattern;
}

void writeConsole(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// The loop and the database thread both log: one line at a time, console and file together. It also
// guards the retention below.
std::mutex writing;
int keptDays = 0;
// The daily file whose day the retention last looked at; another name means a new day.
std::string retentionDay;

// Caller holds `writing`.
bool appendLine(const std::string& message) {
    if (!serviceMode) {
        writeConsole(logLine(message));
    }
    std::string fileName = formatLocalTime(dailyLogPattern().c_str());
    os::OutputFile file;
    if (!file.openForAppend(fileName)) {
        writeConsole("can't open file " + fileName);
        return false;
    }
    // One write per line, so lines of concurrent writers never interleave.
    return file.write(logLine(message));
}

// Caller holds `writing`. Once per day (and at the first line after the retention is set), daily
// files older than the days kept are removed, each removal logged.
void applyRetention() {
    if (keptDays < 1) {
        return;
    }
    std::string day = formatLocalTime(dailyLogPattern().c_str());
    if (day == retentionDay) {
        return;
    }
    retentionDay = day;
    std::vector<std::string> names;
    if (!os::listFolder(kLogFolder, names)) {
        return;
    }
    for (const std::string& name : expiredLogFiles(names, oldestKeptDay(currentTime(), keptDays))) {
        const std::string path = std::string(kLogFolder) + os::kPathSeparator + name;
        if (os::removeFile(path)) {
            appendLine("removed log file " + path + ", older than log_keep_days " + std::to_string(keptDays));
        }
    }
}

}  // namespace

namespace Log {

bool write(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string message = formatMessage(format, args);
    va_end(args);

    std::lock_guard<std::mutex> lock(writing);
    bool written = appendLine(message);
    applyRetention();
    return written;
}

void keepDays(int days) {
    std::lock_guard<std::mutex> lock(writing);
    keptDays = days;
    retentionDay.clear();
}

void setFatalHook(void (*hook)()) { fatalHook = hook; }

void fatal(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string message = formatMessage(format, args);
    va_end(args);

    if (serviceMode) {
        os::reportInformation(kServiceName, message.c_str());
    } else {
        writeConsole(message + " \npress any key to exit...");
        os::waitForKey();
    }
    if (fatalHook != nullptr) {
        fatalHook();
    }
    std::exit(1);
}

}  // namespace Log
