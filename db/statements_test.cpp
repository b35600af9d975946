/*
 * Checks the statement texts first as plain strings and then by what they do to a real database.
 * The text tests compare whole results, with quotes, long inputs and a fixed clock. The database
 * tests execute the same texts through the fixture's connection and read the rows back with
 * statsRow and metaRow, whose results are compared as strings. MetaStatementTest adds metatable
 * rows in each registration state before every test, so its tests can expect exact counts and
 * refer to rows by id.
 */
#include "db/statements.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "base/run_state.h"
#include "db/test_database.h"

namespace {

using testdb::DatabaseTest;
using testdb::succeeded;

// Forty hexadecimal digits, the length of a SHA-1 hash in text form.
const char kHash[] = "0123456789abcdef0123456789abcdef01234567";
// Holds no single quote, so it can go through the plain %s templates, which double nothing.
const char kTracker[] = "http://tracker.example:6969/announce";
const char kTime[] = "2024-02-29 23:59:58";

// --- the texts ----------------------------------------------------------------------------

// The templates are part of the tracker's interface with the site's database: every byte counts,
// the blanks before commas and at the ends included.
TEST(StatementTemplates, AreExactToTheByte) {
    // The name serves only the failure message, telling which template differs.
    struct Case {
        const char* name;
        std::string_view text;
        std::string_view expected;
    };
    const Case cases[] = {
        {"SQL_STATS_TEST", SQL_STATS_TEST, "SELECT * FROM statsTable"},
        {"SQL_STATS_SELECT", SQL_STATS_SELECT, "SELECT * FROM %s where trackerAndinfo='%s|%s'  "},
        {"SQL_STATS_INSERT", SQL_STATS_INSERT,
         "insert into %s (completed,connected,transferred,trackerAndinfo,ltime) "
         "values(%d,%d,0,'%s|%s','%s')"},
        {"SQL_STATS_INSERT_SECOND", SQL_STATS_INSERT_SECOND,
         "insert into %s (completed,connected,transferred,trackerAndinfo,ltime) "
         "values (%d,%d,0,'%s|%s','%s') "},
        {"SQL_STATS_UPDATE", SQL_STATS_UPDATE,
         "update %s set completed=%d, connected=%d ,ltime='%s' where trackerAndinfo='%s|%s' "},
        {"SQL_STATS_UPDATE_SECOND", SQL_STATS_UPDATE_SECOND,
         "update %s set completed=%d, connected=%d, ltime='%s' where trackerAndinfo='%s|%s' "},
        {"SQL_STATS_UPDATE_TRANSFERRED", SQL_STATS_UPDATE_TRANSFERRED,
         "update %s set completed=%d, connected=%d, transferred=transferred+1 ,ltime='%s' "
         "where trackerAndinfo='%s|%s'"},
        {"SQL_META_SELECT_NEW", SQL_META_SELECT_NEW,
         "SELECT torrentlocalpath,id FROM metatable where trackerAndinfo='none' or trackerAndinfo='' "},
        {"SQL_META_SELECT_NEW_FOR_TRACKER", SQL_META_SELECT_NEW_FOR_TRACKER,
         "SELECT torrentlocalpath,id FROM metatable where (trackerAndinfo='none' or trackerAndinfo='') "
         "and tracker = '%s'"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.text, c.expected) << c.name;
    }
}

TEST(FormatStatement, BuildsTheWholeTextHoweverLong) {
    // The lengths go far beyond a usual fixed buffer, so a cut text would fail the comparison. The
    // two numbers cover a negative value and the largest 32-bit int.
    const std::string table(5000, 't');
    const std::string tracker(3000, 'u');
    const std::string text =
        formatStatement(SQL_STATS_UPDATE, table.c_str(), -3, 2147483647, kTime, tracker.c_str(), kHash);
    EXPECT_EQ(text, "update " + table + " set completed=-3, connected=2147483647 ,ltime='" + kTime +
                        "' where trackerAndinfo='" + tracker + "|" + kHash + "' ");
    EXPECT_EQ(formatStatement(SQL_STATS_TEST), SQL_STATS_TEST);
    // The measured length is 0 here, so formatStatement skips the writing pass and returns its
    // empty text.
    EXPECT_EQ(formatStatement("%s", ""), "");
}

TEST(SqlLiteral, DoublesEverySingleQuote) {
    struct Case {
        std::string_view text;
        std::string_view literal;
    };
    // A lone quote becomes four: the opening one, the doubled one and the closing one. Backslashes
    // and double quotes pass through unchanged. The case with a zero byte gives its lengths, 8 and
    // 10, because a view made from a plain C string would end at that byte.
    const Case cases[] = {
        {"", "''"},
        {"plain", "'plain'"},
        {"it's", "'it''s'"},
        {"'", "''''"},
        {"''", "''''''"},
        {"a'); drop table metatable; --", "'a''); drop table metatable; --'"},
        {"back\\slash\"dq", "'back\\slash\"dq'"},
        {std::string_view("nul\0byte", 8), std::string_view("'nul\0byte'", 10)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sqlLiteral(c.text), c.literal) << c.text;
    }
}

TEST(OutsideTextStatements, QuoteTheirTexts) {
    // The announce address appears twice in this statement, once as the tracker and once at the
    // front of the key, and its quotes must be doubled in both places. The hash follows the bar
    // inside the same literal.
    EXPECT_EQ(metaSetRegistered(5120, "http://a/'x'", "it's", kHash, "/t/o'k.torrent", 42),
              std::string("update metatable set filesize=5120, tracker='http://a/''x''', "
                          "filename='it''s', trackerAndinfo='http://a/''x''|") +
                  kHash +
                  "' where (torrentlocalpath='/t/o''k.torrent' or id=42) and "
                  "(trackerAndinfo='none' or trackerAndinfo='')");
    // A negative id is written with its sign and stays a valid comparison.
    EXPECT_EQ(metaSetFailed("/t/o'k.torrent", -1),
              "update metatable set trackerAndinfo='Fail' where (torrentlocalpath='/t/o''k.torrent' "
              "or id=-1) and (trackerAndinfo='none' or trackerAndinfo='')");
    EXPECT_EQ(statsInsertZero("statsTable", "http://a/'x'", kHash, kTime),
              std::string("insert into statsTable (completed,connected,transferred,trackerAndinfo,ltime) "
                          "values (0,0,0,'http://a/''x''|") +
                  kHash + "','" + kTime + "')");
    // The builders that join strings have no length limit either: the path of 20000 characters
    // must be found whole.
    const std::string longPath(20000, 'p');
    EXPECT_NE(metaSetFailed(longPath, 1).find(longPath), std::string::npos);
}

TEST(LocalTimeText, FollowsTheProcessClock) {
    // The moment is given as local calendar fields and turned into a time by mktime, so the
    // expected text is the same in whatever time zone the test runs. Months count from 0, so 1 is
    // February, and a tm_isdst of -1 leaves it to mktime to find out whether summer time applies.
    setClockForTesting([]() -> std::time_t {
        std::tm local{};
        local.tm_year = 2024 - 1900;
        local.tm_mon = 1;
        local.tm_mday = 29;
        local.tm_hour = 7;
        local.tm_min = 5;
        local.tm_sec = 9;
        local.tm_isdst = -1;
        return std::mktime(&local);
    });
    // One-digit hours, minutes and seconds must come out padded with a zero. As an EXPECT, a
    // mismatch still lets the test go on to the clock call below.
    EXPECT_EQ(localTimeText(), "2024-02-29 07:05:09");
    setClockForTesting(nullptr);
}

TEST(LocalTimeText, HasTheDateTimeShape) {
    const std::string text = localTimeText();
    // Each d stands for any digit; the other characters must match exactly.
    const std::string shape = "dddd-dd-dd dd:dd:dd";
    // Stops the test on a wrong length, since the loop indexes the text by the length of the
    // shape.
    ASSERT_EQ(text.size(), shape.size()) << text;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd') {
            EXPECT_TRUE(text[i] >= '0' && text[i] <= '9') << text;
        } else {
            EXPECT_EQ(text[i], shape[i]) << text;
        }
    }
}

