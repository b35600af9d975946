// The Tracker's timed work: saving the state file, the registration pass, the read of the
// registered torrents (only_registered), closing a long-kept database connection, and the expiry
// of silent peers (with the statistics push after it).
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/run_state.h"
#include "os/files.h"
#include "os/snapshot_job.h"
#include "tracker/tracker.h"

namespace {

void logTimeout(const TorrentPeers& peers, const Peer& peer) {
    const PeerText text = peers.describe(peer);
    Log::write("ip:%s,up:%s,down:%s,left:%s,info_hash:%s timeout!!\r\n", text.ip.c_str(), text.uploaded.c_str(),
               text.downloaded.c_str(), text.left.c_str(), toHex(peers.infoHash()).c_str());
}

}  // namespace

void Tracker::periodicUpdate() {
    continuePush(false);
    continueExpiry(false);
    uint32_t now = secondsSinceStart();
    finishSave(false);
    if (now > nextSaveTime_) {
        if (saveJob_->running()) {
            // The previous save is still being written: this one starts once it has ended.
            nextSaveTime_ = now;
        } else {
            if (verboseLog) {
                std::printf("saving dfile (%s)\r\n", dfile_.c_str());
                std::fflush(stdout);
            }
            startSave();
            nextSaveTime_ = now + static_cast<uint32_t>(saveDfileInterval_);
        }
    }

    now = secondsSinceStart();
    if (now > nextCheckTfileTime_ && checkTfileInterval_ > 0) {
        registerNewTorrent();
        nextCheckTfileTime_ = now + static_cast<uint32_t>(checkTfileInterval_);
    }

    takeRegisteredTorrents();
    now = secondsSinceStart();
    if (registeredFeed_ && now > nextRegisteredReadTime_) {
        readRegisteredTorrents();
        nextRegisteredReadTime_ = now + static_cast<uint32_t>(onlyRegisteredInterval_);
    }

    now = secondsSinceStart();
    if (connectionClosingDue() && now > nextDbConCheckTime_) {
        dbThread_->closeConnection();
        nextDbConCheckTime_ = now + static_cast<uint32_t>(dbConCheckInterval_);
    }

    now = secondsSinceStart();
    if (now > nextExpireTime_) {
        if (verboseLog) {
            std::printf("expiring downloaders\r\n");
            std::fflush(stdout);
        }
        startExpiry();
        nextExpireTime_ = now + static_cast<uint32_t>(downloaderTimeoutInterval_);
    }
}

unsigned Tracker::nextDueTime() const {
    uint32_t due = std::min(nextSaveTime_, nextExpireTime_);
    // A save written apart is looked for once a second until it has ended.
    if (saveJob_->running()) due = std::min(due, secondsSinceStart());
    if (checkTfileInterval_ > 0) due = std::min(due, nextCheckTfileTime_);
    if (connectionClosingDue()) due = std::min(due, nextDbConCheckTime_);
    if (registeredFeed_) due = std::min(due, nextRegisteredReadTime_);
    // A push being gathered or an expiry pass under way goes on at the next turn, without waiting.
    if (gathering_ || expiry_) due = 0;
    return due;
}

void Tracker::saveState() {
    finishSave(true);
    timespec started{};
    if (metrics_) clock_gettime(CLOCK_MONOTONIC, &started);
    const bool written = writeState();
    if (!metrics_) return;
    timespec ended{};
    clock_gettime(CLOCK_MONOTONIC, &ended);
    countSave(static_cast<double>(ended.tv_sec - started.tv_sec) + (ended.tv_nsec - started.tv_nsec) / 1e9,
              written);
}

void Tracker::countSave(double seconds, bool written) {
    counters_.lastSaveSeconds = seconds;
    counters_.saveSeconds += seconds;
    ++counters_.saves;
    if (!written) ++counters_.failedSaves;
}

void Tracker::startSave() {
    if (peerTotals_.peers < backgroundSaveFrom_) {
        saveState();
        return;
    }
    std::function<bool()> job;
    if (os::snapshotJobSharesMemory()) {
        // A child process: its copy of the table stays as it is now while the loop goes on.
        job = [this] { return writeStateFile(dfile_, [this](std::string& bytes, const EncodedBytesSink& sink) {
                           return encodePeerTable(downloaders_, bytes, sink);
                       }); };
    } else {
        // A thread beside the loop: it gets the table already encoded, and only writes it.
        auto encoded = std::make_shared<std::string>(stateBytes());
        job = [path = dfile_, encoded] {
            return writeStateFile(path, [&encoded](std::string& bytes, const EncodedBytesSink&) {
                bytes.swap(*encoded);
                return true;
            });
        };
    }
    if (!saveJob_->start(std::move(job))) saveState();
}

void Tracker::finishSave(bool wait) {
    os::SnapshotJob::Outcome outcome;
    const bool ended = wait ? saveJob_->wait(outcome) : saveJob_->finished(outcome);
    if (ended && metrics_) countSave(outcome.seconds, outcome.succeeded);
}

bool Tracker::waitForSave() {
    const bool running = saveJob_->running();
    finishSave(true);
    return running;
}

bool Tracker::writeState() {
    return writeStateFile(dfile_, [this](std::string& bytes, const EncodedBytesSink& sink) {
        return encodePeerTable(downloaders_, bytes, sink);
    });
}

