/*
 * Waits for a key by switching a terminal to unbuffered, unechoed input for one read and then
 * restoring its saved settings; output needs no change here.
 */
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "os/console.h"

namespace os {

void useExactConsoleOutput() {}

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
    // A signal can interrupt the wait, so the read is started again.
    while (read(fd, &key, 1) < 0 && errno == EINTR) {
    }
    if (raw) {
        tcsetattr(fd, TCSANOW, &saved);
    }
}

}  // namespace os
