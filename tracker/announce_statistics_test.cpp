/*
 * Sends announces to a running tracker and checks what they leave in the statistics table, in the
 * log and in the journal. Each test starts the tracker with its own settings, announces numbered
 * peers, and reads the row back through the fixture's own database connection, which is separate
 * from the tracker's. Tests that look at the tracker's connection or its journal call settle
 * first. The last group turns the journal on and restarts the tracker, once on a journal file
 * written by hand, to see which units are applied again.
 */
#include <string>
#include <string_view>
#include <vector>

#include "db/db_connection.h"
#include "tracker/statistics_journal.h"
#include "tracker/tracker_test_support.h"

using namespace trackertest;

namespace {

// Has to equal the tracker setting in force when a test gives none, since the expected keys are
// built from it.
const std::string kTracker = "http://localhost:6969/announce";

class AnnounceStatisticsTest : public DatabaseTrackerTest {
protected:
    // completed|connected|transferred of the row keyed by `key`, or "" when there is none.
    std::string row(const std::string& key, const std::string& table = "statsTable") {
        // The key is put into the SQL text as it is, so a quote in it must already be doubled. The
        // columns come back joined by "|" with a newline at the end, which is stripped below.
        std::string text = db->run("select completed, connected, transferred from " + table +
                                   " where trackerAndinfo='" + key + "'");
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    std::string keyOf(const std::string& infoHash, const std::string& trackerText = kTracker) {
        return trackerText + "|" + toHex(infoHash);
    }

    // The same peer number gives the same peer id, so a second call moves that peer on instead of
    // adding one. A left of 0 makes it a seeder, and no event makes a regular announce. No peers
    // are asked for, as the answer is not looked at.
    void announce(int peer, int64_t left, std::optional<std::string> event, std::string infoHash = std::string(20, 'h')) {
        Announce a;
        a.infoHash = std::move(infoHash);
        a.peerId = peerIdOf(peer);
        a.left = left;
        a.event = std::move(event);
        a.numWant = 0;
        send(a);
    }

};

// The log line that holds a statement starting with `prefix`, with its time replaced by "T".
std::string loggedStatement(const std::string& log, const std::string& prefix) {
    // The "] " before the prefix ties the match to the start of a message. The first match wins,
    // so a test with several updates needs a prefix long enough to tell them apart, such as one
    // that includes the new count.
    const auto at = log.find("] " + prefix);
    if (at == std::string::npos) return "";
    const auto end = log.find("\r\n", at);
    std::string line = log.substr(at + 2, end - at - 2);
    // Every quoted 'YYYY-MM-DD hh:mm:ss' becomes 'T'.
    constexpr std::string_view kShape = "'dddd-dd-dd dd:dd:dd'";
    // Replacing 21 characters by 3 shortens the line, so the bound is worked out from its current
    // length on each pass.
    for (std::size_t i = 0; i + kShape.size() <= line.size(); ++i) {
        bool matches = true;
        for (std::size_t j = 0; j < kShape.size() && matches; ++j) {
            const char c = line[i + j];
            // In the shape a d stands for one digit, and every other character must match exactly.
            matches = kShape[j] == 'd' ? (c >= '0' && c <= '9') : c == kShape[j];
        }
        if (matches) line.replace(i, kShape.size(), "'T'");
    }
    return line;
}

}  // namespace

TEST_F(AnnounceStatisticsTest, StartedInsertsARowThenUpdatesIt) {
    startWithDatabase();
    const std::string key = keyOf(std::string(20, 'h'));
    announce(0, 100, "started");
    EXPECT_EQ(row(key), "0|1|0");
    EXPECT_EQ(loggedStatement(logText(), "insert into"),
              "insert into statsTable (completed,connected,transferred,trackerAndinfo,ltime) values (0,1,0,'" + key +
                  "','T') ");
    // A value the tracker would not write itself: it shows that the second "started" updates the
    // counts and leaves transferred alone, giving 1|1|7.
    db->run("update statsTable set transferred=7");

    announce(1, 0, "started");
    EXPECT_EQ(row(key), "1|1|7");
    EXPECT_EQ(loggedStatement(logText(), "update statsTable"),
              "update statsTable set completed=1, connected=1, ltime='T' where trackerAndinfo='" + key + "' ");
    EXPECT_EQ(logText().find("Execute error"), std::string::npos);
    EXPECT_EQ(db->run("select count(*) from statsTable"), "1\n");
}

TEST_F(AnnounceStatisticsTest, CompletedCountsTheNewSeederAndAddsATransfer) {
    startWithDatabase();
    const std::string key = keyOf(std::string(20, 'h'));
    // The four regular announces write nothing but are counted when peer 4 starts: two seeders and
    // three downloaders. When peer 4 completes it changes sides, giving 3 and 2, and transferred
    // goes from 4 to 5.
    announce(0, 0, std::nullopt);
    announce(1, 0, std::nullopt);
    announce(2, 500, std::nullopt);
    announce(3, 500, std::nullopt);
    announce(4, 500, "started");
    EXPECT_EQ(row(key), "2|3|0");
    db->run("update statsTable set transferred=4");

    announce(4, 0, "completed");
    EXPECT_EQ(row(key), "3|2|5");
    EXPECT_EQ(loggedStatement(logText(), "update statsTable set completed=3"),
              "update statsTable set completed=3, connected=2, transferred=transferred+1 ,ltime='T' where "
              "trackerAndinfo='" +
                  key + "'");
}

TEST_F(AnnounceStatisticsTest, StoppedOfTheLastPeerWritesZeros) {
    startWithDatabase();
    const std::string key = keyOf(std::string(20, 'h'));
    announce(0, 300, "started");
    // The peer is removed before the counting, so the row stays but holds zeros.
    announce(0, 300, "stopped");
    EXPECT_EQ(row(key), "0|0|0");
    EXPECT_EQ(loggedStatement(logText(), "update statsTable set completed=0"),
              "update statsTable set completed=0, connected=0 ,ltime='T' where trackerAndinfo='" + key + "' ");
}

// A "completed" or "stopped" whose row does not exist (its "started" was never written, or given up
// past the queue's bound) inserts the row the way "started" does; a completed download is then
// counted in it. Before, the update touched no row, reported success, and the count was lost.
TEST_F(AnnounceStatisticsTest, CompletedOrStoppedWithoutARowInsertsIt) {
    startWithDatabase();
    const std::string completedKey = keyOf(std::string(20, 'c'));
    const std::string stoppedKey = keyOf(std::string(20, 's'));
    announce(0, 0, "completed", std::string(20, 'c'));
    announce(1, 300, "stopped", std::string(20, 's'));
    announce(2, 0, "completed", std::string(20, 'c'));
    settle();
    // Peers 0 and 2 both have nothing left and both completed, hence two seeders and two
    // transfers.
    EXPECT_EQ(row(completedKey), "2|0|2");
    EXPECT_EQ(row(stoppedKey), "0|0|0");
    EXPECT_EQ(logText().find("Execute error"), std::string::npos);
}

TEST_F(AnnounceStatisticsTest, RegularAnnouncesNeverReachTheDatabase) {
    startWithDatabase();
    announce(0, 0, std::nullopt);
    EXPECT_EQ(db->run("select count(*) from statsTable"), "0\n");
    settle();
    // Not even a connection is opened for a regular announce.
    EXPECT_FALSE(theDbConnection->connected());
}

TEST_F(AnnounceStatisticsTest, RowsAreKeyedByThisTrackersSetting) {
    // The same info hash under another tracker's address: its row must keep its zeros while this
    // tracker adds a row of its own.
    const std::string registered = "http://elsewhere.example/announce|" + toHex(std::string(20, 'h'));
    db->run("insert into statsTable (trackerAndinfo) values ('" + registered + "')");
    startWithDatabase({"tracker = http://mine.example/announce"});
    announce(0, 10, "started");
    EXPECT_EQ(row(registered), "0|0|0");
    EXPECT_EQ(row(keyOf(std::string(20, 'h'), "http://mine.example/announce")), "0|1|0");
}

TEST_F(AnnounceStatisticsTest, ShortInfoHashIsKeyedAsError) {
    startWithDatabase();
    announce(0, 10, "started", std::string(19, 'h'));
    // A hash of 19 bytes has no hex form, and the word "error" takes its place in the key.
    EXPECT_EQ(row(kTracker + "|error"), "0|1|0");
}

TEST_F(AnnounceStatisticsTest, ConfiguredTableNameIsUsedByEveryStatement) {
    // The condition 0 matches no row, so this copies the columns only and the new table starts
    // empty.
    db->run("create table peerStats as select * from statsTable where 0");
    startWithDatabase({"stats_table_name = peerStats"});
    const std::string key = keyOf(std::string(20, 'h'));
    announce(0, 10, "started");
    announce(0, 0, "completed");
    // One peer going from downloader to seeder: the insert, the lookup and the update all have to
    // hit this table to give 1|0|1.
    EXPECT_EQ(row(key, "peerStats"), "1|0|1");
    EXPECT_EQ(db->run("select count(*) from statsTable"), "0\n");
}

TEST_F(AnnounceStatisticsTest, TrackerWithAQuoteStillFindsItsRow) {
    startWithDatabase({"tracker = http://it's.example/announce"});
    // The quote is doubled because row puts the key inside a literal; the stored key has a single
    // one.
    const std::string key = keyOf(std::string(20, 'h'), "http://it''s.example/announce");
    announce(0, 10, "started");
    EXPECT_EQ(row(key), "0|1|0");
    announce(0, 0, "completed");
    EXPECT_EQ(row(key), "1|0|1");
    EXPECT_EQ(logText().find("Execute error"), std::string::npos);
}

TEST_F(AnnounceStatisticsTest, LongSettingsAreWrittenInFull) {
    // The address is 324 characters and the key 365 with the separator and the hash. A key cut
    // short anywhere would not be found by row.
    const std::string longTracker = "http://" + std::string(300, 't') + ".example/announce";
    startWithDatabase({"tracker = " + longTracker});
    announce(0, 10, "started");
    EXPECT_EQ(row(keyOf(std::string(20, 'h'), longTracker)), "0|1|0");
}

// The database being out of reach is an outage: the announce is answered, the row waits for the
// reconnect (its attempts are logged), and no statement is reported failed.
TEST_F(AnnounceStatisticsTest, UnreachableDatabaseKeepsTheRowAndTheAnnounceIsAnswered) {
    // The data source name does not exist, so every connection attempt fails.
    start({"db_dsn = nosuchdsn"});
    Announce a;
    a.event = "started";
    const HttpResponse response = send(a);
    EXPECT_EQ(response.text.rfind("HTTP/1.1 200 OK\n", 0), 0u);
    const std::string log = logText();
    EXPECT_NE(log.find("] Database connection failed: [unixODBC][Driver Manager]Data source name not found"),
              std::string::npos);
    EXPECT_EQ(log.find("Execute error"), std::string::npos);
    const DbCounters counters = tracker->databaseCounters();
    EXPECT_EQ(counters.waiting, 1u);
    // At least one, because further attempts may have been made by the time the counters are read.
    EXPECT_GE(counters.reconnects, 1u);
}

TEST_F(AnnounceStatisticsTest, KeepConnectDecidesWhetherTheConnectionStaysOpen) {
    for (int keep : {0, 1}) {
        startWithDatabase({"db_keepconnect = " + std::to_string(keep)});
        announce(0, 10, "started");
        // The connection is closed only after the row is written, so the state is read once the
        // work is done.
        settle();
        EXPECT_EQ(theDbConnection->connected(), keep == 1);
        // Ends this tracker before the next round starts one with the other setting.
        tracker.reset();
    }
}

TEST_F(AnnounceStatisticsTest, QuietModeLogsOnlyFailures) {
    startWithDatabase({"bt_debug = 0"});
    announce(0, 10, "started");
    EXPECT_EQ(logText().find("insert into"), std::string::npos);
    // Makes the next statement fail: the error must be logged even in quiet mode, but without the
    // statement's text.
    db->run("drop table statsTable");
    announce(0, 0, "completed");
    EXPECT_NE(logText().find("] Execute error:  "), std::string::npos);
    EXPECT_EQ(logText().find("update "), std::string::npos);
}

namespace {

// With db_journal on every answered "completed" lands once, its number recorded in the tracker's
// own row of trackerJournal, and the journal is emptied once the database has the units.
TEST_F(AnnounceStatisticsTest, JournaledCompletionsLandOnceAndTheLedgerRecordsThem) {
    startWithDatabase({"db_journal = 1"});
    const std::string key = keyOf(std::string(20, 'h'));
    for (int peer = 0; peer < 3; ++peer) announce(peer, 0, "completed");
    settle();
    EXPECT_EQ(row(key), "3|0|3");
    const std::string ledger = db->run("select journal, applied from trackerJournal");
    // Position 0 means that the ledger's first row begins with this tracker's journal id.
    EXPECT_EQ(ledger.find(tracker->statisticsJournal()->id() + "|"), 0u) << ledger;
    // The tracker is ended before its journal file is read, so the file is in its final state.
    tracker.reset();
    EXPECT_TRUE(decodeJournal(readFile("dstate.btc.journal")).records.empty());
}

// A restart replays what the journal holds: units the database already applied (their commit
// landed but its reply was lost, or the journal was not yet shrunk) are skipped, the others written
// once, and a record torn by a crash is never applied.
TEST_F(AnnounceStatisticsTest, ARestartReplaysTheJournalAndSkipsWhatLanded) {
    startWithDatabase({"db_journal = 1"});
    const std::string infoHash(20, 'h');
    const std::string key = keyOf(infoHash);
    announce(0, 0, "completed");
    settle();
    // Read while the tracker still exists. The journal written below must carry the same id, or
    // the ledger's applied number would not be compared with its records.
    const std::string id = tracker->statisticsJournal()->id();
    tracker.reset();
    std::string applied = db->run("select applied from trackerJournal where journal='" + id + "'");
    applied.pop_back();
    const std::uint64_t last = std::stoull(applied);
    JournalRecord record;
    record.event = StatisticsEvent::Completed;
    record.counts = PeerCounts{1, 0};
    record.infoHash = infoHash;
    std::string journal = encodeJournalHeader(id);
    // The first record repeats the number already applied and must be skipped; the second is new
    // and must be written.
    for (const std::uint64_t sequence : {last, last + 1}) {
        record.sequence = sequence;
        journal += encodeJournalRecord(record);
    }
    record.sequence = last + 2;
    const std::string torn = encodeJournalRecord(record);
    // Without its last three bytes the third record is incomplete, as after a crash in the middle
    // of a write.
    journal += torn.substr(0, torn.size() - 3);
    writeFile("dstate.btc.journal", journal);

    startWithDatabase({"db_journal = 1"});
    settle();
    // One transfer from the first run and one from the replay. Applying the repeated record as
    // well would give 3, and the torn one 4.
    EXPECT_EQ(row(key), "1|0|2");
    EXPECT_EQ(tracker->databaseCounters().skipped, 1u);
    EXPECT_NE(logText().find("bytes after the last whole record dropped"), std::string::npos);
}

// A site's database made before the journal lacks its table: the tracker adds it once.
TEST_F(AnnounceStatisticsTest, AnExistingDatabaseGetsTheLedgerTableOnce) {
    db->run("drop table trackerJournal");
    startWithDatabase({"db_journal = 1"});
    announce(0, 0, "completed");
    settle();
    tracker.reset();
    startWithDatabase({"db_journal = 1"});
    announce(1, 0, "completed");
    settle();
    // The second tracker knows only its own seeder, so completed is 1, while transferred adds up
    // over both runs.
    EXPECT_EQ(row(keyOf(std::string(20, 'h'))), "1|0|2");
    const std::string log = logText();
    const auto first = log.find("table trackerJournal created");
    ASSERT_NE(first, std::string::npos);
    // The log covers both runs, so a second creation message would mean that the restart did not
    // see the table.
    EXPECT_EQ(log.find("table trackerJournal created", first + 1), std::string::npos);
}

}  // namespace