// --- the statements against the database -----------------------------------------------------

class StatementTest : public DatabaseTest {
protected:
    // completed, connected, transferred and ltime of a statistics row; empty when there is none.
    std::vector<std::string> statsRow(const std::string& table, const std::string& key) {
        // The key goes through sqlLiteral, so rows whose announce address holds quotes can be
        // looked up with the plain, undoubled key.
        return firstRow("SELECT completed, connected, transferred, ltime FROM " + table +
                            " where trackerAndinfo=" + sqlLiteral(key),
                        4);
    }

    int execute(const std::string& sql) { return db.execute(sql); }
};

// Follows one torrent through its events in the order a tracker sees them; each step builds on the
// row the step before left behind.
TEST_F(StatementTest, StartedCompletedStoppedKeepTheStatisticsRow) {
    const std::string key = std::string(kTracker) + "|" + kHash;

    // "started" without a row: the select finds nothing, the second insert template adds it.
    ASSERT_TRUE(succeeded(execute(formatStatement(SQL_STATS_SELECT, "statsTable", kTracker, kHash))));
    // 100 is SQL_NO_DATA: the select itself succeeded but there is no row, the case for which the
    // second insert template exists.
    EXPECT_EQ(db.fetch(), 100);
    ASSERT_TRUE(succeeded(execute(
        formatStatement(SQL_STATS_INSERT_SECOND, "statsTable", 2, 3, kTracker, kHash, kTime))));
    // The values come back as text in the order completed, connected, transferred, ltime;
    // transferred is the fixed 0 of the template.
    EXPECT_EQ(statsRow("statsTable", key), (std::vector<std::string>{"2", "3", "0", kTime}));

    // "started" again: the select finds the row, the second update template changes it.
    ASSERT_TRUE(succeeded(execute(formatStatement(SQL_STATS_SELECT, "statsTable", kTracker, kHash))));
    EXPECT_TRUE(succeeded(db.fetch()));
    // The update takes the time before tracker and hash, while the insert takes it after them, so
    // the arguments change places with the template.
    ASSERT_TRUE(succeeded(execute(
        formatStatement(SQL_STATS_UPDATE_SECOND, "statsTable", 4, 5, "2024-03-01 00:00:01", kTracker, kHash))));
    EXPECT_EQ(statsRow("statsTable", key), (std::vector<std::string>{"4", "5", "0", "2024-03-01 00:00:01"}));

    // "completed": the database adds one to transferred.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(succeeded(execute(formatStatement(SQL_STATS_UPDATE_TRANSFERRED, "statsTable", 3, 2, kTime,
                                                      kTracker, kHash))));
    }
    // Two runs raise transferred from 0 to 2, while completed and connected are simply set to 3
    // and 2 each time.
    EXPECT_EQ(statsRow("statsTable", key), (std::vector<std::string>{"3", "2", "2", kTime}));

    // "stopped" and the push: the first update template.
    ASSERT_TRUE(succeeded(
        execute(formatStatement(SQL_STATS_UPDATE, "statsTable", 0, 0, "2024-03-02 10:11:12", kTracker, kHash))));
    // The transferred count stays at 2 because this template does not name the column, even though
    // completed and connected drop to 0.
    EXPECT_EQ(statsRow("statsTable", key), (std::vector<std::string>{"0", "0", "2", "2024-03-02 10:11:12"}));

    // The start-up test sees a row now.
    ASSERT_TRUE(succeeded(execute(SQL_STATS_TEST)));
    EXPECT_TRUE(succeeded(db.fetch()));
    // A single row shows that only the insert added one and the later updates changed it in place.
    EXPECT_EQ(rowCount("SELECT * FROM statsTable"), 1);
}

