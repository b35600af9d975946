#include "base/log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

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

// The folder `log` under the current one (never created here), a file per local date.
const std::string& dailyLogPattern() {
    static const std::string pattern = std::string("log") + os::kPathSeparator + "%Y-%m-%d.log";
    return pattern;
}

void writeConsole(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

namespace Log {

bool write(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string message = formatMessage(format, args);
    va_end(args);

    // The loop and the database thread both log: one line at a time, console and file together.
    static std::mutex writing;
    std::lock_guard<std::mutex> lock(writing);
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
