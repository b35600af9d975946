/*
 * Checks that the seconds count follows a replaced clock, and that a stop request clears the flag
 * and makes the stop descriptor readable until it is drained.
 */
#include "base/run_state.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

namespace {

std::time_t fixedNow = 0;
std::time_t fixedClock() { return fixedNow; }

bool readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    // The zero timeout only looks, so a quiet descriptor does not block the test.
    return poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

TEST(RunState, SecondsSinceStartFollowsTheClock) {
    fixedNow = 1000;
    setClockForTesting(fixedClock);
    startTime = 1000;
    EXPECT_EQ(secondsSinceStart(), 0u);
    fixedNow = 1061;
    EXPECT_EQ(secondsSinceStart(), 61u);
    EXPECT_EQ(currentTime(), 1061);
    setClockForTesting(nullptr);
    std::time_t before = std::time(nullptr);
    std::time_t now = currentTime();
    EXPECT_GE(now, before);
    EXPECT_LE(now, std::time(nullptr));
}

TEST(RunState, RequestStopClearsRunningAndWakesTheLoop) {
    int fd = stopWakeDescriptor();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(stopWakeDescriptor(), fd);
    drainStopWake();
    EXPECT_FALSE(readable(fd));

    running = 1;
    std::thread stopper([] { requestStop(); });
    pollfd entry{fd, POLLIN, 0};
    // The ten-second limit turns a missing wake into a failure instead of a hang.
    ASSERT_EQ(poll(&entry, 1, 10000), 1);
    stopper.join();
    EXPECT_EQ(running.load(), 0);

    // The first wake is still undrained here, so one drain must clear both.
    requestStop();
    drainStopWake();
    EXPECT_FALSE(readable(fd));
}

}  // namespace
