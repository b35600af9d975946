// The Tracker itself: construction (completing and reading its settings, the database connection
// and its start-up test, restoring the peers of the last saved state) and the dispatch of requests.
#include "tracker/tracker.h"

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/run_state.h"
#include "bencode/codec.h"
#include "config/config_store.h"
#include "db/db_connection.h"
#include "db/statements.h"
#include "http/http_announce.h"
#include "tracker/tracker_settings.h"

namespace {

// The process-wide connection outlives every Tracker: later Trackers (tests) reuse it.
std::unique_ptr<DbConnection> ownedConnection;

// Makes the connection on first use only. A connection already in theDbConnection, whoever set it,
// is used as it is and not owned here.
DbConnection& processConnection() {
    if (theDbConnection == nullptr) {
        ownedConnection = std::make_unique<DbConnection>();
        theDbConnection = ownedConnection.get();
    }
    return *theDbConnection;
}

}  // namespace

// Each byte gives two digits, high half first: 0xab gives 10 and 11, so "ab".
std::string toHex(std::string_view bytes) {
    if (bytes.size() != 20) return "error";
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(40);
    // The unsigned type matters: where char is signed, a byte from 0x80 up would shift to a
    // negative index into kDigits.
    for (unsigned char byte : bytes) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0f]);
    }
    return text;
}

// The order counts. The defaults must be in the store before openDatabase reads it, and the save
// comes after them so that they reach the file. The connection test runs on this thread, so it has
// to end before the database thread starts and takes the connection over. A failed test is only
// logged, and the start goes on.
Tracker::Tracker() {
    ConfigStore& config = theConfig();
    config.load(kConfigFileName);
    completeSettings();
    openDatabase();
    testDatabase();
    config.save(kConfigFileName);
    readSettings();
    startDatabaseThread();
    Log::write("Tracker Started on %s", tracker_.c_str());
}

Tracker::~Tracker() = default;

HttpResponse Tracker::handleRequest(const HttpRequest& request) {
    if (metrics_) ++counters_.requests;
    // Done before the request is routed, so a newly read set of registered torrents already
    // decides this answer.
    takeRegisteredTorrents();
    if (!request.parameters) {
        return plainResponse("HTTP/1.1 400 Bad Request\n", "garbage" + statsTableName_);
    }
    // A page that is switched off is not answered here but falls through to the 404 below: with
    // web_view 0, "/" is simply not found.
    if (webView_ && (request.requestPath == "/" || request.requestPath == "/index.html")) {
        return informationPage();
    }
    if (scrape_ && request.requestPath == "/scrape") return scrape(request);
    if (metrics_ && request.requestPath == "/metrics") return metrics(request);
    if (request.requestPath != "/announce") return plainResponse("HTTP/1.1 404 Not Found\n", "not found\n");
    // Only "/announce" gets this far. The query carries the answer form the client asked for,
    // which the writer needs again after announce() has filled the result.
    const AnnounceQuery query = readHttpAnnounce(request, compactPeers_);
    AnnounceResult result;
    announce(query, result);
    return writeHttpAnnounce(result, query.form);
}

// Writes missing defaults into the store in table order; rows marked Never are skipped. It changes
// the store only, and the constructor saves the file later.
void Tracker::completeSettings() {
    ConfigStore& config = theConfig();
    for (const TrackerSetting& setting : kTrackerSettings) {
        if (setting.storeWhen == StoreWhen::MissingOrEmpty) {
            // The "" fallback makes a missing key and an empty value look the same, so one test
            // covers both.
            if (config.getString(setting.name, "").empty()) config.setString(setting.name, setting.textDefault);
        } else if (setting.storeWhen == StoreWhen::MissingOrNegative) {
            // The -1 fallback does the same for integers: a missing downloader_timeout_interval
            // reads as -1 and becomes 2700, while a stored 0 stays 0.
            if (config.getInt(setting.name, -1) < 0) config.setInt(setting.name, setting.intDefault);
        }
    }
}

