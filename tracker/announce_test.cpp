/*
 * Drives a tracker with HTTP announce requests and compares the answers with exact bytes or
 * prefixes, because status text, error messages and bencoding are all part of what clients see. A
 * test calls start(), with settings where the defaults don't suit, sends announces and then looks
 * at the answer, the peer table, the announce times, the cache of waiting peer entries or the log.
 * The helpers at the top turn answers and stored values into plain ids and numbers, with fallback
 * values where something is missing. State builds up across the announces of one test, so the
 * order of sends matters, above all where leftovers in the cache decide the next answer.
 */
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "tracker/tracker_test_support.h"

using namespace trackertest;

namespace {

// The message follows the blank line directly and has no newline of its own, so kRefused plus the
// message is the complete answer. The lines end in a bare \n, and the comparisons depend on that.
const std::string kRefused = "HTTP/1.1 400 Bad Request\nContent-Type: text/plain\n\n";
const std::string kAccepted = "HTTP/1.1 200 OK\nContent-Type: text/plain\nPragma: no-cache\n\n";
const std::string kNotFound = "HTTP/1.1 404 Not Found\nContent-Type: text/plain\n\nnot found\n";

// Without parameters the pointer stays null, which the tracker treats differently from an empty
// dictionary: for "/announce" null gives the garbage answer, while an empty dictionary gets as far
// as "no info hash".
HttpRequest requestFor(const std::string& path, bool withParameters = true) {
    HttpRequest request;
    request.clientAddress = "10.0.0.1";
    request.requestPath = path;
    if (withParameters) request.parameters = std::make_unique<AtomDictionary>();
    return request;
}

// The peer ids of an answer's peer list, in list order.
std::vector<std::string> peerIdsOf(const HttpResponse& response) {
    std::vector<std::string> ids;
    const std::unique_ptr<Atom> answer = answerOf(response);
    const AtomList* peers = peersOf(answer.get());
    // An answer without a peer list and one with an empty list both give an empty vector, so a
    // size of 0 does not tell a refusal from an accepted answer without peers.
    if (peers == nullptr) return ids;
    for (const Atom* entry : peers->items()) {
        const Atom* id = static_cast<const AtomDictionary*>(entry)->getItem("peer id");
        // The placeholder keeps the result as long as the peer list, so size checks still count an
        // entry that has no id.
        ids.push_back(id != nullptr ? id->toText() : "?");
    }
    return ids;
}

// A copy of the value found under `first`, then `second`, in `table`; null when either is missing.
std::unique_ptr<Atom> itemOf(const AtomDictionary& table, const std::string& first, const std::string& second) {
    const Atom* inner = table.getItem(first);
    if (inner == nullptr || !inner->isDictionary()) return nullptr;
    const Atom* item = static_cast<const AtomDictionary*>(inner)->getItem(second);
    // Encoding and decoding again makes a copy that the caller owns, so the result stays valid
    // after the table it came from is gone.
    return item != nullptr ? decode(encode(*item)) : nullptr;
}

// The peer's record, or null when the torrent or the peer is unknown; null passes through
// release() and the cast unchanged. The cast is unchecked, so whatever is stored under the peer id
// has to be a dictionary.
std::unique_ptr<AtomDictionary> recordOf(const Tracker& tracker, const std::string& infoHash,
                                         const std::string& peerId) {
    return std::unique_ptr<AtomDictionary>(
        static_cast<AtomDictionary*>(itemOf(*tracker.downloadersValue(), infoHash, peerId).release()));
}

// The time of the peer's last announce, or -1 when it has none.
int64_t timeOf(const Tracker& tracker, const std::string& infoHash, const std::string& peerId) {
    const std::unique_ptr<Atom> time = itemOf(*tracker.peerTimesValue(), infoHash, peerId);
    // Time 0 is a real announce time, since a test that advances the clock by 30 expects exactly
    // 30. That is why absence is shown by -1 and not by 0.
    return time != nullptr ? static_cast<const AtomLong&>(*time).value() : -1;
}

// Gives -999 for a null dictionary, a missing key or a value that is not a long. No test expects
// -999 as a real value, so a missing field fails the comparison instead of passing as 0.
int64_t longOf(const AtomDictionary* dictionary, const std::string& key) {
    const Atom* value = dictionary != nullptr ? dictionary->getItem(key) : nullptr;
    return value != nullptr && value->isLong() ? static_cast<const AtomLong*>(value)->value() : -999;
}

}  // namespace

