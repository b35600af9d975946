// Every torrent's peers, keyed by info hash, in one open-addressing table of per-torrent blocks.
// Thread: the loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "tracker/torrent_peers.h"

// Every torrent's peers, keyed by info hash: open addressing with linear probing over a
// power-of-two count of slots, each a TorrentPeers handle (a free slot holds none). In no order:
// what must come out in info hash order asks sortedInto. Thread: the loop thread only.
class PeerTable {
public:
    PeerTable() = default;
    PeerTable(const PeerTable&) = delete;
    PeerTable& operator=(const PeerTable&) = delete;

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    TorrentPeers* find(std::string_view infoHash);
    const TorrentPeers* find(std::string_view infoHash) const {
        return const_cast<PeerTable*>(this)->find(infoHash);
    }
    // The torrent's peers, added without peers when it is not here yet. Adding a torrent moves
    // others: references taken before are invalid.
    TorrentPeers& findOrAdd(std::string_view infoHash);
    // The torrent's peers, emptied, or added without peers.
    TorrentPeers& replace(std::string_view infoHash);
    // Moves other torrents: pointers and references taken before are invalid.
    void erase(std::string_view infoHash);

    // The torrents in ascending info hash order, the order of the state file.
    void sortedInto(std::vector<const TorrentPeers*>& out) const;

    // A walk split over turns of the loop: `visit` meets the torrents of slots [from, to) of
    // slotCount(). Slots keep their torrents while layoutVersion() stays the same; it changes
    // when the table grows or a torrent is erased, and not when one is added or changes.
    uint32_t slotCount() const { return slotCount_; }
    uint64_t layoutVersion() const { return layoutVersion_; }
    void visitSlots(uint32_t from, uint32_t to, const std::function<void(const TorrentPeers&)>& visit) const;

    // Over the torrents in no particular order. The blocks lie all over the heap, so the walk asks
    // for those a few slots ahead while it reads this one: a walk over every torrent (expiry, the
    // push) waits for memory once rather than once a torrent.
    template <typename Torrent>
    class Iterator {
    public:
        Iterator(Torrent* at, Torrent* end) : at_(at), end_(end) { skipFree(); }
        Torrent& operator*() const { return *at_; }
        Iterator& operator++() {
            ++at_;
            if (end_ - at_ > kAhead) __builtin_prefetch(at_[kAhead].block_);
            skipFree();
            return *this;
        }
        bool operator==(const Iterator& other) const { return at_ == other.at_; }

    private:
        void skipFree() {
            while (at_ != end_ && at_->block_ == nullptr) ++at_;
        }
        static constexpr std::ptrdiff_t kAhead = 8;
        Torrent* at_;
        Torrent* end_;
    };
    Iterator<const TorrentPeers> begin() const { return {slots_.get(), slots_.get() + slotCount_}; }
    Iterator<const TorrentPeers> end() const { return {slots_.get() + slotCount_, slots_.get() + slotCount_}; }
    Iterator<TorrentPeers> begin() { return {slots_.get(), slots_.get() + slotCount_}; }
    Iterator<TorrentPeers> end() { return {slots_.get() + slotCount_, slots_.get() + slotCount_}; }

private:
    uint32_t homeSlot(std::string_view infoHash) const;
    // The slot holding `infoHash`, or the free slot where it would go.
    uint32_t slotOf(std::string_view infoHash) const;
    void eraseSlot(uint32_t slot);
    void grow();

    std::unique_ptr<TorrentPeers[]> slots_;
    uint32_t slotCount_ = 0;
    std::size_t size_ = 0;
    uint64_t layoutVersion_ = 0;
};
