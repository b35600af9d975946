// A unit of database work as the database thread runs it, and the session it runs in: the
// connection plus the log lines and console text the unit writes, which appear only once its work
// is final (committed, or failed for the row's own reason), so a batch that is rolled back and run
// again never logs twice. Thread: the database thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "db/db_connection.h"

enum class DbOutcome {
    Done,
    // The row's own error (a statement the database refused): logged, never tried again.
    RowFailed,
    // The connection is gone, did not answer in time, or the database reported a passing trouble
    // (busy, locked, deadlock, serialization, time-out, a full disk, a read-only database): the
    // unit waits and runs again.
    ConnectionFailed,
    // The work cannot be recorded as applied (the statistics journal's ledger is refused): the
    // units wait, as in an outage, until it can.
    Held,
};

class DbSession {
public:
    explicit DbSession(DbConnection& db) : db_(db) {}

    DbConnection& db() { return db_; }

    // Runs one statement. After a failure errorMessage() holds the driver's message, and
    // connectionFailed() tells whether the connection or a passing trouble (not the statement) was
    // at fault, so that the unit runs again later.
    int execute(const std::string& sql);
    // Fetches the next row of the last statement; a failure other than the end of the rows is
    // classified as execute() does.
    int fetch();
    const std::string& errorMessage() const { return errorMessage_; }
    bool connectionFailed() const { return connectionFailed_; }
    // Marks the session failed by the connection, for failures found outside execute().
    void failConnection(std::string message);

    // A line for the daily log and console text, both held until flush().
    void log(std::string line);
    void print(std::string text);
    void flush();
    void discard();

private:
    struct Output {
        bool logLine;
        std::string text;
    };
    DbConnection& db_;
    std::string errorMessage_;
    bool connectionFailed_ = false;
    std::vector<Output> output_;
};

class DbUnit {
public:
    virtual ~DbUnit() = default;
    virtual DbOutcome run(DbSession& session) = 0;
    // Units that may share one transaction with their neighbours; the others run alone.
    virtual bool batchable() const { return true; }
    // A unit run alone as one transaction (the statistics push); otherwise its statements commit
    // one by one.
    virtual bool ownTransaction() const { return false; }
    // Its share of the queue's bound: the rows it writes.
    virtual std::size_t weight() const { return 1; }
    // Given up only when nothing else is left to give up (a completed download's count).
    virtual bool keptLongest() const { return false; }
    // Never given up past the bound (the registration pass: the metatable holds its work).
    virtual bool neverGivenUp() const { return false; }
    // Only the newest such unit waits, outside the bound; a newer one replaces it (the push, whose
    // counts the next push repeats).
    virtual bool newestOnly() const { return false; }
    // The unit's number in the statistics journal, rising in the order units are handed over; 0
    // for a unit that is not journaled.
    virtual std::uint64_t sequence() const { return 0; }
    // Called when the queue gives the unit up past its bound, just before it is destroyed.
    virtual void givenUp() {}
};

// True when a failed call's diagnostic names a trouble that passes by itself, so the work is
// tried again rather than given up: a connection exception (class 08), a time-out (HYT00, HYT01,
// S1T00), PostgreSQL's serialization failure, deadlock, lock not available, statement cancelled,
// shutdowns, a full disk, out of memory or connections, a read-only transaction (a standby after a
// failover) and I/O errors, and SQLite's busy, locked, read-only, I/O error, full and cannot open.
// Pure.
bool isPassingTrouble(std::string_view state, long native, std::string_view message);

// True when a failed call's diagnostic is a passing trouble or the driver's view of the connection
// says it was lost, not the statement refused.
bool isConnectionFailure(DbConnection& db, std::string_view state, long native, std::string_view message);
