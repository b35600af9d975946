#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "db/db_connection.h"
#include "tracker/tracker_test_support.h"

using namespace trackertest;

namespace {

std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// Announces `count` peers of one torrent, ids peerIdOf(first...).
void announcePeers(Tracker& tracker, char torrent, int first, int count) {
    for (int n = first; n < first + count; ++n) {
        Announce announce;
        announce.infoHash = std::string(20, torrent);
        announce.peerId = peerIdOf(n);
        announce.numWant = 0;
        tracker.handleRequest(announce.request());
    }
}

bool hasPeer(const Tracker& tracker, char torrent, int n) {
    const TorrentPeers* peers = tracker.peerTable().find(std::string(20, torrent));
    return peers != nullptr && peers->find(peerIdOf(n)) != nullptr;
}

// The torrent's count of peers; -1 when it is not tracked.
long peerCount(const Tracker& tracker, char torrent) {
    const TorrentPeers* peers = tracker.peerTable().find(std::string(20, torrent));
    return peers != nullptr ? static_cast<long>(peers->size()) : -1;
}

// Makes every write beyond `bytes` of any file fail (EFBIG) while alive.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        previousHandler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved_;
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, previousHandler_);
    }

private:
    rlimit saved_{};
    sighandler_t previousHandler_;
};

}  // namespace

TEST_F(TrackerTest, StateFileIsSavedOnTheFirstUpdateAfterEachPeriod) {
    start({"save_dfile_interval = 300"});
    announcePeers(*tracker, 'a', 0, 2);
    advance(300);
    tracker->periodicUpdate();
    EXPECT_FALSE(std::filesystem::exists("dstate.btc"));

    advance(1);
    testing::internal::CaptureStdout();
    tracker->periodicUpdate();
    EXPECT_NE(capturedStdout().find("saving dfile (dstate.btc)\r\n"), std::string::npos);
    EXPECT_EQ(readFile("dstate.btc"), tracker->stateBytes());
    EXPECT_FALSE(std::filesystem::exists("dstate.btc.tmp"));

    announcePeers(*tracker, 'b', 5, 1);
    advance(300);
    tracker->periodicUpdate();
    EXPECT_NE(readFile("dstate.btc"), tracker->stateBytes());
    advance(1);
    tracker->periodicUpdate();
    EXPECT_EQ(readFile("dstate.btc"), tracker->stateBytes());
}

TEST_F(TrackerTest, LargeTableIsSavedApartFromTheLoopAsItStoodWhenTheSaveStarted) {
    start({"save_dfile_interval = 300"});
    tracker->setBackgroundSaveFrom(1);
    announcePeers(*tracker, 'a', 0, 30);
    const std::string atStart = tracker->stateBytes();
    advance(301);
    tracker->periodicUpdate();
    EXPECT_EQ(tracker->nextDueTime(), secondsSinceStart());  // looks for the end once a second
    announcePeers(*tracker, 'b', 30, 2);  // after the snapshot: not in this save
    ASSERT_TRUE(tracker->waitForSave());
    EXPECT_EQ(readFile("dstate.btc"), atStart);
    EXPECT_FALSE(std::filesystem::exists("dstate.btc.tmp"));

    // The clean stop waits for a save under way, then saves everything.
    advance(301);
    tracker->periodicUpdate();
    announcePeers(*tracker, 'c', 40, 1);
    tracker->stop(std::chrono::milliseconds(0));
    EXPECT_EQ(readFile("dstate.btc"), tracker->stateBytes());
    EXPECT_FALSE(tracker->waitForSave());
}

TEST_F(TrackerTest, RestartRestoresThePeersOfTheLastSave) {
    start({"dfile = peers.btc"});
    announcePeers(*tracker, 'a', 0, 3);
    announcePeers(*tracker, 'b', 3, 1);
    tracker->saveState();
    const std::string saved = tracker->stateBytes();
    announcePeers(*tracker, 'c', 7, 1);  // after the save: lost by the restart
    tracker.reset();

    tracker = std::make_unique<Tracker>();
    EXPECT_EQ(tracker->stateBytes(), saved);
    EXPECT_EQ(tracker->peerTable().size(), 2u);
}