bool writeStateFile(const std::string& path,
                    const std::function<bool(std::string& bytes, const EncodedBytesSink& sink)>& encode) {
    const std::string temporary = path + ".tmp";
    os::OutputFile file;
    if (!file.create(temporary)) return false;
    // Written as it is encoded: a large table never exists as one buffer.
    std::string bytes;
    const bool written = encode(bytes,
                                [&file](std::string& encoded) {
                                    const bool done = file.write(encoded);
                                    encoded.clear();
                                    return done;
                                }) &&
                         file.write(bytes) && file.flushToDisk();
    const bool closed = file.close();
    if (!written || !closed || !os::replaceFile(temporary, path)) {
        os::removeFile(temporary);
        return false;
    }
    return true;
}

std::string Tracker::stateBytes() const {
    std::string bytes;
    encodePeerTable(downloaders_, bytes);
    return bytes;
}

void Tracker::expireDownloaders() {
    beginExpiry(false);
    continueExpiry(true);
}

void Tracker::startExpiry() {
    beginExpiry(dbZhudongUpdate_);
    // The first slices now: a small table is done in this turn.
    continueExpiry(false);
}

void Tracker::beginExpiry(bool pushAfter) {
    // One pass at a time: one still under way ends first.
    continueExpiry(true);
    expiry_ = std::make_unique<ExpiryPass>();
    expiry_->silentBefore = lastExpireTime_;
    expiry_->started = secondsSinceStart();
    expiry_->layout = downloaders_.layoutVersion();
    expiry_->pushAfter = pushAfter;
}

void Tracker::findExpiring(uint32_t end) {
    ExpiryPass& pass = *expiry_;
    downloaders_.visitSlots(pass.nextSlot, end, [&pass](const TorrentPeers& peers) {
        if (peers.isEmpty()) {
            pass.emptied.add(peers.infoHash());
        } else if (std::any_of(peers.begin(), peers.end(),
                               [&pass](const Peer& peer) { return peer.time < pass.silentBefore; })) {
            pass.touched.add(peers.infoHash());
        }
    });
    pass.nextSlot = end;
}

void Tracker::continueExpiry(bool whole) {
    // A few milliseconds of work a turn in each step, as a slice of the push takes.
    constexpr uint32_t kSlotsPerTurn = 1u << 13;
    constexpr std::size_t kTorrentsPerTurn = std::size_t{1} << 12;
    // An erasure shifts the torrents after it in their probe run back, hashing each again.
    constexpr std::size_t kErasuresPerTurn = std::size_t{1} << 11;
    if (!expiry_) return;
    ExpiryPass& pass = *expiry_;
    if (!pass.walked) {
        if (pass.layout != downloaders_.layoutVersion()) {
            // Torrents moved between slots since the last slice (the table grew, or torrents no
            // longer registered were dropped): walked afresh, so none is met twice or missed.
            pass.touched.clear();
            pass.emptied.clear();
            pass.nextSlot = 0;
            pass.layout = downloaders_.layoutVersion();
        }
        const uint32_t slots = downloaders_.slotCount();
        findExpiring(whole ? slots : std::min(slots, pass.nextSlot + kSlotsPerTurn));
        if (pass.nextSlot < slots) return;
        pass.walked = true;
        pass.touched.sortedOrder(pass.touchedOrder);
        // A table walked over several turns has a sort to match: the removals start next turn.
        if (!whole && slots > kSlotsPerTurn) return;
    }

    const std::size_t touchedEnd = whole ? pass.touched.size()
                                         : std::min(pass.touched.size(), pass.nextTouched + kTorrentsPerTurn);
    std::vector<const Peer*> silent;
    std::vector<std::string> silentIds;
    for (; pass.nextTouched < touchedEnd; ++pass.nextTouched) {
        const std::string_view infoHash = pass.touched[pass.touchedOrder[pass.nextTouched]];
        // Its peers may have announced since the walk: only those still silent go.
        TorrentPeers* peers = downloaders_.find(infoHash);
        if (peers == nullptr) continue;
        silent.clear();
        for (const Peer& peer : *peers) {
            if (peer.time < pass.silentBefore) silent.push_back(&peer);
        }
        removeSilent(*peers, silent, silentIds);
        if (peers->isEmpty()) pass.emptied.add(infoHash);
    }
    if (pass.nextTouched < pass.touched.size()) return;

    // Torrents left without peers are dropped, and their scrape counts with them, so what is kept
    // stays bounded by the torrents tracked. Erasing moves other torrents: it comes last.
    const std::size_t emptiedEnd = whole ? pass.emptied.size()
                                         : std::min(pass.emptied.size(), pass.nextEmptied + kErasuresPerTurn);
    for (; pass.nextEmptied < emptiedEnd; ++pass.nextEmptied) {
        const std::string_view infoHash = pass.emptied[pass.nextEmptied];
        // An announce since the walk may have given the torrent a peer again.
        const TorrentPeers* peers = downloaders_.find(infoHash);
        if (peers == nullptr || !peers->isEmpty()) continue;
        downloaders_.erase(infoHash);
        if (const auto completed = completed_.find(infoHash); completed != completed_.end()) completed_.erase(completed);
    }
    if (pass.nextEmptied < pass.emptied.size()) return;

    lastExpireTime_ = pass.started;
    const bool pushAfter = pass.pushAfter;
    expiry_.reset();
    if (pushAfter) startPush();
}

void Tracker::removeSilent(TorrentPeers& peers, std::vector<const Peer*>& silent, std::vector<std::string>& silentIds) {
    // Removed, and reported, in the order of their ids.
    std::sort(silent.begin(), silent.end(),
              [](const Peer* a, const Peer* b) { return a->peerId() < b->peerId(); });
    silentIds.clear();
    for (const Peer* peer : silent) {
        if (verboseLog) logTimeout(peers, *peer);
        silentIds.emplace_back(peer->peerId());
    }
    peerTotals_ -= peers.tally();
    for (const std::string& id : silentIds) peers.remove(id);
    peerTotals_ += peers.tally();
}
