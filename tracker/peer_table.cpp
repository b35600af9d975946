/*
 * Keeps torrents in one array of handles, placed by a keyed hash of the info hash and moved on to
 * the next free slot when that place is taken. slotOf needs the array to exist and to have a free
 * slot, or its probe would not end; the size checks in find and erase and the growth in findOrAdd
 * see to that. Growth and erasure move handles and raise layoutVersion_, so a walk split over
 * several visitSlots calls must compare the version between them.
 */
#include "tracker/peer_table.h"

#include <algorithm>
#include <random>
#include <utility>

#include "hash/siphash.h"
#include "tracker/info_hash_list.h"

namespace {

// A key drawn at start, so clients cannot choose info hashes that collide in the table.
const SipHashKey& tableKey() {
    // Drawn once per process: a key that changed later would give stored torrents other home
    // slots, and lookups would miss them.
    static const SipHashKey key = [] {
        std::random_device device;
        SipHashKey drawn{};
        for (uint8_t& byte : drawn) byte = static_cast<uint8_t>(device());
        return drawn;
    }();
    return key;
}

}  // namespace

uint32_t PeerTable::homeSlot(std::string_view infoHash) const {
    // The mask works because the slot count is a power of two.
    return static_cast<uint32_t>(sipHash24(tableKey(), infoHash)) & (slotCount_ - 1);
}

uint32_t PeerTable::slotOf(std::string_view infoHash) const {
    const uint32_t mask = slotCount_ - 1;
    uint32_t slot = homeSlot(infoHash);
    while (slots_[slot].block_ != nullptr && slots_[slot].infoHash() != infoHash) slot = (slot + 1) & mask;
    return slot;
}

TorrentPeers* PeerTable::find(std::string_view infoHash) {
    // A table that never grew has no slots to probe.
    if (size_ == 0) return nullptr;
    TorrentPeers& torrent = slots_[slotOf(infoHash)];
    return torrent.block_ != nullptr ? &torrent : nullptr;
}

TorrentPeers& PeerTable::findOrAdd(std::string_view infoHash) {
    if (TorrentPeers* found = find(infoHash)) return *found;
    // At most four slots in five taken: probes stay short while a slot costs 8 bytes.
    if ((size_ + 1) * 5 > std::size_t{slotCount_} * 4) grow();
    // Looked up after any growth, which changes the home slots. With 16 slots the 13th torrent
    // makes the table grow (13 * 5 = 65 > 64), and with no slots the first one does.
    TorrentPeers& torrent = slots_[slotOf(infoHash)];
    torrent = TorrentPeers(infoHash);
    ++size_;
    return torrent;
}

TorrentPeers& PeerTable::replace(std::string_view infoHash) {
    TorrentPeers& torrent = findOrAdd(infoHash);
    if (!torrent.isEmpty()) torrent = TorrentPeers(infoHash);
    return torrent;
}

void PeerTable::erase(std::string_view infoHash) {
    if (size_ == 0) return;
    const uint32_t slot = slotOf(infoHash);
    if (slots_[slot].block_ != nullptr) eraseSlot(slot);
}

void PeerTable::eraseSlot(uint32_t hole) {
    // Backward-shift deletion, as in a torrent's index: no tombstones, probes stay unbroken.
    ++layoutVersion_;
    const uint32_t mask = slotCount_ - 1;
    slots_[hole] = TorrentPeers();
    for (uint32_t next = (hole + 1) & mask; slots_[next].block_ != nullptr; next = (next + 1) & mask) {
        const uint32_t home = homeSlot(slots_[next].infoHash());
        // A torrent moves back only if the hole lies on its way from its home slot. With 16 slots,
        // hole 15 and next 1, a torrent with home 14 moves (3 >= 2), while one with home 0 stays
        // (1 < 2), as a probe starting at 0 would not find it in 15.
        if (((next - home) & mask) >= ((next - hole) & mask)) {
            slots_[hole] = std::move(slots_[next]);
            hole = next;
        }
    }
    --size_;
}

void PeerTable::grow() {
    ++layoutVersion_;
    const uint32_t count = std::max<uint32_t>(16, slotCount_ * 2);
    std::unique_ptr<TorrentPeers[]> old = std::exchange(slots_, std::make_unique<TorrentPeers[]>(count));
    // The new count must be in place before the loop, because slotOf masks with it.
    const uint32_t oldCount = std::exchange(slotCount_, count);
    for (uint32_t slot = 0; slot < oldCount; ++slot) {
        if (old[slot].block_ != nullptr) slots_[slotOf(old[slot].infoHash())] = std::move(old[slot]);
    }
}

void PeerTable::visitSlots(uint32_t from, uint32_t to, const std::function<void(const TorrentPeers&)>& visit) const {
    // Both iterators stop at `to`, so a range of free slots alone visits nothing.
    const Iterator<const TorrentPeers> end(slots_.get() + to, slots_.get() + to);
    for (Iterator<const TorrentPeers> at(slots_.get() + from, slots_.get() + to); !(at == end); ++at) visit(*at);
}

void PeerTable::sortedInto(std::vector<const TorrentPeers*>& out) const {
    out.clear();
    out.reserve(size_);
    for (const TorrentPeers& torrent : *this) out.push_back(&torrent);
    sortByInfoHash(out, [](const TorrentPeers* torrent) { return torrent->infoHash(); });
}