TEST_F(TrackerTest, StaleTemporaryFileOfAnInterruptedSaveIsIgnored) {
    start();
    announcePeers(*tracker, 'a', 0, 2);
    tracker->saveState();
    const std::string saved = readFile("dstate.btc");
    writeFile("dstate.btc.tmp", saved.substr(0, saved.size() / 2));  // a save cut off before its rename
    tracker.reset();

    tracker = std::make_unique<Tracker>();
    EXPECT_EQ(tracker->stateBytes(), saved);
    tracker->saveState();
    EXPECT_EQ(readFile("dstate.btc"), saved);
    EXPECT_FALSE(std::filesystem::exists("dstate.btc.tmp"));
}

TEST_F(TrackerTest, FailedSaveLeavesThePreviousFileWhole) {
    start();
    announcePeers(*tracker, 'a', 0, 2);
    tracker->saveState();
    const std::string saved = readFile("dstate.btc");
    announcePeers(*tracker, 'b', 2, 40);
    const std::string logBefore = logText();

    {  // the disk fills up part of the way through the write
        FileSizeLimit limit(saved.size() + 10);
        tracker->saveState();
    }
    EXPECT_EQ(readFile("dstate.btc"), saved);
    EXPECT_FALSE(std::filesystem::exists("dstate.btc.tmp"));

    std::filesystem::create_directory("dstate.btc.tmp");  // the temporary file cannot be created
    tracker->saveState();
    EXPECT_EQ(readFile("dstate.btc"), saved);
    std::filesystem::remove("dstate.btc.tmp");
    EXPECT_EQ(logText(), logBefore);  // no message

    tracker->saveState();
    EXPECT_EQ(readFile("dstate.btc"), tracker->stateBytes());
}

TEST_F(TrackerTest, SaveIntoAMissingFolderIsSkippedSilently) {
    start({"dfile = nosuchfolder/dstate.btc"});
    announcePeers(*tracker, 'a', 0, 1);
    tracker->saveState();
    EXPECT_FALSE(std::filesystem::exists("nosuchfolder"));
}

TEST_F(TrackerTest, SavedFileIsTheEncodingOfTheTableAndEmptyTorrentsStay) {
    start();
    announcePeers(*tracker, 'a', 0, 1);
    Announce stop;
    stop.infoHash = std::string(20, 'a');
    stop.peerId = peerIdOf(0);
    stop.event = "stopped";
    tracker->handleRequest(stop.request());
    tracker->saveState();
    EXPECT_EQ(readFile("dstate.btc"), "d20:" + std::string(20, 'a') + "dee");

    // accepted at the next start, dropped by the first expiry pass
    tracker.reset();
    start({"downloader_timeout_interval = 10"});
    EXPECT_EQ(tracker->peerTable().size(), 1u);
    advance(11);
    tracker->periodicUpdate();
    EXPECT_TRUE(tracker->peerTable().empty());
}

TEST_F(TrackerTest, SilentPeerSurvivesOnePassAndIsDroppedByTheNext) {
    start({"downloader_timeout_interval = 2700"});
    advance(2690);
    announcePeers(*tracker, 'a', 0, 1);  // 10 seconds before the first pass
    advance(11);
    tracker->periodicUpdate();  // pass at 2701
    EXPECT_TRUE(hasPeer(*tracker, 'a', 0));
    advance(2700);
    tracker->periodicUpdate();  // 2701 + 2700 is not later than the due time
    EXPECT_TRUE(hasPeer(*tracker, 'a', 0));
    advance(1);
    tracker->periodicUpdate();
    EXPECT_FALSE(hasPeer(*tracker, 'a', 0));
    EXPECT_TRUE(tracker->peerTable().empty());
}

TEST_F(TrackerTest, PeerAnnouncingAgainBetweenPassesSurvives) {
    start({"downloader_timeout_interval = 100"});
    advance(5);
    announcePeers(*tracker, 'a', 0, 2);
    advance(96);
    tracker->periodicUpdate();  // pass at 101
    advance(50);
    announcePeers(*tracker, 'a', 0, 1);  // peer 0 again at 151
    advance(51);
    tracker->periodicUpdate();  // pass at 202: peer 1 silent since 5
    EXPECT_TRUE(hasPeer(*tracker, 'a', 0));
    EXPECT_FALSE(hasPeer(*tracker, 'a', 1));
}

