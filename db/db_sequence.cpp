#include "db/db_sequence.h"

#include "base/log.h"
#include "db/statements.h"

namespace {

// SQL_NO_DATA: the query has no row.
constexpr int kNoRow = 100;

}  // namespace

DbOutcome DbSequence::load(DbSession& session) {
    DbConnection& db = session.db();
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (succeeded(session.execute(formatStatement(SQL_JOURNAL_SELECT, journalId_.c_str())))) {
            const int fetched = session.fetch();
            if (succeeded(fetched)) {
                const std::string text = db.columnText(1);
                std::uint64_t value = 0;
                for (const char c : text) {
                    if (c < '0' || c > '9') break;
                    value = value * 10 + static_cast<std::uint64_t>(c - '0');
                }
                db.closeStatement();
                // Never below what this run saw committed: a row read back lower was made afresh.
                if (value > applied_) applied_ = value;
                break;
            }
            db.closeStatement();
            // A read that failed is not a missing row: inserting one then would restart the count.
            if (session.connectionFailed()) return DbOutcome::ConnectionFailed;
            if (fetched != kNoRow) return hold(session.errorMessage());
            // No row: a new journal, or a row deleted while this run went on, which is made again
            // from the last number this run saw committed.
            const std::string insert = formatStatement(SQL_JOURNAL_INSERT, journalId_.c_str(),
                                                       static_cast<unsigned long long>(applied_.load()));
            if (succeeded(session.execute(insert))) break;
            if (session.connectionFailed()) return DbOutcome::ConnectionFailed;
            return hold(session.errorMessage());
        }
        if (session.connectionFailed()) return DbOutcome::ConnectionFailed;
        const std::string readError = session.errorMessage();
        // An existing site's database made before the journal: the table is added once.
        if (tableMade_ || !succeeded(session.execute(SQL_JOURNAL_CREATE))) {
            if (session.connectionFailed()) return DbOutcome::ConnectionFailed;
            return hold(tableMade_ ? readError : session.errorMessage());
        }
        tableMade_ = true;
        session.log("Database: table trackerJournal created for the statistics journal");
    }
    loaded_ = true;
    if (held_.exchange(false)) Log::write("Database: the statistics journal's ledger can be used again");
    return DbOutcome::Done;
}

DbOutcome DbSequence::hold(const std::string& why) {
    loaded_ = false;
    // Written at once, not with the session's output, which the undone transaction throws away.
    if (!held_.exchange(true)) {
        Log::write("Database: the statistics journal's ledger cannot be used (%s); journaled units wait in the "
                   "journal until it can. The database role needs the table trackerJournal (%s), made by it or "
                   "for it, and SELECT, INSERT and UPDATE on it",
                   why.c_str(), SQL_JOURNAL_CREATE);
    }
    return DbOutcome::Held;
}

DbOutcome DbSequence::record(DbSession& session, std::uint64_t sequence) {
    const std::string statement = formatStatement(SQL_JOURNAL_UPDATE, static_cast<unsigned long long>(sequence),
                                                  journalId_.c_str());
    if (!succeeded(session.execute(statement))) {
        return session.connectionFailed() ? DbOutcome::ConnectionFailed : hold(session.errorMessage());
    }
    // The row this run read or made: gone (deleted meanwhile), the units would commit unrecorded.
    if (session.db().rowCount() == 0) return hold("its row for journal " + journalId_ + " is missing");
    return DbOutcome::Done;
}

void DbSequence::committed(std::uint64_t sequence) {
    if (sequence > applied_) applied_ = sequence;
}

void DbSequence::noteDone(std::uint64_t sequence) {
    if (sequence > done_) done_ = sequence;
}
