#include "db/db_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "db/test_database.h"

namespace {

using namespace std::chrono_literals;
using testdb::DatabaseTest;

// Inserts one statistics row; `failConnection` times it reports the connection failed first, as a
// statement on a lost connection does.
class InsertUnit : public DbUnit {
public:
    InsertUnit(std::string key, int failConnection = 0, bool kept = false)
        : key_(std::move(key)), failConnection_(failConnection), kept_(kept) {}

    DbOutcome run(DbSession& session) override {
        ++runs;
        if (failConnection_ > 0) {
            --failConnection_;
            session.failConnection("lost on purpose");
            return DbOutcome::ConnectionFailed;
        }
        const std::string sql = "insert into statsTable (completed,connected,transferred,trackerAndinfo,ltime) "
                                "values (0,0,1,'" + key_ + "','2026-01-01 00:00:00')";
        if (!succeeded(session.execute(sql))) {
            session.log("Execute error:  " + session.errorMessage());
            return DbOutcome::RowFailed;
        }
        return DbOutcome::Done;
    }
    bool keptLongest() const override { return kept_; }

    std::atomic<int> runs{0};

private:
    std::string key_;
    int failConnection_;
    bool kept_;
};

// Writes several rows as one transaction; the row named "bad" goes to a table that does not exist.
class PushUnit : public DbUnit {
public:
    explicit PushUnit(std::vector<std::string> keys) : keys_(std::move(keys)) {}
    DbOutcome run(DbSession& session) override {
        DbOutcome outcome = DbOutcome::Done;
        for (const std::string& key : keys_) {
            const std::string table = key == "bad" ? "noSuchTable" : "statsTable";
            if (!succeeded(session.execute("insert into " + table + " (trackerAndinfo) values ('" + key + "')"))) {
                outcome = DbOutcome::RowFailed;
            }
        }
        return outcome;
    }
    bool batchable() const override { return false; }
    bool ownTransaction() const override { return true; }
    std::size_t weight() const override { return keys_.size(); }

private:
    std::vector<std::string> keys_;
};

// Holds the database thread inside its run until the test opens the gate, so that units pile up.
class GateUnit : public DbUnit {
public:
    explicit GateUnit(std::shared_future<void> open) : open_(std::move(open)) {}
    DbOutcome run(DbSession&) override {
        open_.wait();
        return DbOutcome::Done;
    }
    bool batchable() const override { return false; }

private:
    std::shared_future<void> open_;
};

// waitIdle also returns while the thread waits to reconnect; this waits through such pauses.
bool waitDone(DbThread& thread) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!thread.waitIdle(60s)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class DbThreadTest : public DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        worker.connectionString = testdb::connectionString();
        options.firstRetry = 1ms;
        options.longestRetry = 4ms;
    }

    int rows(const std::string& condition = "1=1") {
        return rowCount("select trackerAndinfo from statsTable where " + condition);
    }

    DbConnection worker;
    DbThreadOptions options;
};

TEST_F(DbThreadTest, NeighboursLandInOneBatchAndARefusedRowFailsAlone) {
    for (const std::size_t batch : {std::size_t{1}, std::size_t{3}, std::size_t{100}}) {
        SCOPED_TRACE(batch);
        run("delete from statsTable");
        options.maxBatchUnits = batch;
        DbThread thread(worker, options);
        for (int i = 0; i < 10; ++i) thread.submit(std::make_unique<InsertUnit>("k" + std::to_string(i)));
        // The same key twice breaks the unique key: only that unit fails, its neighbours land.
        thread.submit(std::make_unique<InsertUnit>("k3"));
        thread.submit(std::make_unique<InsertUnit>("k10"));
        ASSERT_TRUE(thread.waitIdle(60s));
        EXPECT_EQ(rows(), 11);
        const DbCounters counters = thread.counters();
        EXPECT_EQ(counters.queued, 12u);
        EXPECT_EQ(counters.written, 11u);
        EXPECT_EQ(counters.failed, 1u);
        EXPECT_EQ(counters.reconnects, 0u);
        EXPECT_EQ(thread.stop(10s), 0u);
    }
}