// Restored peers carry the time 0 and are dropped by the first pass; the expiry line shows "-" for
// the counts such a record may lack.
TEST_F(TrackerTest, RestoredPeersAreDroppedByTheFirstPassAndLoggedWithPlaceholders) {
    AtomDictionary state;
    auto peers = std::make_unique<AtomDictionary>();
    for (int n = 0; n < 2; ++n) {
        auto record = std::make_unique<AtomDictionary>();
        record->setItem("ip", std::make_unique<AtomString>("10.2.2." + std::to_string(n)));
        record->setItem("port", std::make_unique<AtomLong>(2000));
        record->setItem("left", std::make_unique<AtomLong>(n));
        if (n == 1) record->setItem("uploaded", std::make_unique<AtomLong>(42));
        peers->setItem(peerIdOf(n), std::move(record));
    }
    state.setItem(std::string(20, '\x01'), std::move(peers));
    writeFile("dstate.btc", encode(state));

    start({"downloader_timeout_interval = 10"});
    advance(11);
    testing::internal::CaptureStdout();
    tracker->periodicUpdate();
    EXPECT_NE(capturedStdout().find("expiring downloaders\r\n"), std::string::npos);
    EXPECT_TRUE(tracker->peerTable().empty());

    const std::string hex = toHex(std::string(20, '\x01'));
    const std::string log = logText();
    const auto first = log.find("] ip:10.2.2.0,up:-,down:-,left:0,info_hash:" + hex + " timeout!!\r\n\r\n");
    const auto second = log.find("] ip:10.2.2.1,up:42,down:-,left:1,info_hash:" + hex + " timeout!!\r\n\r\n");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
}

TEST_F(TrackerTest, ExpiryLinesAreWrittenOnlyInVerboseMode) {
    start({"downloader_timeout_interval = 10", "bt_debug = 0"});
    advance(1);
    announcePeers(*tracker, 'a', 0, 1);
    advance(10);
    tracker->periodicUpdate();
    advance(11);
    tracker->periodicUpdate();
    EXPECT_TRUE(tracker->peerTable().empty());
    EXPECT_EQ(logText().find("timeout!!"), std::string::npos);
}

TEST_F(TrackerTest, ExpiryRemovesManyPeersInOnePassAndKeepsTheCache) {
    start({"downloader_timeout_interval = 100", "response_size = 1"});
    advance(2);
    announcePeers(*tracker, 'a', 0, 60);
    announcePeers(*tracker, 'b', 0, 3);
    Announce probe;
    probe.infoHash = std::string(20, 'b');
    probe.peerId = peerIdOf(0);
    tracker->handleRequest(probe.request());  // leaves 2 entries cached for 'b'
    advance(99);
    tracker->periodicUpdate();  // pass at 101: all announced at 2 or later survive
    EXPECT_EQ(peerCount(*tracker, 'a'), 60);
    advance(30);
    announcePeers(*tracker, 'a', 10, 5);  // 10..14 renewed at 131
    advance(71);
    tracker->periodicUpdate();  // pass at 202
    EXPECT_EQ(peerCount(*tracker, 'a'), 5);
    for (int n = 10; n < 15; ++n) EXPECT_TRUE(hasPeer(*tracker, 'a', n));
    EXPECT_EQ(peerCount(*tracker, 'b'), -1);
    const PeerQueue* cached = tracker->peerCache().find(std::string(20, 'b'));
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(cached->size(), 2u);
}

