/*
 * Starts the Tracker over a vossac.cfg, and where needed a dstate.btc or a SQLite database, in a
 * temporary working folder, then compares what it writes back, logs, prints or holds with exact
 * expected text. start() writes the configuration and constructs the Tracker in one step, so a
 * state file or database must be in place before that call. Expected configuration text is derived
 * from kTrackerSettings, and restored state is compared as bencoded bytes. Tests that start more
 * than once reset the tracker in between. The hex and settings document tests need no Tracker.
 */
#include <functional>
#include <string>
#include <vector>

#include "base/readme_table.h"
#include "config/config_store.h"
#include "db/db_connection.h"
#include "http/server_settings.h"
#include "tracker/tracker_settings.h"
#include "tracker/tracker_test_support.h"

using namespace trackertest;

namespace {

// Spells a line as the Tracker writes it, for example "web_view = 0\r\n". start() ends its lines
// with a bare "\n", so a match with this form also shows that the file was written anew.
std::string configLine(const std::string& key, const std::string& value) { return key + " = " + value + "\r\n"; }

std::string defaultText(const TrackerSetting& setting) {
    return setting.kind == SettingKind::Text ? setting.textDefault : std::to_string(setting.intDefault);
}

// Uploaded and downloaded are fixed at 5 and 7, fields a restore does not require, so comparing
// the encoded state also shows that they survive.
std::unique_ptr<AtomDictionary> peerRecord(const std::string& ip, int64_t port, int64_t left) {
    auto record = std::make_unique<AtomDictionary>();
    record->setItem("ip", std::make_unique<AtomString>(ip));
    record->setItem("port", std::make_unique<AtomLong>(port));
    record->setItem("left", std::make_unique<AtomLong>(left));
    record->setItem("uploaded", std::make_unique<AtomLong>(5));
    record->setItem("downloaded", std::make_unique<AtomLong>(7));
    return record;
}

// Two torrents of three peers each.
std::unique_ptr<AtomDictionary> validState() {
    auto state = std::make_unique<AtomDictionary>();
    // The torrent keys are 20 bytes long, the length of an info hash, and differ only in their
    // letter, so a test can pick out either torrent.
    for (char torrent : {'a', 'b'}) {
        auto peers = std::make_unique<AtomDictionary>();
        for (int n = 0; n < 3; ++n) peers->setItem(peerIdOf(n), peerRecord("10.0.0." + std::to_string(n), 6881 + n, n));
        state->setItem(std::string(20, torrent), std::move(peers));
    }
    return state;
}

}  // namespace

TEST_F(TrackerTest, EmptyConfigurationIsCompletedWithNineteenDefaultsInTableOrder) {
    start();
    std::string expected;
    // The whole file is compared, so a table entry past index 18 that was written as a default
    // would fail the test as surely as a missing one.
    for (std::size_t i = 0; i < 19; ++i) expected += configLine(kTrackerSettings[i].name, defaultText(kTrackerSettings[i]));
    EXPECT_EQ(readFile("vossac.cfg"), expected);
    EXPECT_EQ(std::string(kTrackerSettings[18].name), "tracker");
    EXPECT_EQ(tracker->trackerUrl(), kDefaultTrackerUrl);
    EXPECT_EQ(tracker->statsTableName(), "statsTable");
    EXPECT_EQ(tracker->stateFileName(), "dstate.btc");
}

TEST_F(TrackerTest, MissingFileIsCreatedWithTheDefaults) {
    // Constructed directly, because start() would first write an empty vossac.cfg and the file
    // would no longer be missing.
    tracker = std::make_unique<Tracker>();
    EXPECT_NE(readFile("vossac.cfg").find(configLine("no_limit", "1")), std::string::npos);
}

TEST_F(TrackerTest, DefaultTrackerUrlKeepsPortAndPath) {
    const std::string url = kDefaultTrackerUrl;
    EXPECT_NE(url.find(":6969/announce"), std::string::npos);
    // "/announce" has nine characters, so this compares the very end of the URL and rules out
    // anything after the path.
    EXPECT_EQ(url.substr(url.size() - 9), "/announce");
}

