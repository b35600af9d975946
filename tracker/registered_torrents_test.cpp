#include <filesystem>
#include <string>
#include <vector>

#include "tracker/tracker_test_support.h"

using namespace trackertest;

namespace {

const std::string kUrl = "http://site.example:6969/announce";
const std::string kServed(20, 'r');
const std::string kOther(20, 'u');
const std::string kRefusal =
    "HTTP/1.1 200 OK\nContent-Type: text/plain\nPragma: no-cache\n\nd14:failure reason20:unregistered torrente";

class RegisteredTorrentsTest : public DatabaseTrackerTest {
protected:
    Tracker& startOnlyRegistered(std::vector<std::string> settings = {}) {
        settings.insert(settings.end(), {"only_registered = 1", "only_registered_interval = 60", "tracker = " + kUrl,
                                         "scrape = 1", "metrics = 1", "no_limit = 0"});
        startWithDatabase(settings);
        settle();
        tracker->takeRegisteredTorrents();
        return *tracker;
    }

    void addRow(int id, const std::string& trackerAndinfo, const std::string& trackerColumn = kUrl) {
        db->run("insert into metatable (id, torrentlocalpath, tracker, trackerAndinfo) values (" + std::to_string(id) +
                ", 'file" + std::to_string(id) + ".torrent', '" + trackerColumn + "', '" + trackerAndinfo + "')");
    }

    // The next read of metatable, run and taken by the loop.
    void nextRead() {
        advance(61);
        tracker->periodicUpdate();
        settle();
        tracker->takeRegisteredTorrents();
    }

    HttpResponse announceOf(const std::string& infoHash, std::optional<std::string> event = std::nullopt) {
        Announce announce;
        announce.infoHash = infoHash;
        announce.event = std::move(event);
        return send(announce);
    }

    std::string scrape(const std::string& query) {
        HttpRequest request;
        request.clientAddress = "10.0.0.1";
        request.requestPath = "/scrape";
        request.parameters = std::make_unique<AtomDictionary>();
        request.query = query;
        return tracker->handleRequest(request).text;
    }

