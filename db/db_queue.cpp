/*
 * Keeps owned units in a queue bounded by weight, with one slot beside it for the newest-only
 * unit, all under one mutex. push fills either and trims the queue; take empties both. The
 * counters pushed_ and passed_ give the slot its turn, so whatever leaves units_ must raise
 * passed_. The Locked methods expect mutex_ to be held.
 */
#include "db/db_queue.h"

#include <algorithm>

void DbQueue::push(std::unique_ptr<DbUnit> unit) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (unit->newestOnly()) {
        if (newest_) ++replaced_;
        newest_ = std::move(unit);
        // A replacement takes a later turn than the unit it replaces: s1, P1, s2, P2 runs as s1,
        // s2, P2.
        newestAfter_ = pushed_;
        return;
    }
    ++pushed_;
    weight_ += unit->weight();
    units_.push_back(std::move(unit));
    if (limit_ > 0 && weight_ > limit_) dropLocked();
}

void DbQueue::dropLocked() {
    // A limit of 8 gives 8 - 2 = 6.
    const std::size_t target = limit_ - limit_ / 4;
    // Two passes over the waiting units, oldest first: the first gives up only units that are not
    // kept longest, the second (needed only when those were not enough) any unit that may be given up.
    for (const bool anyUnit : {false, true}) {
        if (weight_ <= target) return;
        auto kept = units_.begin();
        for (auto it = units_.begin(); it != units_.end(); ++it) {
            if (weight_ > target && !(*it)->neverGivenUp() && (anyUnit || !(*it)->keptLongest())) {
                weight_ -= (*it)->weight();
                ++dropped_;
                ++passed_;
                (*it)->givenUp();
                it->reset();
                continue;
            }
            // Units that stay close the gaps in their order, so a single erase at the end is
            // enough.
            if (kept != it) *kept = std::move(*it);
            ++kept;
        }
        units_.erase(kept, units_.end());
    }
}

bool DbQueue::newestDueLocked() const { return newest_ && passed_ >= newestAfter_; }

bool DbQueue::take(std::deque<std::unique_ptr<DbUnit>>& into, std::size_t maxUnits) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (newestDueLocked()) {
        into.push_back(std::move(newest_));
        return true;
    }
    if (units_.empty()) return false;
    std::size_t taken = 0;
    while (!units_.empty() && taken < maxUnits && !newestDueLocked()) {
        const bool alone = !units_.front()->batchable();
        // A unit that runs alone ends the batch before it and is then taken by the next call.
        if (alone && taken > 0) break;
        weight_ -= units_.front()->weight();
        into.push_back(std::move(units_.front()));
        units_.pop_front();
        ++passed_;
        ++taken;
        if (alone) break;
    }
    return true;
}

std::size_t DbQueue::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return units_.size() + (newest_ ? 1 : 0);
}

std::size_t DbQueue::weight() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return weight_;
}

std::uint64_t DbQueue::dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

std::uint64_t DbQueue::replaced() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return replaced_;
}
