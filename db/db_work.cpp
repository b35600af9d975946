/*
 * The previous statement is closed before connecting, and the unit's own before any disconnect.
 */
#include "db/db_work.h"

DbWork::DbWork(DbConnection& db, bool keepConnection) : db_(db), keepConnection_(keepConnection) {
    db_.closeStatement();
    if (!db_.connected()) connectCode_ = db_.connect();
}

DbWork::~DbWork() {
    db_.closeStatement();
    if (!keepConnection_ || db_.connectionLost()) db_.disconnect();
}
