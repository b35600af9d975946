/*
 * Turns peer counts into SQL statements that keep one row per torrent and tracker up to date. The
 * factories at the end pack the counts, the time and a shared target into a unit; its run() later
 * formats and executes the statements on the session it is given. A single announce goes through
 * AnnounceStatistics, which falls back to an insert when its row is missing, while StatisticsPush
 * walks a whole PushSnapshot with plain updates. Both report a lost connection apart from a
 * refused row. A unit made from a journal record also tells the journal when it is given up.
 */
#include "tracker/statistics.h"

#include <algorithm>
#include <cstdio>

#include "db/statements.h"
#include "os/local_time.h"
#include "tracker/statistics_journal.h"
#include "tracker/tracker.h"

// A null table gives zeros, so a torrent without peers needs no special case. The tally's numbers
// are narrowed to 32 bits here.
PeerCounts countPeers(const TorrentPeers* peers) {
    PeerCounts counts;
    if (peers == nullptr) return counts;
    const PeerTally tally = peers->tally();
    counts.seeders = static_cast<int32_t>(tally.seeders);
    counts.downloaders = static_cast<int32_t>(tally.downloaders);
    return counts;
}

void PushSnapshot::reserve(std::size_t torrents) {
    entries_.reserve(torrents);
    hashes_.reserve(torrents * 20);
}

void PushSnapshot::add(std::string_view infoHash, PeerCounts counts) {
    // The offset is taken before the hash is appended, so it points at the hash's first byte: two
    // 20-byte hashes get offsets 0 and 20. Swapping the two lines would make each entry point past
    // its own hash.
    entries_.push_back(Entry{static_cast<uint32_t>(hashes_.size()), static_cast<uint32_t>(infoHash.size()), counts});
    hashes_.append(infoHash);
}

void PushSnapshot::sortByInfoHash() {
    if (sorted_) return;
    // Only the small entries move. The hash bytes stay where they are, so each offset still finds
    // its hash after the sort.
    std::sort(entries_.begin(), entries_.end(),
              [this](const Entry& a, const Entry& b) { return infoHash(a) < infoHash(b); });
    sorted_ = true;
}

std::string ltimeText(std::time_t when) {
    std::tm local{};
    os::localTime(when, local);
    char text[32] = {};
    // The text takes 19 characters for a four-digit year, well within the buffer. strftime returns
    // 0 when the result does not fit, which gives an empty string.
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text, length);
}

namespace {

class AnnounceStatistics : public DbUnit {
public:
    AnnounceStatistics(std::shared_ptr<const StatisticsTarget> target, std::string_view infoHash,
                       StatisticsEvent event, PeerCounts counts, std::time_t when)
        : target_(std::move(target)), infoHash_(infoHash), event_(event), counts_(counts), when_(when) {}

    // "Started" takes its own path; the other two events try the update first and look at the row
    // count to learn whether the row exists.
    DbOutcome run(DbSession& session) override {
        const std::string ltime = ltimeText(when_);
        const std::string hex = toHex(infoHash_);
        const char* table = target_->table.c_str();
        const char* tracker = target_->trackerText.c_str();
        if (event_ == StatisticsEvent::Started) return runStarted(session, ltime, hex);
        // Both formats are filled by the one call below, so they must take the same arguments in
        // the same order. The insert differs: its time comes last.
        const char* format =
            event_ == StatisticsEvent::Completed ? SQL_STATS_UPDATE_TRANSFERRED : SQL_STATS_UPDATE;
        const std::string update =
            formatStatement(format, table, counts_.seeders, counts_.downloaders, ltime.c_str(), tracker, hex.c_str());
        const DbOutcome outcome = runStatement(session, update);
        if (outcome != DbOutcome::Done || session.db().rowCount() != 0) return outcome;
        // No row yet (its "started" was never written, or was given up): the row is inserted the way
        // "started" inserts it, and a completed download is then counted in it, so no count lands on
        // nothing.
        const DbOutcome inserted = runStatement(
            session, formatStatement(SQL_STATS_INSERT_SECOND, table, counts_.seeders, counts_.downloaders, tracker,
                                     hex.c_str(), ltime.c_str()));
        // For "stopped" the insert has already stored the counts, so nothing is left to do. Only a
        // completed download needs the update run again, now that there is a row to match.
        if (inserted != DbOutcome::Done || event_ != StatisticsEvent::Completed) return inserted;
        return runStatement(session, update);
    }

    // A completed download is counted nowhere else: it is the last thing given up.
    bool keptLongest() const override { return event_ == StatisticsEvent::Completed; }
    std::uint64_t sequence() const override { return sequence_; }
    std::size_t weight() const override { return bytes_; }
    void givenUp() override {
        // The journal marks the record as dead, so its next rewrite leaves the record out. A unit
        // without a journal has nothing to tell.
        if (journal_) journal_->givenUp(sequence_);
    }

