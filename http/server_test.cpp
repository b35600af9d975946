#include "http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/run_state.h"

namespace {

TEST(WaitMilliseconds, WakesWhenTheClockReachesTheSecondAfterTheDueOne) {
    const std::time_t start = 1000;
    const struct {
        std::uint32_t due;
        std::time_t now;
        long milliseconds;
        int expected;
    } cases[] = {
        {5, 1006, 0, 0},       // secondsSinceStart() is 6 > 5: due now
        {5, 1010, 999, 0},     // overdue
        {5, 1005, 0, 1000},    // 5 is not later than 5: wait for second 6
        {5, 1005, 250, 750},   // a quarter of second 5 is gone
        {5, 1005, 999, 1},
        {5, 1003, 500, 2500},  // seconds 3.5 -> 6
        {0, 1000, 0, 1000},    // a timer due at second 0 fires at second 1
        {UINT32_MAX, 1000, 0, static_cast<int>(kLongestWaitSeconds * 1000)},  // far away: bounded
        {200, 1000, 400, static_cast<int>(kLongestWaitSeconds * 1000 - 400)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(waitMillisecondsFor(c.due, start, c.now, c.milliseconds), c.expected)
            << "due " << c.due << " now " << c.now << "+" << c.milliseconds << "ms";
    }
}

std::time_t fakeNow = 0;
std::time_t fakeClock() { return fakeNow; }

// Answers every request as the tracker answers an unknown path, and has no timed work.
class NotFoundHandler : public RequestHandler {
public:
    HttpResponse handleRequest(const HttpRequest&) override {
        return HttpResponse{"HTTP/1.1 404 Not Found\nContent-Type: text/plain\n\nnot found\n"};
    }
    void periodicUpdate() override {}
    unsigned nextDueTime() const override { return UINT_MAX; }
};

std::unique_ptr<RequestHandler> makeNotFoundHandler() { return std::make_unique<NotFoundHandler>(); }

int freePort() {
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    close(probe);
    return ntohs(address.sin_port);
}

// A Server in a temporary working folder, on a free loopback port, with a clock the test moves.
// The stop descriptor is kept readable, so no turn ever waits: each runOnce() is one quick turn.
class ServerTurns : public ::testing::Test {
protected:
    void start(const std::string& settings) {
        char pattern[] = "/tmp/vossa-server-test-XXXXXX";
        folder = mkdtemp(pattern);
        previous = std::filesystem::current_path();
        std::filesystem::current_path(folder);
        std::filesystem::create_directory("log");
        port = freePort();
        std::ofstream("vossac.cfg") << "port = " << port << "\nbind = 127.0.0.1\n" << settings;
        setClockForTesting(fakeClock);
        fakeNow = 5000;
        startTime = fakeNow;
        requestStop();
        server = std::make_unique<Server>(makeNotFoundHandler);
    }
    void TearDown() override {
        for (int fd : peers) close(fd);
        server.reset();
        drainStopWake();
        setClockForTesting(nullptr);
        if (!folder.empty()) {
            std::filesystem::current_path(previous);
            std::filesystem::remove_all(folder);
        }
    }
    void at(unsigned second) {
        fakeNow = startTime + second;
        server->runOnce();
    }
    int connectPeer() {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        peers.push_back(fd);
        return fd;
    }
    // What the server has sent on the connection so far (empty when nothing).
    static std::string answerOf(int fd) {
        std::string answer(256, '\0');
        const ssize_t n = recv(fd, answer.data(), answer.size(), MSG_DONTWAIT);
        answer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return answer;
    }
    // True when the server has closed the connection (the peer reads the end of the stream).
    static bool closedByServer(int fd) {
        char byte;
        const ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

    std::string folder;
    std::filesystem::path previous;
    int port = 0;
    std::unique_ptr<Server> server;
    std::vector<int> peers;
};

TEST_F(ServerTurns, SilentConnectionIsClosedByTheFirstSweepMoreThan15SecondsLater) {
    start("");
    const int silent = connectPeer();
    at(0);  // accepted; last activity 0
    // Sweeps run when the clock is past the check time: at 6, 12, 18 (each one sets the next).
    const struct {
        unsigned second;
        bool closed;
    } timeline[] = {{5, false}, {6, false}, {11, false}, {12, false}, {15, false}, {16, false}, {17, false},
                    {18, true}};
    for (const auto& step : timeline) {
        at(step.second);
        EXPECT_EQ(closedByServer(silent), step.closed) << "at second " << step.second;
    }
}

TEST_F(ServerTurns, ZeroTimeoutClosesWhatWasLastActiveInAnEarlierSecond) {
    start("socket_timeout = 0\ntimeout_check_interval = 0\n");
    const int talking = connectPeer();
    at(0);  // accepted at 0
    ASSERT_EQ(send(talking, "GET /ind", 8, 0), 8);
    at(3);  // the sweep runs before the read: the last activity (0) is older than second 3
    EXPECT_TRUE(closedByServer(talking));

    const int second = connectPeer();
    at(3);  // no sweep (the check time is 3); accepted at 3
    EXPECT_FALSE(closedByServer(second));
    at(3);  // not past the check time set at 3: no sweep
    EXPECT_FALSE(closedByServer(second));
    at(4);  // 3 + 0 < 4
    EXPECT_TRUE(closedByServer(second));
}

TEST_F(ServerTurns, ReceivingRenewsTheLastActivity) {
    start("socket_timeout = 2\ntimeout_check_interval = 0\n");
    const int slow = connectPeer();
    at(0);
    for (unsigned second = 1; second <= 10; ++second) {
        ASSERT_EQ(send(slow, "G", 1, 0), 1);
        at(second);  // the sweep sees the activity of second - 1; the read renews it
        ASSERT_FALSE(closedByServer(slow)) << "at second " << second;
    }
    at(12);  // 10 + 2 < 12 is false
    EXPECT_FALSE(closedByServer(slow));
    at(13);
    EXPECT_TRUE(closedByServer(slow));
}

TEST_F(ServerTurns, WaitingConnectionsAreAcceptedInOneTurnAndReadFromTheNext) {
    start("socket_timeout = 0\ntimeout_check_interval = 0\n");
    const int first = connectPeer();
    const int second = connectPeer();
    ASSERT_EQ(send(first, "GET / HTTP/1.0\n", 15, 0), 15);
    at(0);  // both accepted at 0; the request is not read in the turn of its accept
    EXPECT_FALSE(closedByServer(first));
    EXPECT_FALSE(closedByServer(second));
    at(1);  // the sweep closes both (0 < 1) before the request could be read
    EXPECT_TRUE(closedByServer(first));
    EXPECT_TRUE(closedByServer(second));
    char answer[16];
    EXPECT_LE(recv(first, answer, sizeof answer, MSG_DONTWAIT), 0) << "closed without an answer";
}

TEST_F(ServerTurns, RequestIsAnsweredInTheTurnAfterItsAccept) {
    start("");
    const int peer = connectPeer();
    ASSERT_EQ(send(peer, "GET /nowhere HTTP/1.0\n", 22, 0), 22);
    at(0);
    at(0);
    EXPECT_EQ(answerOf(peer), "HTTP/1.1 404 Not Found\nContent-Type: text/plain\n\nnot found\n");
    EXPECT_TRUE(closedByServer(peer));
}

TEST_F(ServerTurns, DeferredAcceptAnswersTheRequestInTheTurnOfItsAccept) {
    start("defer_accept = 1\n");
    const int peer = connectPeer();
    ASSERT_EQ(send(peer, "GET /nowhere HTTP/1.0\n", 22, 0), 22);
    at(0);
    EXPECT_EQ(answerOf(peer), "HTTP/1.1 404 Not Found\nContent-Type: text/plain\n\nnot found\n");
    EXPECT_TRUE(closedByServer(peer));
}

}  // namespace
