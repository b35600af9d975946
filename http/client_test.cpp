/*
 * Drives one Client record over a real loopback connection: the test writes requests on peer,
 * calls onReadable or onWritable for the served side by hand, and checks the step returned, the
 * record's fields and the bytes that come back. Time is made up: fakeNow feeds the activity stamp
 * in seconds, while the send deadlines follow the millisecond values passed as now. Client does
 * not close its socket, so the fixture does, and a test that reads to the end must first shut down
 * the served side.
 */
#include "http/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <string>
#include <thread>

#include "base/run_state.h"
#include "http/request_handler.h"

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
        // Port 0 was bound, so the system chose a free one; it has to be read back before peer can
        // connect.
        ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        peer = socket(AF_INET, SOCK_STREAM, 0);
        // Completes against the listen backlog before accept is called, so one thread can play
        // both ends.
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
    EXPECT_EQ(client.onReadable(nullptr, nullptr, 0), Client::Step::KeepReading);
    EXPECT_EQ(client.fill, 20);
    EXPECT_EQ(client.lastActivity, 7u);
    EXPECT_EQ(client.received(), "GET /announce?left=1");
}

TEST_F(LoopbackPair, SecondPieceWithLineFeedCompletesTheRequest) {
    peerSends("GET /announce?le");
    EXPECT_EQ(client.onReadable(nullptr, nullptr, 0), Client::Step::KeepReading);
    peerSends("ft=1 HTTP/1.0\n");
    // With no handler, a complete request ends in Close without an answer, which is how these
    // tests tell complete from incomplete.
    EXPECT_EQ(client.onReadable(nullptr, nullptr, 0), Client::Step::Close);
    EXPECT_EQ(client.received(), "GET /announce?left=1 HTTP/1.0\n");
}

TEST_F(LoopbackPair, PeerCloseEndsTheConnection) {
    close(peer);
    peer = -1;
    EXPECT_EQ(client.onReadable(nullptr, nullptr, 0), Client::Step::Close);
}

TEST_F(LoopbackPair, FullBufferWithoutLineFeedIsComplete) {
    const std::string bytes(kRequestCapacity + 100, 'a');
    peerSends(bytes);
    Client::Step step = Client::Step::KeepReading;
    // TCP may deliver the bytes in several pieces; the limit on reads keeps a stalled transfer
    // from looping for ever. The 100 bytes beyond the capacity are never taken from the socket.
    for (int reads = 0; reads < 100 && step == Client::Step::KeepReading; ++reads) step = client.onReadable(nullptr, nullptr, 0);
    EXPECT_EQ(step, Client::Step::Close);
    EXPECT_EQ(client.fill, static_cast<int>(kRequestCapacity));
}

TEST_F(LoopbackPair, EmptyZeroesTheWholeRecord) {
    peerSends("GET /");
    ASSERT_EQ(client.onReadable(nullptr, nullptr, 0), Client::Step::KeepReading);
    client.empty();
    EXPECT_EQ(client.fill, 0);
    EXPECT_EQ(client.connectionSocket, -1);
    EXPECT_EQ(client.lastActivity, 0u);
    for (char c : client.buffer) ASSERT_EQ(c, '\0');
}

// Answers every request with `answer`.
class FixedAnswer : public RequestHandler {
public:
    explicit FixedAnswer(std::string text) : answer(std::move(text)) {}
    HttpResponse handleRequest(const HttpRequest&) override { return HttpResponse{answer}; }
    void periodicUpdate() override {}
    unsigned nextDueTime() const override { return UINT_MAX; }
    std::string answer;
};

std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    // Repeats only after 251 bytes (0, 131, 11 and so on), so a lost, doubled or misplaced piece
    // shows up unless the shift is a multiple of 251.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 % 251);
    return bytes;
}

// Reads until the served side closes.
std::string readAll(int socket) {
    std::string got;
    char chunk[65536];
    ssize_t n;
    while ((n = read(socket, chunk, sizeof chunk)) > 0) got.append(chunk, static_cast<std::size_t>(n));
    return got;
}

// A served side with a small send buffer, so that an answer of megabytes cannot go at once to a
// peer that does not read.
class SlowReader : public LoopbackPair {
protected:
    void SetUp() override {
        LoopbackPair::SetUp();
        // The peer's receive buffer takes a share of the answer too, so the answers sent through
        // this fixture are 1 and 4 MiB.
        const int small = 4096;
        setsockopt(served, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
};

TEST_F(LoopbackPair, AnswerTheSocketTakesAtOnceEndsTheConnection) {
    FixedAnswer handler("HTTP/1.1 200 OK\n\nsmall");
    peerSends("GET / HTTP/1.0\n\n");
    EXPECT_EQ(client.onReadable(&handler, nullptr, 0), Client::Step::Close);
    EXPECT_FALSE(client.sending());
    shutdown(served, SHUT_WR);
    EXPECT_EQ(readAll(peer), handler.answer);
}

TEST_F(SlowReader, AnswerWaitsWithItsConnectionUntilTheDeadlines) {
    FixedAnswer handler(patterned(1 << 20));
    peerSends("GET / HTTP/1.0\n\n");
    ASSERT_EQ(client.onReadable(&handler, nullptr, 5000), Client::Step::Sending);
    ASSERT_TRUE(client.sending());
    EXPECT_GT(client.unsent(), 0u);
    EXPECT_LT(client.unsent(), handler.answer.size());
    // The stall limit, 5000 + 1000 = 6000, comes before the total limit, 5000 + 3000 = 8000.
    EXPECT_EQ(client.sendDeadline(), 5000 + kSendStallMilliseconds);
    // No room: no progress, so the stall deadline stays where it was.
    EXPECT_EQ(client.onWritable(5600), Client::Step::Sending);
    EXPECT_EQ(client.sendDeadline(), 5000 + kSendStallMilliseconds);

    std::string got;
    // Reads on its own thread so that room appears while this one keeps sending; got belongs to it
    // until the join.
    std::thread reader([&] { got = readAll(peer); });
    long long now = 5700;
    Client::Step step = Client::Step::Sending;
    while (step == Client::Step::Sending) {
        pollfd writable{served, POLLOUT, 0};
        ASSERT_EQ(poll(&writable, 1, 10000), 1);
        step = client.onWritable(now);
        // Progress renews the stall deadline; the whole answer is still due 3 s after it was made.
        if (step == Client::Step::Sending) {
            // At 5700 this is 6700; from 7000 on it stays at 8000.
            EXPECT_EQ(client.sendDeadline(), std::min(now + kSendStallMilliseconds, 5000LL + kSendTotalMilliseconds));
        }
        // Held below the total limit of 8000; onWritable itself does not compare now with the
        // deadline, that is left to its caller.
        now = std::min(now + 1, 7999LL);
    }
    EXPECT_EQ(client.unsent(), 0u);
    // Has to come before the join: the reader returns only at the end of the stream.
    shutdown(served, SHUT_WR);
    reader.join();
    EXPECT_EQ(got, handler.answer);
}

TEST_F(SlowReader, PeerGoneMidAnswerEndsTheSendWithoutSignal) {
    FixedAnswer handler(patterned(4 << 20));
    peerSends("GET / HTTP/1.0\n\n");
    ASSERT_EQ(client.onReadable(&handler, nullptr, 0), Client::Step::Sending);
    // The answer is still partly unsent here. Sending on a closed connection can raise SIGPIPE,
    // which by default ends the process, so getting past onWritable is part of the check.
    close(peer);
    peer = -1;
    EXPECT_EQ(client.onWritable(10), Client::Step::Close);
}

}  // namespace
