// Registration of the torrents the web site lists in metatable, as a unit of work for the database
// thread: one waiting row per pass, its .torrent file read and hashed there, the row filled in (or
// marked 'Fail'), optionally a zeroed statistics row. The loop only hands the pass over.
// Thread: makeRegistrationPass and passWaiting from the loop; the passes run on the database thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "db/db_unit.h"
#include "tracker/registered_read.h"

// What every pass of one tracker shares: its settings, and the failures of rows so far.
class Registration {
public:
    Registration(std::string trackerUrl, std::string statsTable, bool insertStatistics, bool verbose)
        : trackerUrl_(std::move(trackerUrl)),
          statsTable_(std::move(statsTable)),
          insertStatistics_(insertStatistics),
          verbose_(verbose) {}

    // A row whose update fails on this many passes is marked 'Fail', so it cannot hold back the
    // rows behind it for good.
    static constexpr int kFailedPassesBeforeFail = 3;

    // True while a pass handed over has not run yet: the loop then hands over no other.
    bool passWaiting() const { return waiting_; }

    // With only_registered on: each torrent a pass registers for this tracker joins `feed` at once.
    // Set before the first pass is handed over.
    void tellRegistered(std::shared_ptr<RegisteredFeed> feed) { registered_ = std::move(feed); }

private:
    friend class RegistrationPass;
    std::string trackerUrl_;
    std::string statsTable_;
    bool insertStatistics_;
    bool verbose_;
    std::atomic<bool> waiting_{false};
    std::shared_ptr<RegisteredFeed> registered_;
    // Failed passes per metatable id; the database thread only.
    std::map<int32_t, int> failedPasses_;
};

std::unique_ptr<DbUnit> makeRegistrationPass(std::shared_ptr<Registration> registration);
