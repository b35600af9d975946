/*
 * Runs SQL through the ODBC driver manager. Connect sets up the environment and connection handles
 * that the other calls share, and each of those calls works on a statement handle of its own,
 * freed on return. Parameters are bound in place and the text is executed directly; Query then
 * copies column descriptions and rows into the caller's vectors. Failed steps return false with
 * the driver's records joined into one text, except in PrimaryKey, which has no way to report an
 * error.
 */
#include "platform/ado/odbc_session.h"

#include "platform/ado/odbc_headers.h"

namespace ado {
namespace {

// Builds "what: [state] message; [state] message" from the handle's records, which ODBC numbers
// from 1, until no more are found. A null handle gives just `what`, and a message over 1023 bytes
// is cut.
std::string Diagnostic(SQLSMALLINT type, SQLHANDLE handle, const char* what) {
    std::string text = what;
    SQLCHAR state[6] = {};
    SQLCHAR message[1024] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    for (SQLSMALLINT i = 1; handle != nullptr; ++i) {
        if (!SQL_SUCCEEDED(SQLGetDiagRec(type, handle, i, state, &native, message, sizeof message, &length))) break;
        text += std::string(i == 1 ? ": " : "; ") + "[" + reinterpret_cast<char*>(state) + "] " +
                reinterpret_cast<char*>(message);
    }
    return text;
}

// Owns one statement handle.
struct Statement {
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    // If the allocation fails, the handle stays null and the first ODBC call on it reports an
    // invalid handle, so callers need no separate check.
    explicit Statement(void* dbc) { SQLAllocHandle(SQL_HANDLE_STMT, static_cast<SQLHDBC>(dbc), &stmt); }
    ~Statement() {
        if (stmt != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    // The result is always false, so a caller can return it directly. The records belong to the
    // handle and must be read before the destructor frees it.
    bool Fail(const char* what, std::string* error) const {
        if (error) *error = Diagnostic(SQL_HANDLE_STMT, stmt, what);
        return false;
    }
};

Value::Kind KindOf(SQLSMALLINT type) {
    switch (type) {
        case SQL_BINARY:
        case SQL_VARBINARY:
        case SQL_LONGVARBINARY: return Value::Binary;
        case SQL_INTEGER:
        case SQL_SMALLINT:
        case SQL_TINYINT:
        case SQL_BIGINT:
        case SQL_BIT: return Value::Integer;
        // Types not listed, such as decimals, floating-point numbers and dates, are treated as
        // text.
        default: return Value::Text;
    }
}

// An attribute the driver cannot supply gives an empty string, just like an empty one; Query's
// fallbacks rely on that.
std::string ColumnText(SQLHSTMT stmt, SQLUSMALLINT column, SQLUSMALLINT field) {
    SQLCHAR text[512] = {};
    SQLSMALLINT length = 0;
    if (!SQL_SUCCEEDED(SQLColAttribute(stmt, column, field, text, sizeof text, &length, nullptr))) return {};
    return reinterpret_cast<char*>(text);
}

// Reads one column of the current row in pieces, as bytes.
bool ReadValue(SQLHSTMT stmt, SQLUSMALLINT column, Value::Kind kind, Value* out) {
    std::string bytes;
    char buffer[8192];
    for (;;) {
        SQLLEN indicator = 0;
        SQLRETURN r = SQLGetData(stmt, column, SQL_C_BINARY, buffer, sizeof buffer, &indicator);
        if (r == SQL_NO_DATA) break;
        if (!SQL_SUCCEEDED(r)) return false;
        // A null column gives a default Value, whatever the column's kind.
        if (indicator == SQL_NULL_DATA) {
            *out = Value{};
            return true;
        }
        // The indicator tells what was left before this call, not what was copied. A value of
        // 20000 bytes reports 20000, 11808 and 3616, so 8192, 8192 and 3616 bytes are appended;
        // the last call returns SQL_SUCCESS and ends the loop.
        std::size_t got = indicator == SQL_NO_TOTAL || indicator > SQLLEN(sizeof buffer) ? sizeof buffer
                                                                                        : std::size_t(indicator);
        bytes.append(buffer, got);
        if (r == SQL_SUCCESS) break;
    }
    *out = Value{kind, std::move(bytes)};
    return true;
}

// Binds the parameters; `lengths` must outlive the statement's execution.
bool Bind(const Statement& s, const std::vector<const Value*>& parameters, std::vector<SQLLEN>* lengths,
          std::string* error) {
    // Sized once before binding, because the driver keeps each element's address and later growth
    // could move them.
    lengths->assign(parameters.size(), 0);
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        const Value& v = *parameters[i];
        // Whatever is not binary is passed as characters; for an Integer the driver converts the
        // digits to BIGINT.
        SQLSMALLINT cType = v.kind == Value::Binary ? SQL_C_BINARY : SQL_C_CHAR;
        SQLSMALLINT sqlType = v.kind == Value::Binary    ? SQL_LONGVARBINARY
                              : v.kind == Value::Integer ? SQL_BIGINT
                                                         : SQL_LONGVARCHAR;
        (*lengths)[i] = v.kind == Value::Null ? SQL_NULL_DATA : SQLLEN(v.bytes.size());
        // Drivers may refuse a parameter size of 0, so empty and null values declare 1; the true
        // length is in `lengths`.
        SQLULEN size = v.bytes.empty() ? 1 : v.bytes.size();
        // Only addresses are stored here and the bytes are read at execution, so the Values must
        // stay alive and unchanged until then. The const_cast serves the API's signature: input
        // parameters are not written.
        SQLRETURN r = SQLBindParameter(s.stmt, SQLUSMALLINT(i + 1), SQL_PARAM_INPUT, cType, sqlType, size, 0,
                                       const_cast<char*>(v.bytes.data()), SQLLEN(v.bytes.size()), &(*lengths)[i]);
        if (!SQL_SUCCEEDED(r)) return s.Fail("bind", error);
    }
    return true;
}

}  // namespace

OdbcSession::~OdbcSession() {
    // ODBC requires this order: disconnect, free the connection, then free its environment.
    if (connected_) SQLDisconnect(static_cast<SQLHDBC>(dbc_));
    if (dbc_ != nullptr) SQLFreeHandle(SQL_HANDLE_DBC, static_cast<SQLHDBC>(dbc_));
    if (env_ != nullptr) SQLFreeHandle(SQL_HANDLE_ENV, static_cast<SQLHENV>(env_));
}

bool OdbcSession::Connect(const std::string& connectionString, std::string* error) {
    SQLHENV env = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) {
        if (error) *error = "connect: no ODBC environment";
        return false;
    }
    // Each handle is stored as soon as it exists, so the destructor frees it even when a later
    // step fails.
    env_ = env;
    // The version must be declared before a connection handle can be allocated from the
    // environment.
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLHDBC dbc = SQL_NULL_HDBC;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
        if (error) *error = Diagnostic(SQL_HANDLE_ENV, env, "connect");
        return false;
    }
    dbc_ = dbc;
    SQLCHAR out[1024];
    SQLSMALLINT outLength = 0;
    // The API takes a non-const pointer, so it gets a copy.
    std::string in = connectionString;
    // With SQL_DRIVER_NOPROMPT an incomplete connection string fails instead of opening a dialog.
    SQLRETURN r = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(in.data()), SQL_NTS, out, sizeof out,
                                   &outLength, SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(r)) {
        if (error) *error = Diagnostic(SQL_HANDLE_DBC, dbc, "connect");
        return false;
    }
    connected_ = true;
    return true;
}

