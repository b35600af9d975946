#include "db/db_thread.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "db/db_queue.h"
#include "db/db_work.h"
#include "base/log.h"
#include "os/heap.h"

using Clock = std::chrono::steady_clock;
using Work = std::deque<std::unique_ptr<DbUnit>>;

struct DbThread::Shared {
    Shared(DbConnection& connection, const DbThreadOptions& given)
        : db(connection), options(given), queue(given.queueLimit) {}

    DbConnection& db;
    const DbThreadOptions options;
    DbQueue queue;

    std::mutex mutex;
    std::condition_variable wake;     // a unit arrived, or the stop
    std::condition_variable changed;  // units done, or the thread ended
    bool stopping = false;
    Clock::time_point deadline;
    bool finished = false;
    // Between the attempts of an outage.
    bool retrying = false;
    std::size_t left = 0;

    std::atomic<bool> closeRequested{false};
    std::atomic<bool> connectionOpen{false};
    std::atomic<std::size_t> inFlight{0};
    std::atomic<std::uint64_t> queued{0};
    std::atomic<std::uint64_t> written{0};
    std::atomic<std::uint64_t> failed{0};
    std::atomic<std::uint64_t> reconnects{0};
    std::atomic<std::uint64_t> trims{0};
    std::atomic<std::uint64_t> skipped{0};
    // When the unit of work on the connection began (steady clock ticks), 0 between them.
    std::atomic<Clock::rep> callSince{0};
    std::atomic<bool> overdue{false};
    std::atomic<std::uint64_t> overdueCalls{0};
    std::thread watchdog;
    // Why the last batch failed by its connection, for the attempt's log line.
    std::string failure;
    std::thread thread;
};

