/*
 * Drives UdpFront with datagrams built by hand and compares the answers byte for byte. The
 * fixture's send passes a datagram through the front to a fake tracker, connect fetches a
 * connection id that way, and announce builds a full request around such an id. Tests first set
 * what the fake should answer, then send, then look at the answer and at what the fake recorded.
 * Time is a parameter, so the expiry of ids is tested without waiting.
 */
#include "http/udp_front.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>

namespace {

// Most significant byte first: the shifts are 24, 16, 8 and 0, so 0x5555 becomes 00 00 55 55.
std::string be32(std::uint32_t value) {
    std::string out;
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    return out;
}

// The high half goes first; the second cast drops it and leaves the low 32 bits.
std::string be64(std::uint64_t value) {
    return be32(static_cast<std::uint32_t>(value >> 32)) + be32(static_cast<std::uint32_t>(value));
}

// The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended and setting the
// higher bits of the value. The caller must make sure that four bytes follow `at`.
std::uint32_t readBe32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

const std::string kInfoHash(20, '\x22');
// Exactly 20 characters, because the request has no length field for the peer id; another length
// would shift the fields after it.
const std::string kPeerId = "-XX0001-abcdefghijkl";

// Records the last announce and answers with what a test sets.
class FakeTracker : public RequestHandler {
  public:
    HttpResponse handleRequest(const HttpRequest&) override { return {}; }
    void periodicUpdate() override {}
    unsigned nextDueTime() const override { return UINT_MAX; }
    void announce(const AnnounceQuery& query, AnnounceResult& result) override {
        ++announces;
        // The query's views point into the datagram, which is gone after the call: keep copies.
        last = query;
        clientAddress = std::string(query.clientAddress);
        infoHash = std::string(query.infoHash.value_or(""));
        peerId = std::string(query.peerId.value_or(""));
        result = answer;
        // Set after the assignment above, which would otherwise overwrite it.
        result.refusal = refusal;
    }
    bool scrape(std::string_view infoHashes, std::vector<ScrapeCounts>& counts) override {
        if (!scrapeOn) return false;
        // One entry for each 20-byte hash, so 40 bytes give two. assign also removes counts left
        // from an earlier scrape.
        counts.assign(infoHashes.size() / 20, ScrapeCounts{1, 2, 3});
        return true;
    }

    int announces = 0;
    // Its numbers and enums stay usable after the call; for the texts, read the copies below.
    AnnounceQuery last;
    std::string clientAddress;
    std::string infoHash;
    std::string peerId;
    AnnounceResult answer;
    std::string_view refusal;
    bool scrapeOn = true;
};

class UdpFrontTest : public ::testing::Test {
  protected:
    UdpFrontTest() : front(SipHashKey{1, 2, 3}) {
        parseNetAddress("192.0.2.7", client);
        parseNetAddress("2001:db8::7", client6);
    }

    std::string send(std::string_view datagram, const NetAddress& from, std::time_t at = kNow) {
        std::string answer;
        front.answer(datagram, from, at, &tracker, answer);
        return answer;
    }
    // The connect answer is 16 bytes: action at 0, transaction at 4 and the id at 8, read here as
    // two halves. An empty answer would be read past its end, so connect must only be used where
    // one is expected.
    std::uint64_t connect(const NetAddress& from, std::time_t at = kNow) {
        const std::string answer = send(be64(kUdpProtocolId) + be32(0) + be32(77), from, at);
        return (static_cast<std::uint64_t>(readBe32(answer, 8)) << 32) | readBe32(answer, 12);
    }
    // The 98 bytes in order: id at 0, action at 8, transaction at 12, info hash at 16, peer id at
    // 36, downloaded at 56, left at 64, uploaded at 72, event at 80, ip at 84, key at 88, wanted
    // peers at 92 and port at 96. The port bytes 1a e1 are 6881. A numWant of -1 is sent as ff ff
    // ff ff.
    static std::string announce(std::uint64_t id, std::uint32_t event = 2, std::int32_t numWant = -1) {
        return be64(id) + be32(1) + be32(0x5555) + kInfoHash + kPeerId + be64(100) + be64(200) + be64(300) +
               be32(event) + be32(0x0a000001) + be32(9) + be32(static_cast<std::uint32_t>(numWant)) +
               "\x1a\xe1";
    }

