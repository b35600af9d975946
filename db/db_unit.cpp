#include "db/db_unit.h"

#include <cstdio>

#include "base/log.h"

bool isPassingTrouble(std::string_view state, long native, std::string_view message) {
    // Class 08 is a connection exception; HYT00/HYT01 (S1T00 in ODBC 2) are time-outs.
    if (state.substr(0, 2) == "08" || state == "HYT00" || state == "HYT01" || state == "S1T00") return true;
    // PostgreSQL's states, which its driver passes through: serialization failure, deadlock, lock
    // not available, statement cancelled (its statement_timeout), the server shutting down or
    // starting, disk full, out of memory, too many connections, a read-only transaction (a standby
    // after a failover) and an I/O error. Storage troubles are the operator's to mend, not the row's.
    for (const std::string_view passing : {"40001", "40P01", "55P03", "57014", "57P01", "57P02", "57P03", "53100",
                                           "53200", "53300", "25006", "58030"}) {
        if (state == passing) return true;
    }
    // The SQLite driver reports every engine error as one general state, with SQLite's own result
    // code as the native code (extended codes in the high bits): SQLITE_BUSY (5), SQLITE_LOCKED (6),
    // SQLITE_READONLY (8), SQLITE_IOERR (10), SQLITE_FULL (13) and SQLITE_CANTOPEN (14).
    if (message.find("[SQLite]") == std::string_view::npos) return false;
    switch (native & 0xff) {
    case 5:
    case 6:
    case 8:
    case 10:
    case 13:
    case 14:
        return true;
    default:
        return false;
    }
}

bool isConnectionFailure(DbConnection& db, std::string_view state, long native, std::string_view message) {
    if (isPassingTrouble(state, native, message)) return true;
    return !db.connected() || db.connectionLost();
}

int DbSession::execute(const std::string& sql) {
    const int code = db_.execute(sql);
    if (!succeeded(code)) {
        errorMessage_ = std::string(db_.errorText());
        if (isConnectionFailure(db_, db_.errorState(), db_.errorNative(), errorMessage_)) connectionFailed_ = true;
    }
    return code;
}

int DbSession::fetch() {
    // SQL_NO_DATA: the end of the rows, not a failure.
    constexpr int kNoData = 100;
    const int code = db_.fetch();
    if (!succeeded(code) && code != kNoData) {
        errorMessage_ = std::string(db_.errorText());
        if (isConnectionFailure(db_, db_.errorState(), db_.errorNative(), errorMessage_)) connectionFailed_ = true;
    }
    return code;
}

void DbSession::failConnection(std::string message) {
    errorMessage_ = std::move(message);
    connectionFailed_ = true;
}

void DbSession::log(std::string line) { output_.push_back(Output{true, std::move(line)}); }

void DbSession::print(std::string text) { output_.push_back(Output{false, std::move(text)}); }

void DbSession::flush() {
    bool printed = false;
    for (const Output& output : output_) {
        if (output.logLine) {
            Log::write("%s", output.text.c_str());
        } else {
            std::fwrite(output.text.data(), 1, output.text.size(), stdout);
            printed = true;
        }
    }
    if (printed) std::fflush(stdout);
    output_.clear();
}

void DbSession::discard() {
    output_.clear();
    errorMessage_.clear();
    connectionFailed_ = false;
}