// A failed connection in the middle of a batch undoes the batch; once reconnected every unit lands
// once, none twice, in the order handed over.
TEST_F(DbThreadTest, AFailedConnectionKeepsTheUnitsAndEachLandsOnce) {
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep);
        run("delete from statsTable");
        options.keepConnection = keep;
        DbThread thread(worker, options);
        for (int i = 0; i < 6; ++i) {
            thread.submit(std::make_unique<InsertUnit>("k" + std::to_string(i), i == 3 ? 2 : 0));
        }
        ASSERT_TRUE(waitDone(thread));
        EXPECT_EQ(rows(), 6);
        EXPECT_EQ(rows("transferred = 1"), 6);
        const DbCounters counters = thread.counters();
        EXPECT_EQ(counters.written, 6u);
        EXPECT_EQ(counters.reconnects, 2u);
        thread.stop(10s);
    }
}

TEST_F(DbThreadTest, APushIsOneTransactionAndARefusedRowLeavesTheOthers) {
    DbThread thread(worker, options);
    thread.submit(std::make_unique<PushUnit>(std::vector<std::string>{"p1", "p2", "p3"}));
    thread.submit(std::make_unique<PushUnit>(std::vector<std::string>{"q1", "bad", "q2"}));
    ASSERT_TRUE(thread.waitIdle(60s));
    EXPECT_EQ(rows(), 5);
    EXPECT_EQ(thread.counters().failed, 1u);
}

TEST_F(DbThreadTest, AnUnreachableDatabaseKeepsTheUnitsUntilTheStopAndReportsThem) {
    DbConnection unreachable;
    unreachable.connectionString = "DRIVER={No Such Driver}";
    DbThread thread(unreachable, options);
    for (int i = 0; i < 3; ++i) thread.submit(std::make_unique<InsertUnit>("k" + std::to_string(i)));
    EXPECT_FALSE(thread.waitIdle(50ms));
    EXPECT_GE(thread.counters().reconnects, 1u);
    EXPECT_EQ(thread.counters().waiting, 3u);
    EXPECT_EQ(thread.stop(20ms), 3u);
    EXPECT_FALSE(thread.detached());
}

TEST_F(DbThreadTest, PastTheBoundUnitsAreGivenUpAndCompletedOnesKept) {
    DbConnection unreachable;
    unreachable.connectionString = "DRIVER={No Such Driver}";
    options.queueLimit = 8;
    DbThread thread(unreachable, options);
    for (int i = 0; i < 40; ++i) {
        thread.submit(std::make_unique<InsertUnit>("k" + std::to_string(i), 0, i % 10 == 0));
    }
    const DbCounters counters = thread.counters();
    EXPECT_LE(counters.waiting, 8u + options.maxBatchUnits);
    EXPECT_GT(counters.dropped, 0u);
    EXPECT_EQ(counters.dropped + counters.waiting, 40u);
    thread.stop(0ms);
}

// The heap is handed back once the queue drains after holding many units, and not after few.
TEST_F(DbThreadTest, TheHeapIsTrimmedOnlyWhenTheQueueDrainsAfterManyUnits) {
    for (const std::size_t trimAfter : {std::size_t{5}, std::size_t{100}}) {
        SCOPED_TRACE(trimAfter);
        run("delete from statsTable");
        options.trimAfterUnits = trimAfter;
        DbThread thread(worker, options);
        std::promise<void> gate;
        thread.submit(std::make_unique<GateUnit>(gate.get_future().share()));
        for (int i = 0; i < 8; ++i) thread.submit(std::make_unique<InsertUnit>("k" + std::to_string(i)));
        gate.set_value();
        ASSERT_TRUE(thread.waitIdle(60s));
        // The trim comes before the thread waits again, so it is counted once the thread has ended.
        EXPECT_EQ(thread.stop(10s), 0u);
        EXPECT_EQ(rows(), 8);
        EXPECT_EQ(thread.counters().trims, trimAfter <= 8 ? 1u : 0u);
    }
}

