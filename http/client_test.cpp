#include "http/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <thread>

#include "base/run_state.h"

namespace {

std::time_t fakeNow = 1000;
std::time_t fakeClock() { return fakeNow; }

// A connected pair of loopback TCP sockets: `peer` plays the remote client, `served` is the
// accepted side a Client record reads from.
class LoopbackPair : public ::testing::Test {
protected:
    void SetUp() override {
        setClockForTesting(fakeClock);
        startTime = 1000;
        fakeNow = 1000;
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        peer = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        served = accept(listener, nullptr, nullptr);
        ASSERT_GE(served, 0);
        close(listener);
        client.open(served, secondsSinceStart());
    }
    void TearDown() override {
        if (peer >= 0) close(peer);
        if (served >= 0) close(served);
        setClockForTesting(nullptr);
    }
    void peerSends(const std::string& bytes) {
        ASSERT_EQ(send(peer, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }

    int peer = -1;
    int served = -1;
    Client client;
};

TEST_F(LoopbackPair, PartialLineKeepsReadingAndStampsActivity) {
    fakeNow = 1007;
    peerSends("GET /announce?left=1");
    EXPECT_EQ(client.onReadable(nullptr), Client::Step::KeepReading);
    EXPECT_EQ(client.fill, 20);
    EXPECT_EQ(client.lastActivity, 7u);
    EXPECT_EQ(client.received(), "GET /announce?left=1");
}

TEST_F(LoopbackPair, SecondPieceWithLineFeedCompletesTheRequest) {
    peerSends("GET /announce?le");
    EXPECT_EQ(client.onReadable(nullptr), Client::Step::KeepReading);
    peerSends("ft=1 HTTP/1.0\n");
    EXPECT_EQ(client.onReadable(nullptr), Client::Step::Close);
    EXPECT_EQ(client.received(), "GET /announce?left=1 HTTP/1.0\n");
}

TEST_F(LoopbackPair, PeerCloseEndsTheConnection) {
    close(peer);
    peer = -1;
    EXPECT_EQ(client.onReadable(nullptr), Client::Step::Close);
}

TEST_F(LoopbackPair, FullBufferWithoutLineFeedIsComplete) {
    const std::string bytes(kRequestCapacity + 100, 'a');
    peerSends(bytes);
    Client::Step step = Client::Step::KeepReading;
    for (int reads = 0; reads < 100 && step == Client::Step::KeepReading; ++reads) step = client.onReadable(nullptr);
    EXPECT_EQ(step, Client::Step::Close);
    EXPECT_EQ(client.fill, static_cast<int>(kRequestCapacity));
}

TEST_F(LoopbackPair, EmptyZeroesTheWholeRecord) {
    peerSends("GET /");
    ASSERT_EQ(client.onReadable(nullptr), Client::Step::KeepReading);
    client.empty();
    EXPECT_EQ(client.fill, 0);
    EXPECT_EQ(client.connectionSocket, -1);
    EXPECT_EQ(client.lastActivity, 0u);
    for (char c : client.buffer) ASSERT_EQ(c, '\0');
}

// A socket pair whose sending side has a small buffer, so that a peer that does not read fills it.
struct SmallPipe {
    int fds[2] = {-1, -1};
    SmallPipe() {
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        const int small = 4096;
        setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    ~SmallPipe() {
        close(fds[0]);
        close(fds[1]);
    }
};

TEST(SendWithin, GivesUpOnAPeerThatNeverReads) {
    SmallPipe pipe;
    const std::string big(4 << 20, 'x');
    // Blocking descriptors must not make the send block either.
    EXPECT_FALSE(sendWithin(pipe.fds[0], big, 20, 200));
}

TEST(SendWithin, DeliversEveryByteToAReadingPeer) {
    SmallPipe pipe;
    std::string big(1 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
    std::string got;
    std::thread reader([&] {
        char chunk[8192];
        ssize_t n;
        while ((n = read(pipe.fds[1], chunk, sizeof chunk)) > 0) got.append(chunk, static_cast<std::size_t>(n));
    });
    EXPECT_TRUE(sendWithin(pipe.fds[0], big, 5000, 60000));
    shutdown(pipe.fds[0], SHUT_WR);
    reader.join();
    EXPECT_EQ(got, big);
}

TEST(SendWithin, FailsOnAClosedPeerWithoutSignal) {
    SmallPipe pipe;
    close(pipe.fds[1]);
    pipe.fds[1] = socket(AF_UNIX, SOCK_STREAM, 0);  // keeps the destructor's close harmless
    EXPECT_FALSE(sendWithin(pipe.fds[0], "HTTP/1.1 200 OK\n", 100, 1000));
}

}  // namespace