// Missing parameters are dealt with before the path is looked at, so "/" and "/announce" get the
// same garbage answer. With parameters present the path decides, and it has to match exactly: a
// trailing slash, another case or an attached query gives 404.
TEST_F(TrackerTest, DispatchChoosesByParametersAndExactPath) {
    start();
    EXPECT_EQ(tracker->handleRequest(requestFor("/announce", false)).text, kRefused + "garbagestatsTable");
    EXPECT_EQ(tracker->handleRequest(requestFor("/", false)).text, kRefused + "garbagestatsTable");
    for (const char* path : {"/announce/", "/Announce", "/ANNOUNCE", "/index.HTML", "/scrape", "", "/announce?x"}) {
        EXPECT_EQ(tracker->handleRequest(requestFor(path)).text, kNotFound) << path;
    }
    for (const char* path : {"/", "/index.html"}) {
        // rfind with start position 0 can match at position 0 alone, so a result of 0 means
        // "starts with". The same idiom is used wherever a test cares about the head of a text and
        // not its remainder.
        EXPECT_EQ(tracker->handleRequest(requestFor(path)).text.rfind("HTTP/1.1 200 OK\nContent-Type: text/html", 0), 0u)
            << path;
    }
    EXPECT_EQ(tracker->handleRequest(requestFor("/announce")).text, kRefused + "no info hash");
}

TEST_F(TrackerTest, GarbageAnswerNamesTheConfiguredStatisticsTable) {
    start({"stats_table_name = peersStats"});
    EXPECT_EQ(tracker->handleRequest(requestFor("/announce", false)).text, kRefused + "garbagepeersStats");
}