// Only fills in how to connect; testDatabase makes the first connection. A non-empty db_connstring
// wins over the data source, user and password.
void Tracker::openDatabase() {
    const ConfigStore& config = theConfig();
    const std::string connectionString = config.getString("db_connstring", "");
    const std::string user = config.getString("db_user", "");
    const std::string dataSource = config.getString("db_dsn", "");
    const std::string password = config.getString("db_password", "");
    const int callBound = config.getInt("db_call_bound", 0);

    DbConnection& db = processConnection();
    // The connection may have served an earlier Tracker. Without the clearing, its old connection
    // string or password would remain beside the new settings.
    db.disconnect();
    db.connectionString.clear();
    db.dataSource.clear();
    db.user.clear();
    db.password.clear();
    if (connectionString.empty()) {
        db.dataSource = dataSource;
        db.user = user;
        db.password = password;
        std::printf("using: %s,%s,%s\r\n", dataSource.c_str(), user.c_str(), kPasswordMask);
    } else {
        // The connection gets the string with the bounds added, while the line printed below shows
        // the configured string, masked.
        db.connectionString = withClientBounds(connectionString, callBound);
        std::printf("connect using: %s\r\n", maskConnectionString(connectionString).c_str());
    }
    // Output to a pipe or file is buffered; the flush shows the line before the connection test,
    // which may take long.
    std::fflush(stdout);
}

// Needs openDatabase first, which sets theDbConnection. The printed number is 1 when the test
// query gave a row and 0 when it ran without one.
void Tracker::testDatabase() {
    DbConnection& db = *theDbConnection;
    db.closeStatement();
    if (succeeded(db.connect())) {
        if (succeeded(db.execute(SQL_STATS_TEST))) {
            std::printf("Database test finished! %d\r\n", succeeded(db.fetch()) ? 1 : 0);
            std::fflush(stdout);
        } else {
            Log::write("Execute error:\r\n  %s\r\n", std::string(db.errorText()).c_str());
        }
    } else {
        Log::write("Connect error:\r\n  %s\r\n", std::string(db.errorText()).c_str());
    }
    // Reached on success and on both failures, so the test leaves no statement or connection open.
    db.closeStatement();
    db.disconnect();
}

void Tracker::readSettings() {
    const ConfigStore& config = theConfig();
    tracker_ = config.getString("tracker", "");
    statsTableName_ = config.getString("stats_table_name", "statsTable");
    dfile_ = config.getString("dfile", "");
    saveDfileInterval_ = config.getInt("save_dfile_interval", -1);
    // Due times are absolute, in seconds since the start: at second 2 an interval of 300 gives
    // 302. The -1 fallback would wrap round to a time already past, but completeSettings has
    // stored a value of 0 or more by now.
    nextSaveTime_ = secondsSinceStart() + static_cast<uint32_t>(saveDfileInterval_);
    checkTfileInterval_ = config.getInt("check_tfile_interval", -1);
    nextCheckTfileTime_ = secondsSinceStart() + static_cast<uint32_t>(checkTfileInterval_);
    dbConCheckInterval_ = config.getInt("db_con_check_interval", -1);
    nextDbConCheckTime_ = secondsSinceStart() + static_cast<uint32_t>(dbConCheckInterval_);

    // Needs dfile_, read above. The expiry time below is taken after the restore, so a long load
    // does not shorten the first interval.
    restoreState();

    downloaderTimeoutInterval_ = config.getInt("downloader_timeout_interval", -1);
    nextExpireTime_ = secondsSinceStart() + static_cast<uint32_t>(downloaderTimeoutInterval_);
    lastExpireTime_ = 1;
    announceInterval_ = config.getInt("announce_interval", -1);
    responseSize_ = config.getInt("response_size", -1);
    dbInsert_ = config.getInt("db_insert", -1) != 0;
    dbZhudongUpdate_ = config.getInt("db_zhudong_update", -1) != 0;
    dbKeepconnect_ = config.getInt("db_keepconnect", -1) != 0;
    webView_ = config.getInt("web_view", -1) != 0;
    // The settings read with fallback 0 are never written by completeSettings, so a file without
    // them leaves these features off.
    compactPeers_ = config.getInt("compact_peers", 0) != 0;
    scrape_ = config.getInt("scrape", 0) != 0;
    scrapeAll_ = config.getInt("scrape_all", 0) != 0;
    metrics_ = config.getInt("metrics", 0) != 0;
    // A list that does not parse stops the start, as trusted_proxies does: read as empty it would
    // lock everyone out of the metrics without a word.
    const std::string metricsAllow = config.getString("metrics_allow", "127.0.0.1 ::1");
    if (!parseAddressList(metricsAllow, metricsAllow_)) {
        Log::fatal("error starting tracker - metrics_allow is not a list of addresses: %s\n", metricsAllow.c_str());
    }

    verboseLog = config.getInt("bt_debug", -1) != 0;
    noLimit_ = config.getInt("no_limit", -1) != 0;
    dbQueueLimit_ = config.getInt("db_queue_limit", kDefaultDbQueueLimit);
    dbJournal_ = config.getInt("db_journal", 0) != 0;
    dbCallBound_ = config.getInt("db_call_bound", 0);
    dbJournalBytes_ = config.getInt("db_journal_bytes", kDefaultDbJournalBytes);
    Log::keepDays(config.getInt("log_keep_days", 0));
    onlyRegistered_ = config.getInt("only_registered", 0) != 0;
    onlyRegisteredInterval_ = config.getInt("only_registered_interval", kDefaultOnlyRegisteredInterval);
    // The store is not corrected for this setting, so the bound is kept here: 0 or -5 becomes 60
    // in memory while the file keeps what it had.
    if (onlyRegisteredInterval_ < 1) onlyRegisteredInterval_ = kDefaultOnlyRegisteredInterval;
}

