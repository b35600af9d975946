// The statistics row written when a peer announces "started", "completed" or "stopped", and the
// counts of seeders and downloaders that every statistics write shares.
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/run_state.h"
#include "db/db_connection.h"
#include "db/statements.h"
#include "tracker/tracker.h"

// Sorts peers by what they have left: 0 is a seeder, anything else a downloader. A peer without a
// usable left value is in neither count, so the two may add up to less than the number of peers.
// No torrent gives two zeros.
Tracker::PeerCounts Tracker::countPeers(const TorrentPeers* peers) {
    PeerCounts counts;
    if (peers == nullptr) return counts;
    for (const Peer& peer : *peers) {
        int64_t left = 0;
        if (!peers->leftOf(peer, left)) continue;
        if (left == 0) {
            ++counts.seeders;
        } else {
            ++counts.downloaders;
        }
    }
    return counts;
}

// The tracker text as it goes between single quotes in a statement: each quote is doubled, so it's
// becomes it''s and does not end the literal early.
std::string Tracker::trackerLiteralText() const {
    std::string text;
    text.reserve(tracker_.size());
    for (char c : tracker_) {
        text.push_back(c);
        if (c == '\'') text.push_back('\'');
    }
    return text;
}

// Runs after the announce has been recorded, so the counts already include its effect: a last peer
// that stopped gives 0 and 0. The key is the tracker text and the hex hash together.
void Tracker::updateStatistics(const AtomString& infoHash, std::string_view event) {
    const auto torrent = downloaders_.find(infoHash.value());
    const PeerCounts counts = countPeers(torrent != downloaders_.end() ? &torrent->second : nullptr);
    DbConnection& db = *theDbConnection;
    db.closeStatement();
    if (!db.connected()) db.connect();

    const std::string ltime = localTimeText();
    const std::string trackerText = trackerLiteralText();
    const std::string hex = toHex(infoHash.value());
    const char* table = statsTableName_.c_str();

    std::string statement;
    // The argument order follows each statement's placeholders: the updates take the time before
    // the key, the inserts after it.
    if (event == "completed") {
        statement = formatStatement(SQL_STATS_UPDATE_TRANSFERRED, table, counts.seeders, counts.downloaders,
                                    ltime.c_str(), trackerText.c_str(), hex.c_str());
    } else if (event == "stopped") {
        statement = formatStatement(SQL_STATS_UPDATE, table, counts.seeders, counts.downloaders, ltime.c_str(),
                                    trackerText.c_str(), hex.c_str());
    } else if (succeeded(db.execute(formatStatement(SQL_STATS_SELECT, table, trackerText.c_str(), hex.c_str())))) {
        // A fetched row means the torrent is known and is updated; none means it is inserted. When
        // the select itself fails, the plain insert is used.
        if (succeeded(db.fetch())) {
            statement = formatStatement(SQL_STATS_UPDATE_SECOND, table, counts.seeders, counts.downloaders,
                                        ltime.c_str(), trackerText.c_str(), hex.c_str());
        } else {
            statement = formatStatement(SQL_STATS_INSERT_SECOND, table, counts.seeders, counts.downloaders,
                                        trackerText.c_str(), hex.c_str(), ltime.c_str());
        }
    } else {
        statement = formatStatement(SQL_STATS_INSERT, table, counts.seeders, counts.downloaders, trackerText.c_str(),
                                    hex.c_str(), ltime.c_str());
    }

    const int result = db.execute(statement);
    // The statement is passed as an argument, not as the format, so a percent sign in the tracker
    // text is logged as it is.
    if (verboseLog) Log::write("%s", statement.c_str());
    if (!succeeded(result)) Log::write("Execute error:  %s", std::string(db.errorText()).c_str());

    db.closeStatement();
    // A connection the server dropped would fail every statement until the periodic close (or
    // for good with db_con_check_interval 0): close it, so the next unit of work connects afresh.
    if (!dbKeepconnect_ || db.connectionLost()) db.disconnect();
}