// Each case starts from a valid announce and spoils one or two parameters. The cases with two
// faults fix the order of the checks: the event comes before the port, the port before uploaded,
// and the ratio before the peer id. Moving a check changes which message a client gets.
TEST_F(TrackerTest, RefusalsComeInCheckOrderAndChangeNothing) {
    start();
    struct Case {
        const char* what;
        std::function<void(AtomDictionary&)> change;
        const char* message;
    };
    // The plain announce has uploaded 0 and downloaded 0. Setting downloaded to 2 makes the ratio
    // (0+1)/(2+1), about 0.33, which is below one half and therefore poor.
    const std::vector<Case> cases = {
        {"no info_hash", [](AtomDictionary& p) { p.deleteItem("info_hash"); }, "no info hash"},
        {"info_hash not a string", [](AtomDictionary& p) { p.setItem("info_hash", std::make_unique<AtomLong>(1)); },
         "no info hash"},
        {"empty event", [](AtomDictionary& p) { p.setItem("event", std::make_unique<AtomString>("")); },
         "invalid event"},
        {"unknown event", [](AtomDictionary& p) { p.setItem("event", std::make_unique<AtomString>("paused")); },
         "invalid event"},
        {"event in capitals", [](AtomDictionary& p) { p.setItem("event", std::make_unique<AtomString>("Started")); },
         "invalid event"},
        {"invalid event before missing port",
         [](AtomDictionary& p) {
             p.setItem("event", std::make_unique<AtomString>("x"));
             p.deleteItem("port");
         },
         "invalid event"},
        {"port and uploaded missing",
         [](AtomDictionary& p) {
             p.deleteItem("port");
             p.deleteItem("uploaded");
         },
         "port missing or wrong type"},
        {"port of 32 bits", [](AtomDictionary& p) { p.setItem("port", std::make_unique<AtomInt>(6881)); },
         "port missing or wrong type"},
        {"uploaded missing", [](AtomDictionary& p) { p.deleteItem("uploaded"); }, "uploaded missing or wrong type"},
        {"downloaded as text", [](AtomDictionary& p) { p.setItem("downloaded", std::make_unique<AtomString>("1")); },
         "downloaded missing or wrong type"},
        {"left missing", [](AtomDictionary& p) { p.deleteItem("left"); }, "left missing or wrong type"},
        {"poor ratio", [](AtomDictionary& p) { p.setItem("downloaded", std::make_unique<AtomLong>(2)); },
         "your uploaded is too poor,please don't limit it!:P"},
        {"poor ratio before a short peer id",
         [](AtomDictionary& p) {
             p.setItem("downloaded", std::make_unique<AtomLong>(2));
             p.setItem("peer_id", std::make_unique<AtomString>(std::string(19, 'p')));
         },
         "your uploaded is too poor,please don't limit it!:P"},
        {"peer_id missing", [](AtomDictionary& p) { p.deleteItem("peer_id"); }, "id missing or wrong type"},
        {"peer_id not a string", [](AtomDictionary& p) { p.setItem("peer_id", std::make_unique<AtomLong>(5)); },
         "id missing or wrong type"},
        {"peer_id of 19 bytes",
         [](AtomDictionary& p) { p.setItem("peer_id", std::make_unique<AtomString>(std::string(19, 'p'))); },
         "id not of length 20"},
        {"peer_id of 21 bytes",
         [](AtomDictionary& p) { p.setItem("peer_id", std::make_unique<AtomString>(std::string(21, 'p'))); },
         "id not of length 20"},
    };
    for (const Case& c : cases) {
        HttpRequest request = Announce{}.request();
        c.change(*request.parameters);
        EXPECT_EQ(tracker->handleRequest(request).text, kRefused + c.message) << c.what;
    }
    // One tracker served all the cases, so empty tables here show that no refused announce left a
    // torrent or a cache entry behind.
    EXPECT_TRUE(tracker->peerTable().empty());
    EXPECT_TRUE(tracker->peerCache().isEmpty());
}

// The ratio is (uploaded + 1) / (downloaded + 1) and must be at least 0.5. A divisor of 0, from
// downloaded = -1, passes whatever the numerator is. Adding 1 to the largest int64_t must not
// wrap, or the pair of equal maxima would be refused. Note the sense of the setting: the ratio is
// checked with no_limit = 1 and not with no_limit = 0, so uploaded 0 and downloaded 2 is refused
// under the first and accepted under the second.
TEST_F(TrackerTest, UploadRatioRule) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    struct Case {
        int64_t uploaded;
        int64_t downloaded;
        bool noLimit;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {0, 1, true, true},           // exactly one half passes
        {0, 2, true, false},          // one third
        {0, 2, false, true},          // no limit
        {10, 21, true, true},         // 11/22
        {10, 22, true, false},        // 11/23
        {0, -1, true, true},          // nothing downloaded: divisor 0, nothing to limit
        {-1, -1, true, true},         // 0/0 likewise
        {-5, -1, true, true},
        {-2, 0, true, false},         // a negative ratio
        {kMax, kMax, true, true},     // no overflow at the limits
        {kMin, 5, true, false},
        {5, kMin, true, false},
        {kMax, kMin, false, true},
    };
    for (const Case& c : cases) {
        start({c.noLimit ? "no_limit = 1" : "no_limit = 0"});
        Announce announce;
        announce.uploaded = c.uploaded;
        announce.downloaded = c.downloaded;
        const std::string text = send(announce).text;
        EXPECT_EQ(text.rfind(c.accepted ? kAccepted : kRefused, 0), 0u)
            << c.uploaded << "/" << c.downloaded << " no_limit " << c.noLimit;
        // The old tracker is destroyed before start() builds the next one, so two trackers with
        // different settings do not exist at the same time.
        tracker.reset();
    }
}