TEST_F(StatementTest, FirstInsertTemplateAddsARowWithNothingTransferred) {
    ASSERT_TRUE(succeeded(execute(formatStatement(SQL_STATS_INSERT, "statsTable", 1, 0, kTracker, kHash, kTime))));
    EXPECT_EQ(statsRow("statsTable", std::string(kTracker) + "|" + kHash),
              (std::vector<std::string>{"1", "0", "0", kTime}));
}

TEST_F(StatementTest, UpdatesOfATorrentWithoutRowChangeNothing) {
    // Only the hash differs from the stored row, so the key comparison has to cover the part after
    // the bar too.
    const std::string other = "ffffffffffffffffffffffffffffffffffffffff";
    run(formatStatement(SQL_STATS_INSERT, "statsTable", 1, 1, kTracker, kHash, kTime));
    // An update that matches no row is still expected to count as a success, so its result code
    // does not reveal a missing row.
    EXPECT_TRUE(succeeded(execute(formatStatement(SQL_STATS_UPDATE_TRANSFERRED, "statsTable", 9, 9, kTime,
                                                  kTracker, other.c_str()))));
    EXPECT_TRUE(succeeded(
        execute(formatStatement(SQL_STATS_UPDATE, "statsTable", 9, 9, kTime, kTracker, other.c_str()))));
    EXPECT_EQ(rowCount("SELECT * FROM statsTable"), 1);
    // The values 9 never arrive: the existing row keeps the 1 and 1 it was inserted with.
    EXPECT_EQ(statsRow("statsTable", std::string(kTracker) + "|" + kHash),
              (std::vector<std::string>{"1", "1", "0", kTime}));
}

