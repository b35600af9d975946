// The peers waiting to be handed out, per torrent, in the order a refill queued them. Each entry
// is kept as its bencoded dictionary ("ip", "peer id", "port") in one buffer per torrent, so an
// answer is put together by copying bytes. Only torrents with entries waiting have a queue: an
// empty queue and a missing one hand out the same. Thread: the loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class PeerQueue {
public:
    bool isEmpty() const { return next_ == ends_.size(); }
    std::size_t size() const { return ends_.size() - next_; }
    // The entry `index` places from the front.
    std::string_view at(std::size_t index) const { return entry(next_ + index); }

    void push(std::string_view entry);
    // The front entry, removed from the queue; its bytes stay valid until the next push.
    std::string_view takeFront() { return entry(next_++); }
    void clear();
    void reserve(std::size_t entries, std::size_t bytes);

private:
    std::string_view entry(std::size_t position) const;

    std::string bytes_;
    std::vector<uint32_t> ends_;  // where each entry ends in bytes_
    std::size_t next_ = 0;        // entries before it were taken
};

class PeerCache {
public:
    bool isEmpty() const { return queues_.empty(); }
    // The torrent's queue, or null when no entry of the torrent is waiting.
    const PeerQueue* find(std::string_view infoHash) const;
    PeerQueue* find(std::string_view infoHash);
    // The entries of `queue` not taken yet become the torrent's queue, copied without spare room.
    void keep(std::string_view infoHash, const PeerQueue& queue);
    void forget(std::string_view infoHash);

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, PeerQueue, Hash, std::equal_to<>> queues_;
};