// With uploaded 0 and downloaded 2 the ratio is 1/3, logged as 0.33 with two decimals. bt_debug =
// 0 silences the verbose lines, but this one has to appear all the same.
TEST_F(TrackerTest, PoorRatioIsLoggedWithAddressAndRatioEvenWhenQuiet) {
    start({"bt_debug = 0"});
    Announce announce;
    announce.address = "192.0.2.7";
    announce.downloaded = 2;
    send(announce);
    EXPECT_NE(logText().find("] 192.0.2.7 :limit speed,up/down:     0.33\r\n"), std::string::npos);
}

// The peer is recorded before the answer is built, so even the first announcer finds itself in the
// list. The four closing e's end the port number, the peer's dictionary, the list and the whole
// answer, in that order.
TEST_F(TrackerTest, FirstAnnounceAnswersWithTheAnnouncingPeerOnly) {
    start();
    Announce announce;
    const HttpResponse response = send(announce);
    const std::string expectedBody = "d8:intervali1800e5:peersld2:ip8:10.0.0.17:peer id20:" + announce.peerId +
                                     "4:porti6881eeee";
    EXPECT_EQ(response.text, kAccepted + expectedBody);
}

TEST_F(TrackerTest, AnswerCarriesTheConfiguredInterval) {
    start({"announce_interval = 60"});
    EXPECT_EQ(bodyOf(send(Announce{})).rfind("d8:intervali60e5:peersl", 0), 0u);
}

// Address and port are fixed by a peer's first announce, while the counts and the announce time
// follow the latest one. The second announce changes all of these at once, so a field copied from
// the wrong announce shows up.
TEST_F(TrackerTest, PeerKeepsItsFirstAddressAndPortAndTakesTheLatestCounts) {
    start();
    Announce first;
    first.event = "started";
    send(first);
    advance(30);
    Announce later = first;
    // The copy keeps the info hash and peer id, which is what makes this an update of the same
    // record; clearing the event turns it into a regular announce.
    later.event.reset();
    later.port = 7000;
    later.address = "10.9.9.9";
    later.uploaded = 500;
    later.downloaded = 400;
    later.left = 0;
    const HttpResponse response = send(later);

    const std::unique_ptr<AtomDictionary> record = recordOf(*tracker, first.infoHash, first.peerId);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->getItem("ip")->toText(), "10.0.0.1");
    EXPECT_EQ(longOf(record.get(), "port"), 6881);
    EXPECT_EQ(longOf(record.get(), "uploaded"), 500);
    EXPECT_EQ(longOf(record.get(), "downloaded"), 400);
    EXPECT_EQ(longOf(record.get(), "left"), 0);
    EXPECT_EQ(timeOf(*tracker, first.infoHash, first.peerId), 30);

    const std::unique_ptr<Atom> answer = answerOf(response);
    const AtomList* peers = peersOf(answer.get());
    ASSERT_NE(peers, nullptr);
    ASSERT_EQ(peers->size(), 1u);
    // The list is built from the record and not from the request, so it shows port 6881 although
    // this announce sent 7000.
    EXPECT_EQ(longOf(static_cast<const AtomDictionary*>(peers->itemAt(0)), "port"), 6881);
}

