#include "db/db_sequence.h"

#include "db/statements.h"

DbOutcome DbSequence::load(DbSession& session) {
    if (!usable_) return DbOutcome::Done;
    DbConnection& db = session.db();
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (succeeded(session.execute(formatStatement(SQL_JOURNAL_SELECT, journalId_.c_str())))) {
            if (succeeded(db.fetch())) {
                const std::string text = db.columnText(1);
                std::uint64_t value = 0;
                for (const char c : text) {
                    if (c < '0' || c > '9') break;
                    value = value * 10 + static_cast<std::uint64_t>(c - '0');
                }
                applied_ = value;
                loaded_ = true;
                return DbOutcome::Done;
            }
            db.closeStatement();
            if (!succeeded(session.execute(formatStatement(SQL_JOURNAL_INSERT, journalId_.c_str())))) break;
            applied_ = 0;
            loaded_ = true;
            return DbOutcome::Done;
        }
        if (session.connectionFailed()) return DbOutcome::ConnectionFailed;
        // An existing site's database made before the journal: the table is added once.
        if (tableMade_ || !succeeded(session.execute(SQL_JOURNAL_CREATE))) break;
        tableMade_ = true;
        session.log("Database: table trackerJournal created for the statistics journal");
    }
    if (session.connectionFailed()) return DbOutcome::ConnectionFailed;
    session.log("Database: the statistics journal's ledger cannot be used (" + session.errorMessage() +
                "); units are written without it");
    usable_ = false;
    return DbOutcome::Done;
}

DbOutcome DbSequence::record(DbSession& session, std::uint64_t sequence) {
    if (!usable_ || sequence <= applied_) return DbOutcome::Done;
    const std::string statement = formatStatement(SQL_JOURNAL_UPDATE, static_cast<unsigned long long>(sequence),
                                                  journalId_.c_str());
    if (succeeded(session.execute(statement))) return DbOutcome::Done;
    return session.connectionFailed() ? DbOutcome::ConnectionFailed : DbOutcome::RowFailed;
}

void DbSequence::committed(std::uint64_t sequence) {
    if (sequence > applied_) applied_ = sequence;
}

void DbSequence::noteDone(std::uint64_t sequence) {
    if (sequence > done_) done_ = sequence;
}