// `columns` and `rows` must not be null, while `error` may be. Both vectors keep their old
// contents when binding or execution fails; a failure while fetching leaves the rows read so far.
bool OdbcSession::Query(const std::string& sql, const std::vector<const Value*>& parameters,
                        std::vector<Column>* columns, std::vector<std::vector<Value>>* rows, std::string* error) {
    Statement s(dbc_);
    std::vector<SQLLEN> lengths;
    if (!Bind(s, parameters, &lengths, error)) return false;
    std::string text = sql;
    if (!SQL_SUCCEEDED(SQLExecDirect(s.stmt, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS))) return s.Fail("open", error);
    SQLSMALLINT count = 0;
    SQLNumResultCols(s.stmt, &count);
    columns->clear();
    rows->clear();
    for (SQLUSMALLINT i = 1; i <= SQLUSMALLINT(count); ++i) {
        SQLCHAR name[256] = {};
        SQLSMALLINT nameLength = 0, type = 0, digits = 0, nullable = 0;
        SQLULEN size = 0;
        SQLDescribeCol(s.stmt, i, name, sizeof name, &nameLength, &type, &size, &digits, &nullable);
        Column column;
        column.name = reinterpret_cast<char*>(name);
        column.kind = KindOf(type);
        column.baseTable = ColumnText(s.stmt, i, SQL_DESC_BASE_TABLE_NAME);
        // Drivers may leave the base names empty, so the table name and the result column's own
        // name stand in.
        if (column.baseTable.empty()) column.baseTable = ColumnText(s.stmt, i, SQL_DESC_TABLE_NAME);
        column.baseColumn = ColumnText(s.stmt, i, SQL_DESC_BASE_COLUMN_NAME);
        if (column.baseColumn.empty()) column.baseColumn = column.name;
        columns->push_back(std::move(column));
    }
    // A statement without a result set has no columns, and fetching from it would be an error, so
    // the loop is skipped.
    while (count > 0) {
        SQLRETURN r = SQLFetch(s.stmt);
        if (r == SQL_NO_DATA) break;
        if (!SQL_SUCCEEDED(r)) return s.Fail("fetch", error);
        std::vector<Value> row(columns->size());
        // Columns are read in ascending order, since a driver need not support SQLGetData in any
        // other.
        for (std::size_t i = 0; i < columns->size(); ++i)
            if (!ReadValue(s.stmt, SQLUSMALLINT(i + 1), (*columns)[i].kind, &row[i])) return s.Fail("read", error);
        rows->push_back(std::move(row));
    }
    return true;
}

