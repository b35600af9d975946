/*
 * Runs SQL over ODBC handles and turns result columns into trimmed text, with separate helpers
 * that mask or extend connection strings. A connect first drops what is held, allocates an
 * environment and a connection, and ends in finishAttempt, which either takes a statement or saves
 * the messages and frees the handles. After that the order is execute, fetch, then column reads,
 * with closeStatement replacing the statement between queries. The column cache, the handles and
 * the error buffers are shared by these steps, so a value or message has to be read before the
 * call that resets it.
 */
#include "db/db_connection.h"

#include <cstring>
#include <memory>

#include "os/odbc_headers.h"

DbConnection* theDbConnection = nullptr;

namespace {

// Every column read takes a fresh buffer of this size; a character value keeps at most one byte less.
constexpr SQLINTEGER kReadBufferSize = 8192;
// Buffers of column and table names asked of the driver.
constexpr SQLSMALLINT kNameBufferSize = 256;
// The completed connection string the driver manager writes back; it is not used.
constexpr SQLSMALLINT kCompletedStringSize = 1025;
constexpr SQLUINTEGER kLoginTimeoutSeconds = 5;
// Bounds every statement, so a server that stops answering cannot hold the database thread for good.
constexpr SQLUINTEGER kStatementTimeoutSeconds = 30;

// Written out instead of using isspace, which depends on the locale and is undefined for negative
// char values.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Leading blanks stay: "  ab \n" becomes "  ab", and a text of blanks alone becomes empty.
void trimTrailingBlanks(std::string& text) {
    size_t end = text.size();
    while (end > 0 && isBlank(text[end - 1])) {
        --end;
    }
    text.resize(end);
}

// SQLCHAR is unsigned; the driver manager only reads the texts passed in.
SQLCHAR* sqlText(const std::string& text) {
    // The pointer belongs to the string, which must stay alive and unchanged until the ODBC call
    // returns.
    return reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str()));
}

// A statement handle on the connection with the statement time-out set; null when none was given.
void* newStatement(void* connection) {
    SQLHSTMT statement = SQL_NULL_HSTMT;
    if (!succeeded(SQLAllocStmt(static_cast<SQLHDBC>(connection), &statement))) return nullptr;
    // The option belongs to the handle, so it has to be set again on each new statement. Its
    // result is not checked: a driver that refuses it still yields a statement.
    SQLSetStmtOption(statement, SQL_QUERY_TIMEOUT, kStatementTimeoutSeconds);
    return statement;
}

}  // namespace

DbConnection::DbConnection() = default;

DbConnection::~DbConnection() { disconnect(); }

// Passes the object's own fields by reference, which is why both connect methods copy their
// arguments before assigning. A data source filled in beside a non-empty connection string is
// ignored.
int DbConnection::connect() {
    if (!connectionString.empty()) {
        return connectWithString(connectionString);
    }
    return connectWithDataSource(dataSource, user, password);
}

int DbConnection::allocateHandles() {
    // A connect on an object that still holds handles (connected, or a caller that did not look at
    // connected()) starts afresh instead of leaking the old ones.
    disconnect();
    // Messages of an earlier failure are dropped here, so errorText cannot mix them with those of
    // the new attempt.
    savedDiagnostics_.clear();
    savedDiagnosticsRead_ = 0;

    SQLHENV environment = SQL_NULL_HENV;
    SQLRETURN code = SQLAllocEnv(&environment);
    // Stored before the code is checked, because releaseFailedAttempt reads its messages from the
    // fields and frees what they hold.
    environment_ = environment;
    if (code != SQL_SUCCESS) {
        releaseFailedAttempt();
        return code;
    }
    SQLHDBC connection = SQL_NULL_HDBC;
    code = SQLAllocConnect(environment, &connection);
    connection_ = connection;
    if (code != SQL_SUCCESS) {
        releaseFailedAttempt();
        return code;
    }
    // The login time-out acts on the connect call itself and so must be set between allocating the
    // connection and connecting.
    SQLSetConnectOption(connection, SQL_LOGIN_TIMEOUT, kLoginTimeoutSeconds);
    return SQL_SUCCESS;
}

// Code 1, success with information, counts as connected, so a driver's warning does not throw the
// connection away. connected_ follows this code alone; statement_ can still be null when no
// statement handle was given.
void DbConnection::finishAttempt(int code) {
    if (succeeded(static_cast<SQLRETURN>(code))) {
        statement_ = newStatement(connection_);
        connected_ = true;
    } else {
        releaseFailedAttempt();
    }
}

