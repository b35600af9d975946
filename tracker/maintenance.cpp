// The Tracker's timed work: saving the state file, the registration pass, closing a long-kept
// database connection, and the expiry of silent peers (with the statistics push after it).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "bencode/codec.h"
#include "db/db_connection.h"
#include "host/log.h"
#include "host/run_state.h"
#include "tracker/tracker.h"

namespace {

// All bytes of `data`, retrying short writes; false on any failure.
bool writeAll(int descriptor, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t written = ::write(descriptor, data.data() + done, data.size() - done);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

// The value's text for the expiry line; records restored from a state file may lack a value.
std::string textOrDash(const Atom* value) { return value != nullptr ? value->toText() : std::string("-"); }

bool connectionClosingDue(bool keepConnect, int32_t interval) {
    return keepConnect && theDbConnection != nullptr && theDbConnection->connected() && interval > 0;
}

}  // namespace

void Tracker::periodicUpdate() {
    uint32_t now = secondsSinceStart();
    if (now > next_save_time_) {
        if (verboseLog) {
            std::printf("saving dfile (%s)\r\n", dfile_.c_str());
            std::fflush(stdout);
        }
        saveState();
        next_save_time_ = now + static_cast<uint32_t>(save_dfile_interval_);
    }

    now = secondsSinceStart();
    if (now > next_check_tfile_time_ && check_tfile_interval_ > 0) {
        registerNewTorrent();
        next_check_tfile_time_ = now + static_cast<uint32_t>(check_tfile_interval_);
    }

    now = secondsSinceStart();
    if (connectionClosingDue(db_keepconnect_, db_con_check_interval_) && now > next_db_con_check_time_) {
        theDbConnection->disconnect();
        next_db_con_check_time_ = now + static_cast<uint32_t>(db_con_check_interval_);
    }

    now = secondsSinceStart();
    if (now > next_expire_time_) {
        if (verboseLog) {
            std::printf("expiring downloaders\r\n");
            std::fflush(stdout);
        }
        expireDownloaders();
        if (db_zhudong_update_) pushStatistics();
        next_expire_time_ = now + static_cast<uint32_t>(downloader_timeout_interval_);
    }
}

unsigned Tracker::nextDueTime() const {
    uint32_t due = std::min(next_save_time_, next_expire_time_);
    if (check_tfile_interval_ > 0) due = std::min(due, next_check_tfile_time_);
    if (connectionClosingDue(db_keepconnect_, db_con_check_interval_)) due = std::min(due, next_db_con_check_time_);
    return due;
}

void Tracker::saveState() {
    std::string bytes;
    encodeTo(*downloaders_, bytes);

    const std::string temporary = dfile_ + ".tmp";
    const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor < 0) return;
    const bool written = writeAll(descriptor, bytes) && ::fsync(descriptor) == 0;
    const bool closed = ::close(descriptor) == 0;
    if (!written || !closed || std::rename(temporary.c_str(), dfile_.c_str()) != 0) {
        ::unlink(temporary.c_str());
    }
}

void Tracker::expireDownloaders() {
    for (const AtomDictionary::Entry& torrent : peer_times_->entries()) {
        if (!torrent.value->isDictionary()) continue;
        auto& times = static_cast<AtomDictionary&>(*torrent.value);
        Atom* peersValue = downloaders_->getItem(torrent.key->value());
        AtomDictionary* peers =
            peersValue != nullptr && peersValue->isDictionary() ? static_cast<AtomDictionary*>(peersValue) : nullptr;

        // Removing an entry changes nothing about the entries after it, so one pass removes the
        // same peers, in the same order, as restarting the walk after each removal would.
        for (auto entry = times.entries().begin(); entry != times.entries().end();) {
            const Atom* time = entry->value.get();
            if (!time->isLong() || static_cast<const AtomLong*>(time)->value() >= static_cast<int64_t>(last_expire_time_)) {
                ++entry;
                continue;
            }
            const std::string& peerId = entry->key->value();
            if (peers != nullptr) {
                const Atom* record = peers->getItem(peerId);
                if (record != nullptr && record->isDictionary() && verboseLog) {
                    const auto& fields = static_cast<const AtomDictionary&>(*record);
                    Log::write("ip:%s,up:%s,down:%s,left:%s,info_hash:%s timeout!!\r\n",
                               textOrDash(fields.getItem("ip")).c_str(), textOrDash(fields.getItem("uploaded")).c_str(),
                               textOrDash(fields.getItem("downloaded")).c_str(),
                               textOrDash(fields.getItem("left")).c_str(), toHex(torrent.key->value()).c_str());
                }
                peers->deleteItem(peerId);
            }
            entry = times.erase(entry);
        }
    }

    last_expire_time_ = secondsSinceStart();

    for (auto torrent = downloaders_->entries().begin(); torrent != downloaders_->entries().end();) {
        const Atom* peers = torrent->value.get();
        if (peers->isDictionary() && static_cast<const AtomDictionary*>(peers)->isEmpty()) {
            peer_times_->deleteItem(torrent->key->value());
            torrent = downloaders_->erase(torrent);
        } else {
            ++torrent;
        }
    }
}
