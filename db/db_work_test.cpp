/*
 * Runs a scoped unit over a real connection to check when the connection opens, when it closes and
 * what a failed connect leaves behind.
 */
#include "db/db_work.h"

#include <gtest/gtest.h>

#include "db/test_database.h"

namespace {

TEST(DbWork, ConnectsWhenClosedAndClosesUnlessKept) {
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep);
        DbConnection db;
        db.connectionString = testdb::connectionString();
        {
            DbWork work(db, keep);
            EXPECT_TRUE(succeeded(work.connectCode()));
            EXPECT_TRUE(succeeded(work.db().execute("select * from statsTable")));
        }
        EXPECT_EQ(db.connected(), keep);
        // Zero is expected in both runs, since the destructor closes the statement before it looks
        // at keepConnection_.
        EXPECT_EQ(db.cachedColumnCount(), 0u);
    }
}

TEST(DbWork, AFailedConnectLeavesItClosedWithTheReason) {
    DbConnection db;
    db.connectionString = "DRIVER={No Such Driver}";
    DbWork work(db, true);
    EXPECT_FALSE(succeeded(work.connectCode()));
    EXPECT_FALSE(db.connected());
    EXPECT_NE(std::string(db.errorText()).find("No Such Driver"), std::string::npos);
}

}  // namespace
