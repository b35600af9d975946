// The tracker's statistics rows in the site's database, as units of work for the database thread:
// the row an announce with an event writes, and the push of every torrent's counts after an
// expiry pass. The loop takes the counts when it makes a unit; the statements are built and run
// on the database thread. Units own their data and share the read-only target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/db_unit.h"
#include "tracker/peer_table.h"

struct PeerCounts {
    int32_t seeders = 0;
    int32_t downloaders = 0;
};

// Seeders: peers whose "left" is an integer of 0; downloaders: any other integer "left". Read from
// the torrent's kept counts, so it costs the same at any size.
PeerCounts countPeers(const TorrentPeers* peers);

// What every statistics statement of one tracker shares, fixed when the tracker starts.
struct StatisticsTarget {
    std::string table;
    // The tracker's URL as it stands inside an SQL string literal.
    std::string trackerText;
    // The optional log lines (bt_debug).
    bool verbose = false;
};

enum class StatisticsEvent { Started, Completed, Stopped };

// One announce's row: "completed" adds one to transferred, "stopped" updates the counts, "started"
// updates the row or inserts it when missing. `when` is the announce's time, written as ltime.
std::unique_ptr<DbUnit> makeAnnounceStatistics(std::shared_ptr<const StatisticsTarget> target,
                                               std::string_view infoHash, StatisticsEvent event, PeerCounts counts,
                                               std::time_t when);

class StatisticsJournal;
struct JournalRecord;

// The same unit for a record of the statistics journal: it carries the record's number, weighs its
// bytes in the queue's bound, and tells the journal when it is given up.
std::unique_ptr<DbUnit> makeJournaledStatistics(std::shared_ptr<const StatisticsTarget> target,
                                                std::shared_ptr<StatisticsJournal> journal,
                                                const JournalRecord& record, std::size_t bytes);

// The counts of every torrent at one moment, in the table's order. Taken on the loop while
// announces wait, so it is built without an allocation per torrent: the info hashes lie end to end
// in one string and each torrent is a fixed-size entry.
class PushSnapshot {
public:
    struct Entry {
        uint32_t offset = 0;
        uint32_t length = 0;
        PeerCounts counts;
    };

    // Room for `torrents` torrents of usual (20-byte) info hashes.
    void reserve(std::size_t torrents);
    void add(std::string_view infoHash, PeerCounts counts);
    // Puts the entries in info hash order, the order the rows are written in.
    void sortByInfoHash();

    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    const std::vector<Entry>& entries() const { return entries_; }
    std::string_view infoHash(const Entry& entry) const {
        return std::string_view(hashes_).substr(entry.offset, entry.length);
    }

private:
    std::string hashes_;
    std::vector<Entry> entries_;
    bool sorted_ = false;
};

// The counts of every tracked torrent written into its row, as one transaction.
std::unique_ptr<DbUnit> makeStatisticsPush(std::shared_ptr<const StatisticsTarget> target, PushSnapshot torrents,
                                           std::time_t when);

// A time as the ltime column holds it, "%Y-%m-%d %H:%M:%S" in local time.
std::string ltimeText(std::time_t when);