void Tracker::restoreState() {
    if (verboseLog) Log::write("loading dfile (%s)", dfile_.c_str());
    std::string bytes;
    // A file that cannot be read, as on a first start, is no error: the table stays empty.
    if (!readFile(dfile_, bytes)) return;
    // Each torrent is checked and made compact as soon as it is read. A record that may not be
    // restored (a client may announce port 0 or left -1, and it is saved as sent) costs only
    // itself; a torrent that is no dictionary costs only that torrent; a file cut short keeps the
    // torrents read whole before the cut. A torrent that comes again replaces the earlier one, as
    // in the decoded dictionary.
    std::size_t dropped = 0;
    decodeDictionaryPairs(bytes, [&](std::string_view infoHash, std::unique_ptr<Atom> peers) {
        if (!peers->isDictionary()) {
            // Takes out an earlier torrent of the same info hash too, so the last entry counts
            // even when it is unusable.
            downloaders_.erase(infoHash);
            ++dropped;
            return;
        }
        auto& records = static_cast<AtomDictionary&>(*peers);
        // Must come before restorePeers, which is then given valid records only. A torrent that
        // loses all its records is still entered, without peers.
        dropped += keepValidRecords(records);
        restorePeers(downloaders_.replace(infoHash), records);
    });
    if (dropped > 0) Log::write("dfile (%s): %zu records not restored", dfile_.c_str(), dropped);
    // Added up at the end because entries may replace each other: a torrent read with 3 peers and
    // again with 2 must count 2, not 5.
    peerTotals_ = PeerTally{};
    for (const TorrentPeers& peers : downloaders_) peerTotals_ += peers.tally();
}

// Encodes the whole table and decodes it again, so the result shares nothing with the live peers.
// The cast relies on stateBytes() giving a dictionary.
std::unique_ptr<AtomDictionary> Tracker::downloadersValue() const {
    return std::unique_ptr<AtomDictionary>(static_cast<AtomDictionary*>(decode(stateBytes()).release()));
}

// Built as info hash, then peer id, then time of the last announce.
std::unique_ptr<AtomDictionary> Tracker::peerTimesValue() const {
    auto times = std::make_unique<AtomDictionary>();
    for (const TorrentPeers& peers : downloaders_) {
        auto torrent = std::make_unique<AtomDictionary>();
        for (const Peer& peer : peers) torrent->setItem(peer.peerId(), std::make_unique<AtomLong>(peer.time));
        times->setItem(peers.infoHash(), std::move(torrent));
    }
    return times;
}

bool Tracker::isValidPeerRecord(std::string_view peerId, const Atom& record) {
    if (peerId.size() != 20 || !record.isDictionary()) return false;
    const auto& fields = static_cast<const AtomDictionary&>(record);
    const Atom* ip = fields.getItem("ip");
    const Atom* port = fields.getItem("port");
    const Atom* left = fields.getItem("left");
    if (ip == nullptr || !ip->isString()) return false;
    // Presence and type are tested before the cast. Port 0 fails; there is no upper bound here.
    if (port == nullptr || !port->isLong() || static_cast<const AtomLong*>(port)->value() < 1) return false;
    // A left of 0, a peer that has everything, is valid; -1 is not.
    return left != nullptr && left->isLong() && static_cast<const AtomLong*>(left)->value() >= 0;
}

std::size_t Tracker::keepValidRecords(AtomDictionary& peers) {
    std::size_t removed = 0;
    // The loop advances by itself only past a kept record. erase() already returns the next one,
    // and a further step would skip it unchecked.
    for (auto entry = peers.entries().begin(); entry != peers.entries().end();) {
        if (isValidPeerRecord(entry->key->value(), *entry->value)) {
            ++entry;
        } else {
            entry = peers.erase(entry);
            ++removed;
        }
    }
    return removed;
}