TEST_F(StatementTest, AnotherStatisticsTableIsUsedByNameWhileTheTestKeepsStatsTable) {
    run("create table if not exists otherStats (completed integer, connected integer, transferred integer, "
        "trackerAndinfo text, ltime text)");
    // A run that stopped at the ASSERT below never reaches the drop, so the table may still exist
    // with its old row; emptying it keeps the counts exact.
    run("delete from otherStats");
    run(formatStatement(SQL_STATS_INSERT_SECOND, "otherStats", 1, 2, kTracker, kHash, kTime));
    run(formatStatement(SQL_STATS_UPDATE_TRANSFERRED, "otherStats", 1, 2, kTime, kTracker, kHash));
    EXPECT_EQ(statsRow("otherStats", std::string(kTracker) + "|" + kHash),
              (std::vector<std::string>{"1", "2", "1", kTime}));
    ASSERT_TRUE(succeeded(execute(SQL_STATS_TEST)));
    // The end of the rows at the first fetch shows that statsTable is still empty and both
    // statements went to otherStats alone.
    EXPECT_EQ(db.fetch(), 100);
    run("drop table otherStats");
}

TEST_F(StatementTest, InsertZeroStoresAnAnnounceHoldingQuotes) {
    const std::string announce = "http://o'brien.example/ann'ounce";
    run(statsInsertZero("statsTable", announce, kHash, kTime));
    // The announce address is read back with its quotes single: the doubling exists only in the
    // statement text, and the database undoes it when it parses the literal.
    EXPECT_EQ(statsRow("statsTable", announce + "|" + kHash), (std::vector<std::string>{"0", "0", "0", kTime}));
}

// The waiting rows of metatable and how registration moves them on.
class MetaStatementTest : public StatementTest {
protected:
    void SetUp() override {
        StatementTest::SetUp();
        struct Row {
            int id;
            const char* path;
            const char* tracker;
            const char* state;
        };
        // The state is raw SQL with its own quotes, which lets row 5 hold a real NULL. Rows 1 and
        // 2 are waiting; rows 3, 4 and 5 are not. Tests below rely on these ids and counts.
        const Row rows[] = {
            {1, "/t/none.torrent", kTracker, "'none'"},
            {2, "/t/empty.torrent", "http://elsewhere/announce", "''"},
            {3, "/t/failed.torrent", kTracker, "'Fail'"},
            {4, "/t/done.torrent", kTracker, "'http://x/announce|abc'"},
            {5, "/t/null.torrent", kTracker, "NULL"},
        };
        for (const Row& row : rows) {
            run("insert into metatable (id, torrentlocalpath, tracker, trackerAndinfo) values (" +
                std::to_string(row.id) + "," + sqlLiteral(row.path) + "," + sqlLiteral(row.tracker) + "," +
                row.state + ")");
        }
    }

    // trackerAndinfo, tracker, filename and filesize of a metatable row.
    std::vector<std::string> metaRow(int id) {
        return firstRow("SELECT trackerAndinfo, tracker, filename, filesize FROM metatable where id=" +
                            std::to_string(id),
                        4);
    }
};

// Row 5 is left out because comparing NULL with either text is never true, so the overall count is
// 2, not 3.
TEST_F(MetaStatementTest, SelectsOnlyWaitingRows) {
    EXPECT_EQ(rowCount(SQL_META_SELECT_NEW), 2);
    EXPECT_EQ(rowCount(formatStatement(SQL_META_SELECT_NEW_FOR_TRACKER, kTracker)), 1);
    EXPECT_EQ(rowCount(formatStatement(SQL_META_SELECT_NEW_FOR_TRACKER, "http://elsewhere/announce")), 1);
    EXPECT_EQ(rowCount(formatStatement(SQL_META_SELECT_NEW_FOR_TRACKER, "http://nobody/announce")), 0);

    // Registration reads the first row by column name, as the site's column names are.
    ASSERT_TRUE(succeeded(execute(formatStatement(SQL_META_SELECT_NEW_FOR_TRACKER, kTracker))));
    // Must deliver a row before the columns are read by name. Row 1 is the only waiting row of
    // this tracker, so the result does not depend on the order of rows.
    ASSERT_EQ(db.fetch(), 0);
    EXPECT_EQ(db.columnTextByName("torrentlocalpath", ""), "/t/none.torrent");
    EXPECT_EQ(db.columnTextByName("id", ""), "1");
}

