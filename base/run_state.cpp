/*
 * Holds the run flags and the replaceable clock, from which secondsSinceStart() also counts, and
 * passes stop requests on to the wake handle.
 */
#include "base/run_state.h"

#include "os/wake.h"

std::atomic<int> running{0};
bool serviceMode = false;
bool verboseLog = false;
std::time_t startTime = 0;

namespace {

std::atomic<std::time_t (*)()> testClock{nullptr};

}  // namespace

std::time_t currentTime() {
    std::time_t (*clock)() = testClock.load();
    return clock != nullptr ? clock() : std::time(nullptr);
}

void setClockForTesting(std::time_t (*clock)()) { testClock.store(clock); }

unsigned secondsSinceStart() { return static_cast<unsigned>(currentTime() - startTime); }

os::Socket stopWakeDescriptor() { return os::wakeHandle(); }

void requestStop() {
    // Cleared before the wake, so a loop woken by it already reads zero.
    running.store(0);
    os::raiseWake();
}

void drainStopWake() { os::drainWake(); }
