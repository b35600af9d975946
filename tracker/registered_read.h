// How the registered torrents reach the loop (with only_registered on): the database thread reads
// them from metatable, learns each torrent registration adds, keeps the kept file up to date, and
// publishes each changed set; the loop takes the newest set between requests, never waiting.
// Thread: publish and join on the database thread; take on the loop; passWaiting on the loop.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "db/db_unit.h"
#include "tracker/registered_set.h"

class RegisteredFeed {
public:
    // `kept` is the set the kept file held at start, or null when there was none; `keptFile` is
    // written (whole, then renamed into place) whenever the set changes.
    RegisteredFeed(std::string trackerUrl, std::string keptFile, std::shared_ptr<const InfoHashSet> kept)
        : trackerUrl_(std::move(trackerUrl)), keptFile_(std::move(keptFile)), current_(std::move(kept)) {}

    const std::string& trackerUrl() const { return trackerUrl_; }

    // A set read whole from the database: published, and kept in the file, when it differs from
    // the current one.
    void publish(InfoHashSet hashes);
    // A torrent registration has just registered for this tracker: it joins the current set at
    // once. Ignored while no set was ever read or kept, so a lone torrent is never taken for the
    // whole set.
    void join(const std::string& infoHash);

    // The newest set published since the last call, or null; one atomic load when there is none.
    std::shared_ptr<const InfoHashSet> take();

    // True while a read handed over has not run yet: the loop then hands over no other.
    bool passWaiting() const { return waiting_; }

private:
    friend class RegisteredRead;
    void replace(std::shared_ptr<const InfoHashSet> hashes);

    const std::string trackerUrl_;
    const std::string keptFile_;
    // The database thread's view: the set last published (or kept).
    std::shared_ptr<const InfoHashSet> current_;
    std::atomic<bool> waiting_{false};
    std::atomic<bool> fresh_{false};
    std::mutex handOver_;
    std::shared_ptr<const InfoHashSet> published_;  // under handOver_
};

// One read of every row registered for the tracker; a read that fails keeps the current set.
std::unique_ptr<DbUnit> makeRegisteredRead(std::shared_ptr<RegisteredFeed> feed);