    static constexpr std::time_t kNow = 1'700'000'000;
    UdpFront front;
    FakeTracker tracker;
    NetAddress client;
    NetAddress client6;
};

TEST_F(UdpFrontTest, ConnectAnswersTheTransactionAndAnIdOfThisClient) {
    const std::string answer = send(be64(kUdpProtocolId) + be32(0) + be32(0xabcdef01), client);
    ASSERT_EQ(answer.size(), 16u);
    EXPECT_EQ(answer.substr(0, 8), be32(0) + be32(0xabcdef01));
    // Issuing again for the same client and time must give the same id, so the expected value can
    // be computed here.
    EXPECT_EQ(answer.substr(8), be64(front.connectionIds().issue(client, kNow)));
    EXPECT_NE(connect(client6), connect(client));
}

TEST_F(UdpFrontTest, AnnounceHandsTheTrackerTheNeutralFieldsAndWritesItsResult) {
    tracker.answer.interval = 1800;
    tracker.answer.seeders = 4;
    tracker.answer.leechers = 5;
    // The explicit length is needed because the zero bytes would end a C string after the first
    // byte.
    tracker.answer.peers = std::string("\x7f\x00\x00\x01\x1a\xe2", 6);
    // Filled as well, so that the comparison at the end fails if peers of the other family slip
    // into the answer.
    tracker.answer.peers6 = std::string(18, '6');
    const std::string answer = send(announce(connect(client)), client);

    ASSERT_EQ(tracker.announces, 1);
    EXPECT_EQ(tracker.last.protocol, FrontProtocol::Udp);
    EXPECT_EQ(tracker.clientAddress, "192.0.2.7");  // the sender, never the request's ip field
    EXPECT_EQ(tracker.infoHash, kInfoHash);
    EXPECT_EQ(tracker.peerId, kPeerId);
    EXPECT_EQ(tracker.last.event, AnnounceEvent::Started);
    EXPECT_EQ(tracker.last.port, 6881);
    EXPECT_EQ(tracker.last.downloaded, 100);
    EXPECT_EQ(tracker.last.left, 200);
    EXPECT_EQ(tracker.last.uploaded, 300);
    EXPECT_FALSE(tracker.last.wanted.has_value());  // -1: the tracker's default
    EXPECT_EQ(tracker.last.mostWanted, 202);
    EXPECT_EQ(tracker.last.form, PeerForm::Compact);
    EXPECT_TRUE(tracker.last.wantsCounts);
    // Leechers (5) come before seeders (4) in the answer.
    EXPECT_EQ(answer, be32(1) + be32(0x5555) + be32(1800) + be32(5) + be32(4) + tracker.answer.peers);
}

TEST_F(UdpFrontTest, IpvSixClientsGetEighteenByteEntriesOfTheirFamily) {
    tracker.answer.peers = std::string(6, '4');
    tracker.answer.peers6 = std::string(18 * 2, '6');
    const std::string answer = send(announce(connect(client6), 0, 10), client6);
    EXPECT_EQ(tracker.clientAddress, "2001:db8::7");
    EXPECT_EQ(tracker.last.wanted, 10);
    EXPECT_EQ(tracker.last.mostWanted, 67);
    // The peers begin after five four-byte fields: action, transaction, interval, leechers and
    // seeders.
    EXPECT_EQ(answer.substr(20), tracker.answer.peers6);
}

TEST_F(UdpFrontTest, AnAnswerNeverExceedsTheSafeDatagramSize) {
    tracker.answer.peers = std::string(6 * 300, 'p');
    // 300 entries are offered and 202 fit: 20 + 1212 = 1232 bytes.
    EXPECT_EQ(send(announce(connect(client)), client).size(), 20u + 6 * 202);
    EXPECT_LE(20u + 6 * 202, kUdpAnswerLimit);
    tracker.answer.peers6 = std::string(18 * 100, 'p');
    // Of 100 entries 67 fit: 20 + 1206 = 1226 bytes.
    EXPECT_EQ(send(announce(connect(client6)), client6).size(), 20u + 18 * 67);
}

TEST_F(UdpFrontTest, RefusalsBecomeErrorAnswersWithTheTrackersMessage) {
    tracker.refusal = "your uploaded is too poor,please don't limit it!:P";
    // An error answer is action 3, the transaction id of the request and the bare text, with no
    // length or closing zero.
    EXPECT_EQ(send(announce(connect(client)), client), be32(3) + be32(0x5555) + std::string(tracker.refusal));
}

TEST_F(UdpFrontTest, EventsOutsideTheProtocolReachTheTrackerAsInvalid) {
    send(announce(connect(client), 9), client);
    // The front does not refuse the unknown event 9 itself; the decision is left to the tracker.
    EXPECT_EQ(tracker.last.event, AnnounceEvent::Invalid);
}

TEST_F(UdpFrontTest, AWrongConnectionIdGetsNoAnswerAndReachesNoTracker) {
    const std::uint64_t id = connect(client);
    NetAddress neighbour;
    parseNetAddress("192.0.2.8", neighbour);
    const struct {
        const char* name;
        std::uint64_t id;
        NetAddress from;
        std::time_t at;
    } cases[] = {
        {"made up", id ^ 1, client, kNow},
        {"another address", id, neighbour, kNow},
        {"another family", id, client6, kNow},
        {"two windows later", id, client, kNow + 2 * UdpConnectionIds::kWindowSeconds},
        {"the protocol id", kUdpProtocolId, client, kNow},
    };
    // Each case sends a whole announce, a scrape and an announce cut to 50 bytes. The cut one
    // would draw an error text with a good id, so its silence shows that the id is checked first.
    for (const auto& c : cases) {
        EXPECT_EQ(send(announce(c.id), c.from, c.at), "") << c.name;
        EXPECT_EQ(send(be64(c.id) + be32(2) + be32(1) + kInfoHash, c.from, c.at), "") << c.name;
        EXPECT_EQ(send(announce(c.id).substr(0, 50), c.from, c.at), "") << c.name;
    }
    EXPECT_EQ(tracker.announces, 0);
}

TEST_F(UdpFrontTest, AnIdLastsIntoTheNextWindow) {
    // Rounded down to the first second of a window, where an id has its longest life: the rest of
    // this window and the whole next one. The last accepted second is therefore two windows later
    // minus one.
    const std::time_t windowStart =
        kNow / UdpConnectionIds::kWindowSeconds * UdpConnectionIds::kWindowSeconds;
    const std::uint64_t id = connect(client, windowStart);
    EXPECT_NE(send(announce(id), client, windowStart + 2 * UdpConnectionIds::kWindowSeconds - 1), "");
    EXPECT_EQ(send(announce(id), client, windowStart + 2 * UdpConnectionIds::kWindowSeconds), "");
}

TEST_F(UdpFrontTest, ShortAndUnknownRequestsOfAKnownClientGetAnError) {
    const std::uint64_t id = connect(client);
    // One byte short of the full 98.
    EXPECT_EQ(send(announce(id).substr(0, 97), client), be32(3) + be32(0x5555) + "announce too short");
    EXPECT_EQ(send(be64(id) + be32(2) + be32(8), client), be32(3) + be32(8) + "no info hash");
    EXPECT_EQ(send(be64(id) + be32(5) + be32(8), client), be32(3) + be32(8) + "unknown action");
    // Fifteen bytes end inside the transaction id, so there is no complete one to put into an
    // error answer.
    EXPECT_EQ(send(std::string(15, '\0'), client), "");
    EXPECT_EQ(tracker.announces, 0);
}

TEST_F(UdpFrontTest, ScrapeAnswersCountsInTheOrderAskedOrAnErrorWhenOff) {
    const std::uint64_t id = connect(client);
    const std::string request = be64(id) + be32(2) + be32(3) + kInfoHash + std::string(20, 'z');
    // Two hashes were asked for, so the fake's counts 1, 2, 3 follow the action and the
    // transaction twice.
    EXPECT_EQ(send(request, client),
              be32(2) + be32(3) + be32(1) + be32(2) + be32(3) + be32(1) + be32(2) + be32(3));
    tracker.scrapeOn = false;
    EXPECT_EQ(send(request, client), be32(3) + be32(3) + "scrape is off");
}

TEST_F(UdpFrontTest, WithoutAHandlerOnlyConnectsAreAnswered) {
    std::string answer;
    // A good id, so that the empty answer below can only come from the null handler.
    const std::uint64_t id = connect(client);
    front.answer(announce(id), client, kNow, nullptr, answer);
    EXPECT_EQ(answer, "");
}

}  // namespace