TEST_F(MetaStatementTest, RegisteringStoresQuotedTextsUnchanged) {
    const std::string path = "/t/it's here.torrent";
    const std::string announce = "http://o'brien.example/announce";
    const std::string name = "Bob's 'best' file";
    // Gives row 1 a path with a quote, so the lookup in the where clause is tested along with the
    // stored values.
    run("update metatable set torrentlocalpath=" + sqlLiteral(path) + " where id=1");

    run(metaSetRegistered(5120, announce, name, kHash, path, 999));
    // No row has the id 999, so the path alone found row 1.
    EXPECT_EQ(metaRow(1), (std::vector<std::string>{announce + "|" + kHash, announce, name, "5120"}));
    // The row is no longer waiting; the others are untouched.
    EXPECT_EQ(rowCount(SQL_META_SELECT_NEW), 1);
    EXPECT_EQ(metaRow(3)[0], "Fail");
    EXPECT_EQ(metaRow(4)[0], "http://x/announce|abc");
}

TEST_F(MetaStatementTest, RegisteringFindsTheRowByIdOrPath) {
    // By id when the path does not match, and only while the row waits.
    run(metaSetRegistered(1, kTracker, "by id", kHash, "/t/other.torrent", 2));
    // The path matches no row here, so the id alone found row 2.
    EXPECT_EQ(metaRow(2)[2], "by id");
    run(metaSetRegistered(0, kTracker, "failed row", kHash, "/t/failed.torrent", 3));
    // Row 3 matches by both path and id, yet stays as inserted, because its key Fail does not meet
    // the waiting condition. Row 4, already registered, is protected the same way.
    EXPECT_EQ(metaRow(3), (std::vector<std::string>{"Fail", kTracker, "", "0"}));
    run(metaSetRegistered(0, kTracker, "registered row", kHash, "/t/done.torrent", 4));
    EXPECT_EQ(metaRow(4)[0], "http://x/announce|abc");
}

TEST_F(MetaStatementTest, LargeSizesFitTheFilesizeColumn) {
    // The shifts run from left to right: 5 GiB is 5368709120 bytes, and dividing by 2 to the power
    // of 20 gives 5120 MiB. The 64-bit constant is needed because the byte count does not fit in
    // 32 bits.
    run(metaSetRegistered(int64_t{5} << 30 >> 20, kTracker, "five GiB", kHash, "/t/none.torrent", 1));
    EXPECT_EQ(metaRow(1)[3], "5120");
}

TEST_F(MetaStatementTest, FailedRowsAreNeverSelectedAgain) {
    const std::string path = "/t/o'k.torrent";
    run("update metatable set torrentlocalpath=" + sqlLiteral(path) + " where id=1");
    // The id 0 belongs to no row, so the path finds row 1; the call for row 2 below does the
    // reverse, with an unknown path and a matching id.
    run(metaSetFailed(path, 0));
    EXPECT_EQ(metaRow(1)[0], "Fail");
    run(metaSetFailed("/t/nothing.torrent", 2));
    EXPECT_EQ(metaRow(2)[0], "Fail");
    // Both waiting rows have now failed, so neither select has anything left to return.
    EXPECT_EQ(rowCount(SQL_META_SELECT_NEW), 0);
    EXPECT_EQ(rowCount(formatStatement(SQL_META_SELECT_NEW_FOR_TRACKER, kTracker)), 0);
    // A failed row is not registered afterwards either.
    run(metaSetRegistered(1, kTracker, "late", kHash, path, 1));
    // Path and id both match row 1, so only the waiting condition keeps the late registration from
    // replacing Fail.
    EXPECT_EQ(metaRow(1)[0], "Fail");
}

}  // namespace
