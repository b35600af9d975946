// The database thread: owns the process-wide connection once start-up is over and runs the units
// of work the loop hands it, in the order they were handed over. Neighbouring units share one
// transaction (bounded in count and time); when the connection is gone or does not answer, the
// units wait while the thread reconnects with a growing back-off, logged once per attempt.
// Borrows the connection, which must outlive the thread. Thread: submit() and counters() from any
// thread (the loop), the rest from the thread that made it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "db/db_sequence.h"
#include "db/db_unit.h"

struct DbThreadOptions {
    // Keep the connection open between batches (db_keepconnect); otherwise close it after each.
    bool keepConnection = false;
    // The bound on the weight of waiting units (db_queue_limit); 0: no bound.
    std::size_t queueLimit = 1'000'000;
    std::size_t maxBatchUnits = 1000;
    std::chrono::milliseconds maxBatchTime{250};
    std::chrono::milliseconds firstRetry{1000};
    std::chrono::milliseconds longestRetry{30000};
    // Once this many units have waited at one time, the heap is handed back to the system when the
    // queue next runs empty: the allocator keeps what a long outage grew otherwise.
    std::size_t trimAfterUnits = 10000;
    // With the statistics journal: the ledger that every transaction applying journaled units
    // updates, so that a unit already applied is skipped when it comes again.
    std::shared_ptr<DbSequence> sequence;
    // With a bound (db_call_bound), a watchdog notices a unit of work on the connection running past
    // it, logs that once, and the connection is dropped and made afresh once the call returns; the
    // units then wait as in an outage. 0: no watchdog.
    std::chrono::milliseconds callBound{0};
};

// What the database thread has done so far, for metrics and tests.
struct DbCounters {
    std::uint64_t queued = 0;      // units handed over
    std::uint64_t written = 0;     // units done
    std::uint64_t failed = 0;      // units that failed for their own reason
    std::uint64_t dropped = 0;     // units given up past the bound
    std::uint64_t replaced = 0;    // pushes replaced by a newer one before they ran
    std::uint64_t skipped = 0;     // journaled units the database had already applied
    std::uint64_t overdue = 0;     // units of work the watchdog found past the call bound
    std::uint64_t reconnects = 0;  // connect attempts after a failure
    std::size_t waiting = 0;       // units not yet done
    std::uint64_t trims = 0;       // times the drained queue's memory was handed back
    bool ledgerHeld = false;       // the journal's ledger is refused: journaled units wait
};

class DbThread {
public:
    DbThread(DbConnection& db, const DbThreadOptions& options);
    // Stops as stop() with no time to spare.
    ~DbThread();
    DbThread(const DbThread&) = delete;
    DbThread& operator=(const DbThread&) = delete;

    void submit(std::unique_ptr<DbUnit> unit);

    // Asks the thread to close a kept connection at once, or after the unit it is running (the
    // periodic close).
    void closeConnection();
    // Whether the thread's connection was open after its last unit of work.
    bool connectionOpen() const;

    // Waits until every unit handed over is done, failed or given up, or the thread waits to
    // reconnect, or `limit` passes; true when nothing waits.
    bool waitIdle(std::chrono::milliseconds limit);

    // Lets the thread finish the waiting units for at most `grace`, then ends it. Returns how many
    // units were left undone. When the thread is still inside a database call at the end, it is
    // left running detached: the caller must then end the process without destroying the
    // connection.
    std::size_t stop(std::chrono::milliseconds grace);
    // True when stop() could not end the thread.
    bool detached() const { return detached_; }

    DbCounters counters() const;

    // The state the thread shares with its owner; it outlives the owner when the thread is detached.
    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    bool stopped_ = false;
    bool detached_ = false;
};
