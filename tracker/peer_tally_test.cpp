// The kept counts of seeders, downloaders and address families (each torrent's and the tracker's
// totals) against a walk over the peers, after random runs of announces, stops, expiry passes and
// restarts from the state file.
#include <cstdio>
#include <random>
#include <string>

#include "tracker/tracker_test_support.h"

using namespace trackertest;

namespace {

// The counts a walk over every peer gives.
PeerTally walkedTally(const TorrentPeers& peers) {
    PeerTally tally;
    for (const Peer& peer : peers) {
        ++tally.peers;
        if (peer.isIpv6) ++tally.ipv6;
        int64_t left = 0;
        if (!peers.leftOf(peer, left)) continue;
        ++(left == 0 ? tally.seeders : tally.downloaders);
    }
    return tally;
}

void expectKeptCountsMatchAWalk(const Tracker& tracker, const std::string& when) {
    PeerTally total;
    for (const TorrentPeers& peers : tracker.peerTable()) {
        const PeerTally walked = walkedTally(peers);
        EXPECT_EQ(peers.tally(), walked) << when << ", torrent " << toHex(peers.infoHash());
        total += walked;
    }
    EXPECT_EQ(tracker.peerTotals(), total) << when;
}

struct RandomRun {
    const char* name;
    unsigned seed;
    int steps;
    int torrents;
    int peerIds;       // ids drawn from this many, so peers come back and change
    int stopPercent;   // share of announces that are "stopped"
    int expiryEvery;   // an expiry pass after this many announces
    bool restartHalfway;
};

const RandomRun kRuns[] = {
    {"few torrents, many returning peers", 1, 3000, 3, 40, 15, 200, false},
    {"many small torrents", 2, 3000, 200, 8, 10, 300, false},
    {"mostly stops", 3, 2000, 5, 30, 60, 150, false},
    {"large torrent above the direct search", 4, 4000, 1, 400, 5, 500, false},
    {"restart from the state file halfway", 5, 3000, 20, 25, 15, 250, true},
};

// Client addresses: compact IPv4 and IPv6 records, and texts the compact fields cannot give back
// (kept as whole records).
const char* const kAddresses[] = {"10.0.0.1", "192.168.7.200", "2001:db8::1", "::ffff:10.1.2.3", "010.0.0.3",
                                  "2001:DB8::2"};

}  // namespace

TEST_F(TrackerTest, KeptCountsEqualAWalkAfterRandomAnnouncesStopsAndExpiry) {
    for (const RandomRun& run : kRuns) {
        SCOPED_TRACE(run.name);
        std::filesystem::remove("dstate.btc");
        start({"bt_debug = 0"});
        std::mt19937 random(run.seed);
        const auto draw = [&random](int below) { return static_cast<int>(random() % static_cast<unsigned>(below)); };
        for (int step = 1; step <= run.steps; ++step) {
            Announce announce;
            announce.infoHash = std::string(19, 't') + static_cast<char>(draw(run.torrents));
            char id[21];
            std::snprintf(id, sizeof id, "-TT0001-%012d", draw(run.peerIds));
            announce.peerId = id;
            announce.address = kAddresses[draw(std::size(kAddresses))];
            announce.numWant = 0;
            announce.port = draw(20) == 0 ? 70000 : 6881 + draw(100);
            // A negative "left" counts as a download, but makes the state file refused at a restart;
            // amounts beyond 2^39 are kept beside the peer's record.
            const int left = draw(5);
            announce.left = left == 0                           ? 0
                            : left == 1 && !run.restartHalfway ? -5
                            : left == 2                         ? (int64_t{1} << 45) + draw(10)
                                                                : 1 + draw(1'000'000);
            announce.uploaded = draw(8) == 0 ? int64_t{1} << 50 : draw(1'000'000);
            if (draw(100) < run.stopPercent) announce.event = "stopped";
            send(announce);
            if (draw(10) == 0) advance(1);

            if (step % run.expiryEvery == 0) {
                tracker->expireDownloaders();
                expectKeptCountsMatchAWalk(*tracker, "after the expiry pass at step " + std::to_string(step));
            }
            if (run.restartHalfway && step == run.steps / 2) {
                tracker->saveState();
                tracker.reset();
                tracker = std::make_unique<Tracker>();
                ASSERT_FALSE(tracker->peerTable().empty());
                expectKeptCountsMatchAWalk(*tracker, "after the restart");
            }
        }
        expectKeptCountsMatchAWalk(*tracker, "at the end");
        EXPECT_GT(tracker->peerTotals().peers, 0u);
        tracker.reset();
    }
}
