// The tracker's one way into its database: one ODBC environment, connection and statement at a
// time over the ODBC 2 call set of the driver manager. Results are ODBC return codes (0 and 1 mean
// success); nothing here logs or prints. Owns its handles and releases them when destroyed.
// Thread: one thread at a time (the start-up test, then the database thread).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// True for the ODBC codes of success (SQL_SUCCESS, SQL_SUCCESS_WITH_INFO).
inline bool succeeded(int code) { return code == 0 || code == 1; }

class DbConnection {
public:
    DbConnection();
    virtual ~DbConnection();
    DbConnection(const DbConnection&) = delete;
    DbConnection& operator=(const DbConnection&) = delete;

    // Filled by the owner before connect(); when connectionString is not empty it decides.
    std::string connectionString;
    std::string dataSource;
    std::string user;
    std::string password;

    bool connected() const { return connected_; }
    // True when the driver reports the open connection lost (the server went away or ended the
    // session); false while it is alive, when nothing is open, or when the driver cannot tell.
    // Such a connection stays connected() until disconnect(), and every statement on it fails.
    bool connectionLost();

    int connect();
    int connectWithDataSource(const std::string& dataSource, const std::string& user,
                              const std::string& password);
    int connectWithString(const std::string& connectionString);
    int execute(const std::string& sql);
    int fetch();
    std::string columnText(int column);
    std::string columnTextByName(const std::string& columnName, const std::string& tableName);
    // The 1-based number of the first matching column, or 0 when none matches.
    int findColumn(const std::string& columnName, const std::string& tableName);
    void closeStatement();
    void disconnect();
    // The first pending diagnostic's message, or empty text when none is pending.
    std::string_view errorText();
    // The five-character state of the diagnostic errorText read last ("08S01"), empty when it
    // read none or the message came from a failed connect.
    std::string_view errorState() const { return std::string_view(errorState_); }
    // The driver's native code of the diagnostic errorText read last (SQLite's result code, 5 for
    // busy), 0 when none.
    long errorNative() const { return errorNative_; }
    // As errorText, but the diagnostic of the connection itself (a failed commit or rollback, which
    // leaves nothing on the statement).
    std::string_view connectionErrorText();
    // Rows the last insert, update or delete touched; -1 when the driver cannot tell.
    long rowCount();

    // Autocommit off makes the following statements one transaction, ended by commit or rollback;
    // on (the driver's default, restored by every connect) each statement commits by itself.
    int setAutoCommit(bool on);
    int commit();
    int rollback();

    // Forgets the column values read so far: the cache holds one row, so a walk over several rows
    // calls it after each fetch.
    void forgetColumns() { columnCache_.clear(); }
    // How many column values the current statement has cached (for tests of the cache).
    std::size_t cachedColumnCount() const { return columnCache_.size(); }

private:
    struct CachedColumn {
        std::string value;
        int column;
    };
    int fetchType(int column);
    std::string_view readError(void* statement);
    // Releases any handles still held, then allocates the environment and the connection and sets
    // the login time-out; returns the code of the first allocation that failed.
    int allocateHandles();
    // After a connect call: takes a statement handle on success, releases the attempt otherwise.
    void finishAttempt(int code);
    // Keeps the pending messages of the environment and connection, then frees both handles.
    void releaseFailedAttempt();

    bool connected_ = false;
    char errorMessage_[511] = {};
    char errorState_[6] = {};
    long errorNative_ = 0;
    void* environment_ = nullptr;
    void* connection_ = nullptr;
    void* statement_ = nullptr;
    std::vector<CachedColumn> columnCache_;
    // Messages of the last failed connect, whose handles are already released; errorText reads
    // them in order, one per call, while no handle is held.
    std::vector<std::string> savedDiagnostics_;
    std::size_t savedDiagnosticsRead_ = 0;
};

// The mask printed in place of a password.
inline constexpr const char kPasswordMask[] = "****";

// The connection string with the value of every password attribute (PWD or Password, in any letter
// case, braced values included) replaced by the mask, fit for printing and logging.
std::string maskConnectionString(std::string_view connectionString);

// The connection string with client-side bounds on a PostgreSQL connection (its driver named in
// DRIVER): TCP keepalives probing an idle link after `seconds` / 4, and libpq's TCP user time-out
// of `seconds`, so a server or link that vanishes fails the call instead of holding it for good.
// Attributes the string already sets are left as they are; other drivers' strings are unchanged.
// Pure.
std::string withClientBounds(std::string_view connectionString, int seconds);

// The process-wide connection of the tracker: created by the Tracker, never destroyed while the
// process runs. Null until then.
extern DbConnection* theDbConnection;