void DbConnection::releaseFailedAttempt() {
    // The diagnostics live on the handles about to be released: keep their messages so that
    // errorText still tells the caller why the connect failed.
    SQLHENV environment = static_cast<SQLHENV>(environment_);
    SQLHDBC connection = static_cast<SQLHDBC>(connection_);
    // SQLError removes each diagnostic as it returns it, so the loop moves through the list and
    // ends at the "no data" code. The limit of 64 stops a driver that never reports the end.
    for (int guard = 0; guard < 64 && (environment != SQL_NULL_HENV || connection != SQL_NULL_HDBC);
         ++guard) {
        SQLCHAR state[6] = {};
        SQLINTEGER nativeError = 0;
        // Sized like errorMessage_, so a saved message of at most 510 characters later fits there
        // whole with its terminator.
        SQLCHAR message[sizeof errorMessage_] = {};
        SQLSMALLINT length = 0;
        SQLRETURN code = SQLError(environment, connection, SQL_NULL_HSTMT, state, &nativeError,
                                  message, sizeof message, &length);
        if (!succeeded(code)) {
            break;
        }
        savedDiagnostics_.emplace_back(reinterpret_cast<const char*>(message),
                                       strnlen(reinterpret_cast<const char*>(message), sizeof message - 1));
    }
    // The connection is freed before its environment, since an environment that still has
    // connections cannot be freed. No statement needs freeing, because finishAttempt takes one
    // only after a successful connect.
    if (connection != SQL_NULL_HDBC) {
        SQLFreeConnect(connection);
    }
    if (environment != SQL_NULL_HENV) {
        SQLFreeEnv(environment);
    }
    connection_ = nullptr;
    environment_ = nullptr;
    statement_ = nullptr;
    connected_ = false;
}

// The names and password stay in the fields even when the attempt fails, so a later connect() can
// repeat it, provided connectionString is empty.
int DbConnection::connectWithDataSource(const std::string& dataSourceName, const std::string& userName,
                                        const std::string& userPassword) {
    // Copies first: the arguments may be this object's own fields.
    std::string newDataSource = dataSourceName;
    std::string newUser = userName;
    std::string newPassword = userPassword;
    dataSource = std::move(newDataSource);
    user = std::move(newUser);
    password = std::move(newPassword);

    int code = allocateHandles();
    if (code != SQL_SUCCESS) {
        return code;
    }
    code = SQLConnect(static_cast<SQLHDBC>(connection_), sqlText(dataSource), SQL_NTS, sqlText(user),
                      SQL_NTS, sqlText(password), SQL_NTS);
    finishAttempt(code);
    return code;
}

int DbConnection::connectWithString(const std::string& newConnectionString) {
    std::string copy = newConnectionString;
    connectionString = std::move(copy);

    int code = allocateHandles();
    if (code != SQL_SUCCESS) {
        return code;
    }
    SQLCHAR completed[kCompletedStringSize] = {};
    SQLSMALLINT completedLength = 0;
    // A completed string longer than the buffer is cut and reported as code 1, which finishAttempt
    // takes as success.
    code = SQLDriverConnect(static_cast<SQLHDBC>(connection_), nullptr, sqlText(connectionString),
                            SQL_NTS, completed, kCompletedStringSize, &completedLength,
                            SQL_DRIVER_COMPLETE_REQUIRED);
    finishAttempt(code);
    return code;
}

// Starts on a fresh statement handle, so the previous query's open rows, cached columns and
// pending diagnostics are gone before the new text runs. Read whatever is still needed from them
// first.
int DbConnection::execute(const std::string& sql) {
    if (statement_ != nullptr) {
        closeStatement();
    }
    return SQLExecDirect(static_cast<SQLHSTMT>(statement_), sqlText(sql), SQL_NTS);
}

// After the last row the code is 100, for which succeeded() is false, so a loop on
// succeeded(fetch()) ends there. The column cache is not touched by moving to the next row.
int DbConnection::fetch() { return SQLFetch(static_cast<SQLHSTMT>(statement_)); }

