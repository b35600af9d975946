#include "base/run_state.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

std::atomic<int> running{0};
bool serviceMode = false;
bool verboseLog = false;
std::time_t startTime = 0;

namespace {

std::atomic<std::time_t (*)()> testClock{nullptr};

// Created on first use with one compare-and-swap, so that a signal handler and the loop thread
// agree on a single descriptor without a lock.
std::atomic<int> stopDescriptor{-1};

}  // namespace

// Made before main, so that a stop request from a signal handler only writes to it.
[[maybe_unused]] static const int stopDescriptorAtStart = stopWakeDescriptor();

std::time_t currentTime() {
    std::time_t (*clock)() = testClock.load();
    return clock != nullptr ? clock() : std::time(nullptr);
}

void setClockForTesting(std::time_t (*clock)()) { testClock.store(clock); }

unsigned secondsSinceStart() { return static_cast<unsigned>(currentTime() - startTime); }

int stopWakeDescriptor() {
    int fd = stopDescriptor.load();
    if (fd >= 0) {
        return fd;
    }
    int made = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    int expected = -1;
    if (!stopDescriptor.compare_exchange_strong(expected, made)) {
        if (made >= 0) {
            close(made);
        }
        return expected;
    }
    return made;
}

void requestStop() {
    int savedErrno = errno;
    running.store(0);
    int fd = stopWakeDescriptor();
    if (fd >= 0) {
        uint64_t one = 1;
        // A full counter still leaves the descriptor readable, which is all the loop needs.
        if (write(fd, &one, sizeof one) < 0) {
            errno = savedErrno;
        }
    }
    errno = savedErrno;
}

void drainStopWake() {
    int fd = stopWakeDescriptor();
    if (fd >= 0) {
        uint64_t count = 0;
        if (read(fd, &count, sizeof count) < 0) {
            return;
        }
    }
}

