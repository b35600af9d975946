/*
 * Takes DbConnection through its life by its public calls: refused and timed-out connects,
 * statements, fetches, cached column reads, error text and disconnect, then checks the two helpers
 * that mask and extend connection strings. Tests without a connection make their own object, while
 * those on DatabaseTest use the fixture's connected db. There control goes from execute to fetch
 * to the column reads, and closeStatement or the next execute drops what was cached. Results are
 * ODBC return codes: 0 is a row, 100 the end of the rows, -2 an invalid handle.
 */
#include "db/db_connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "db/test_database.h"

namespace {

using testdb::DatabaseTest;
using testdb::succeeded;

// --- without a connection ---------------------------------------------------------------------

TEST(DbConnectionUnconnected, ExecuteReturnsInvalidHandleAndLeavesTheCache) {
    DbConnection db;
    db.columnText(1);  // a read without a statement caches an empty value
    // This must hold before going on: the check after execute proves nothing unless the cache had
    // an entry first.
    ASSERT_EQ(db.cachedColumnCount(), 1u);
    EXPECT_EQ(db.execute("SELECT * FROM statsTable"), -2);
    // The refused execute leaves the entry in place, unlike an accepted one, which empties the
    // cache.
    EXPECT_EQ(db.cachedColumnCount(), 1u);
    EXPECT_EQ(db.fetch(), -2);
    EXPECT_EQ(db.errorText(), "");
}

TEST(DbConnectionUnconnected, CloseStatementOnlyEmptiesTheCache) {
    DbConnection db;
    db.columnText(2);
    db.closeStatement();
    // closeStatement needs no open statement to empty the cache, and it makes no handle, so the
    // execute below still gives -2.
    EXPECT_EQ(db.cachedColumnCount(), 0u);
    EXPECT_FALSE(db.connected());
    EXPECT_EQ(db.execute("SELECT 1"), -2);
}

TEST(DbConnectionUnconnected, DisconnectLeavesItNotConnected) {
    DbConnection db;
    db.disconnect();
    // The first call shows that disconnect may come before any connect, the second that it may be
    // repeated.
    db.disconnect();
    EXPECT_FALSE(db.connected());
    EXPECT_EQ(db.execute("SELECT 1"), -2);
    EXPECT_EQ(db.errorText(), "");
    // Result columns count from 1, so 0 means that no column was found, and the read by name then
    // gives empty text.
    EXPECT_EQ(db.findColumn("id", ""), 0);
    EXPECT_EQ(db.columnTextByName("id", ""), "");
}

// Connection strings and data sources the driver manager refuses: the connect fails, nothing stays
// connected, and errorText tells the driver manager's reason once.
TEST(DbConnectionUnconnected, RefusedConnectsReportTheDriverManagersMessage) {
    struct Case {
        const char* connectionString;
        const char* dataSource;
        const char* messagePart;
    };
    // The first two rows fail through the connection string and the third through the data source.
    // The last gives neither and must still fail with a message.
    const Case cases[] = {
        {"DRIVER={No Such Driver};Database=x", "", "[unixODBC][Driver Manager]"},
        {"DSN=no_such_data_source", "", "[unixODBC][Driver Manager]"},
        {"", "no_such_data_source", "[unixODBC][Driver Manager]"},
        {"", "", "[unixODBC][Driver Manager]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.connectionString) + " / " + c.dataSource);
        // A new object for each case, so that no message left by one refusal can satisfy the check
        // of the next.
        DbConnection db;
        db.connectionString = c.connectionString;
        db.dataSource = c.dataSource;
        db.user = "someone";
        // Set so that the search for it in the message below has something to find.
        db.password = "secret";
        const int code = db.connect();
        EXPECT_FALSE(succeeded(code)) << code;
        EXPECT_FALSE(db.connected());
        // Reading the text uses the message up, so both searches work on this copy.
        const std::string message(db.errorText());
        EXPECT_NE(message.find(c.messagePart), std::string::npos) << message;
        EXPECT_EQ(message.find("secret"), std::string::npos) << message;
        // The failed attempt released its handles: statements cannot run.
        EXPECT_EQ(db.execute("SELECT 1"), -2);
    }
}

TEST(DbConnectionUnconnected, TwoFailedConnectsInARowEachReportTheirOwnMessage) {
    DbConnection db;
    EXPECT_FALSE(succeeded(db.connectWithString("DRIVER={First Missing Driver}")));
    const std::string first(db.errorText());
    EXPECT_NE(first.find("First Missing Driver"), std::string::npos) << first;
    // The same object connects again, so the second driver's name shows that its message is not
    // hidden behind one left from the first attempt.
    EXPECT_FALSE(succeeded(db.connectWithString("DRIVER={Second Missing Driver}")));
    const std::string second(db.errorText());
    EXPECT_NE(second.find("Second Missing Driver"), std::string::npos) << second;
    // Each message is read once; once they are read the text is empty.
    int read = 0;
    // The condition itself reads a message on each turn. The cap of 8 makes a text that never runs
    // out fail the test instead of hanging it.
    while (!db.errorText().empty() && read < 8) {
        ++read;
    }
    EXPECT_LT(read, 8);
    EXPECT_EQ(db.errorText(), "");
}

// Both calls name a data source that does not exist and their results are ignored: the arguments
// stay in the public fields even though the connect fails.
TEST(DbConnectionUnconnected, ConnectStoresWhatItWasGiven) {
    DbConnection db;
    db.connectWithDataSource("no_such_data_source", "u", "p");
    EXPECT_EQ(db.dataSource, "no_such_data_source");
    EXPECT_EQ(db.user, "u");
    EXPECT_EQ(db.password, "p");
    db.connectWithString("DSN=no_such_data_source");
    EXPECT_EQ(db.connectionString, "DSN=no_such_data_source");
}

// An unreachable server (it takes the connection but never answers) makes the connect give up at
// the login time-out instead of blocking the tracker.
TEST(DbConnectionUnconnected, UnreachableServerFailsAtTheLoginTimeout) {
    // The connection string below names the PostgreSQL driver, which a run on another engine need
    // not have installed.
    if (testdb::engine() != "postgresql") {
        GTEST_SKIP() << "needs the PostgreSQL ODBC driver; run by tests/db_postgresql_test.py";
    }
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed address leaves the port at 0, so the system picks a free one and no fixed port
    // can clash. getsockname then reads the chosen port back in network byte order, hence the
    // ntohs below.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Nothing ever calls accept: the kernel completes the handshake for the backlog, so the driver
    // gets its connection and then waits for a reply that does not come.
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

    DbConnection db;
    db.connectionString = "DRIVER={PostgreSQL ANSI};Server=127.0.0.1;Port=" +
                          std::to_string(ntohs(address.sin_port)) + ";Database=x;UID=u;PWD=p";
    EXPECT_FALSE(succeeded(db.connect()));
    EXPECT_FALSE(db.connected());
    const std::string message(db.errorText());
    // The word tells the expected failure from others, such as a missing driver, that would also
    // leave db unconnected.
    EXPECT_NE(message.find("timeout"), std::string::npos) << message;
    // The listener has to stay open until connect has returned, or the attempt would end by a
    // closed connection and not by the time-out.
    close(listener);
}

// A data source named in odbc.ini, with user and password passed apart: run by
// tests/db_postgresql_test.py, which sets VOSSA_TEST_DB_DSN, _USER and _PASSWORD.
TEST(DbConnectionDataSource, ConnectsWithUserAndPasswordAndRefusesAWrongPassword) {
    const char* dataSource = std::getenv("VOSSA_TEST_DB_DSN");
    const char* userName = std::getenv("VOSSA_TEST_DB_USER");
    const char* secret = std::getenv("VOSSA_TEST_DB_PASSWORD");
    // getenv gives a null pointer for a variable that is not set, and a std::string must not be
    // assigned from one.
    if (dataSource == nullptr || userName == nullptr || secret == nullptr) {
        GTEST_SKIP() << "no data source given";
    }
    DbConnection db;
    db.dataSource = dataSource;
    db.user = userName;
    db.password = secret;
    // The text after << is evaluated only when the assertion fails, so a success does not use up a
    // message.
    ASSERT_TRUE(succeeded(db.connect())) << db.errorText();
    EXPECT_TRUE(db.connected());
    EXPECT_TRUE(succeeded(db.execute("SELECT * FROM statsTable"))) << db.errorText();
    db.disconnect();

    // The suffix makes sure that the password differs from the right one, and the whole string is
    // then searched for in the message.
    const std::string wrong = std::string(secret) + "-wrong";
    // The object that was connected a moment ago is used again, so this also shows that the
    // earlier success leaves nothing behind that reads as connected.
    EXPECT_FALSE(succeeded(db.connectWithDataSource(dataSource, userName, wrong)));
    EXPECT_FALSE(db.connected());
    const std::string message(db.errorText());
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(message.find(wrong), std::string::npos) << message;
}

// --- connected ------------------------------------------------------------------------------

TEST_F(DatabaseTest, ConnectionStringWinsOverDataSource) {
    DbConnection other;
    other.connectionString = testdb::connectionString();
    // The data source, user and password are ones that cannot connect, so success shows that the
    // connection string alone was used.
    other.dataSource = "no_such_data_source";
    other.user = "nobody";
    other.password = "wrong";
    EXPECT_TRUE(succeeded(other.connect())) << other.errorText();
    EXPECT_TRUE(other.connected());
    EXPECT_TRUE(succeeded(other.execute("SELECT * FROM statsTable")));
    other.disconnect();
    EXPECT_FALSE(other.connected());
    EXPECT_EQ(other.execute("SELECT * FROM statsTable"), -2);
}

TEST_F(DatabaseTest, ConnectWhileConnectedStartsAfresh) {
    // The fixture has already connected db and no disconnect comes between. The insert and the
    // count then show that the new connection works.
    EXPECT_TRUE(succeeded(db.connect()));
    EXPECT_TRUE(db.connected());
    run("insert into statsTable (trackerAndinfo) values ('again')");
    EXPECT_EQ(rowCount("SELECT * FROM statsTable"), 1);
}

TEST_F(DatabaseTest, ReadsTheSameColumnOnceAndKeepsItUntilTheStatementCloses) {
    run("insert into metatable (id, torrentlocalpath) values (1, 'first')");
    run("insert into metatable (id, torrentlocalpath) values (2, 'second')");
    // Without the order by, SQL promises no order, and the reads below rely on 'first' coming
    // before 'second'.
    ASSERT_TRUE(succeeded(db.execute("SELECT torrentlocalpath, id FROM metatable order by id")));
    ASSERT_TRUE(succeeded(db.fetch()));
    EXPECT_EQ(db.columnText(1), "first");
    EXPECT_EQ(db.columnText(1), "first");
    EXPECT_EQ(db.cachedColumnCount(), 1u);

    // A further fetch without closing: the column still gives the first row's text, while a column
    // not read before comes from the new row.
    ASSERT_TRUE(succeeded(db.fetch()));
    EXPECT_EQ(db.columnText(1), "first");
    // Column 1 was cached at the first row and column 2 is first read at the second, so the two
    // cached values now belong to different rows.
    EXPECT_EQ(db.columnText(2), "2");
    EXPECT_EQ(db.cachedColumnCount(), 2u);

    // With both entries gone, column 1 of the next statement gives 'second' and not the text kept
    // from the first row.
    db.closeStatement();
    EXPECT_EQ(db.cachedColumnCount(), 0u);
    ASSERT_TRUE(succeeded(db.execute("SELECT torrentlocalpath FROM metatable where id=2")));
    ASSERT_TRUE(succeeded(db.fetch()));
    EXPECT_EQ(db.columnText(1), "second");
}

TEST_F(DatabaseTest, ExecuteEmptiesTheCache) {
    run("insert into metatable (id, torrentlocalpath) values (1, 'first')");
    ASSERT_TRUE(succeeded(db.execute("SELECT torrentlocalpath FROM metatable")));
    ASSERT_TRUE(succeeded(db.fetch()));
    // Caches 'first' under column 1. The next statement has id in that place, so an entry that
    // survived would show as 'first' instead of '1'.
    db.columnText(1);
    // No closeStatement comes before this: execute has to replace the open statement and its cache
    // by itself.
    ASSERT_TRUE(succeeded(db.execute("SELECT id FROM metatable")));
    EXPECT_EQ(db.cachedColumnCount(), 0u);
    ASSERT_TRUE(succeeded(db.fetch()));
    EXPECT_EQ(db.columnText(1), "1");
}

// Values as the tracker reads them: NULL and failed reads give empty text, trailing white space goes,
// long values keep their first 8191 characters, long binary data reads up to its first zero byte.
TEST_F(DatabaseTest, ColumnValuesReadAsText) {
    const std::string longValue = "L" + std::string(9998, 'x') + "E";  // 10,000 characters
    run("insert into metatable (id, torrentlocalpath, tracker, filename) values (7, '" + longValue +
        "', '  both ends  ', NULL)");
    // Each engine has its own literal for the same five bytes. The fourth is zero, so the text
    // read back has three characters.
    run("update metatable set torrentdata = " +
        std::string(testdb::engine() == "postgresql" ? "decode('4142430044','hex')" : "x'4142430044'") +
        " where id = 7");
    ASSERT_TRUE(succeeded(db.execute(
        "SELECT torrentlocalpath, tracker, filename, torrentdata, id, filesize FROM metatable")));
    ASSERT_TRUE(succeeded(db.fetch()));

    const std::string path = db.columnText(1);
    EXPECT_EQ(path.size(), 8191u);
    // The kept part is the L and 8190 of the x characters; the closing E is cut off.
    EXPECT_EQ(path, longValue.substr(0, 8191));
    // The two leading blanks stay, as only the end of the value is trimmed.
    EXPECT_EQ(db.columnText(2), "  both ends");
    EXPECT_EQ(db.columnText(3), "");
    EXPECT_EQ(db.columnText(4), "ABC");
    EXPECT_EQ(db.columnText(5), "7");
    // The insert gave no filesize, yet it reads as 0, not as the empty text that the NULL in
    // filename gives.
    EXPECT_EQ(db.columnText(6), "0");
    EXPECT_EQ(db.columnText(7), "");  // no such column
    // Column 0 is out of range just as 7 is, and both give empty text.
    EXPECT_EQ(db.columnText(0), "");
}

TEST_F(DatabaseTest, FindsColumnsByExactNameAndTable) {
    run("insert into metatable (id, torrentlocalpath) values (3, 'a.torrent')");
    // The quotes keep the capital P: PostgreSQL folds an unquoted name to lower case, and the
    // case-sensitive rows below depend on it.
    ASSERT_TRUE(succeeded(db.execute("SELECT torrentlocalpath AS \"Path\", id FROM metatable")));
    ASSERT_TRUE(succeeded(db.fetch()));
    struct Case {
        const char* column;
        const char* table;
        int number;
    };
    // An empty table name matches on the column alone. Both names are compared whole and by case:
    // id with metatable gives 2, while id with meta, Pat, or Path with a trailing blank gives 0.
    const Case cases[] = {
        {"Path", "", 1},   {"id", "", 2},          {"id", "metatable", 2}, {"path", "", 0},
        {"PATH", "", 0},   {"Path ", "", 0},       {"Pat", "", 0},         {"ID", "", 0},
        {"id", "meta", 0}, {"id", "statsTable", 0}, {"", "", 0},          {"nothing", "", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(db.findColumn(c.column, c.table), c.number) << c.column << " / " << c.table;
    }
    // A name differing only in case reads as empty text and caches nothing.
    EXPECT_EQ(db.columnTextByName("path", ""), "");
    EXPECT_EQ(db.cachedColumnCount(), 0u);
    EXPECT_EQ(db.columnTextByName("Path", ""), "a.torrent");
    EXPECT_EQ(db.columnTextByName("id", ""), "3");
    // Reads by name share the cache with reads by number, one entry for each column found, so the
    // two hits count and the miss does not.
    EXPECT_EQ(db.cachedColumnCount(), 2u);
}

TEST_F(DatabaseTest, FetchReportsTheEndOfTheRows) {
    ASSERT_TRUE(succeeded(db.execute("SELECT * FROM statsTable")));
    // The test starts with statsTable empty. A query without rows still succeeds, and the first
    // fetch is what tells.
    EXPECT_EQ(db.fetch(), 100);
    run("insert into statsTable (trackerAndinfo) values ('k')");
    ASSERT_TRUE(succeeded(db.execute("SELECT * FROM statsTable")));
    EXPECT_EQ(db.fetch(), 0);
    EXPECT_EQ(db.fetch(), 100);
}

TEST_F(DatabaseTest, ErrorTextReportsEachFailureOnce) {
    // Nothing may be pending from the fixture's own work, or the first message read below could be
    // an older one.
    EXPECT_EQ(db.errorText(), "");
    EXPECT_FALSE(succeeded(db.execute("SELECT * FROM first_missing_table")));
    const std::string first(db.errorText());
    EXPECT_NE(first.find("first_missing_table"), std::string::npos) << first;
    EXPECT_FALSE(succeeded(db.execute("SELECT * FROM second_missing_table")));
    const std::string second(db.errorText());
    EXPECT_NE(second.find("second_missing_table"), std::string::npos) << second;
    // A good statement leaves nothing pending.
    run("SELECT * FROM statsTable");
    EXPECT_EQ(db.errorText(), "");
    // The connection survives failed statements.
    EXPECT_TRUE(db.connected());
}

TEST_F(DatabaseTest, DisconnectReleasesAndReconnectWorks) {
    db.disconnect();
    EXPECT_FALSE(db.connected());
    EXPECT_EQ(db.execute("SELECT * FROM statsTable"), -2);
    // connect takes no arguments, so this relies on disconnect leaving the connection settings in
    // place.
    ASSERT_TRUE(succeeded(db.connect()));
    EXPECT_TRUE(succeeded(db.execute("SELECT * FROM statsTable")));
}

// --- masking --------------------------------------------------------------------------------

TEST(MaskConnectionString, HidesEveryPasswordAttribute) {
    struct Case {
        const char* input;
        const char* masked;
    };
    // PWD and Password match in any case and with blanks around them, but only as the whole key,
    // so PWDX and XPWD stay. The value up to the next semicolon becomes four stars whatever its
    // length, even when empty. Inside braces a semicolon belongs to the value and a doubled
    // closing brace does not end it. With an unclosed brace the end of the password cannot be
    // told, so all the rest is hidden.
    const Case cases[] = {
        {"DRIVER=SQLite3;Database=vossa.db", "DRIVER=SQLite3;Database=vossa.db"},
        {"DSN=site;UID=tracker;PWD=tamarind", "DSN=site;UID=tracker;PWD=****"},
        {"DSN=site;pwd=tamarind;UID=tracker", "DSN=site;pwd=****;UID=tracker"},
        {"Password=tamarind", "Password=****"},
        {"DSN=x; PassWord = tamarind ;UID=u", "DSN=x; PassWord =****;UID=u"},
        {"PWD={ta;mar}}ind};UID=u", "PWD=****;UID=u"},
        {"PWD={ta;mar}}ind}", "PWD=****"},
        {"PWD={unclosed;UID=u", "PWD=****"},
        {"PWD=", "PWD=****"},
        {"PWD=a;PWD=b", "PWD=****;PWD=****"},
        {"UID=pwd;Database=password", "UID=pwd;Database=password"},
        {"PWDX=visible;XPWD=visible", "PWDX=visible;XPWD=visible"},
        {"", ""},
        {";;", ";;"},
        {"novalue;PWD=x", "novalue;PWD=****"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(maskConnectionString(c.input), c.masked) << c.input;
    }
}

// The client-side bounds reach only a PostgreSQL driver's string, and never override what the
// operator set.
TEST(WithClientBounds, AddsKeepalivesAndTheUserTimeOutToPostgreSqlOnly) {
    struct Case {
        const char* given;
        int seconds;
        const char* expected;
    };
    // The keepalive times are a quarter of the seconds, at least 1: 60 gives 15, 8 gives 2, and 2
    // gives 1 because 2 / 4 is 0. The user time-out is in milliseconds, so 8 becomes 8000. Each
    // attribute is added only when its key is absent, and a semicolon already at the end is not
    // doubled. Zero seconds adds nothing. Only the driver's name counts: postgres in a database
    // path or a DSN leaves the string as it was.
    const Case cases[] = {
        {"Driver=PostgreSQL Unicode;Server=h", 60,
         "Driver=PostgreSQL Unicode;Server=h;KeepaliveTime=15;KeepaliveInterval=15;pqopt={tcp_user_timeout=60000};"},
        {"DRIVER={PostgreSQL ANSI};KeepaliveTime=3;", 8,
         "DRIVER={PostgreSQL ANSI};KeepaliveTime=3;KeepaliveInterval=2;pqopt={tcp_user_timeout=8000};"},
        {"Driver=PostgreSQL Unicode; pqopt = {sslmode=require}", 2,
         "Driver=PostgreSQL Unicode; pqopt = {sslmode=require};KeepaliveTime=1;KeepaliveInterval=1;"},
        {"Driver=PostgreSQL Unicode;Server=h", 0, "Driver=PostgreSQL Unicode;Server=h"},
        {"Driver=SQLite3;Database=/tmp/postgres.db", 60, "Driver=SQLite3;Database=/tmp/postgres.db"},
        {"DSN=postgres", 60, "DSN=postgres"},
    };
    for (const Case& c : cases) EXPECT_EQ(withClientBounds(c.given, c.seconds), c.expected) << c.given;
}

}  // namespace
