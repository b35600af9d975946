// The statistics push after each expiry pass: the counts of every tracked torrent written into its
// statistics row, so the site sees peers that left silently.
#include <cstdio>
#include <string>

#include "base/log.h"
#include "base/run_state.h"
#include "db/db_connection.h"
#include "db/statements.h"
#include "tracker/tracker.h"

void Tracker::pushStatistics() {
    Log::write("zdUpdate !");
    if (downloaders_.empty()) return;

    // Like every other unit of database work, the push opens the connection when it finds it
    // closed (db_keepconnect off, or closed by maintenance): otherwise every row would fail.
    DbConnection& db = *theDbConnection;
    db.closeStatement();
    if (!db.connected()) db.connect();

    const std::string trackerText = trackerLiteralText();
    const char* table = statsTableName_.c_str();
    for (const auto& [infoHash, peers] : downloaders_) {
        const PeerCounts counts = countPeers(&peers);
        const std::string hex = toHex(infoHash);
        const std::string statement = formatStatement(SQL_STATS_UPDATE, table, counts.seeders, counts.downloaders,
                                                      localTimeText().c_str(), trackerText.c_str(), hex.c_str());
        if (!succeeded(db.execute(statement))) {
            Log::write("Execute error:\r\n  %s\r\n while:(%s)", std::string(db.errorText()).c_str(), statement.c_str());
        }
        if (verboseLog) std::printf("%s\r\n", statement.c_str());
    }
    if (verboseLog) std::fflush(stdout);

    db.closeStatement();
    // A connection the server dropped is closed, so the next unit of work connects afresh.
    if (!dbKeepconnect_ || db.connectionLost()) db.disconnect();
}
