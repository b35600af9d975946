#include "db/db_unit.h"

#include <gtest/gtest.h>

namespace {

// Which failures the thread retries like an outage and which give the unit up as the row's own
// error. Before, only class 08 and the time-outs were retried: a locked SQLite database or a
// PostgreSQL deadlock threw an answered count away; later, a full disk, a read-only database (a
// standby after a failover) or an I/O error still did.
TEST(DbUnit, PassingTroublesAreRetriedAndARowsOwnErrorIsNot) {
    struct Case {
        const char* state;
        long native;
        const char* message;
        bool passing;
    };
    const Case cases[] = {
        {"08S01", 0, "[unixODBC]Communication link failure", true},
        {"08001", 0, "could not connect to server", true},
        {"HYT00", 0, "Timeout expired", true},
        {"HYT01", 0, "Connection timeout expired", true},
        {"S1T00", 0, "Timeout expired", true},
        {"40001", 7, "ERROR: could not serialize access due to concurrent update", true},
        {"40P01", 7, "ERROR: deadlock detected", true},
        {"55P03", 7, "ERROR: could not obtain lock on row", true},
        {"57014", 7, "ERROR: canceling statement due to statement timeout", true},
        {"57P01", 7, "FATAL: terminating connection due to administrator command", true},
        {"HY000", 5, "[SQLite]database is locked (5)", true},
        {"HY000", 6, "[SQLite]database table is locked (6)", true},
        {"HY000", 517, "[SQLite]database is locked (517)", true},
        {"53100", 7, "ERROR: could not extend file: No space left on device", true},
        {"53200", 7, "ERROR: out of memory", true},
        {"53300", 7, "FATAL: sorry, too many clients already", true},
        {"25006", 7, "ERROR: cannot execute UPDATE in a read-only transaction", true},
        {"58030", 7, "ERROR: could not write to file: Input/output error", true},
        {"HY000", 13, "[SQLite]database or disk is full (13)", true},
        {"HY000", 8, "[SQLite]attempt to write a readonly database (8)", true},
        {"HY000", 1032, "[SQLite]attempt to write a readonly database (1032)", true},
        {"HY000", 10, "[SQLite]disk I/O error (10)", true},
        {"HY000", 778, "[SQLite]disk I/O error (778)", true},
        {"HY000", 14, "[SQLite]unable to open database file (14)", true},
        {"53400", 7, "ERROR: configuration limit exceeded", false},
        {"22001", 7, "ERROR: value too long for type character varying(64)", false},
        {"HY000", 19, "[SQLite]UNIQUE constraint failed: statsTable.trackerAndinfo (19)", false},
        {"HY000", 1, "[SQLite]no such table: noSuchTable (1)", false},
        {"23505", 7, "ERROR: duplicate key value violates unique constraint", false},
        {"42P01", 7, "ERROR: relation \"nosuchtable\" does not exist", false},
        // Another driver's native code 5 is not SQLite's busy.
        {"HY000", 5, "[other]syntax error", false},
        {"", 0, "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isPassingTrouble(c.state, c.native, c.message), c.passing) << c.state << " " << c.message;
    }
}

}  // namespace