namespace {

using Shared = DbThread::Shared;

// Ends a unit's work: its output is written and it is counted.
void finishUnit(Shared& s, Work& work, DbSession& session, DbOutcome outcome) {
    session.flush();
    if (s.options.sequence) s.options.sequence->noteDone(work.front()->sequence());
    if (outcome == DbOutcome::RowFailed) {
        ++s.failed;
    } else {
        ++s.written;
    }
    work.pop_front();
}

// Undoes an open transaction after a failure and returns the connection to one commit per statement.
void abandonTransaction(DbConnection& db) {
    db.rollback();
    db.setAutoCommit(true);
}

// Commits the open transaction. A failed commit leaves its reason on the connection, not on a
// statement; when that reason passes by itself the session is marked failed by the connection.
bool commitTransaction(Shared& s, DbSession& session) {
    if (succeeded(s.db.commit())) return true;
    const std::string message(s.db.connectionErrorText());
    if (isConnectionFailure(s.db, s.db.errorState(), s.db.errorNative(), message)) {
        session.failConnection(message.empty() ? std::string("the commit failed") : message);
    }
    return false;
}

DbOutcome connectionFailure(Shared& s, DbSession& session) {
    s.failure = session.errorMessage();
    session.discard();
    s.db.disconnect();
    return DbOutcome::ConnectionFailed;
}

// A journaled transaction whose commit failed may still have landed (a reply lost on the way back):
// only the ledger, read again after a reconnect, tells, so any failed commit counts as the
// connection's.
bool commitJournaled(Shared& s, DbSession& session) {
    if (succeeded(s.db.commit())) return true;
    const std::string message(s.db.connectionErrorText());
    session.failConnection(message.empty() ? std::string("the commit failed") : "the commit failed: " + message);
    return false;
}

// The ledger refused to record the work: it is undone and waits, as in an outage, until it can.
DbOutcome holdWork(Shared& s, DbSession& session) {
    abandonTransaction(s.db);
    s.failure = session.errorMessage();
    session.discard();
    return DbOutcome::Held;
}

// Runs a journaled unit as one transaction that also records its number, so that it is applied
// exactly when the ledger says so. A unit refused for its own row runs once more in a fresh
// transaction (another writer may have made its row meanwhile), then is given up; it never runs
// outside the ledger.
DbOutcome runJournaled(Shared& s, Work& work, DbSequence& ledger) {
    DbUnit& unit = *work.front();
    DbSession session(s.db);
    DbOutcome outcome = DbOutcome::RowFailed;
    for (int attempt = 0; attempt < 2 && outcome == DbOutcome::RowFailed; ++attempt) {
        if (attempt > 0) session.discard();
        if (!succeeded(s.db.setAutoCommit(false))) {
            session.failConnection("a transaction could not be started: " + std::string(s.db.connectionErrorText()));
            return connectionFailure(s, session);
        }
        outcome = unit.run(session);
        if (outcome == DbOutcome::Done) outcome = ledger.record(session, unit.sequence());
        if (outcome == DbOutcome::Done && !commitJournaled(s, session)) outcome = DbOutcome::ConnectionFailed;
        if (session.connectionFailed() || outcome == DbOutcome::ConnectionFailed) {
            abandonTransaction(s.db);
            return connectionFailure(s, session);
        }
        if (outcome == DbOutcome::Held) return holdWork(s, session);
        if (outcome != DbOutcome::Done) abandonTransaction(s.db);
    }
    if (outcome == DbOutcome::Done) {
        s.db.setAutoCommit(true);
        ledger.committed(unit.sequence());
    }
    finishUnit(s, work, session, outcome);
    return outcome;
}

// Runs the first unit on its own: as one transaction when it asks for one (a refusal there runs it
// again statement by statement, as it would have run before), else each statement committing.
DbOutcome runAlone(Shared& s, Work& work) {
    DbUnit& unit = *work.front();
    if (s.options.sequence && unit.sequence() > 0) return runJournaled(s, work, *s.options.sequence);
    DbSession session(s.db);
    DbOutcome outcome = DbOutcome::Done;
    if (unit.ownTransaction() && succeeded(s.db.setAutoCommit(false))) {
        outcome = unit.run(session);
        if (!session.connectionFailed() && outcome == DbOutcome::Done && !commitTransaction(s, session)) {
            outcome = DbOutcome::RowFailed;
        }
        if (session.connectionFailed()) {
            abandonTransaction(s.db);
            return connectionFailure(s, session);
        }
        if (outcome == DbOutcome::Done) {
            s.db.setAutoCommit(true);
            finishUnit(s, work, session, outcome);
            return outcome;
        }
        abandonTransaction(s.db);
        session.discard();
    }
    outcome = unit.run(session);
    if (session.connectionFailed()) return connectionFailure(s, session);
    finishUnit(s, work, session, outcome);
    return outcome;
}

// Runs neighbouring units in one transaction, as many as the count and time bounds allow. When one
// of them is refused the transaction is undone and the same units run again one by one, so each
// row's error touches only its own unit.
DbOutcome runGroup(Shared& s, Work& work) {
    const Clock::time_point start = Clock::now();
    if (!succeeded(s.db.setAutoCommit(false))) return runAlone(s, work);
    DbSession session(s.db);
    std::size_t count = 0;
    bool refused = false;
    std::uint64_t highest = 0;
    for (const std::unique_ptr<DbUnit>& unit : work) {
        if (!unit->batchable() || count >= s.options.maxBatchUnits) break;
        if (count > 0 && Clock::now() - start > s.options.maxBatchTime) break;
        ++count;
        highest = std::max(highest, unit->sequence());
        const DbOutcome outcome = unit->run(session);
        if (session.connectionFailed()) {
            abandonTransaction(s.db);
            return connectionFailure(s, session);
        }
        if (outcome != DbOutcome::Done) {
            refused = true;
            break;
        }
    }
    DbSequence* ledger = s.options.sequence.get();
    const bool journaled = ledger != nullptr && highest > 0;
    // The batch's highest number is recorded in the same transaction as its rows.
    if (!refused && journaled) {
        const DbOutcome recorded = ledger->record(session, highest);
        if (recorded == DbOutcome::Held) return holdWork(s, session);
        if (recorded != DbOutcome::Done || (!commitJournaled(s, session))) {
            abandonTransaction(s.db);
            return connectionFailure(s, session);
        }
    } else if (!refused && !commitTransaction(s, session)) {
        if (session.connectionFailed()) {
            abandonTransaction(s.db);
            return connectionFailure(s, session);
        }
        refused = true;
    }
    if (!refused) {
        s.db.setAutoCommit(true);
        session.flush();
        if (journaled) {
            ledger->committed(highest);
            ledger->noteDone(highest);
        }
        s.written += count;
        work.erase(work.begin(), work.begin() + static_cast<std::ptrdiff_t>(count));
        return DbOutcome::Done;
    }
    abandonTransaction(s.db);
    session.discard();
    for (std::size_t i = 0; i < count; ++i) {
        const DbOutcome outcome = runAlone(s, work);
        if (outcome == DbOutcome::ConnectionFailed || outcome == DbOutcome::Held) return outcome;
    }
    return DbOutcome::Done;
}

// One unit of database work on the connection: the first waiting unit alone, or a group.
DbOutcome runNext(Shared& s, Work& work) {
    if (s.closeRequested.exchange(false)) s.db.disconnect();
    DbSequence* ledger = s.options.sequence.get();
    // A new connection reads the ledger again: a commit whose reply was lost may have landed.
    if (ledger != nullptr && !s.db.connected()) ledger->forget();
    DbWork unitOfWork(s.db, s.options.keepConnection);
    if (!s.db.connected()) {
        s.failure = std::string(s.db.errorText());
        return DbOutcome::ConnectionFailed;
    }
    if (ledger != nullptr) {
        if (!ledger->loaded()) {
            DbSession session(s.db);
            const DbOutcome loaded = ledger->load(session);
            if (loaded == DbOutcome::ConnectionFailed) return connectionFailure(s, session);
            session.flush();
            s.db.closeStatement();
            if (loaded == DbOutcome::Held) return DbOutcome::Held;
        }
        // Units the database already has (their transaction committed, its reply lost) are skipped.
        while (!work.empty() && work.front()->sequence() > 0 && work.front()->sequence() <= ledger->applied()) {
            ledger->noteDone(work.front()->sequence());
            ++s.skipped;
            ++s.written;
            work.pop_front();
        }
        if (work.empty()) return DbOutcome::Done;
    }
    if (work.size() > 1 && work.front()->batchable()) return runGroup(s, work);
    return runAlone(s, work);
}

bool stopDue(Shared& s) {
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.stopping && Clock::now() >= s.deadline;
}

// Waits for the next attempt after a failure; false when the stop's deadline came first.
bool waitToRetry(Shared& s, std::chrono::milliseconds delay) {
    std::unique_lock<std::mutex> lock(s.mutex);
    s.retrying = true;
    s.changed.notify_all();
    const Clock::time_point retryAt = Clock::now() + delay;
    for (;;) {
        const Clock::time_point until = s.stopping ? std::min(retryAt, s.deadline) : retryAt;
        if (Clock::now() >= until) break;
        s.wake.wait_until(lock, until);
    }
    s.retrying = false;
    return !(s.stopping && Clock::now() >= s.deadline);
}

void logDrops(Shared& s, std::uint64_t& reported) {
    const std::uint64_t dropped = s.queue.dropped();
    if (dropped == reported) return;
    Log::write("Database queue full: %llu units given up", static_cast<unsigned long long>(dropped - reported));
    reported = dropped;
}

// Hands freed heap back to the system once the queue has drained after holding many units; only
// then, as the walk over the heap costs more than a unit's work.
void trimWhenDrained(Shared& s, std::size_t& mostWaiting) {
    if (mostWaiting < s.options.trimAfterUnits || s.queue.size() > 0) return;
    mostWaiting = 0;
    os::releaseFreeHeap();
    ++s.trims;
}

void runThread(Shared& s) {
    Work work;
    std::chrono::milliseconds delay = s.options.firstRetry;
    std::uint64_t dropsReported = 0;
    bool outage = false;
    std::size_t mostWaiting = 0;
    for (;;) {
        mostWaiting = std::max(mostWaiting, work.size() + s.queue.size());
        if (work.empty()) {
            trimWhenDrained(s, mostWaiting);
            std::unique_lock<std::mutex> lock(s.mutex);
            s.changed.notify_all();
            s.wake.wait(lock, [&] { return s.stopping || s.closeRequested || s.queue.size() > 0; });
            if (s.closeRequested) {
                // The disconnect is a database call, which may hang: never made holding the lock
                // that submit() takes on the loop.
                lock.unlock();
                s.db.disconnect();
                s.connectionOpen = s.db.connected();
                // Cleared only now: waitIdle, which waits for it, then sees the connection closed.
                s.closeRequested = false;
                continue;
            }
            s.connectionOpen = s.db.connected();
            // Taken under the lock, so that waitIdle never sees the units in neither place.
            if (!s.queue.take(work, s.options.maxBatchUnits)) {
                if (s.stopping) break;
                continue;
            }
            s.inFlight = work.size();
        }
        if (stopDue(s)) break;
        logDrops(s, dropsReported);
        s.callSince = Clock::now().time_since_epoch().count();
        const DbOutcome outcome = runNext(s, work);
        s.callSince = 0;
        // A call that ran past the bound: the connection is not trusted again.
        if (s.overdue.exchange(false)) s.db.disconnect();
        s.connectionOpen = s.db.connected();
        s.inFlight = work.size();
        if (outcome == DbOutcome::Held) {
            // Logged once by the ledger; the units wait as in an outage, tried again with its back-off.
            if (!waitToRetry(s, delay)) break;
            delay = std::min(delay * 2, s.options.longestRetry);
            continue;
        }
        if (outcome != DbOutcome::ConnectionFailed) {
            if (outage) Log::write("Database connection restored; %zu units wait", work.size() + s.queue.size());
            outage = false;
            delay = s.options.firstRetry;
            continue;
        }
        outage = true;
        ++s.reconnects;
        Log::write("Database connection failed: %s; %zu units wait, next attempt in %lld ms", s.failure.c_str(),
                   work.size() + s.queue.size(), static_cast<long long>(delay.count()));
        if (!waitToRetry(s, delay)) break;
        delay = std::min(delay * 2, s.options.longestRetry);
    }
    logDrops(s, dropsReported);
    std::lock_guard<std::mutex> lock(s.mutex);
    s.left = work.size() + s.queue.size();
    s.inFlight = 0;
    s.finished = true;
    s.changed.notify_all();
}

// Watches the unit of work on the connection: one running past the bound is logged once and its
// connection marked for a fresh start. Ends with the stop.
void runWatchdog(Shared& s) {
    const auto bound = s.options.callBound;
    const auto step = std::min<std::chrono::milliseconds>(std::max<std::chrono::milliseconds>(bound / 4, std::chrono::milliseconds(1)),
                                                          std::chrono::milliseconds(1000));
    Clock::rep reported = 0;
    std::unique_lock<std::mutex> lock(s.mutex);
    while (!s.stopping && !s.finished) {
        s.changed.wait_for(lock, step);
        const Clock::rep since = s.callSince;
        if (since == 0 || since == reported) continue;
        const auto running = Clock::now() - Clock::time_point(Clock::duration(since));
        if (running <= bound) continue;
        reported = since;
        s.overdue = true;
        ++s.overdueCalls;
        Log::write("Database call running for more than %lld ms: the connection is treated as lost",
                   static_cast<long long>(bound.count()));
    }
}

}  // namespace