// A table larger than a slice: the pass goes on over several turns, each announce between them is
// answered from the table as it stands, and the outcome is that of the pass done at once: the same
// lines in info hash order, except for the torrents whose peers announced again in between.
TEST_F(TrackerTest, ExpiryOfALargeTableIsSpreadOverTurnsWithTheOutcomeOfOnePass) {
    constexpr int kTorrents = 12000;
    start({"downloader_timeout_interval = 100"});
    advance(2);
    std::vector<std::string> infoHashes;
    for (int n = 0; n < kTorrents; ++n) {
        Announce announce;
        announce.infoHash = std::string(16, 't') + std::string(reinterpret_cast<const char*>(&n), 4);
        announce.numWant = 0;
        tracker->handleRequest(announce.request());
        infoHashes.push_back(announce.infoHash);
    }
    advance(99);
    tracker->periodicUpdate();  // pass at 101: all announced at 2 survive
    advance(101);

    // Renewed between turns: the first torrent still full, and each turn one that the pass has
    // emptied but not dropped yet.
    std::vector<std::string> renewed;
    Announce again;
    again.numWant = 0;
    auto renew = [&](const std::string& infoHash) {
        again.infoHash = infoHash;
        tracker->handleRequest(again.request());
        renewed.push_back(infoHash);
    };
    tracker->periodicUpdate();  // pass at 202
    EXPECT_EQ(tracker->nextDueTime(), 0u) << "the pass goes on at the next turn";
    renew(infoHashes.front());
    int turns = 1;
    while (tracker->nextDueTime() == 0 && turns < 100) {
        for (const TorrentPeers& peers : tracker->peerTable()) {
            if (peers.isEmpty()) {
                renew(std::string(peers.infoHash()));
                break;
            }
        }
        tracker->periodicUpdate();
        ++turns;
    }
    EXPECT_GT(turns, 3);
    EXPECT_GT(renewed.size(), 1u);

    EXPECT_EQ(tracker->peerTable().size(), renewed.size());
    for (const std::string& infoHash : renewed) EXPECT_EQ(tracker->peerTable().find(infoHash)->size(), 1u);
    EXPECT_EQ(tracker->peerTotals().peers, renewed.size());

    // The first renewed torrent was never silent when its peers were looked at; the others were.
    std::vector<std::string> expected;
    for (const std::string& infoHash : infoHashes) {
        if (infoHash != renewed.front()) expected.push_back(toHex(infoHash));
    }
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> logged;
    const std::string log = logText();
    const std::string key = "info_hash:";
    for (auto at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
        logged.push_back(log.substr(at + key.size(), 40));
    }
    EXPECT_EQ(logged, expected);
}

TEST_F(TrackerTest, RegistrationPassRunsOnlyWithAPositivePeriod) {
    struct Case {
        const char* setting;
        int runsIn200Seconds;
    };
    const std::vector<Case> cases = {{"check_tfile_interval = 0", 0}, {"check_tfile_interval = -3", 0},
                                     {"check_tfile_interval = 60", 3}};
    for (const Case& c : cases) {
        // Without a metatable every pass that runs prints the failed select.
        SqliteDatabase db(folder_);
        db.run("drop table metatable");
        start({c.setting, "db_connstring = " + db.connectionString()});
        testing::internal::CaptureStdout();
        for (int second = 0; second < 200; ++second) {
            advance(1);
            tracker->periodicUpdate();
            settle();
        }
        EXPECT_EQ(countOf(capturedStdout(), "Execute error:\r\n  "),
                  static_cast<std::size_t>(c.runsIn200Seconds))
            << c.setting;
        tracker.reset();
    }
}

TEST_F(TrackerTest, StatisticsPushFollowsTheExpiryOnlyWhenConfigured) {
    for (int push : {0, 1}) {
        start({"downloader_timeout_interval = 10", "db_zhudong_update = " + std::to_string(push)});
        advance(11);
        tracker->periodicUpdate();
        EXPECT_EQ(countOf(logText(), "] zdUpdate !\r\n"), static_cast<std::size_t>(push));
        tracker.reset();
        std::filesystem::remove_all("log");
        std::filesystem::create_directory("log");
    }
}

