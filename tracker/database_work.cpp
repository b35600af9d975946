// The tracker's side of the database: the database thread it starts once the start-up test is over,
// and the units of work it hands over (statistics rows, the push, registration passes).
#include <string>

#include "db/db_connection.h"
#include "db/statements.h"
#include "base/log.h"
#include "base/run_state.h"
#include "tracker/tracker.h"

void Tracker::startDatabaseThread() {
    auto target = std::make_shared<StatisticsTarget>();
    target->table = statsTableName_;
    target->trackerText = sqlQuoted(tracker_);
    target->verbose = verboseLog;
    statisticsTarget_ = std::move(target);
    registration_ = std::make_shared<Registration>(tracker_, statsTableName_, dbInsert_, verboseLog);
    DbThreadOptions options;
    options.keepConnection = dbKeepconnect_;
    if (dbQueueLimit_ > 0) options.queueLimit = static_cast<std::size_t>(dbQueueLimit_);
    dbThread_ = std::make_unique<DbThread>(*theDbConnection, options);
}

void Tracker::updateStatistics(const AtomString& infoHash, std::string_view event) {
    const auto torrent = downloaders_.find(infoHash.value());
    const PeerCounts counts = countPeers(torrent != downloaders_.end() ? &torrent->second : nullptr);
    const StatisticsEvent kind = event == "completed" ? StatisticsEvent::Completed
                                 : event == "stopped" ? StatisticsEvent::Stopped
                                                      : StatisticsEvent::Started;
    dbThread_->submit(makeAnnounceStatistics(statisticsTarget_, infoHash.value(), kind, counts, currentTime()));
}

void Tracker::pushStatistics() {
    Log::write("zdUpdate !");
    if (downloaders_.empty()) return;
    PushSnapshot torrents;
    torrents.reserve(downloaders_.size());
    for (const auto& [infoHash, peers] : downloaders_) torrents.add(infoHash, countPeers(&peers));
    dbThread_->submit(makeStatisticsPush(statisticsTarget_, std::move(torrents), currentTime()));
}

void Tracker::registerNewTorrent() {
    if (registration_->passWaiting()) return;
    dbThread_->submit(makeRegistrationPass(registration_));
}

bool Tracker::connectionClosingDue() const {
    return dbKeepconnect_ && dbConCheckInterval_ > 0 && dbThread_->connectionOpen();
}

bool Tracker::waitForDatabase(std::chrono::milliseconds limit) { return dbThread_->waitIdle(limit); }

bool Tracker::stop(std::chrono::milliseconds grace) {
    saveState();
    const std::size_t left = dbThread_->stop(grace);
    if (left > 0) Log::write("Database thread stopped with %zu units of work unwritten", left);
    return !dbThread_->detached();
}