// A second writer holding the table's lock past the worker's wait for it (SQLite's busy time-out;
// PostgreSQL's lock_timeout, which fails with 55P03): each attempt fails with a trouble that passes
// by itself. The units wait and land once the lock goes; before, each was given up as the row's
// own error and its count lost.
TEST_F(DbThreadTest, ALockedDatabaseKeepsTheUnitsUntilTheLockGoes) {
    const bool sqlite = testdb::engine() == "sqlite";
    worker.connectionString =
        testdb::connectionString() + (sqlite ? ";Timeout=50" : ";ConnSettings=SET lock_timeout = 50");
    DbConnection holder;
    ASSERT_TRUE(succeeded(holder.connectWithString(testdb::connectionString())));
    ASSERT_TRUE(succeeded(holder.setAutoCommit(false)));
    ASSERT_TRUE(succeeded(holder.execute(sqlite ? "insert into statsTable (trackerAndinfo) values ('holder')"
                                                : "lock table statsTable in exclusive mode")))
        << holder.errorText();
    DbThread thread(worker, options);
    for (int i = 0; i < 5; ++i) thread.submit(std::make_unique<InsertUnit>("k" + std::to_string(i), 0, i == 2));
    // Every attempt meets the lock: the units wait, none is given up or failed.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (thread.counters().reconnects < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_GE(thread.counters().reconnects, 3u);
    EXPECT_EQ(thread.counters().failed, 0u);
    EXPECT_EQ(thread.counters().waiting, 5u);
    ASSERT_TRUE(succeeded(holder.rollback()));
    holder.disconnect();
    ASSERT_TRUE(waitDone(thread));
    EXPECT_EQ(rows("trackerAndinfo like 'k%' and transferred = 1"), 5);
    EXPECT_EQ(thread.counters().written, 5u);
    EXPECT_EQ(thread.counters().failed, 0u);
}

// The periodic close asked while the thread waits for work: the disconnect runs outside the lock
// that submit() takes, and the thread goes on serving units afterwards.
TEST_F(DbThreadTest, ACloseBetweenUnitsLeavesTheThreadServing) {
    options.keepConnection = true;
    DbThread thread(worker, options);
    thread.submit(std::make_unique<InsertUnit>("k0"));
    ASSERT_TRUE(thread.waitIdle(60s));
    EXPECT_TRUE(thread.connectionOpen());
    thread.closeConnection();
    ASSERT_TRUE(thread.waitIdle(60s));
    EXPECT_FALSE(thread.connectionOpen());
    thread.submit(std::make_unique<InsertUnit>("k1"));
    ASSERT_TRUE(thread.waitIdle(60s));
    EXPECT_EQ(rows(), 2);
}

