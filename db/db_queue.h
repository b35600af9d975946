// The units of database work waiting for the database thread, in the order they were handed over,
// with a bound on their total weight: past it the oldest units are given up, a completed
// download's count last of all. Owns its units. Thread: any; every call takes the queue's lock.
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
    // longest first, down to three quarters of the bound, so that giving up is rare and cheap.
    void push(std::unique_ptr<DbUnit> unit);

    // Moves the next units into `into`: a unit that runs alone by itself, otherwise up to
    // `maxUnits` neighbours that may share a transaction. False when nothing waits.
    bool take(std::deque<std::unique_ptr<DbUnit>>& into, std::size_t maxUnits);

    std::size_t size() const;
    std::size_t weight() const;
    // Units given up since the queue was made.
    std::uint64_t dropped() const;

private:
    void dropLocked();

    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::deque<std::unique_ptr<DbUnit>> units_;
    std::size_t weight_ = 0;
    std::uint64_t dropped_ = 0;
};
