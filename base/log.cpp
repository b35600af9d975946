#include "base/log.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "base/product.h"
#include "base/run_state.h"
#include "os/event_log.h"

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
    localtime_r(&now, &local);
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

void writeConsole(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// One key from the console: any key on a terminal, otherwise one byte; end of input returns at once.
void waitForKey() {
    int fd = fileno(stdin);
    termios saved{};
    bool raw = isatty(fd) && tcgetattr(fd, &saved) == 0;
    if (raw) {
        termios oneKey = saved;
        oneKey.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        oneKey.c_cc[VMIN] = 1;
        oneKey.c_cc[VTIME] = 0;
        raw = tcsetattr(fd, TCSANOW, &oneKey) == 0;
    }
    unsigned char key;
    while (read(fd, &key, 1) < 0 && errno == EINTR) {
    }
    if (raw) {
        tcsetattr(fd, TCSANOW, &saved);
    }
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
    std::string fileName = formatLocalTime("log/%Y-%m-%d.log");
    int fd = open(fileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        writeConsole("can't open file " + fileName);
        return false;
    }
    // One write per line, so lines of concurrent writers never interleave.
    std::string line = logLine(message);
    ssize_t written = ::write(fd, line.data(), line.size());
    close(fd);
    return written == static_cast<ssize_t>(line.size());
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
        waitForKey();
    }
    if (fatalHook != nullptr) {
        fatalHook();
    }
    std::exit(1);
}

}  // namespace Log