    // Makes the unit one of the journal's.
    void journaled(std::shared_ptr<StatisticsJournal> journal, std::uint64_t sequence, std::size_t bytes) {
        // These fields have no lock: they are set before the unit is handed on.
        journal_ = std::move(journal);
        sequence_ = sequence;
        bytes_ = bytes;
    }

private:
    // Selects first, then chooses the statement: a row found is updated, an empty result leads to
    // an insert, and a select that is refused while the connection holds leads to the other insert
    // form.
    DbOutcome runStarted(DbSession& session, const std::string& ltime, const std::string& hex) {
        const char* table = target_->table.c_str();
        const char* tracker = target_->trackerText.c_str();
        std::string statement;
        if (succeeded(session.execute(formatStatement(SQL_STATS_SELECT, table, tracker, hex.c_str())))) {
            // The select succeeding only means that it ran; the fetch tells whether there is a
            // row.
            if (succeeded(session.db().fetch())) {
                statement = formatStatement(SQL_STATS_UPDATE_SECOND, table, counts_.seeders, counts_.downloaders,
                                            ltime.c_str(), tracker, hex.c_str());
            } else {
                statement = formatStatement(SQL_STATS_INSERT_SECOND, table, counts_.seeders, counts_.downloaders,
                                            tracker, hex.c_str(), ltime.c_str());
            }
        } else if (session.connectionFailed()) {
            return DbOutcome::ConnectionFailed;
        } else {
            statement = formatStatement(SQL_STATS_INSERT, table, counts_.seeders, counts_.downloaders, tracker,
                                        hex.c_str(), ltime.c_str());
        }
        return runStatement(session, statement);
    }

    // One statement with its optional log line, and the driver's message when it is refused.
    DbOutcome runStatement(DbSession& session, const std::string& statement) {
        const int result = session.execute(statement);
        // Checked before the result, so that a lost connection is not reported as a fault of this
        // row.
        if (session.connectionFailed()) return DbOutcome::ConnectionFailed;
        if (target_->verbose) session.log(statement);
        if (succeeded(result)) return DbOutcome::Done;
        session.log("Execute error:  " + session.errorMessage());
        return DbOutcome::RowFailed;
    }

    std::shared_ptr<const StatisticsTarget> target_;
    // An own copy of the raw bytes, since the caller passes only a view; run() turns it into hex.
    std::string infoHash_;
    StatisticsEvent event_;
    PeerCounts counts_;
    std::time_t when_;
    // Null unless journaled() was called. Sharing it keeps the journal alive as long as the unit.
    std::shared_ptr<StatisticsJournal> journal_;
    // 0 stands for no record: the journal numbers its records from 1 or higher.
    std::uint64_t sequence_ = 0;
    std::size_t bytes_ = 1;
};

class StatisticsPush : public DbUnit {
public:
    StatisticsPush(std::shared_ptr<const StatisticsTarget> target, PushSnapshot torrents, std::time_t when)
        : target_(std::move(target)), torrents_(std::move(torrents)), when_(when) {}

    // A refused row is logged and the walk goes on, so one bad row does not cost the others their
    // counts. A lost connection ends it at once. An update that matches no row is not followed by
    // an insert.
    DbOutcome run(DbSession& session) override {
        // The rows are written in info hash order, here on the database thread rather than on the loop.
        torrents_.sortByInfoHash();
        const std::string ltime = ltimeText(when_);
        const char* table = target_->table.c_str();
        DbOutcome outcome = DbOutcome::Done;
        for (const PushSnapshot::Entry& torrent : torrents_.entries()) {
            const std::string statement = formatStatement(SQL_STATS_UPDATE, table, torrent.counts.seeders,
                                                          torrent.counts.downloaders, ltime.c_str(),
                                                          target_->trackerText.c_str(),
                                                          toHex(torrents_.infoHash(torrent)).c_str());
            if (!succeeded(session.execute(statement))) {
                if (session.connectionFailed()) return DbOutcome::ConnectionFailed;
                session.log("Execute error:\r\n  " + session.errorMessage() + "\r\n while:(" + statement + ")");
                // Later successes do not reset this: one refused row among many makes the whole
                // push end as RowFailed.
                outcome = DbOutcome::RowFailed;
            }
            if (target_->verbose) session.print(statement + "\r\n");
        }
        return outcome;
    }

    bool batchable() const override { return false; }
    bool ownTransaction() const override { return true; }
    // Each push writes every torrent's counts at that moment: only the newest waits.
    bool newestOnly() const override { return true; }

private:
    std::shared_ptr<const StatisticsTarget> target_;
    // Sorted in place by run(); if run() is called again, the order is already there and the sort
    // is skipped.
    PushSnapshot torrents_;
    std::time_t when_;
};

}  // namespace

std::unique_ptr<DbUnit> makeAnnounceStatistics(std::shared_ptr<const StatisticsTarget> target,
                                               std::string_view infoHash, StatisticsEvent event, PeerCounts counts,
                                               std::time_t when) {
    return std::make_unique<AnnounceStatistics>(std::move(target), infoHash, event, counts, when);
}

std::unique_ptr<DbUnit> makeJournaledStatistics(std::shared_ptr<const StatisticsTarget> target,
                                                std::shared_ptr<StatisticsJournal> journal,
                                                const JournalRecord& record, std::size_t bytes) {
    // The unit copies what it needs from the record, which need not outlive this call.
    auto unit = std::make_unique<AnnounceStatistics>(std::move(target), record.infoHash, record.event, record.counts,
                                                     static_cast<std::time_t>(record.when));
    unit->journaled(std::move(journal), record.sequence, bytes);
    return unit;
}

std::unique_ptr<DbUnit> makeStatisticsPush(std::shared_ptr<const StatisticsTarget> target, PushSnapshot torrents,
                                           std::time_t when) {
    return std::make_unique<StatisticsPush>(std::move(target), std::move(torrents), when);
}