// Settings already in the file keep their place; an invalid one is replaced in place; missing ones
// follow in table order.
TEST_F(TrackerTest, PresentSettingsKeepTheirPlaceAndInvalidOnesAreReplaced) {
    // One line for each situation: a valid value, a negative number, an empty text, a name the
    // table does not know and a second valid value after them.
    start({"web_view = 0", "check_tfile_interval = -3", "dfile =", "custom = kept", "db_user = alice"});
    // The -3 becomes the default 0 on its own line, while "dfile =" leaves a line with neither
    // name nor value where it stood.
    std::string expected = configLine("web_view", "0") + configLine("check_tfile_interval", "0") + " = \r\n" +
                           configLine("custom", "kept") + configLine("db_user", "alice");
    for (std::size_t i = 0; i < 19; ++i) {
        const std::string name = kTrackerSettings[i].name;
        // dfile is not skipped here: its emptied line does not count as present, so its default is
        // appended at its place in the table and is the name stateFileName() returns.
        if (name == "web_view" || name == "check_tfile_interval" || name == "db_user") continue;
        expected += configLine(name, defaultText(kTrackerSettings[i]));
    }
    EXPECT_EQ(readFile("vossac.cfg"), expected);
    EXPECT_EQ(tracker->stateFileName(), "dstate.btc");
}

