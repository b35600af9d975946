#include "tracker/statistics.h"

#include <cstdio>

#include "db/statements.h"
#include "os/local_time.h"
#include "tracker/tracker.h"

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
    entries_.push_back(Entry{static_cast<uint32_t>(hashes_.size()), static_cast<uint32_t>(infoHash.size()), counts});
    hashes_.append(infoHash);
}

std::string ltimeText(std::time_t when) {
    std::tm local{};
    os::localTime(when, local);
    char text[32] = {};
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text, length);
}

namespace {

class AnnounceStatistics : public DbUnit {
public:
    AnnounceStatistics(std::shared_ptr<const StatisticsTarget> target, std::string_view infoHash,
                       StatisticsEvent event, PeerCounts counts, std::time_t when)
        : target_(std::move(target)), infoHash_(infoHash), event_(event), counts_(counts), when_(when) {}

    DbOutcome run(DbSession& session) override {
        const std::string ltime = ltimeText(when_);
        const std::string hex = toHex(infoHash_);
        const char* table = target_->table.c_str();
        const char* tracker = target_->trackerText.c_str();
        std::string statement;
        if (event_ == StatisticsEvent::Completed) {
            statement = formatStatement(SQL_STATS_UPDATE_TRANSFERRED, table, counts_.seeders, counts_.downloaders,
                                        ltime.c_str(), tracker, hex.c_str());
        } else if (event_ == StatisticsEvent::Stopped) {
            statement = formatStatement(SQL_STATS_UPDATE, table, counts_.seeders, counts_.downloaders, ltime.c_str(),
                                        tracker, hex.c_str());
        } else if (succeeded(session.execute(formatStatement(SQL_STATS_SELECT, table, tracker, hex.c_str())))) {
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

        const int result = session.execute(statement);
        if (session.connectionFailed()) return DbOutcome::ConnectionFailed;
        if (target_->verbose) session.log(statement);
        if (succeeded(result)) return DbOutcome::Done;
        session.log("Execute error:  " + session.errorMessage());
        return DbOutcome::RowFailed;
    }

    // A completed download is counted nowhere else: it is the last thing given up.
    bool keptLongest() const override { return event_ == StatisticsEvent::Completed; }

private:
    std::shared_ptr<const StatisticsTarget> target_;
    std::string infoHash_;
    StatisticsEvent event_;
    PeerCounts counts_;
    std::time_t when_;
};

class StatisticsPush : public DbUnit {
public:
    StatisticsPush(std::shared_ptr<const StatisticsTarget> target, PushSnapshot torrents, std::time_t when)
        : target_(std::move(target)), torrents_(std::move(torrents)), when_(when) {}

    DbOutcome run(DbSession& session) override {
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
                outcome = DbOutcome::RowFailed;
            }
            if (target_->verbose) session.print(statement + "\r\n");
        }
        return outcome;
    }

    bool batchable() const override { return false; }
    bool ownTransaction() const override { return true; }
    std::size_t weight() const override { return torrents_.empty() ? 1 : torrents_.size(); }

private:
    std::shared_ptr<const StatisticsTarget> target_;
    PushSnapshot torrents_;
    std::time_t when_;
};

}  // namespace

std::unique_ptr<DbUnit> makeAnnounceStatistics(std::shared_ptr<const StatisticsTarget> target,
                                               std::string_view infoHash, StatisticsEvent event, PeerCounts counts,
                                               std::time_t when) {
    return std::make_unique<AnnounceStatistics>(std::move(target), infoHash, event, counts, when);
}

std::unique_ptr<DbUnit> makeStatisticsPush(std::shared_ptr<const StatisticsTarget> target, PushSnapshot torrents,
                                           std::time_t when) {
    return std::make_unique<StatisticsPush>(std::move(target), std::move(torrents), when);
}
