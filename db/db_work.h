// One unit of database work on a connection: on entry the last statement is closed and the
// connection opened if it is not; on exit the statement is closed again and the connection closed
// when the owner does not keep it open or the driver reports it dead, so the next unit connects
// afresh. Borrows the connection. Thread: the thread that owns the connection.
#pragma once

#include "db/db_connection.h"

class DbWork {
public:
    DbWork(DbConnection& db, bool keepConnection);
    ~DbWork();
    DbWork(const DbWork&) = delete;
    DbWork& operator=(const DbWork&) = delete;

    DbConnection& db() { return db_; }
    // The result of the connect on entry: 0 when the connection was already open.
    int connectCode() const { return connectCode_; }

private:
    DbConnection& db_;
    bool keepConnection_;
    int connectCode_ = 0;
};