// Long binary columns are asked for in their own type, because reading them as characters would
// turn each byte into two hex digits. Everything else, including a column that cannot be
// described, is read as text.
int DbConnection::fetchType(int column) {
    SQLCHAR name[kNameBufferSize] = {};
    SQLSMALLINT nameLength = 0;
    SQLSMALLINT sqlType = 0;
    SQLULEN columnSize = 0;
    SQLSMALLINT decimalDigits = 0;
    SQLSMALLINT nullable = 0;
    SQLRETURN code = SQLDescribeCol(static_cast<SQLHSTMT>(statement_), static_cast<SQLUSMALLINT>(column),
                                    name, kNameBufferSize, &nameLength, &sqlType, &columnSize,
                                    &decimalDigits, &nullable);
    if (succeeded(code) && sqlType == SQL_LONGVARBINARY) {
        return SQL_C_DEFAULT;
    }
    return SQL_C_CHAR;
}

std::string DbConnection::columnText(int column) {
    // The cache is needed for correctness as well as speed: SQLGetData hands out a column's data
    // once, and a repeated call continues after the part already returned instead of starting
    // over.
    for (const CachedColumn& cached : columnCache_) {
        if (cached.column == column) {
            return cached.value;
        }
    }

    const int targetType = fetchType(column);
    auto buffer = std::make_unique<char[]>(kReadBufferSize);
    buffer[0] = '\0';
    SQLLEN indicator = 0;
    SQLRETURN code = SQLGetData(static_cast<SQLHSTMT>(statement_), static_cast<SQLUSMALLINT>(column),
                                static_cast<SQLSMALLINT>(targetType), buffer.get(), kReadBufferSize,
                                &indicator);
    std::string value;
    // A NULL, a failed read and an empty value all end as empty text, so the caller cannot tell
    // them apart from the result.
    if (succeeded(code) && indicator != SQL_NULL_DATA) {
        if (targetType == SQL_C_CHAR) {
            // The driver terminates what it returns; the last byte is the bound even if it did not.
            value.assign(buffer.get(), strnlen(buffer.get(), kReadBufferSize - 1));
        } else {
            // Raw bytes: up to the returned length within the buffer, then up to the first zero.
            size_t available = kReadBufferSize;
            // The indicator is the full length of the data, not the part that fitted. With 100,
            // only 100 bytes are searched; with 20000, or a negative "length unknown", the limit
            // stays at 8192.
            if (indicator >= 0 && static_cast<size_t>(indicator) < available) {
                available = static_cast<size_t>(indicator);
            }
            value.assign(buffer.get(), strnlen(buffer.get(), available));
        }
    }
    // Trimmed before caching, so a repeated read returns exactly what the first one did. Failed
    // reads are cached as well and are not tried again for this row.
    trimTrailingBlanks(value);
    columnCache_.push_back(CachedColumn{value, column});
    return value;
}

// Walks the result's columns in order and returns the first match. For a join whose columns 1 and
// 2 are both called id, the second from table torrents, "id" with "torrents" gives 2, and "id"
// with an empty table name gives 1.
int DbConnection::findColumn(const std::string& columnName, const std::string& tableName) {
    SQLHSTMT statement = static_cast<SQLHSTMT>(statement_);
    SQLLEN count = 0;
    SQLColAttributes(statement, 0, SQL_COLUMN_COUNT, nullptr, 0, nullptr, &count);
    // Column numbers are 16-bit in ODBC, so the upper bound keeps the cast below from wrapping. If
    // the count cannot be read it stays 0 and the search finds nothing.
    for (SQLLEN i = 1; i <= count && i <= 0xFFFF; ++i) {
        const SQLUSMALLINT column = static_cast<SQLUSMALLINT>(i);
        SQLCHAR name[kNameBufferSize] = {};
        SQLSMALLINT nameLength = 0;
        SQLSMALLINT sqlType = 0;
        SQLULEN columnSize = 0;
        SQLSMALLINT decimalDigits = 0;
        SQLSMALLINT nullable = 0;
        SQLRETURN code = SQLDescribeCol(statement, column, name, kNameBufferSize, &nameLength, &sqlType,
                                        &columnSize, &decimalDigits, &nullable);
        // Stricter than succeeded(): a warning, such as a name cut to fit the buffer, also ends
        // the whole search with 0.
        if (code != SQL_SUCCESS) {
            return 0;
        }
        SQLCHAR table[kNameBufferSize] = {};
        SQLSMALLINT tableLength = 0;
        SQLLEN numeric = 0;
        // The code is not checked. A driver that cannot name the table leaves the buffer zeroed,
        // and such a column then matches only when the caller gives no table name.
        SQLColAttributes(statement, column, SQL_COLUMN_TABLE_NAME, table, kNameBufferSize, &tableLength,
                         &numeric);

        std::string columnFound(reinterpret_cast<const char*>(name),
                                strnlen(reinterpret_cast<const char*>(name), kNameBufferSize - 1));
        std::string tableFound(reinterpret_cast<const char*>(table),
                               strnlen(reinterpret_cast<const char*>(table), kNameBufferSize - 1));
        trimTrailingBlanks(columnFound);
        trimTrailingBlanks(tableFound);
        // The comparison is exact and case-sensitive. Only the driver's names are trimmed, so an
        // argument with a trailing blank never matches.
        if (columnFound == columnName && (tableName.empty() || tableFound == tableName)) {
            return column;
        }
    }
    return 0;
}