// The driver returns key columns ordered by their place in the key, and the list keeps that order.
// A failed lookup and a table without a key both give an empty list.
std::vector<std::string> OdbcSession::PrimaryKey(const std::string& table) {
    std::vector<std::string> key;
    Statement s(dbc_);
    std::string name = table;
    if (!SQL_SUCCEEDED(SQLPrimaryKeys(s.stmt, nullptr, 0, nullptr, 0, reinterpret_cast<SQLCHAR*>(name.data()), SQL_NTS)))
        return key;
    while (SQL_SUCCEEDED(SQLFetch(s.stmt))) {
        SQLCHAR column[256] = {};
        SQLLEN length = 0;
        // Column 4 of the SQLPrimaryKeys result is the key column's name.
        if (SQL_SUCCEEDED(SQLGetData(s.stmt, 4, SQL_C_CHAR, column, sizeof column, &length)))
            key.emplace_back(reinterpret_cast<char*>(column));
    }
    return key;
}

bool OdbcSession::Execute(const std::string& sql, const std::vector<const Value*>& parameters, long long* rowsChanged,
                          std::string* error) {
    Statement s(dbc_);
    std::vector<SQLLEN> lengths;
    if (!Bind(s, parameters, &lengths, error)) return false;
    std::string text = sql;
    SQLRETURN r = SQLExecDirect(s.stmt, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS);
    // ODBC 3 reports an UPDATE or DELETE that matched no row as SQL_NO_DATA, which counts as
    // success here.
    if (!SQL_SUCCEEDED(r) && r != SQL_NO_DATA) return s.Fail("update", error);
    SQLLEN changed = 0;
    // The driver may give -1 when the count is not available.
    SQLRowCount(s.stmt, &changed);
    *rowsChanged = changed;
    return true;
}

}  // namespace ado