DbThread::DbThread(DbConnection& db, const DbThreadOptions& options)
    : shared_(std::make_shared<Shared>(db, options)) {
    shared_->thread = std::thread([shared = shared_] { runThread(*shared); });
    if (options.callBound.count() > 0) shared_->watchdog = std::thread([shared = shared_] { runWatchdog(*shared); });
}

DbThread::~DbThread() { stop(std::chrono::milliseconds(0)); }

void DbThread::submit(std::unique_ptr<DbUnit> unit) {
    ++shared_->queued;
    shared_->queue.push(std::move(unit));
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->wake.notify_one();
}

bool DbThread::connectionOpen() const { return shared_->connectionOpen; }

void DbThread::closeConnection() {
    shared_->closeRequested = true;
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->wake.notify_one();
}

bool DbThread::waitIdle(std::chrono::milliseconds limit) {
    Shared& s = *shared_;
    std::unique_lock<std::mutex> lock(s.mutex);
    bool idle = false;
    s.changed.wait_for(lock, limit, [&] {
        idle = s.finished || (s.inFlight == 0 && s.queue.size() == 0 && !s.closeRequested);
        return idle || s.retrying;
    });
    return idle;
}

std::size_t DbThread::stop(std::chrono::milliseconds grace) {
    Shared& s = *shared_;
    if (stopped_) return s.left;
    stopped_ = true;
    std::unique_lock<std::mutex> lock(s.mutex);
    s.stopping = true;
    s.deadline = Clock::now() + grace;
    s.wake.notify_all();
    s.changed.notify_all();
    if (s.watchdog.joinable()) {
        lock.unlock();
        s.watchdog.join();
        lock.lock();
    }
    // A database call under way may pass the deadline by its own time-out; a little more is given,
    // except with the journal, which keeps what is not committed for the next start.
    const auto extra = s.options.sequence ? Clock::duration::zero() : Clock::duration(std::chrono::seconds(1));
    const bool ended = s.changed.wait_until(lock, s.deadline + extra, [&] { return s.finished; });
    if (ended) {
        lock.unlock();
        s.thread.join();
        return s.left;
    }
    s.left = s.inFlight + s.queue.size();
    lock.unlock();
    s.thread.detach();
    detached_ = true;
    return s.left;
}

DbCounters DbThread::counters() const {
    const Shared& s = *shared_;
    DbCounters counters;
    counters.queued = s.queued;
    counters.written = s.written;
    counters.failed = s.failed;
    counters.dropped = s.queue.dropped();
    counters.replaced = s.queue.replaced();
    counters.skipped = s.skipped;
    counters.overdue = s.overdueCalls;
    counters.ledgerHeld = s.options.sequence && s.options.sequence->held();
    counters.reconnects = s.reconnects;
    counters.trims = s.trims;
    counters.waiting = s.queue.size() + s.inFlight;
    return counters;
}