TEST_F(TrackerTest, StoppedRemovesThePeerOnlyFromItsRecordedAddress) {
    start();
    Announce peer;
    send(peer);
    Announce other = peer;
    other.peerId = peerIdOf(2);
    send(other);

    // Same torrent and peer id, but another address. The request is answered like an accepted one,
    // so the record itself has to be checked to see that nothing was removed.
    Announce stranger = peer;
    stranger.event = "stopped";
    stranger.address = "10.6.6.6";
    const HttpResponse strangerAnswer = send(stranger);
    EXPECT_EQ(strangerAnswer.text.rfind(kAccepted, 0), 0u);
    EXPECT_NE(recordOf(*tracker, peer.infoHash, peer.peerId), nullptr);

    Announce stopped = peer;
    stopped.event = "stopped";
    const HttpResponse answer = send(stopped);
    EXPECT_EQ(answer.text.rfind(kAccepted, 0), 0u);
    EXPECT_EQ(recordOf(*tracker, peer.infoHash, peer.peerId), nullptr);
    EXPECT_EQ(timeOf(*tracker, peer.infoHash, peer.peerId), -1);
    // Removing one peer must leave the announce times of the torrent's other peers in place.
    EXPECT_NE(timeOf(*tracker, peer.infoHash, other.peerId), -1);
}

// A stop from an unknown peer creates the torrent's entries in both the peer table and the table
// of times, but no peer inside them. The answer is accepted with an empty list.
TEST_F(TrackerTest, PeerThatOnlyStopsIsNeverRecordedButItsTorrentIs) {
    start();
    Announce stopped;
    stopped.event = "stopped";
    EXPECT_EQ(send(stopped).text, kAccepted + "d8:intervali1800e5:peerslee");
    // The inner "de" is the torrent's empty peer dictionary, and the last e closes the table of
    // torrents.
    EXPECT_EQ(tracker->stateBytes(), "d20:" + stopped.infoHash + "dee");
    EXPECT_EQ(tracker->peerTimesValue()->size(), 1u);
}

TEST_F(TrackerTest, WantedCountLimitsTheAnswer) {
    start();
    for (int n = 0; n < 5; ++n) {
        Announce peer;
        peer.peerId = peerIdOf(n);
        // Asking for 0 peers records the peer without filling the cache, so the first probe
        // afterwards starts from an empty one.
        peer.numWant = 0;
        send(peer);
    }
    struct Case {
        std::optional<int32_t> numWant;
        std::size_t count;
    };
    // A count of 0 or more is an upper limit, and a negative count asks for everything, so both -1
    // and the smallest int32_t give all five. A limited case leaves entries cached: after the one
    // for 3, two of the five still wait.
    const std::vector<Case> cases = {{0, 0}, {1, 1}, {3, 3}, {-1, 5}, {std::numeric_limits<int32_t>::min(), 5}};
    for (const Case& c : cases) {
        Announce probe;
        // The probe uses a peer that is already recorded, so the torrent stays at five peers
        // throughout.
        probe.peerId = peerIdOf(0);
        probe.numWant = c.numWant;
        EXPECT_EQ(peerIdsOf(send(probe)).size(), c.count) << *c.numWant;
        // Empty the cache so every case starts from a refill.
        probe.numWant = -1;
        send(probe);
    }
}

// num_want counts only as a 32-bit integer, while port is refused in that type and must be 64-bit.
// A num_want of the other type is not an error; the configured response_size applies as if it had
// not been sent.
TEST_F(TrackerTest, NumWantOf64BitsIsIgnored) {
    start({"response_size = 2"});
    for (int n = 0; n < 4; ++n) {
        Announce peer;
        peer.peerId = peerIdOf(n);
        peer.numWant = 0;
        send(peer);
    }
    HttpRequest request = Announce{}.request();
    // The value 0 tells the two outcomes apart: it would give an empty list if it were honoured,
    // and gives two peers when it is ignored.
    request.parameters->setItem("num_want", std::make_unique<AtomLong>(0));
    const HttpResponse response = tracker->handleRequest(request);
    EXPECT_EQ(peerIdsOf(response).size(), 2u);
}