    std::string metricsPage() {
        HttpRequest request;
        request.clientAddress = "127.0.0.1";
        request.requestPath = "/metrics";
        request.parameters = std::make_unique<AtomDictionary>();
        return bodyOf(tracker->handleRequest(request));
    }
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST_F(RegisteredTorrentsTest, ServesRegisteredTorrentsAndRefusesOthersOverEveryFront) {
    addRow(1, kUrl + "|" + toHex(kServed));
    addRow(2, "http://elsewhere.example/announce|" + toHex(kOther), "http://elsewhere.example/announce");
    addRow(3, "none");
    startOnlyRegistered();

    EXPECT_TRUE(contains(announceOf(kServed, "started").text, "HTTP/1.1 200 OK\n"));
    EXPECT_EQ(announceOf(kOther, "started").text, kRefusal);
    EXPECT_EQ(announceOf(std::string(19, 'r')).text, kRefusal);
    EXPECT_NE(tracker->peerTable().find(kServed), nullptr);
    EXPECT_EQ(tracker->peerTable().find(kOther), nullptr);
    // A refused announce queues no statistics.
    EXPECT_EQ(db->run("select trackerAndinfo from statsTable"), kUrl + "|" + toHex(kServed) + "\n");

    AnnounceQuery udp;
    udp.protocol = FrontProtocol::Udp;
    udp.clientAddress = "10.0.0.2";
    udp.infoHash = kOther;
    udp.peerId = std::string(20, 'p');
    udp.port = 6881;
    udp.uploaded = udp.downloaded = udp.left = 0;
    udp.form = PeerForm::Compact;
    AnnounceResult refused;
    tracker->announce(udp, refused);
    EXPECT_EQ(refused.refusal, "unregistered torrent");
    EXPECT_EQ(tracker->scrapeRefusal(kServed + kOther), "unregistered torrent");
    EXPECT_EQ(tracker->scrapeRefusal(kServed), "");

    EXPECT_TRUE(contains(scrape("info_hash=" + kServed), "d5:filesd20:" + kServed));
    EXPECT_EQ(scrape("info_hash=" + kServed + "&info_hash=" + kOther), kRefusal);

    const std::string metrics = metricsPage();
    EXPECT_TRUE(contains(metrics, "vossa_announce_refusals_total{reason=\"unregistered torrent\"} 3\n")) << metrics;
    EXPECT_TRUE(contains(metrics, "vossa_scrape_refusals_total{reason=\"unregistered torrent\"} 2\n")) << metrics;
    EXPECT_TRUE(contains(metrics, "vossa_registered_torrents 1\n"));
    EXPECT_TRUE(contains(metrics, "vossa_registered_torrents_known 1\n"));
}

TEST_F(RegisteredTorrentsTest, ScrapeAllListsRegisteredTorrentsOnly) {
    addRow(1, kUrl + "|" + toHex(kServed));
    // Tracked before the setting was on: restored from the state file, dropped once the set is known.
    start({"tracker = " + kUrl});
    announceOf(kOther);
    tracker->saveState();
    tracker.reset();
    startOnlyRegistered({"scrape_all = 1"});
    announceOf(kServed);
    EXPECT_EQ(tracker->peerTable().find(kOther), nullptr);
    EXPECT_EQ(tracker->peerTotals().peers, 1u);
    const std::string all = scrape("");
    EXPECT_TRUE(contains(all, "d5:filesd20:" + kServed + "d8:complete")) << all;
    EXPECT_FALSE(contains(all, kOther));
}

TEST_F(RegisteredTorrentsTest, RowThatLeavesIsRefusedAfterTheNextReadAndItsPeersDropped) {
    addRow(1, kUrl + "|" + toHex(kServed));
    addRow(2, kUrl + "|" + toHex(kOther));
    startOnlyRegistered();
    announceOf(kServed);
    announceOf(kOther);
    ASSERT_EQ(tracker->peerTable().size(), 2u);

    db->run("delete from metatable where id = 1");
    db->run("update metatable set trackerAndinfo = 'Fail' where id = 2");
    // Served until the next read.
    EXPECT_TRUE(contains(announceOf(kServed).text, "HTTP/1.1 200 OK\n"));
    nextRead();
    EXPECT_TRUE(tracker->peerTable().empty());
    EXPECT_EQ(tracker->peerTotals().peers, 0u);
    EXPECT_EQ(announceOf(kServed).text, kRefusal);
    EXPECT_EQ(announceOf(kOther).text, kRefusal);
    EXPECT_TRUE(contains(logText(), "only_registered: 2 torrents no longer registered, their peers dropped"));

    // And a row registered again comes back at the read after.
    addRow(3, kUrl + "|" + toHex(kOther));
    nextRead();
    EXPECT_TRUE(contains(announceOf(kOther).text, "HTTP/1.1 200 OK\n"));
}

TEST_F(RegisteredTorrentsTest, KeptSetServesARestartWithTheDatabaseDown) {
    addRow(1, kUrl + "|" + toHex(kServed));
    startOnlyRegistered();
    EXPECT_EQ(readFile("dstate.btc.registered"), toHex(kServed) + "\n");
    tracker.reset();

    start({"only_registered = 1", "tracker = " + kUrl, "db_connstring = Driver=SQLite3;Database=" + folder_ +
                                                           "/missing/none.db"});
    settle();
    EXPECT_TRUE(contains(announceOf(kServed).text, "HTTP/1.1 200 OK\n"));
    EXPECT_EQ(announceOf(kOther).text, kRefusal);
    // The failed read keeps the set, and the file.
    nextRead();
    EXPECT_TRUE(contains(announceOf(kServed).text, "HTTP/1.1 200 OK\n"));
    EXPECT_EQ(readFile("dstate.btc.registered"), toHex(kServed) + "\n");
}

TEST_F(RegisteredTorrentsTest, WithoutDatabaseOrKeptSetEveryAnnounceIsRefusedUntilARead) {
    start({"only_registered = 1", "tracker = " + kUrl, "metrics = 1",
           "db_connstring = Driver=SQLite3;Database=" + folder_ + "/missing/none.db"});
    settle();
    EXPECT_EQ(tracker->registeredTorrents(), nullptr);
    EXPECT_EQ(announceOf(kServed).text, kRefusal);
    EXPECT_TRUE(contains(metricsPage(), "vossa_registered_torrents_known 0\n"));
    nextRead();
    EXPECT_EQ(announceOf(kServed).text, kRefusal);
    const std::string log = logText();
    const std::string notice = "only_registered: no registered torrents known yet";
    ASSERT_TRUE(contains(log, notice));
    EXPECT_EQ(log.find(notice), log.rfind(notice)) << "said once";
    EXPECT_FALSE(std::filesystem::exists("dstate.btc.registered"));
}

TEST_F(RegisteredTorrentsTest, DamagedKeptFileIsNotUsed) {
    writeFile("dstate.btc.registered", toHex(kServed) + "\ngarbage\n");
    start({"only_registered = 1", "tracker = " + kUrl,
           "db_connstring = Driver=SQLite3;Database=" + folder_ + "/missing/none.db"});
    settle();
    EXPECT_EQ(announceOf(kServed).text, kRefusal);
    EXPECT_TRUE(contains(logText(), "only_registered: dstate.btc.registered is damaged and not used"));
}

TEST_F(RegisteredTorrentsTest, LocalTrackerServesEveryRegisteredRow) {
    addRow(1, kUrl + "|" + toHex(kServed));
    addRow(2, "http://elsewhere.example/announce|" + toHex(kOther), "http://elsewhere.example/announce");
    addRow(3, "Fail");
    startWithDatabase({"only_registered = 1", "tracker = local"});
    settle();
    tracker->takeRegisteredTorrents();
    ASSERT_NE(tracker->registeredTorrents(), nullptr);
    EXPECT_EQ(tracker->registeredTorrents()->size(), 2u);
    EXPECT_TRUE(contains(announceOf(kOther).text, "HTTP/1.1 200 OK\n"));
}

TEST_F(RegisteredTorrentsTest, TorrentThisTrackerRegistersJoinsAtOnce) {
    AtomDictionary info;
    info.setItem("length", std::make_unique<AtomLong>(1000));
    info.setItem("name", std::make_unique<AtomString>("new.bin"));
    info.setItem("piece length", std::make_unique<AtomLong>(262144));
    info.setItem("pieces", std::make_unique<AtomString>(std::string(20, 'z')));
    AtomDictionary torrent;
    torrent.setItem("announce", std::make_unique<AtomString>(kUrl));
    torrent.setItem("info", std::make_unique<AtomDictionary>(info));
    writeFile("new.torrent", encode(torrent));
    db->run("insert into metatable (id, torrentlocalpath, tracker, trackerAndinfo) values (7, 'new.torrent', '" +
            kUrl + "', 'none')");
    startOnlyRegistered({"check_tfile_interval = 1000"});
    ASSERT_NE(tracker->registeredTorrents(), nullptr);
    EXPECT_TRUE(tracker->registeredTorrents()->empty());

    tracker->registerNewTorrent();
    settle();
    const std::string row = db->run("select trackerAndinfo from metatable where id = 7");
    ASSERT_EQ(row.size(), kUrl.size() + 42) << row;
    std::string infoHash;
    ASSERT_TRUE(registeredInfoHash(row.substr(0, row.size() - 1), kUrl, infoHash));
    // No read of metatable in between: the registration told the tracker.
    EXPECT_TRUE(contains(announceOf(infoHash).text, "HTTP/1.1 200 OK\n"));
    EXPECT_EQ(readFile("dstate.btc.registered"), toHex(infoHash) + "\n");
}