TEST_F(TrackerTest, SettingsReadAtStartTakeEffect) {
    // The check gets the running Tracker, but the bt_debug cases look at the global verboseLog
    // instead, since that is where the setting shows.
    struct Case {
        std::string line;
        std::function<void(Tracker&)> check;
    };
    const std::vector<Case> cases = {
        {"stats_table_name = otherStats", [](Tracker& t) { EXPECT_EQ(t.statsTableName(), "otherStats"); }},
        {"dfile = peers.btc", [](Tracker& t) { EXPECT_EQ(t.stateFileName(), "peers.btc"); }},
        {"tracker = http://t.example:6969/announce",
         [](Tracker& t) { EXPECT_EQ(t.trackerUrl(), "http://t.example:6969/announce"); }},
        {"bt_debug = 0", [](Tracker&) { EXPECT_FALSE(verboseLog); }},
        {"bt_debug = 2", [](Tracker&) { EXPECT_TRUE(verboseLog); }},
        {"web_view = 0", [](Tracker& t) {
             HttpRequest page;
             page.requestPath = "/";
             page.parameters = std::make_unique<AtomDictionary>();
             EXPECT_EQ(t.handleRequest(page).text, "HTTP/1.1 404 Not Found\nContent-Type: text/plain\n\nnot found\n");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // verboseLog is global and outlives each Tracker. Setting it before start() keeps
        // "bt_debug = 0" from leaking into the next case and gives that case a value it has to
        // change.
        verboseLog = true;
        start({c.line});
        c.check(*tracker);
        // start() constructs the new Tracker before the assignment destroys the old one, so
        // without this reset two would exist at once over the same files.
        tracker.reset();
    }
}

TEST_F(TrackerTest, StartLogsTheTrackerAndTheStateFile) {
    start({"tracker = http://x:6969/announce"});
    const std::string log = logText();
    const auto loading = log.find("] loading dfile (dstate.btc)\r\n");
    const auto started = log.find("] Tracker Started on http://x:6969/announce\r\n");
    // Both searches must succeed before the positions are compared: npos is the largest value, so
    // a missing "Tracker Started" line would otherwise pass the EXPECT_LT.
    ASSERT_NE(loading, std::string::npos);
    ASSERT_NE(started, std::string::npos);
    EXPECT_LT(loading, started);
}

TEST_F(TrackerTest, DataSourceConnectionPrintsTheMaskInsteadOfThePassword) {
    // Capturing has to begin before start(), because the connection test prints while the Tracker
    // starts. capturedStdout() then waits for the database thread before it takes the text.
    testing::internal::CaptureStdout();
    start({"db_dsn = nosuchdsn", "db_user = bob", "db_password = s3cret"});
    const std::string out = capturedStdout();
    EXPECT_NE(out.find("using: nosuchdsn,bob,****\r\n"), std::string::npos);
    EXPECT_EQ(out.find("s3cret"), std::string::npos);
    EXPECT_EQ(logText().find("s3cret"), std::string::npos);
    // The rest of the message comes from the ODBC driver, so only the heading and the indentation
    // of the next line are compared.
    EXPECT_NE(logText().find("Connect error:\r\n  "), std::string::npos);
}

TEST_F(TrackerTest, ConnectionStringIsPrintedWithItsPasswordMaskedAndWins) {
    SqliteDatabase db(folder_);
    // The single row gives the database test a count of 1, which can come only from this database
    // and so shows that the connection string was used rather than db_dsn.
    db.run("insert into statsTable (trackerAndinfo) values ('x|y')");
    testing::internal::CaptureStdout();
    start({"db_connstring = " + db.connectionString() + ";PWD=s3cret", "db_dsn = nosuchdsn"});
    const std::string out = capturedStdout();
    EXPECT_NE(out.find("connect using: " + db.connectionString() + ";PWD=****\r\n"), std::string::npos);
    EXPECT_EQ(out.find("s3cret"), std::string::npos);
    EXPECT_NE(out.find("Database test finished! 1\r\n"), std::string::npos);
    EXPECT_EQ(logText().find("s3cret"), std::string::npos);
    settle();
    // The connection is not kept open once the test at the start is done; settle() comes first
    // because that work runs on the database thread.
    EXPECT_FALSE(theDbConnection->connected());
}

TEST_F(TrackerTest, DatabaseTestReportsAnEmptyTableAndAMissingOne) {
    SqliteDatabase db(folder_);
    testing::internal::CaptureStdout();
    // The fresh table has no rows, so the count is 0, and naming another statistics table does not
    // turn the test into an error.
    start({"db_connstring = " + db.connectionString(), "stats_table_name = elsewhere"});
    EXPECT_NE(capturedStdout().find("Database test finished! 0\r\n"), std::string::npos);
    // The first Tracker is gone before the sqlite3 program drops the table beneath it.
    tracker.reset();

    db.run("drop table statsTable");
    start({"db_connstring = " + db.connectionString()});
    EXPECT_NE(logText().find("Execute error:\r\n  "), std::string::npos);
    settle();
    EXPECT_FALSE(theDbConnection->connected());
}

TEST_F(TrackerTest, ToHexShowsTwentyBytesAsFortyDigits) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    // Bytes of 0xff must give two digits each, with no sign extension. The mixed case passes its
    // length of 20 because it contains a zero byte, at which a string built from the literal alone
    // would end. Lengths 19, 21 and 0 give the word "error" instead of digits.
    const std::vector<Case> cases = {
        {std::string(20, '\0'), std::string(40, '0')},
        {std::string(20, '\xff'), std::string(40, 'f')},
        {std::string("\x01\x23\x45\x67\x89\xab\xcd\xef\x10\x32\x54\x76\x98\xba\xdc\xfe\x00\x7f\x80\x0a", 20),
         "0123456789abcdef1032547698badcfe007f800a"},
        {std::string(19, 'a'), "error"},
        {std::string(21, 'a'), "error"},
        {"", "error"},
    };
    for (const Case& c : cases) EXPECT_EQ(toHex(c.bytes), c.text) << c.bytes.size();
}

TEST_F(TrackerTest, ValidStateIsRestoredWithTimeZeroForEveryPeer) {
    const std::unique_ptr<AtomDictionary> state = validState();
    writeFile("dstate.btc", encode(*state));
    start();
    // Equal bytes mean that no torrent, peer or field was lost or altered by the restore.
    EXPECT_EQ(tracker->stateBytes(), encode(*state));
    const std::unique_ptr<AtomDictionary> times = tracker->peerTimesValue();
    ASSERT_EQ(times->size(), 2u);
    int peers = 0;
    for (const auto& torrent : times->entries()) {
        for (const auto& peer : static_cast<const AtomDictionary&>(*torrent.value).entries()) {
            ASSERT_TRUE(peer.value->isLong());
            EXPECT_EQ(static_cast<const AtomLong&>(*peer.value).value(), 0);
            ++peers;
        }
    }
    // Two torrents of three peers make 6; without this count, torrents with no times in them would
    // pass the loop unnoticed.
    EXPECT_EQ(peers, 6);
    EXPECT_TRUE(tracker->peerCache().isEmpty());
}

TEST_F(TrackerTest, StateRecordsNeedOnlyIpPortAndLeft) {
    AtomDictionary state;
    auto peers = std::make_unique<AtomDictionary>();
    auto record = std::make_unique<AtomDictionary>();
    record->setItem("ip", std::make_unique<AtomString>("1.2.3.4"));
    // Port 1 and left 0 are the smallest values a restore accepts; the next test shows port 0 and
    // left -1 being dropped.
    record->setItem("port", std::make_unique<AtomLong>(1));
    record->setItem("left", std::make_unique<AtomLong>(0));
    peers->setItem(peerIdOf(1), std::move(record));
    state.setItem(std::string(20, 'x'), std::move(peers));
    // A torrent without peers is restored too, and gets its own entry among the peer times, hence
    // the size of 2 below.
    state.setItem(std::string(20, 'y'), std::make_unique<AtomDictionary>());
    writeFile("dstate.btc", encode(state));
    start();
    EXPECT_EQ(tracker->stateBytes(), encode(state));
    EXPECT_EQ(tracker->peerTimesValue()->size(), 2u);
}

// One bad record, whatever a client sent to make it, costs only itself: the fault this guards
// against is an announce with port=0 or left=-1, saved as sent, that emptied every torrent at the
// next start.
TEST_F(TrackerTest, StateRecordThatMayNotBeRestoredCostsOnlyItself) {
    struct Case {
        const char* what;
        std::function<void(AtomDictionary&)> spoil;
        bool spoilsAValidRecord;  // else it adds a bad record or torrent to the valid state
    };
    // Returns a reference into the given state, so a spoil function changes it in place. The
    // lookups are not checked: the state must come from validState(), which has torrent b and peer
    // 2.
    auto lastRecord = [](AtomDictionary& state) -> AtomDictionary& {
        auto& peers = static_cast<AtomDictionary&>(*state.getItem(std::string(20, 'b')));
        return static_cast<AtomDictionary&>(*peers.getItem(peerIdOf(2)));
    };
    auto lastTorrent = [](AtomDictionary& state) -> AtomDictionary& {
        return static_cast<AtomDictionary&>(*state.getItem(std::string(20, 'b')));
    };
    // The cases cover values out of range, wrong types, missing fields, peer ids one byte either
    // side of 20, and entries that are not dictionaries at all.
    const std::vector<Case> cases = {
        {"port 0", [&](AtomDictionary& s) { lastRecord(s).setItem("port", std::make_unique<AtomLong>(0)); }, true},
        {"port -1", [&](AtomDictionary& s) { lastRecord(s).setItem("port", std::make_unique<AtomLong>(-1)); }, true},
        {"left -1", [&](AtomDictionary& s) { lastRecord(s).setItem("left", std::make_unique<AtomLong>(-1)); }, true},
        {"port as text", [&](AtomDictionary& s) { lastRecord(s).setItem("port", std::make_unique<AtomString>("80")); },
         true},
        {"ip missing", [&](AtomDictionary& s) { lastRecord(s).deleteItem("ip"); }, true},
        {"ip as number", [&](AtomDictionary& s) { lastRecord(s).setItem("ip", std::make_unique<AtomLong>(1)); }, true},
        {"left missing", [&](AtomDictionary& s) { lastRecord(s).deleteItem("left"); }, true},
        {"19-byte peer id",
         [&](AtomDictionary& s) { lastTorrent(s).setItem(std::string(19, 'z'), peerRecord("1.1.1.1", 1, 0)); }, false},
        {"21-byte peer id",
         [&](AtomDictionary& s) { lastTorrent(s).setItem(std::string(21, 'z'), peerRecord("1.1.1.1", 1, 0)); }, false},
        {"record not a dictionary",
         [&](AtomDictionary& s) { lastTorrent(s).setItem(peerIdOf(9), std::make_unique<AtomList>()); }, false},
        {"torrent not a dictionary",
         [&](AtomDictionary& s) { s.setItem(std::string(20, 'c'), std::make_unique<AtomList>()); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<AtomDictionary> state = validState();
        c.spoil(*state);
        writeFile("dstate.btc", encode(*state));
        start();
        // Every valid record stays, the spoiled one goes (its torrent stays).
        std::unique_ptr<AtomDictionary> expected = validState();
        // An added bad entry was never part of validState(), so the expected state stays whole. A
        // spoiled record was, so torrent b is left with peers 0 and 1.
        if (c.spoilsAValidRecord) lastTorrent(*expected).deleteItem(peerIdOf(2));
        EXPECT_EQ(tracker->stateBytes(), encode(*expected));
        tracker.reset();
    }
}

// A torrent that comes twice counts as its later value, as in the decoded dictionary.
TEST_F(TrackerTest, RepeatedTorrentInTheStateCountsAsItsLaterValue) {
    // The state is put together as raw bencode because the file has to hold the same key twice;
    // "20:" is the length prefix of the key.
    const std::string key = "20:" + std::string(20, 'r');
    const std::string good = "d20:" + peerIdOf(1) + "d2:ip8:10.0.0.14:lefti0e4:porti1eee";
    const std::string bad = "d20:" + peerIdOf(2) + "d2:ip8:10.0.0.24:lefti0e4:porti0eee";
    // The bad value, with port 0, comes first and the good one, with port 1, second, so only the
    // good peer may remain.
    writeFile("dstate.btc", "d" + key + bad + key + good + "e");
    start();
    EXPECT_EQ(tracker->stateBytes(), "d" + key + good + "e");
    tracker.reset();

    // In the other order the later value is an empty list. The torrent is dropped altogether; the
    // good value before it is not used in its place.
    writeFile("dstate.btc", "d" + key + good + key + "le" + "e");
    start();
    EXPECT_TRUE(tracker->peerTable().empty());
}

TEST_F(TrackerTest, UnreadableStateStartsEmptyAndACutFileKeepsItsWholeTorrents) {
    const std::string valid = encode(*validState());
    struct Case {
        std::string bytes;
        std::string kept;  // the state the tracker holds after the start
    };
    // Finds where the key of torrent b begins, so that the file can be cut inside the second
    // torrent.
    const std::size_t second = valid.find("20:" + std::string(20, 'b'));
    // "le" and "i5e" are readable but are no dictionary, so they count as an empty state, "de".
    // Losing just the final "e" loses no torrent. A cut at second + 30 keeps the 23 bytes of b's
    // key and 7 of its value, so only torrent a remains. Ten bytes end within the first key.
    const std::vector<Case> cases = {
        {"", "de"},
        {"garbage", "de"},
        {"le", "de"},
        {"i5e", "de"},
        {valid.substr(0, valid.size() - 1), valid},
        {valid.substr(0, second + 30), valid.substr(0, second) + "e"},
        {valid.substr(0, 10), "de"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes.size());
        writeFile("dstate.btc", c.bytes);
        start();
        EXPECT_EQ(tracker->stateBytes(), c.kept);
        tracker.reset();
    }
    std::filesystem::remove("dstate.btc");
    start();
    EXPECT_TRUE(tracker->peerTable().empty());
}

// The settings document's table continues after the server's settings with the tracker's: the same
// settings, defaults and storing rules as the table the Tracker completes vossac.cfg from, in the same
// order, and nothing after them.
TEST(TrackerSettingsTable, DocumentTableFollowsIt) {
    const std::vector<std::string> rows =
        readmeTableRows(std::string(VOSSA_SOURCE_DIR) + "/docs/settings.md", "Every setting");
    // An exact count rules out extra rows, and as an ASSERT it keeps the indexing below within the
    // rows.
    ASSERT_EQ(rows.size(), kServerSettingCount + kTrackerSettingCount);
    for (std::size_t i = 0; i < kTrackerSettingCount; ++i) {
        const TrackerSetting& setting = kTrackerSettings[i];
        std::string value = setting.kind == SettingKind::Integer ? std::to_string(setting.intDefault)
                                                                   : std::string(setting.textDefault);
        // Numbers stand bare in the document and texts in backquotes, while an empty text is
        // written as the word empty.
        if (setting.kind == SettingKind::Text) value = value.empty() ? "empty" : "`" + value + "`";
        const char* when = setting.storeWhen == StoreWhen::MissingOrEmpty      ? "missing or empty"
                           : setting.storeWhen == StoreWhen::MissingOrNegative ? "missing or negative"
                                                                               : "never";
        const std::string expected = "| `" + std::string(setting.name) + "` | " + value + " | " + when + " | ";
        // Only the name, default and storing rule are compared; the text after the third column is
        // free to change.
        EXPECT_EQ(rows[kServerSettingCount + i].substr(0, expected.size()), expected);
    }
}