// With 3 peers and 2 wanted: the first answer leaves one entry cached; the next one refills behind
// it, so it carries the leftover entry and the first peer again.
TEST_F(TrackerTest, CachedEntriesAreHandedOutBeforeARefill) {
    start({"response_size = 2"});
    for (int n = 0; n < 3; ++n) {
        Announce peer;
        peer.peerId = peerIdOf(n);
        peer.numWant = 0;
        send(peer);
    }
    // num_want is left unset, so response_size = 2 decides how many entries are taken.
    Announce probe;
    probe.peerId = peerIdOf(0);
    const std::vector<std::string> first = peerIdsOf(send(probe));
    // Compared as sets, so the test does not depend on the order of peers within one answer.
    EXPECT_EQ(std::set<std::string>(first.begin(), first.end()), (std::set<std::string>{peerIdOf(0), peerIdOf(1)}));
    // The queue is read again through this pointer after the next announce, so the refill has to
    // extend the same queue object and not replace it.
    const PeerQueue* cached = tracker->peerCache().find(probe.infoHash);
    ASSERT_NE(cached, nullptr);
    ASSERT_EQ(cached->size(), 1u);

    // One entry is cached and two are wanted, so a refill appends all three peers: 2 becomes 2, 0,
    // 1, 2. The front two go out, which leaves 1 and 2 in that order.
    const std::vector<std::string> second = peerIdsOf(send(probe));
    EXPECT_EQ(std::set<std::string>(second.begin(), second.end()), (std::set<std::string>{peerIdOf(2), peerIdOf(0)}));
    ASSERT_EQ(cached->size(), 2u);
    // Entries wait as the bencoded dictionaries the answers carry.
    EXPECT_EQ(cached->at(0), "d2:ip8:10.0.0.17:peer id20:" + peerIdOf(1) + "4:porti6881ee");
    EXPECT_EQ(cached->at(1), "d2:ip8:10.0.0.17:peer id20:" + peerIdOf(2) + "4:porti6881ee");
}

// A refill appends every peer without looking at what still waits. After the first probe peer 1 is
// left; the refill makes the queue 1, 0, 1, and an answer of three takes all of it, peer 1 twice.
TEST_F(TrackerTest, OneAnswerCanCarryAPeerTwice) {
    start({"response_size = 2"});
    for (int n = 0; n < 2; ++n) {
        Announce peer;
        peer.peerId = peerIdOf(n);
        peer.numWant = 0;
        send(peer);
    }
    Announce probe;
    probe.peerId = peerIdOf(0);
    probe.numWant = 1;
    EXPECT_EQ(peerIdsOf(send(probe)).size(), 1u);  // leaves peer 1 cached
    probe.numWant = 3;
    const std::vector<std::string> ids = peerIdsOf(send(probe));  // 1 < 3: refill behind peer 1
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), peerIdOf(1)), 2);
}

// A record whose "nat" is 1 stays in the table but is left out when the cache is filled. The
// records come from a prepared state file, with peer 0 unmarked for comparison.
TEST_F(TrackerTest, PeersMarkedNatAreNotHandedOut) {
    AtomDictionary state;
    auto peers = std::make_unique<AtomDictionary>();
    for (int n = 0; n < 2; ++n) {
        auto record = std::make_unique<AtomDictionary>();
        record->setItem("ip", std::make_unique<AtomString>("10.1.1." + std::to_string(n)));
        record->setItem("port", std::make_unique<AtomLong>(1000 + n));
        record->setItem("left", std::make_unique<AtomLong>(0));
        if (n == 1) record->setItem("nat", std::make_unique<AtomLong>(1));
        peers->setItem(peerIdOf(n), std::move(record));
    }
    // The key has to equal the info hash the plain announce sends, or the probe would open a
    // separate torrent and peer 0 would not be in its answer.
    state.setItem(std::string(20, 'h'), std::move(peers));
    // Written before start(), because the tracker has to load the saved peers as it starts.
    writeFile("dstate.btc", encode(state));
    start();
    Announce probe;
    // Peer 5 is not in the file; its own announce records it, so it is expected next to peer 0.
    probe.peerId = peerIdOf(5);
    const std::vector<std::string> ids = peerIdsOf(send(probe));
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), (std::set<std::string>{peerIdOf(0), peerIdOf(5)}));
}