// A unit of work that runs past the call bound (a server that stopped answering) is noticed while it
// runs, once, and the connection is made afresh after it; a unit within the bound is not.
TEST_F(DbThreadTest, TheWatchdogNoticesAUnitPastTheBound) {
    options.keepConnection = true;
    // Long enough for a real connect and insert on a busy machine, so that only the held unit passes it.
    options.callBound = 1500ms;
    DbThread thread(worker, options);
    std::promise<void> gate;
    thread.submit(std::make_unique<GateUnit>(gate.get_future().share()));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (thread.counters().overdue == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(thread.counters().overdue, 1u);
    gate.set_value();
    ASSERT_TRUE(waitDone(thread));
    EXPECT_FALSE(thread.connectionOpen());
    thread.submit(std::make_unique<InsertUnit>("k0"));
    ASSERT_TRUE(waitDone(thread));
    EXPECT_TRUE(thread.connectionOpen());
    EXPECT_EQ(thread.counters().overdue, 1u);
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(thread.stop(10s), 0u);
}

// Counts one transfer on its row, as a journaled completion does. Its fault strikes on its first
// runs: refused twice for its own reason, or the ledger's row deleted inside its transaction.
class JournaledUnit : public DbUnit {
public:
    enum class Fault { None, RefusedTwice, LedgerRowDeleted };
    JournaledUnit(std::uint64_t sequence, Fault fault = Fault::None) : sequence_(sequence), fault_(fault) {}

    DbOutcome run(DbSession& session) override {
        const int run = runs_++;
        if (fault_ == Fault::RefusedTwice && run < 2) {
            session.log("refused on purpose");
            return DbOutcome::RowFailed;
        }
        if (fault_ == Fault::LedgerRowDeleted && run == 0 && !succeeded(session.execute("delete from trackerJournal"))) {
            return session.connectionFailed() ? DbOutcome::ConnectionFailed : DbOutcome::RowFailed;
        }
        if (!succeeded(session.execute("update statsTable set transferred=transferred+1 where trackerAndinfo='j'"))) {
            return session.connectionFailed() ? DbOutcome::ConnectionFailed : DbOutcome::RowFailed;
        }
        if (session.db().rowCount() != 0) return DbOutcome::Done;
        if (!succeeded(session.execute("insert into statsTable (completed,connected,transferred,trackerAndinfo,ltime) "
                                       "values (0,0,1,'j','2026-01-01 00:00:00')"))) {
            return session.connectionFailed() ? DbOutcome::ConnectionFailed : DbOutcome::RowFailed;
        }
        return DbOutcome::Done;
    }
    std::uint64_t sequence() const override { return sequence_; }

private:
    std::uint64_t sequence_;
    Fault fault_;
    int runs_ = 0;
};

// Whatever befalls a journaled unit, it lands only together with its number in the ledger: a
// restart that replays the whole journal (a kill before the journal forgot the units) skips every
// unit and counts nothing twice. Before, a unit refused in its transaction was run again without
// its number, a deleted ledger row let the units commit unrecorded, and a ledger that could not be
// read let every unit be written without it.
TEST_F(DbThreadTest, AJournaledUnitLandsOnlyWithItsNumberSoAReplayCountsNothingTwice) {
    using Fault = JournaledUnit::Fault;
    enum class Ledger { Usable, Unreadable };
    const struct {
        const char* name;
        Fault fault;
        Ledger ledger;
    } cases[] = {
        {"refused twice", Fault::RefusedTwice, Ledger::Usable},
        {"ledger row deleted", Fault::LedgerRowDeleted, Ledger::Usable},
        {"ledger unreadable", Fault::None, Ledger::Unreadable},
    };
    const std::string ledgerTable = "create table trackerJournal (journal VARCHAR(64) NOT NULL PRIMARY KEY, "
                                    "applied BIGINT NOT NULL DEFAULT 0)";
    constexpr std::uint64_t kUnits = 5;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run("delete from statsTable");
        run("drop table trackerJournal");
        run(c.ledger == Ledger::Usable ? ledgerTable : "create table trackerJournal (journal VARCHAR(64))");
        db.closeStatement();
        options.sequence = std::make_shared<DbSequence>("replayed");
        {
            DbThread thread(worker, options);
            // Held back until all are handed over, so that they run as one group.
            std::promise<void> gate;
            thread.submit(std::make_unique<GateUnit>(gate.get_future().share()));
            // The fault strikes the last unit: no later number in the ledger covers it.
            for (std::uint64_t n = 1; n <= kUnits; ++n) {
                thread.submit(std::make_unique<JournaledUnit>(n, n == kUnits ? c.fault : Fault::None));
            }
            gate.set_value();
            if (c.ledger == Ledger::Unreadable) {
                const auto deadline = std::chrono::steady_clock::now() + 60s;
                while (!thread.counters().ledgerHeld && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(1ms);
                }
                ASSERT_TRUE(thread.counters().ledgerHeld);
                // Nothing is written while the ledger is refused; the units land once it is mended.
                EXPECT_EQ(rows(), 0);
                run("drop table trackerJournal");
                run(ledgerTable);
                db.closeStatement();
            }
            ASSERT_TRUE(waitDone(thread));
            EXPECT_FALSE(thread.counters().ledgerHeld);
            EXPECT_EQ(thread.stop(10s), 0u);
        }
        EXPECT_EQ(firstRow("select transferred from statsTable where trackerAndinfo='j'", 1),
                  std::vector<std::string>{std::to_string(kUnits)});
        options.sequence = std::make_shared<DbSequence>("replayed");
        DbThread replay(worker, options);
        for (std::uint64_t n = 1; n <= kUnits; ++n) replay.submit(std::make_unique<JournaledUnit>(n));
        ASSERT_TRUE(waitDone(replay));
        EXPECT_EQ(replay.counters().skipped, kUnits);
        EXPECT_EQ(firstRow("select transferred from statsTable where trackerAndinfo='j'", 1),
                  std::vector<std::string>{std::to_string(kUnits)});
    }
}

}  // namespace