TEST_F(TrackerTest, KeptConnectionIsClosedWhenItsPeriodHasPassed) {
    SqliteDatabase db(folder_);
    start({"db_connstring = " + db.connectionString(), "db_keepconnect = 1", "db_con_check_interval = 100"});
    settle();
    EXPECT_FALSE(theDbConnection->connected());
    Announce announce;
    announce.event = "started";
    tracker->handleRequest(announce.request());
    settle();
    EXPECT_TRUE(theDbConnection->connected());
    EXPECT_EQ(tracker->nextDueTime(), 100u);
    advance(100);
    tracker->periodicUpdate();
    settle();
    EXPECT_TRUE(theDbConnection->connected());
    advance(1);
    tracker->periodicUpdate();
    settle();
    EXPECT_FALSE(theDbConnection->connected());
    EXPECT_EQ(tracker->nextDueTime(), 300u);  // the save; closing waits for the next connection
}

TEST_F(TrackerTest, ConnectionIsNotKeptWithKeepConnectOff) {
    SqliteDatabase db(folder_);
    start({"db_connstring = " + db.connectionString(), "db_keepconnect = 0"});
    Announce announce;
    announce.event = "started";
    tracker->handleRequest(announce.request());
    settle();
    EXPECT_FALSE(theDbConnection->connected());
}

TEST_F(TrackerTest, NextDueTimeIsTheEarliestTaskThatCanRun) {
    struct Case {
        std::vector<std::string> settings;
        unsigned due;
    };
    const std::vector<Case> cases = {
        {{}, 300},
        {{"save_dfile_interval = 5000"}, 2700},
        {{"save_dfile_interval = 5000", "downloader_timeout_interval = 40"}, 40},
        {{"check_tfile_interval = 60", "db_dsn = nosuchdsn"}, 60},
        {{"check_tfile_interval = 0", "save_dfile_interval = 0"}, 0},
        {{"db_con_check_interval = 7"}, 300},  // no open connection: nothing to close
    };
    for (const Case& c : cases) {
        start(c.settings);
        EXPECT_EQ(tracker->nextDueTime(), c.due) << (c.settings.empty() ? "" : c.settings[0]);
        tracker.reset();
    }
}

TEST_F(TrackerTest, NextDueTimeMovesWithTheTasks) {
    start({"save_dfile_interval = 10", "downloader_timeout_interval = 25"});
    EXPECT_EQ(tracker->nextDueTime(), 10u);
    advance(11);
    tracker->periodicUpdate();
    EXPECT_EQ(tracker->nextDueTime(), 21u);
    advance(11);
    tracker->periodicUpdate();
    EXPECT_EQ(tracker->nextDueTime(), 25u);
    advance(4);
    tracker->periodicUpdate();
    EXPECT_EQ(tracker->nextDueTime(), 32u);
}

namespace {

std::string scrapeBody(Tracker& tracker, const std::string& infoHash) {
    HttpRequest request;
    request.clientAddress = "10.0.0.1";
    request.requestPath = "/scrape";
    request.parameters = std::make_unique<AtomDictionary>();
    const std::string query = "info_hash=" + infoHash;  // the request holds a view of it
    request.query = query;
    return bodyOf(tracker.handleRequest(request));
}

}  // namespace

// The fault this guards against: with scrape on, the completions of every torrent ever announced
// were kept for good, so a stream of completed-then-stopped announces on new hashes grew the
// memory without bound. The count now leaves with its torrent at the expiry pass.
TEST_F(TrackerTest, ScrapeCountLeavesWithItsTorrent) {
    start({"downloader_timeout_interval = 10", "scrape = 1", "no_limit = 0"});
    Announce completed;
    completed.infoHash = std::string(20, 'c');
    completed.event = "completed";
    send(completed);
    const std::string counted = "d5:filesd20:" + completed.infoHash + "d8:completei0e10:downloadedi1e10:incompletei1eeee";
    EXPECT_EQ(scrapeBody(*tracker, completed.infoHash), counted);
    Announce stopped = completed;
    stopped.event = "stopped";
    send(stopped);
    advance(11);
    tracker->periodicUpdate();
    EXPECT_TRUE(tracker->peerTable().empty());
    EXPECT_EQ(scrapeBody(*tracker, completed.infoHash), "d5:filesdee");
    // Back again, the torrent counts from nothing.
    send(completed);
    EXPECT_EQ(scrapeBody(*tracker, completed.infoHash), counted);
}
