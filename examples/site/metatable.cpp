/*
 * Inserts one row through direct ODBC calls, on a connection opened and closed within the same
 * call. Handles are made in ODBC's order, environment, connection, statement, and a local struct
 * owns them, so an early return releases whatever exists so far. When a step fails, the driver's
 * records for the handle involved become the caller's error text.
 */
#include "examples/site/metatable.h"

#include <sql.h>
#include <sqlext.h>

namespace site {
namespace {

std::string Diagnostic(SQLSMALLINT type, SQLHANDLE handle) {
    std::string text;
    SQLCHAR state[6] = {};
    SQLCHAR message[1024] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    // Records count from 1 and the loop ends when the driver has no more, giving text such as
    // "[08001] first; [01000] second". A message too long for the buffer still counts as success
    // and is added cut short.
    for (SQLSMALLINT i = 1; handle != nullptr; ++i) {
        if (!SQL_SUCCEEDED(SQLGetDiagRec(type, handle, i, state, &native, message, sizeof message, &length))) break;
        text += std::string(i == 1 ? "" : "; ") + "[" + reinterpret_cast<char*>(state) + "] " +
                reinterpret_cast<char*>(message);
    }
    return text.empty() ? "unknown database error" : text;
}

// The handles of one connection, released in reverse order.
struct Handles {
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    // Set only after a successful connect: SQLDisconnect needs an open connection, and an open one
    // must be disconnected before its handle is freed.
    bool connected = false;
    ~Handles() {
        if (stmt != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        if (connected) SQLDisconnect(dbc);
        if (dbc != SQL_NULL_HDBC) SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        if (env != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, env);
    }
};

}  // namespace

bool AddWaitingRow(const std::string& connectionString, const std::string& path, const std::string& tracker,
                   std::string* error) {
    Handles h;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &h.env))) {
        *error = "no ODBC environment";
        return false;
    }
    // The version must be declared before a connection handle can be allocated from this
    // environment.
    SQLSetEnvAttr(h.env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, h.env, &h.dbc))) {
        *error = Diagnostic(SQL_HANDLE_ENV, h.env);
        return false;
    }
    std::string in = connectionString;
    SQLCHAR out[1024];
    SQLSMALLINT outLength = 0;
    if (!SQL_SUCCEEDED(SQLDriverConnect(h.dbc, nullptr, reinterpret_cast<SQLCHAR*>(in.data()), SQL_NTS, out,
                                        sizeof out, &outLength, SQL_DRIVER_NOPROMPT))) {
        *error = Diagnostic(SQL_HANDLE_DBC, h.dbc);
        return false;
    }
    h.connected = true;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, h.dbc, &h.stmt))) {
        *error = Diagnostic(SQL_HANDLE_DBC, h.dbc);
        return false;
    }
    std::string sql = "INSERT INTO metatable (torrentlocalpath, tracker, trackerAndinfo) VALUES (?, ?, 'none')";
    // SQLExecute reads values and lengths through the bound addresses, so these locals must stay
    // alive and unmoved until it returns.
    std::string pathValue = path, trackerValue = tracker;
    SQLLEN pathLength = SQLLEN(pathValue.size()), trackerLength = SQLLEN(trackerValue.size());
    // A driver may refuse a column size of 0, so an empty string is declared with size 1 while its
    // length stays 0.
    SQLULEN pathSize = pathValue.empty() ? 1 : pathValue.size(), trackerSize = trackerValue.empty() ? 1 : trackerValue.size();
    if (!SQL_SUCCEEDED(SQLPrepare(h.stmt, reinterpret_cast<SQLCHAR*>(sql.data()), SQL_NTS)) ||
        !SQL_SUCCEEDED(SQLBindParameter(h.stmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, pathSize, 0,
                                        pathValue.data(), pathLength, &pathLength)) ||
        !SQL_SUCCEEDED(SQLBindParameter(h.stmt, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, trackerSize, 0,
                                        trackerValue.data(), trackerLength, &trackerLength)) ||
        !SQL_SUCCEEDED(SQLExecute(h.stmt))) {
        *error = Diagnostic(SQL_HANDLE_STMT, h.stmt);
        return false;
    }
    return true;
}

}  // namespace site
