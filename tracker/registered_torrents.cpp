// The Tracker's side of only_registered: the set kept by the last run read at start, the reads of
// metatable handed to the database thread, and the newest set taken between requests, with the
// torrents that left it dropped. The lookups themselves are Tracker::serves.
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/run_state.h"
#include "os/files.h"
#include "tracker/tracker.h"

void Tracker::startRegisteredReads() {
    const std::string keptFile = dfile_ + ".registered";
    std::shared_ptr<const InfoHashSet> kept;
    std::string bytes;
    if (os::readFile(keptFile, bytes)) {
        InfoHashSet hashes;
        if (decodeRegisteredFile(bytes, hashes)) {
            kept = std::make_shared<const InfoHashSet>(std::move(hashes));
        } else {
            Log::write("only_registered: %s is damaged and not used", keptFile.c_str());
        }
    }
    registeredFeed_ = std::make_shared<RegisteredFeed>(tracker_, keptFile, kept);
    registration_->tellRegistered(registeredFeed_);
    if (kept) {
        adoptRegistered(std::move(kept));
    } else {
        Log::write("only_registered: no registered torrents known yet, every announce is refused until metatable "
                   "is read");
    }
    readRegisteredTorrents();
    nextRegisteredReadTime_ = secondsSinceStart() + static_cast<uint32_t>(onlyRegisteredInterval_);
}

void Tracker::readRegisteredTorrents() {
    if (!registeredFeed_ || registeredFeed_->passWaiting()) return;
    dbThread_->submit(makeRegisteredRead(registeredFeed_));
}

void Tracker::takeRegisteredTorrents() {
    if (!registeredFeed_) return;
    if (std::shared_ptr<const InfoHashSet> fresh = registeredFeed_->take()) adoptRegistered(std::move(fresh));
}

void Tracker::adoptRegistered(std::shared_ptr<const InfoHashSet> hashes) {
    if (!registered_) Log::write("only_registered: %zu registered torrents known", hashes->size());
    registered_ = std::move(hashes);
    // Erasing moves other torrents: the ones that go are found first.
    std::vector<std::string> gone;
    for (const TorrentPeers& peers : downloaders_) {
        if (!registered_->contains(peers.infoHash())) gone.emplace_back(peers.infoHash());
    }
    for (const std::string& infoHash : gone) {
        peerTotals_ -= downloaders_.find(infoHash)->tally();
        downloaders_.erase(infoHash);
        peerCache_.forget(infoHash);
        completed_.erase(infoHash);
    }
    if (!gone.empty()) Log::write("only_registered: %zu torrents no longer registered, their peers dropped", gone.size());
}

std::string_view Tracker::scrapeRefusal(std::string_view infoHashes) {
    if (!scrape_ || !onlyRegistered_) return {};
    takeRegisteredTorrents();
    for (std::size_t at = 0; at + 20 <= infoHashes.size(); at += 20) {
        if (serves(infoHashes.substr(at, 20))) continue;
        if (metrics_) ++counters_.unregisteredScrapes;
        return kUnregisteredTorrent;
    }
    return {};
}
