#include <string>
#include <vector>

#include "db/db_connection.h"
#include "tracker/tracker_test_support.h"

using namespace trackertest;

namespace {

const std::string kTracker = "http://localhost:6969/announce";

class StatisticsPushTest : public DatabaseTrackerTest {
protected:
    void addRow(char torrent) {
        db->run("insert into statsTable (completed, connected, transferred, trackerAndinfo) values (9, 9, 3, '" +
                keyOf(torrent) + "')");
    }

    static std::string keyOf(char torrent) { return kTracker + "|" + toHex(std::string(20, torrent)); }

    std::string row(char torrent) {
        std::string text = db->run("select completed, connected, transferred from statsTable where trackerAndinfo='" +
                                   keyOf(torrent) + "'");
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    void announce(char torrent, int peer, int64_t left, std::optional<std::string> event = std::nullopt) {
        Announce a;
        a.infoHash = std::string(20, torrent);
        a.peerId = peerIdOf(peer);
        a.left = left;
        a.event = std::move(event);
        a.numWant = 0;
        send(a);
    }

};

}  // namespace

TEST_F(StatisticsPushTest, EveryTorrentIsWrittenWithItsCounts) {
    startWithDatabase();
    for (char torrent : {'a', 'b', 'c'}) addRow(torrent);
    announce('a', 0, 0);
    announce('a', 1, 0);
    announce('a', 2, 1000);
    announce('b', 0, 5);
    announce('b', 0, 5, "stopped");  // 'b' keeps an empty peer dictionary
    settle();

    testing::internal::CaptureStdout();
    tracker->pushStatistics();
    const std::string out = capturedStdout();
    EXPECT_EQ(row('a'), "2|1|3");
    EXPECT_EQ(row('b'), "0|0|3");
    EXPECT_EQ(row('c'), "9|9|3");  // not tracked: untouched
    EXPECT_NE(logText().find("] zdUpdate !\r\n"), std::string::npos);
    EXPECT_EQ(logText().find("Execute error"), std::string::npos);
    // one statement per torrent on the console, in key order
    const auto first = out.find("update statsTable set completed=2, connected=1 ,ltime='");
    const auto second = out.find("update statsTable set completed=0, connected=0 ,ltime='");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
    EXPECT_NE(out.find("' where trackerAndinfo='" + keyOf('a') + "' \r\n"), std::string::npos);
}

TEST_F(StatisticsPushTest, EmptyTableSendsNoStatement) {
    startWithDatabase();
    testing::internal::CaptureStdout();
    tracker->pushStatistics();
    EXPECT_EQ(capturedStdout().find("update "), std::string::npos);
    EXPECT_NE(logText().find("] zdUpdate !\r\n"), std::string::npos);
    settle();
    EXPECT_FALSE(theDbConnection->connected());
}

TEST_F(StatisticsPushTest, FailedUpdateIsLoggedWithItsStatementAndThePushGoesOn) {
    startWithDatabase();
    for (char torrent : {'a', 'b', 'c'}) addRow(torrent);
    db->run("create trigger refuse before update on statsTable when old.trackerAndinfo='" + keyOf('b') +
            "' begin select raise(abort, 'refused by trigger'); end");
    for (char torrent : {'a', 'b', 'c'}) announce(torrent, 0, 0);
    tracker->pushStatistics();
    EXPECT_EQ(row('a'), "1|0|3");
    EXPECT_EQ(row('b'), "9|9|3");
    EXPECT_EQ(row('c'), "1|0|3");
    const std::string log = logText();
    const auto error = log.find("] Execute error:\r\n  ");
    ASSERT_NE(error, std::string::npos);
    EXPECT_NE(log.find("refused by trigger"), std::string::npos);
    EXPECT_NE(log.find("\r\n while:(update statsTable set completed=1, connected=0 ,ltime='", error), std::string::npos);
    EXPECT_NE(log.find("' where trackerAndinfo='" + keyOf('b') + "' )\r\n", error), std::string::npos);
    EXPECT_EQ(log.find("Execute error", error + 20), std::string::npos);
}

// The push opens a closed connection itself, so the rows are written also with db_keepconnect off
// or after maintenance closed the kept connection; it leaves the connection as the setting says.
TEST_F(StatisticsPushTest, ClosedConnectionIsOpenedForThePush) {
    for (int keep : {0, 1}) {
        startWithDatabase({"db_keepconnect = " + std::to_string(keep)});
        db->run("delete from statsTable");
        addRow('a');
        announce('a', 0, 0);
        theDbConnection->disconnect();
        tracker->pushStatistics();
        EXPECT_EQ(row('a'), "1|0|3") << keep;
        settle();
        EXPECT_EQ(theDbConnection->connected(), keep == 1);
        EXPECT_EQ(logText().find("Execute error"), std::string::npos);
        tracker.reset();
    }
}

TEST_F(StatisticsPushTest, ExpiryPassPushesTheSurvivorsCounts) {
    startWithDatabase({"db_zhudong_update = 1", "downloader_timeout_interval = 100"});
    addRow('a');
    announce('a', 0, 0);  // at 0: older than the first pass's mark of 1
    advance(5);
    announce('a', 1, 700);
    advance(96);
    tracker->periodicUpdate();
    EXPECT_EQ(row('a'), "0|1|3");
}

// A large table is gathered a slice of slots a turn; when the table grows between two slices
// (its torrents move to other slots) the gathering starts again, so no torrent is missed.
TEST_F(StatisticsPushTest, PushGatheredOverTurnsMissesNoTorrent) {
    startWithDatabase({"bt_debug = 0"});
    db->run("delete from statsTable");
    // Info hashes as big-endian numbers, the rows' keys written by SQLite's own hex.
    const auto hashOf = [](uint32_t n) {
        std::string hash(20, '\0');
        for (int i = 0; i < 4; ++i) hash[19 - i] = static_cast<char>(n >> (8 * i));
        return hash;
    };
    db->run("with recursive n(i) as (select 0 union all select i + 1 from n where i < 19999) "
            "insert into statsTable (completed, connected, transferred, trackerAndinfo) "
            "select 9, 9, 3, '" + kTracker + "|' || printf('%040x', i) from n");
    const auto announceTorrents = [&](uint32_t from, uint32_t to) {
        Announce a;
        a.left = 100;
        a.numWant = 0;
        for (uint32_t n = from; n < to; ++n) {
            a.infoHash = hashOf(n);
            send(a);
        }
    };
    const auto rowsWithTheirCounts = [&] {
        return std::stoul(db->run("select count(*) from statsTable where completed = 0 and connected = 1"));
    };
    const auto turns = [&] {
        for (int turn = 0; turn < 10; ++turn) tracker->periodicUpdate();
        settle();
    };
    // 10,000 torrents fill more than one slice; the first is gathered as the push starts.
    announceTorrents(0, 10000);
    tracker->startPush();
    settle();
    EXPECT_EQ(rowsWithTheirCounts(), 0u);
    turns();
    EXPECT_EQ(rowsWithTheirCounts(), 10000u);

    db->run("update statsTable set connected = 9");
    tracker->startPush();
    announceTorrents(10000, 20000);  // the table grows between the slices
    turns();
    EXPECT_EQ(rowsWithTheirCounts(), 20000u);
}

// Info hashes of any length keep their own bytes and counts, in the order added.
TEST(PushSnapshotTest, HashesOfAnyLengthKeepTheirBytesAndCounts) {
    PushSnapshot snapshot;
    snapshot.reserve(1);
    const std::vector<std::pair<std::string, PeerCounts>> torrents = {
        {std::string(20, 'a'), {2, 1}}, {"", {0, 0}}, {"short", {1, 0}}, {std::string(33, 'z'), {0, 7}}};
    for (const auto& [hash, counts] : torrents) snapshot.add(hash, counts);
    ASSERT_EQ(snapshot.size(), torrents.size());
    for (std::size_t i = 0; i < torrents.size(); ++i) {
        const PushSnapshot::Entry& entry = snapshot.entries()[i];
        EXPECT_EQ(snapshot.infoHash(entry), torrents[i].first);
        EXPECT_EQ(entry.counts.seeders, torrents[i].second.seeders);
        EXPECT_EQ(entry.counts.downloaders, torrents[i].second.downloaders);
    }
}