// Info hash and peer id are raw bytes, so they are logged in hex. The search text begins at the
// closing bracket, which leaves whatever stands before it out of the comparison.
TEST_F(TrackerTest, AnnouncesWithAnEventAreLoggedInVerboseMode) {
    start();
    Announce announce;
    announce.event = "started";
    announce.uploaded = 12;
    announce.downloaded = 3;
    announce.left = 77;
    send(announce);
    const std::string expected = "] info_hash:" + toHex(announce.infoHash) + " peer_id:" + toHex(announce.peerId) +
                                 " peer_ip:10.0.0.1 uploaded:12 downloaded:3 left:77 event:started\r\n";
    EXPECT_NE(logText().find(expected), std::string::npos);

    const std::size_t before = logText().size();
    Announce regular = announce;
    regular.event.reset();
    send(regular);
    EXPECT_EQ(logText().size(), before);  // no event: no log line, no database
}

// Unlike the peer id, which must have exactly 20 bytes, an info hash of any length opens a torrent
// under the bytes that were sent; here the five bytes of "short".
TEST_F(TrackerTest, InfoHashLengthIsNotChecked) {
    start();
    Announce announce;
    announce.infoHash = "short";
    EXPECT_EQ(send(announce).text.rfind(kAccepted, 0), 0u);
    EXPECT_NE(tracker->peerTable().find("short"), nullptr);
}

// Ports beyond 16 bits and addresses in another spelling are recorded, handed out and saved as
// they came, like any other.
TEST_F(TrackerTest, UnusualPortsAndAddressesAreKeptAsTheyCame) {
    start();
    const struct {
        int64_t port;
        const char* address;
    } cases[] = {{70000, "10.0.0.1"}, {-1, "10.0.0.2"}, {6881, "010.0.0.3"}, {0, "10.0.0.4"}};
    std::string records;
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        Announce peer;
        peer.peerId = peerIdOf(static_cast<int>(n));
        peer.port = cases[n].port;
        peer.address = cases[n].address;
        // Asking for everything makes sure the peer just recorded is in its own answer, whatever
        // the earlier announces left in the cache.
        peer.numWant = -1;
        const HttpResponse answer = send(peer);
        const std::string entry = "d2:ip" + std::to_string(std::strlen(cases[n].address)) + ":" + cases[n].address +
                                  "7:peer id20:" + peer.peerId + "4:porti" + std::to_string(cases[n].port) + "ee";
        EXPECT_NE(answer.text.find(entry), std::string::npos) << answer.text;
        // The saved record differs from the handed-out entry: it adds downloaded, left and
        // uploaded and has no peer id inside, since that is its key. Records are appended in the
        // order of n, which must also be the order of the keys in the saved state.
        records += "20:" + peer.peerId + "d10:downloadedi0e2:ip" + std::to_string(std::strlen(cases[n].address)) +
                   ":" + cases[n].address + "4:lefti1000e4:porti" + std::to_string(cases[n].port) +
                   "e8:uploadedi0ee";
    }
    // The last two e's close the torrent's dictionary and the table around it, so the comparison
    // also shows that no other torrent or peer was saved.
    EXPECT_EQ(tracker->stateBytes(), "d20:" + Announce{}.infoHash + "d" + records + "ee");

    Announce stopped;
    stopped.peerId = peerIdOf(2);
    stopped.address = "10.0.0.3";  // the same address in its usual spelling is another text
    stopped.event = "stopped";
    send(stopped);
    EXPECT_NE(recordOf(*tracker, stopped.infoHash, stopped.peerId), nullptr);
    stopped.address = "010.0.0.3";
    send(stopped);
    EXPECT_EQ(recordOf(*tracker, stopped.infoHash, stopped.peerId), nullptr);
}