// An unknown column gives the same empty text as a NULL value; use findColumn where the difference
// matters.
std::string DbConnection::columnTextByName(const std::string& columnName, const std::string& tableName) {
    const int column = findColumn(columnName, tableName);
    if (column == 0) {
        return std::string();
    }
    return columnText(column);
}

// Drops the handle rather than just closing its cursor, then takes a new one. Diagnostics and the
// row count live on the old handle, so errorText and rowCount must be called before this.
void DbConnection::closeStatement() {
    columnCache_.clear();
    if (statement_ != nullptr) {
        SQLFreeStmt(static_cast<SQLHSTMT>(statement_), SQL_DROP);
        statement_ = newStatement(connection_);
    }
}

// Releases from the inside out: statement, connection, environment. Since the fields are null
// afterwards, a second call does nothing, which lets the destructor and allocateHandles call it in
// any state.
void DbConnection::disconnect() {
    if (connection_ != nullptr) {
        // Dropping the statement first lets the disconnect succeed whatever state the statement is
        // in, so that the connection handle can always be freed.
        if (statement_ != nullptr) {
            SQLFreeStmt(static_cast<SQLHSTMT>(statement_), SQL_DROP);
        }
        SQLDisconnect(static_cast<SQLHDBC>(connection_));
        SQLFreeConnect(static_cast<SQLHDBC>(connection_));
    }
    if (environment_ != nullptr) {
        SQLFreeEnv(static_cast<SQLHENV>(environment_));
    }
    connection_ = nullptr;
    environment_ = nullptr;
    statement_ = nullptr;
    connected_ = false;
}

bool DbConnection::connectionLost() {
    if (!connected_ || connection_ == nullptr) {
        return false;
    }
    // Starts as "not dead", and a failed query also answers false, so only a definite report from
    // the driver counts as a loss. Nothing is closed here; that is left to the caller.
    SQLUINTEGER dead = SQL_CD_FALSE;
    const SQLRETURN code = SQLGetConnectAttr(static_cast<SQLHDBC>(connection_), SQL_ATTR_CONNECTION_DEAD, &dead,
                                             sizeof dead, nullptr);
    return succeeded(code) && dead == SQL_CD_TRUE;
}

// Reading removes the diagnostic, so repeated calls return one message after another until the
// text is empty. The view points into errorMessage_ and is overwritten by the next read, including
// one through connectionErrorText.
std::string_view DbConnection::errorText() { return readError(statement_); }

// With no statement handle given, SQLError reports on the connection instead.
std::string_view DbConnection::connectionErrorText() { return readError(nullptr); }

