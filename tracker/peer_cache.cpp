/*
 * Queues entries back to back in one buffer and finds them by their end offsets. Taking an entry
 * only moves next_ forward; the bytes are removed at the next push. The cache stores compact
 * copies of such queues by info hash.
 */
#include "tracker/peer_cache.h"

std::string_view PeerQueue::entry(std::size_t position) const {
    const std::size_t begin = position == 0 ? 0 : ends_[position - 1];
    return std::string_view(bytes_).substr(begin, ends_[position] - begin);
}

void PeerQueue::clear() {
    bytes_.clear();
    ends_.clear();
    next_ = 0;
}

void PeerQueue::reserve(std::size_t entries, std::size_t bytes) {
    ends_.reserve(entries);
    bytes_.reserve(bytes);
}

void PeerQueue::push(std::string_view entry) {
    if (next_ > 0) {
        // Drop the entries already taken; the buffer keeps its capacity for the next refill.
        const uint32_t taken = ends_[next_ - 1];
        bytes_.erase(0, taken);
        ends_.erase(ends_.begin(), ends_.begin() + static_cast<std::ptrdiff_t>(next_));
        // The offsets move with the bytes: with ends 3, 7, 12 and two entries taken, 7 bytes go
        // and the last end becomes 5.
        for (uint32_t& end : ends_) end -= taken;
        next_ = 0;
    }
    bytes_.append(entry);
    ends_.push_back(static_cast<uint32_t>(bytes_.size()));
}

const PeerQueue* PeerCache::find(std::string_view infoHash) const {
    const auto found = queues_.find(infoHash);
    return found == queues_.end() ? nullptr : &found->second;
}

PeerQueue* PeerCache::find(std::string_view infoHash) {
    const auto found = queues_.find(infoHash);
    return found == queues_.end() ? nullptr : &found->second;
}

void PeerCache::keep(std::string_view infoHash, const PeerQueue& queue) {
    // Nothing left to hand out, so an older queue of the torrent is removed too and no empty one
    // is stored.
    if (queue.isEmpty()) {
        forget(infoHash);
        return;
    }
    // Built in full before the map is touched, so queue may be the very one stored for this
    // torrent.
    PeerQueue kept;
    std::size_t bytes = 0;
    for (std::size_t index = 0; index < queue.size(); ++index) bytes += queue.at(index).size();
    kept.reserve(queue.size(), bytes);
    for (std::size_t index = 0; index < queue.size(); ++index) kept.push(queue.at(index));

    const auto found = queues_.find(infoHash);
    // The key string is created only for a new torrent; lookups work on the view.
    if (found != queues_.end()) {
        found->second = std::move(kept);
    } else {
        queues_.emplace(std::string(infoHash), std::move(kept));
    }
}

void PeerCache::forget(std::string_view infoHash) {
    const auto found = queues_.find(infoHash);
    if (found != queues_.end()) queues_.erase(found);
}
