// The tracker's side of the database: the database thread it starts once the start-up test is over,
// and the units of work it hands over (statistics rows, the push, registration passes).
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "db/db_connection.h"
#include "db/statements.h"
#include "base/log.h"
#include "base/run_state.h"
#include "tracker/tracker.h"
#include "tracker/tracker_settings.h"

namespace {

// The longest an answered unit waits for its record's sync: what a power cut may lose.
constexpr std::chrono::milliseconds kJournalSyncEvery{50};

}  // namespace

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
    if (dbCallBound_ > 0) options.callBound = std::chrono::seconds(dbCallBound_);
    std::vector<JournalRecord> replay;
    if (dbJournal_) {
        journal_ = std::make_shared<StatisticsJournal>(dfile_ + ".journal", kJournalSyncEvery);
        // Numbers never fall below the clock in microseconds, so that a journal lost with its file
        // does not restart at numbers the database has already recorded.
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        journal_->open(replay, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()));
        options.sequence = std::make_shared<DbSequence>(journal_->id());
        options.queueLimit = static_cast<std::size_t>(dbJournalBytes_ > 0 ? dbJournalBytes_ : kDefaultDbJournalBytes);
    }
    dbThread_ = std::make_unique<DbThread>(*theDbConnection, options);
    // The units a previous run left in the journal go first, in their order.
    for (const JournalRecord& record : replay) {
        dbThread_->submit(
            makeJournaledStatistics(statisticsTarget_, journal_, record, encodeJournalRecord(record).size()));
    }
    if (journal_) journal_->startSyncing(options.sequence);
    if (onlyRegistered_) startRegisteredReads();
}

void Tracker::updateStatistics(const AtomString& infoHash, std::string_view event) {
    const PeerCounts counts = countPeers(downloaders_.find(infoHash.value()));
    const StatisticsEvent kind = event == "completed" ? StatisticsEvent::Completed
                                 : event == "stopped" ? StatisticsEvent::Stopped
                                                      : StatisticsEvent::Started;
    if (!journal_) {
        dbThread_->submit(makeAnnounceStatistics(statisticsTarget_, infoHash.value(), kind, counts, currentTime()));
        return;
    }
    JournalRecord record;
    record.sequence = journal_->nextSequence();
    record.event = kind;
    record.counts = counts;
    record.when = static_cast<std::int64_t>(currentTime());
    record.infoHash = infoHash.value();
    const std::string encoded = encodeJournalRecord(record);
    // Written before the answer is handed back; when the journal cannot be written the unit waits
    // in memory only, and the answer goes out all the same.
    journal_->append(record, encoded);
    dbThread_->submit(makeJournaledStatistics(statisticsTarget_, journal_, record, encoded.size()));
}

void Tracker::pushStatistics() {
    startPush();
    continuePush(true);
}

void Tracker::startPush() {
    // One push at a time: one still being gathered is finished first.
    continuePush(true);
    Log::write("zdUpdate !");
    if (downloaders_.empty()) return;
    gathering_ = std::make_unique<PushGathering>();
    gathering_->torrents.reserve(downloaders_.size());
    gathering_->when = currentTime();
    gathering_->layout = downloaders_.layoutVersion();
    // The first slice now: a table of up to a slice's slots is handed over in this turn.
    continuePush(false);
}

void Tracker::continuePush(bool whole) {
    // About 6,000 torrents a turn: a few milliseconds, much of it the first touch of the
    // snapshot's memory.
    constexpr uint32_t kSlotsPerTurn = 1u << 13;
    if (!gathering_) return;
    PushGathering& push = *gathering_;
    if (push.layout != downloaders_.layoutVersion()) {
        // Torrents moved between slots since the last slice (the table grew): gathered afresh and
        // at once, so none is met twice or missed.
        push.torrents = PushSnapshot();
        push.torrents.reserve(downloaders_.size());
        push.nextSlot = 0;
        push.layout = downloaders_.layoutVersion();
        whole = true;
    }
    const uint32_t end = whole ? downloaders_.slotCount()
                               : std::min(downloaders_.slotCount(), push.nextSlot + kSlotsPerTurn);
    // In the table's order: the push puts them in info hash order off the loop.
    downloaders_.visitSlots(push.nextSlot, end, [&push](const TorrentPeers& peers) {
        push.torrents.add(peers.infoHash(), countPeers(&peers));
    });
    push.nextSlot = end;
    if (end < downloaders_.slotCount()) return;
    dbThread_->submit(makeStatisticsPush(statisticsTarget_, std::move(push.torrents), push.when));
    gathering_.reset();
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
    continueExpiry(true);
    continuePush(true);
    saveState();
    const std::size_t left = dbThread_->stop(grace);
    if (left > 0) Log::write("Database thread stopped with %zu units of work unwritten", left);
    // Their records stay in the journal for the next start.
    if (journal_) journal_->stop();
    return !dbThread_->detached();
}