std::string_view DbConnection::readError(void* statement) {
    // Cleared first, so a message saved from a failed connect comes back with an empty state and
    // native code 0 rather than those of an earlier error.
    errorState_[0] = '\0';
    errorNative_ = 0;
    if (environment_ == nullptr && connection_ == nullptr && statement_ == nullptr) {
        // A failed connect released its handles; its messages were kept and are read one per call.
        errorMessage_[0] = '\0';
        // With two saved messages, the first two calls return them in order and the third returns
        // empty text. The index is reset only by the next connect attempt.
        if (savedDiagnosticsRead_ < savedDiagnostics_.size()) {
            const std::string& message = savedDiagnostics_[savedDiagnosticsRead_++];
            const size_t length = message.copy(errorMessage_, sizeof errorMessage_ - 1);
            errorMessage_[length] = '\0';
        }
        return std::string_view(errorMessage_);
    }
    SQLINTEGER nativeError = 0;
    SQLSMALLINT length = 0;
    SQLRETURN code = SQLError(static_cast<SQLHENV>(environment_), static_cast<SQLHDBC>(connection_),
                              static_cast<SQLHSTMT>(statement), reinterpret_cast<SQLCHAR*>(errorState_),
                              &nativeError, reinterpret_cast<SQLCHAR*>(errorMessage_), sizeof errorMessage_,
                              &length);
    // This is also the ordinary end of the list, where the driver may leave the buffers as they
    // were; without clearing them, the previous message would be returned again.
    if (!succeeded(code)) {
        errorMessage_[0] = '\0';
        errorState_[0] = '\0';
        nativeError = 0;
    }
    errorNative_ = nativeError;
    errorState_[sizeof errorState_ - 1] = '\0';
    errorMessage_[sizeof errorMessage_ - 1] = '\0';
    return std::string_view(errorMessage_);
}

// Must be read after execute and before closeStatement, because the count belongs to the statement
// that ran.
long DbConnection::rowCount() {
    SQLLEN rows = -1;
    if (statement_ == nullptr || !succeeded(SQLRowCount(static_cast<SQLHSTMT>(statement_), &rows))) return -1;
    return static_cast<long>(rows);
}

// The mode is set on the connection, so it survives the new statement handle that each execute
// takes, and a transaction can span several of them.
int DbConnection::setAutoCommit(bool on) {
    return SQLSetConnectOption(static_cast<SQLHDBC>(connection_), SQL_AUTOCOMMIT,
                               on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF);
}

// Because a connection handle is passed, only that connection's transaction is ended. A failure is
// reported on the connection, so connectionErrorText has its message.
int DbConnection::commit() {
    return SQLTransact(static_cast<SQLHENV>(environment_), static_cast<SQLHDBC>(connection_), SQL_COMMIT);
}

int DbConnection::rollback() {
    return SQLTransact(static_cast<SQLHENV>(environment_), static_cast<SQLHDBC>(connection_), SQL_ROLLBACK);
}

// Copies the string attribute by attribute and swaps only secret values. "DSN=a;PWD={x;}}y};UID=b"
// becomes "DSN=a;PWD=****;UID=b": the ';' inside the braces does not end the value, and "}}" does
// not close it.
std::string maskConnectionString(std::string_view connectionString) {
    std::string masked;
    masked.reserve(connectionString.size());
    size_t pos = 0;
    while (pos < connectionString.size()) {
        // One attribute: key '=' value, up to a ';' outside braces.
        const size_t equals = connectionString.find_first_of("=;", pos);
        // A piece with no '=' before its ';' is copied unchanged together with the ';'. The
        // position always moves past that ';' or to the end, so the loop cannot stall on input
        // such as ";;".
        if (equals == std::string_view::npos || connectionString[equals] == ';') {
            const size_t end = equals == std::string_view::npos ? connectionString.size() : equals + 1;
            masked.append(connectionString.substr(pos, end - pos));
            pos = end;
            continue;
        }
        std::string_view key = connectionString.substr(pos, equals - pos);
        // Blanks around the key are ignored only for the comparison, so " PWD =x" is recognised,
        // while the output keeps its spacing.
        while (!key.empty() && isBlank(key.front())) {
            key.remove_prefix(1);
        }
        while (!key.empty() && isBlank(key.back())) {
            key.remove_suffix(1);
        }
        std::string lowered(key);
        for (char& c : lowered) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        const bool secret = lowered == "pwd" || lowered == "password";

        // The value ends at the next ';'; a value that opens with '{' runs to the matching '}',
        // where "}}" stands for one '}', and may hold ';'.
        size_t valueStart = equals + 1;
        size_t scan = valueStart;
        // Blanks before the brace are skipped too; otherwise "PWD= {a;b}" would be cut at the
        // inner ';' and "b}" would be printed.
        while (scan < connectionString.size() && isBlank(connectionString[scan])) {
            ++scan;
        }
        if (scan < connectionString.size() && connectionString[scan] == '{') {
            ++scan;
            while (scan < connectionString.size()) {
                if (connectionString[scan] == '}') {
                    if (scan + 1 < connectionString.size() && connectionString[scan + 1] == '}') {
                        scan += 2;
                        continue;
                    }
                    ++scan;
                    break;
                }
                ++scan;
            }
        }
        // Text between the closing brace and the next ';' still belongs to the value, so
        // "PWD={a}b;" is masked in full. With an unclosed brace the scan has reached the end, and
        // the whole rest counts as the value.
        size_t valueEnd = connectionString.find(';', scan);
        if (valueEnd == std::string_view::npos) {
            valueEnd = connectionString.size();
        }
        masked.append(connectionString.substr(pos, valueStart - pos));
        // The mask has a fixed length, so it shows neither how long the password is nor whether it
        // is empty.
        if (secret) {
            masked.append(kPasswordMask);
        } else {
            masked.append(connectionString.substr(valueStart, valueEnd - valueStart));
        }
        pos = valueEnd;
        if (pos < connectionString.size()) {
            masked.push_back(';');
            ++pos;
        }
    }
    return masked;
}

