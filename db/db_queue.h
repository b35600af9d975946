// The units of database work waiting for the database thread, in the order they were handed over,
// with a bound on their total weight: past it the oldest units are given up, a completed
// download's count last of all, a unit never given up not at all. The newest unit of the kind only
// the newest of which matters (the push) waits beside them, outside the bound, and runs after the
// units handed over before it. Owns its units. Thread: any; every call takes the queue's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "db/db_unit.h"

class DbQueue {
public:
    // `limit` is the bound on the total weight; 0 means no bound.
    explicit DbQueue(std::size_t limit) : limit_(limit) {}

    // Appends the unit; when that passes the bound, gives up the oldest units, those not kept
    // longest first, down to three quarters of the bound, so that giving up is rare and cheap. A
    // unit that is newestOnly() replaces the one of its kind still waiting.
    void push(std::unique_ptr<DbUnit> unit);

    // Moves the next units into `into`: a unit that runs alone by itself, otherwise up to
    // `maxUnits` neighbours that may share a transaction. False when nothing waits.
    bool take(std::deque<std::unique_ptr<DbUnit>>& into, std::size_t maxUnits);

    std::size_t size() const;
    // The weight of the units under the bound (the newest-only unit is not among them).
    std::size_t weight() const;
    // Units given up past the bound since the queue was made.
    std::uint64_t dropped() const;
    // Newest-only units replaced by a newer one before they ran.
    std::uint64_t replaced() const;

private:
    void dropLocked();
    bool newestDueLocked() const;

    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::deque<std::unique_ptr<DbUnit>> units_;
    std::size_t weight_ = 0;
    std::uint64_t dropped_ = 0;
    // Units under the bound handed over, and those taken or given up, since the queue was made.
    std::uint64_t pushed_ = 0;
    std::uint64_t passed_ = 0;
    std::unique_ptr<DbUnit> newest_;
    // The value of pushed_ when newest_ arrived: it runs once passed_ reaches it.
    std::uint64_t newestAfter_ = 0;
    std::uint64_t replaced_ = 0;
};
