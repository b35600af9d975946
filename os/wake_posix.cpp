#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "os/wake.h"

namespace os {

namespace {

// Created on first use with one compare-and-swap, so that a signal handler and the loop thread
// agree on a single descriptor without a lock.
std::atomic<int> wakeDescriptor{-1};

}  // namespace

// Made before main, so that a stop request from a signal handler only writes to it.
[[maybe_unused]] static const int wakeDescriptorAtStart = wakeHandle();

Socket wakeHandle() {
    int fd = wakeDescriptor.load();
    if (fd >= 0) {
        return fd;
    }
    int made = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    int expected = -1;
    if (!wakeDescriptor.compare_exchange_strong(expected, made)) {
        if (made >= 0) {
            close(made);
        }
        return expected;
    }
    return made;
}

void raiseWake() {
    int savedErrno = errno;
    int fd = wakeHandle();
    if (fd >= 0) {
        uint64_t one = 1;
        // A full counter still leaves the descriptor readable, which is all the loop needs.
        if (write(fd, &one, sizeof one) < 0) {
            errno = savedErrno;
        }
    }
    errno = savedErrno;
}

void drainWake() {
    int fd = wakeHandle();
    if (fd >= 0) {
        uint64_t count = 0;
        if (read(fd, &count, sizeof count) < 0) {
            return;
        }
    }
}

}  // namespace os