namespace {

// Changes ASCII letters only, whatever the locale; other bytes pass through as they are.
std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The value of the attribute named `key` (lower case) at the start or after a ';', or npos when the
// string has none: the position just after its '='.
std::size_t attributeValue(const std::string& lowerText, std::string_view key) {
    // A hit inside a longer word or a value is passed over and the search goes on. In "a=1; driver
    // = {x}" the key is found at 5, the blank before it leads back to the ';' at 3, the '=' stands
    // at 12, and 13 is returned.
    for (std::size_t at = lowerText.find(key); at != std::string::npos; at = lowerText.find(key, at + 1)) {
        std::size_t before = at;
        while (before > 0 && isBlank(lowerText[before - 1])) --before;
        std::size_t after = at + key.size();
        while (after < lowerText.size() && isBlank(lowerText[after])) ++after;
        if ((before == 0 || lowerText[before - 1] == ';') && after < lowerText.size() && lowerText[after] == '=') {
            return after + 1;
        }
    }
    return std::string::npos;
}

bool hasAttribute(const std::string& lowerText, std::string_view key) {
    return attributeValue(lowerText, key) != std::string::npos;
}

// The driver named by DRIVER is PostgreSQL's.
bool namesPostgreSqlDriver(const std::string& lowerText) {
    const std::size_t value = attributeValue(lowerText, "driver");
    if (value == std::string::npos) return false;
    const std::size_t start = lowerText.find_first_not_of(" \t", value);
    if (start == std::string::npos) return false;
    // A braced name runs to '}' and a plain one to ';'; without either, the rest of the string is
    // taken. For "driver={postgresql unicode}" the name is "{postgresql unicode", whose leading
    // brace does not disturb the search for "postgres".
    const std::size_t end = lowerText.find(lowerText[start] == '{' ? '}' : ';', start);
    const std::string name = lowerText.substr(start, end == std::string::npos ? std::string::npos : end - start);
    return name.find("postgres") != std::string::npos;
}

}  // namespace

// With 30 seconds, "Driver={PostgreSQL};Server=db" gains
// ";KeepaliveTime=7;KeepaliveInterval=7;pqopt={tcp_user_timeout=30000};". A string that names only
// a data source has no DRIVER to recognise and comes back unchanged, as it does for zero or
// negative seconds.
std::string withClientBounds(std::string_view connectionString, int seconds) {
    std::string text(connectionString);
    const std::string lower = lowered(text);
    if (seconds <= 0 || !namesPostgreSqlDriver(lower)) return text;
    if (!text.empty() && text.back() != ';') text.push_back(';');
    // Integer division would give 0 for fewer than 4 seconds, so the idle time is held at 1 or
    // more: 30 gives 7, and 3 gives 1.
    const int idle = seconds / 4 > 0 ? seconds / 4 : 1;
    if (!hasAttribute(lower, "keepalivetime")) text += "KeepaliveTime=" + std::to_string(idle) + ";";
    if (!hasAttribute(lower, "keepaliveinterval")) text += "KeepaliveInterval=" + std::to_string(idle) + ";";
    // libpq expects this time-out in milliseconds, hence the factor of 1000. A pqopt already in
    // the string is not merged with: it stays as written, and no user time-out is added.
    if (!hasAttribute(lower, "pqopt")) {
        text += "pqopt={tcp_user_timeout=" + std::to_string(seconds * 1000) + "};";
    }
    return text;
}
