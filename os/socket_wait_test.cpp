/*
 * Checks the wait table against real descriptors: connected Unix socket pairs let a test decide
 * when an end has bytes, room or a closed peer. Waits of 0 ms assert that nothing is ready; waits
 * of 10000 ms assert readiness and reach their limit only on failure. The last test watches the
 * process-wide wake handle instead of a pair.
 */
#include "os/socket_wait.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "os/wake.h"

namespace {

// Connected socket pairs: writing to `far[i]` makes `near[i]` readable.
struct Pairs {
    explicit Pairs(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            int ends[2];
            EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
            near.push_back(ends[0]);
            far.push_back(ends[1]);
        }
    }
    ~Pairs() {
        for (int fd : near) close(fd);
        for (int fd : far) close(fd);
    }
    std::vector<int> near;
    std::vector<int> far;
};

TEST(SocketWait, ReportsTheReadySocketsByTheirPositions) {
    Pairs pairs(5);
    os::SocketWait wait;
    for (std::size_t i = 0; i < pairs.near.size(); ++i) {
        std::size_t position = 99;
        ASSERT_TRUE(wait.add(pairs.near[i], position));
        EXPECT_EQ(position, i);
    }
    EXPECT_FALSE(wait.wait(0));
    ASSERT_EQ(write(pairs.far[1], "a", 1), 1);
    ASSERT_EQ(write(pairs.far[4], "b", 1), 1);
    ASSERT_TRUE(wait.wait(10000));
    const std::vector<bool> expected = {false, true, false, false, true};
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(wait.ready(i), expected[i]) << i;
    // Five sockets hold positions 0 to 4, so 5 lies past the count and reads as not ready.
    EXPECT_FALSE(wait.ready(5));

    // A closed peer counts as ready: the read that follows sees the end.
    close(pairs.far[2]);
    // Keeps the destructor from closing the same number twice; close(-1) merely fails.
    pairs.far[2] = -1;
    // Positions 1 and 4 still hold unread bytes, so this returns at once; the check of position 2
    // is the one that tests the closed peer.
    ASSERT_TRUE(wait.wait(10000));
    EXPECT_TRUE(wait.ready(2));
}

TEST(SocketWait, HoldsTheWholeTableAndNoMore) {
    Pairs pairs(1);
    os::SocketWait wait;
    std::size_t position = 0;
    // One socket can fill the table because add does not look for duplicates.
    for (std::size_t i = 0; i < os::SocketWait::kCapacity; ++i) ASSERT_TRUE(wait.add(pairs.near[0], position));
    EXPECT_FALSE(wait.add(pairs.near[0], position));
    // The refused add leaves `position` at 67, from the last one that fitted.
    EXPECT_EQ(position, os::SocketWait::kCapacity - 1);
    wait.clear();
    EXPECT_EQ(wait.size(), 0u);
}

TEST(SocketWait, AWriterIsReadyWhileItsSocketHasRoomAndNotOnceFull) {
    Pairs pairs(2);
    os::SocketWait wait;
    std::size_t reader = 0;
    std::size_t writer = 0;
    ASSERT_TRUE(wait.add(pairs.near[0], reader));
    ASSERT_TRUE(wait.addWritable(pairs.near[1], writer));
    ASSERT_TRUE(wait.wait(10000));
    EXPECT_FALSE(wait.ready(reader));
    EXPECT_TRUE(wait.ready(writer));

    const std::vector<char> chunk(65536, 'x');
    // The pair's sockets block by default, so MSG_DONTWAIT makes the full buffer end the loop with
    // -1.
    while (send(pairs.near[1], chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) {
    }
    EXPECT_FALSE(wait.wait(0));
    // A writer's readable bytes do not count: only room does.
    ASSERT_EQ(write(pairs.far[1], "a", 1), 1);
    EXPECT_FALSE(wait.wait(0));
    // The far end reading makes room again.
    std::vector<char> drain(1 << 20);
    while (recv(pairs.far[1], drain.data(), drain.size(), MSG_DONTWAIT) > 0) {
    }
    ASSERT_TRUE(wait.wait(10000));
    EXPECT_TRUE(wait.ready(writer));
}

TEST(SocketWait, TheRaisedWakeEndsTheWaitUntilDrained) {
    // The wake handle outlives a single test, so a raise left from earlier is cleared first.
    os::drainWake();
    os::SocketWait wait;
    std::size_t position = 0;
    ASSERT_TRUE(wait.add(os::wakeHandle(), position));
    EXPECT_FALSE(wait.wait(0));
    os::raiseWake();
    // Two raises before one drain: the single drain must clear both for the last wait to find
    // nothing.
    os::raiseWake();
    ASSERT_TRUE(wait.wait(10000));
    EXPECT_TRUE(wait.ready(position));
    os::drainWake();
    EXPECT_FALSE(wait.wait(0));
}

}  // namespace
