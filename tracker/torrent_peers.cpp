/*
 * Stores one torrent's peers as dense fixed-size records in a single realloc'ed block, and puts
 * rarer data (IPv6 addresses, wide amounts, whole dictionaries, hash index, id order) in an Extras
 * object reached from the block's header. An announce looks the peer up, adds it if unknown, and
 * changes its fields between count(-1) and count(+1), so that tally() can answer from running
 * counters. Removal fills the gap with the last record, so whatever refers to a peer by position
 * must be updated in the same step. Hand-out methods turn a compact record or a kept dictionary
 * into an entry.
 */
#include "tracker/torrent_peers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>

#include "bencode/codec.h"
#include "tracker/peer_entry.h"

// The parts are 20 (id) + 4 + 4 + 2 + 1 (the three flags share a byte) + 17 (amounts) = 48, so
// another byte anywhere would bring padding and a larger record.
static_assert(sizeof(Peer) == 48, "a peer record is meant to stay 48 bytes");

// Each part is made only when needed, so a torrent with IPv6 peers and nothing else pays for
// little beyond their addresses.
struct TorrentPeers::Extras {
    // The info hash when it is not 20 bytes long (the announce does not check its length).
    std::unique_ptr<std::string> otherKey;
    // The IPv6 addresses, beside the records position for position; only torrents with an IPv6
    // peer have them, so IPv4 peers cost nothing more.
    std::unique_ptr<Ipv6Bytes[]> addresses6;
    // Open addressing with linear probing over a power-of-two count of slots, each 0 (free) or a
    // position in the records plus one. Small torrents have none and are searched directly.
    std::unique_ptr<uint32_t[]> index;
    // A peer with hasFullRecord or hasWideAmounts set must have an entry here: the lookups below
    // dereference the result of find() without testing for end().
    std::unique_ptr<FullRecords> fullRecords;
    // The positions of the records in ascending id order, kept while no peer comes or goes so
    // that a refill of a torrent whose peers only announce again needs no sort; empty when unknown.
    std::vector<uint32_t> idOrder;
    // A power of two while there is an index, because probing masks with indexSlots - 1; 0 without
    // one.
    uint32_t indexSlots = 0;
    uint32_t ipv6 = 0;
    // Kept records without an integer "left": neither seeders nor downloaders.
    uint32_t uncounted = 0;
};

namespace {

// Where each amount lies in Peer::amounts, and its width in bytes.
constexpr std::size_t kUploadedAt = 0;
constexpr std::size_t kUploadedBytes = 6;
constexpr std::size_t kDownloadedAt = 6;
constexpr std::size_t kDownloadedBytes = 6;
constexpr std::size_t kLeftAt = 12;
constexpr std::size_t kLeftBytes = 5;
static_assert(kLeftAt + kLeftBytes == sizeof Peer::amounts);

// A signed field of n bytes holds -2^(8n-1) to 2^(8n-1) - 1, so 5 bytes reach 549755813887. The
// width must stay below 8 for the limit itself to fit in an int64_t.
bool fitsIn(int64_t value, std::size_t bytes) {
    const int64_t limit = int64_t{1} << (8 * bytes - 1);
    return value >= -limit && value < limit;
}

// Writes the low bytes, least significant first, and drops the rest, so the value must have passed
// fitsIn. As an example, -2 in 5 bytes becomes FE FF FF FF FF.
void storeNarrow(uint8_t* at, int64_t value, std::size_t bytes) {
    const uint64_t bits = static_cast<uint64_t>(value);
    for (std::size_t i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(bits >> (8 * i));
}

int64_t loadNarrow(const uint8_t* at, std::size_t bytes) {
    uint64_t bits = 0;
    for (std::size_t i = 0; i < bytes; ++i) bits |= static_cast<uint64_t>(at[i]) << (8 * i);
    // For 5 bytes this is 24: shifting left by 24 puts the field's sign bit at bit 63, and the
    // signed shift back copies it down, so FE FF FF FF FF reads as -2 and not as a large positive
    // number.
    const unsigned unused = static_cast<unsigned>(64 - 8 * bytes);
    return static_cast<int64_t>(bits << unused) >> unused;  // the sign bit spread back
}

// Torrents with at most this many peers are searched without an index.
constexpr uint32_t kDirectSearchLimit = 8;

// The keys of a handed-out entry, in key order.
constexpr BencodedKey kIpKey("ip");
constexpr BencodedKey kPeerIdKey("peer id");
constexpr BencodedKey kPortKey("port");

// Fixed runs of the entry, joined once so that each is one append on the hot paths.
std::string joined(std::string_view first, std::string_view second) { return std::string(first).append(second); }
std::string idLength() {
    std::string text;
    appendBencodedLength(text, sizeof Peer::id);
    return text;
}
const std::string kEntryStart = joined("d", kIpKey.text());
// Ends with the length prefix of the 20-byte id, so the raw id bytes must follow directly.
const std::string kEntryIdStart = joined(kPeerIdKey.text(), idLength());

// A seed drawn at start, so clients cannot choose peer ids that collide in the index.
uint64_t hashSeed() {
    // Fixed for the life of the process: slots are computed from it, so a seed that changed would
    // make the entries of existing indexes unfindable.
    static const uint64_t seed = [] {
        std::random_device device;
        return (static_cast<uint64_t>(device()) << 32) ^ device();
    }();
    return seed;
}

// Each step can be undone (the multipliers are odd), so different inputs never give the same
// result. The spreading matters because indexSlot uses only the low bits.
uint64_t mix(uint64_t value) {
    value ^= value >> 33;
    value *= 0xff51afd7ed558ccdULL;
    value ^= value >> 33;
    value *= 0xc4ceb9fe1a85ec53ULL;
    value ^= value >> 33;
    return value;
}

// Reads exactly 8 + 8 + 4 bytes, so the id must be 20 bytes long. Each part is mixed into the
// result of the one before, which makes the order of the parts count too.
uint64_t hashOf(std::string_view id) {
    uint64_t first = 0;
    uint64_t second = 0;
    uint32_t last = 0;
    std::memcpy(&first, id.data(), 8);
    std::memcpy(&second, id.data() + 8, 8);
    std::memcpy(&last, id.data() + 16, 4);
    return mix(mix(mix(hashSeed() ^ first) ^ second) ^ last);
}

bool sameId(const Peer& peer, std::string_view id) { return std::memcmp(peer.id, id.data(), sizeof peer.id) == 0; }
// Sets `key` to `value`. A pair already there keeps its key object and takes the new value.
void assign(AtomDictionary& dictionary, std::string_view key, std::unique_ptr<Atom> value) {
    const auto found = dictionary.entries().find(key);
    if (found != dictionary.entries().end()) {
        found->value = std::move(value);
        return;
    }
    dictionary.setItem(key, std::move(value));
}

// The value's text for the log; records restored from a state file may lack a value.
std::string textOrDash(const Atom* value) { return value != nullptr ? value->toText() : std::string("-"); }

// The whole record an announce makes when the compact fields cannot hold its address or port.
std::unique_ptr<AtomDictionary> announcedRecord(const PeerAnnounce& announce) {
    // Fields in key order, so each goes in at the end of the record.
    auto record = std::make_unique<AtomDictionary>();
    record->setItem("downloaded", std::make_unique<AtomLong>(announce.downloaded));
    record->setItem("ip", std::make_unique<AtomString>(std::string(announce.address)));
    record->setItem("left", std::make_unique<AtomLong>(announce.left));
    record->setItem("port", std::make_unique<AtomLong>(announce.port));
    record->setItem("uploaded", std::make_unique<AtomLong>(announce.uploaded));
    return record;
}

// The hand-out entry of a kept record; false for a peer marked "nat".
bool keptRecordEntry(std::string_view peerId, const AtomDictionary& record, std::string& entry) {
    // One walk over the record's fields (in key order) finds all three.
    const AtomString* ip = nullptr;
    const AtomLong* port = nullptr;
    for (const AtomDictionary::Entry& field : record.entries()) {
        const std::string_view name = field.key->value();
        if (name == "ip") {
            ip = asString(field.value.get());
        } else if (name == "nat") {
            // "nat" sorts between "ip" and "port", so the walk meets it before the break at
            // "port"; this relies on the record's key order. The entry has not been touched yet
            // and keeps its old content.
            return false;
        } else if (name == "port") {
            port = asLong(field.value.get());
            break;
        }
    }
    entry.assign(1, 'd');
    if (ip != nullptr) {
        entry += kIpKey.text();
        appendBencodedString(entry, ip->value());
    }
    entry += kPeerIdKey.text();
    appendBencodedString(entry, peerId);
    if (port != nullptr) {
        entry += kPortKey.text();
        appendBencodedInteger(entry, port->value());
    }
    entry += 'e';
    return true;
}
}  // namespace

PeerTally& PeerTally::operator+=(const PeerTally& other) {
    peers += other.peers;
    ipv6 += other.ipv6;
    seeders += other.seeders;
    downloaders += other.downloaders;
    return *this;
}

// The counts are unsigned, so `other` must already be part of this tally; taking away more than
// was added wraps round to a huge number.
PeerTally& PeerTally::operator-=(const PeerTally& other) {
    peers -= other.peers;
    ipv6 -= other.ipv6;
    seeders -= other.seeders;
    downloaders -= other.downloaders;
    return *this;
}
TorrentPeers::TorrentPeers(std::string_view infoHash) {
    // 20 bytes of key, three 4-byte counts and an 8-byte pointer make 40. The records start right
    // behind the header, so its size also sets where they lie.
    static_assert(sizeof(Block) == 40, "a torrent's header is meant to stay 40 bytes");
    // Allocates the zeroed header alone; the lines below need a block to write the key into or to
    // hang the extras on.
    resize(0);
    if (infoHash.size() == sizeof block_->key) {
        std::memcpy(block_->key, infoHash.data(), sizeof block_->key);
        return;
    }
    // An empty hash comes this way too, so infoHash() gives back an empty text for it and not the
    // 20 zero bytes of the unused key.
    extras().otherKey = std::make_unique<std::string>(infoHash);
}

TorrentPeers& TorrentPeers::operator=(TorrentPeers&& other) noexcept {
    // Without this test a self-move would free the block and lose the peers.
    if (this != &other) {
        destroy();
        block_ = std::exchange(other.block_, nullptr);
    }
    return *this;
}

TorrentPeers::~TorrentPeers() { destroy(); }

// The extras go first because their only pointer lies inside the block. The block comes from
// realloc, hence free, and the records are plain bytes with nothing to destroy.
void TorrentPeers::destroy() {
    if (block_ == nullptr) return;
    delete block_->extras;
    std::free(block_);
    block_ = nullptr;
}

// The view points into the block or the extras, so it must not be held across a call that may
// reallocate the block, such as add, remove or reserve.
std::string_view TorrentPeers::infoHash() const {
    if (block_ == nullptr) return {};
    if (block_->extras != nullptr && block_->extras->otherKey != nullptr) return *block_->extras->otherKey;
    return std::string_view(block_->key, sizeof block_->key);
}

// Downloaders are not stored but derived: 10 peers with 3 seeders and 1 uncounted leave 6.
PeerTally TorrentPeers::tally() const {
    if (block_ == nullptr) return PeerTally{};
    const Extras* kept = block_->extras;
    const uint32_t uncounted = kept != nullptr ? kept->uncounted : 0;
    return PeerTally{block_->size, kept != nullptr ? kept->ipv6 : 0, block_->seeders,
                     block_->size - block_->seeders - uncounted};
}

TorrentPeers::Extras& TorrentPeers::extras() {
    // Owned by the block, which is plain memory moved by realloc, and deleted with it.
    if (block_->extras == nullptr) block_->extras = new Extras();
    return *block_->extras;
}

// A step of -1 becomes 0xFFFFFFFF, and adding that to 5 gives 4. The step down must see the same
// address family and "left" as the step up did, so callers make it before they change or drop
// anything.
void TorrentPeers::count(const Peer& peer, int direction) {
    // Unsigned counts step down by wrapping: a removal always follows the addition it undoes.
    const uint32_t step = static_cast<uint32_t>(direction);
    if (peer.isIpv6) extras().ipv6 += step;
    int64_t left = 0;
    if (!leftOf(peer, left)) {
        extras().uncounted += step;
    } else if (left == 0) {
        block_->seeders += step;
    }
}

TorrentPeers::Amounts TorrentPeers::amountsOf(const Peer& peer) const {
    if (peer.hasWideAmounts) {
        // The casts need no type check because setAmounts stores these three fields as integers.
        // Only for compact peers: a peer with a full record has no meaningful amounts here.
        const AtomDictionary& kept = *block_->extras->fullRecords->find(peer.peerId())->second;
        return Amounts{static_cast<const AtomLong*>(kept.getItem("uploaded"))->value(),
                       static_cast<const AtomLong*>(kept.getItem("downloaded"))->value(),
                       static_cast<const AtomLong*>(kept.getItem("left"))->value()};
    }
    return Amounts{loadNarrow(peer.amounts + kUploadedAt, kUploadedBytes),
                   loadNarrow(peer.amounts + kDownloadedAt, kDownloadedBytes),
                   loadNarrow(peer.amounts + kLeftAt, kLeftBytes)};
}

// The three amounts are stored together, either all in the record or all beside it: a "left" of
// 549755813888 alone, one past the 5-byte range, moves the other two out as well. The caller
// adjusts the counts, since "left" may change.
void TorrentPeers::setAmounts(Peer& peer, const Amounts& amounts) {
    if (fitsIn(amounts.uploaded, kUploadedBytes) && fitsIn(amounts.downloaded, kDownloadedBytes) &&
        fitsIn(amounts.left, kLeftBytes)) {
        if (peer.hasWideAmounts) {
            // Once the amounts fit again the side entry has to go along with the flag, or it would
            // stay in the map with nothing pointing to it.
            dropKept(peer.peerId());
            peer.hasWideAmounts = false;
        }
        storeNarrow(peer.amounts + kUploadedAt, amounts.uploaded, kUploadedBytes);
        storeNarrow(peer.amounts + kDownloadedAt, amounts.downloaded, kDownloadedBytes);
        storeNarrow(peer.amounts + kLeftAt, amounts.left, kLeftBytes);
        return;
    }
    auto kept = std::make_unique<AtomDictionary>();
    kept->setItem("downloaded", std::make_unique<AtomLong>(amounts.downloaded));
    kept->setItem("left", std::make_unique<AtomLong>(amounts.left));
    kept->setItem("uploaded", std::make_unique<AtomLong>(amounts.uploaded));
    // For a peer whose amounts were already wide this replaces the earlier dictionary.
    keptRecords()[std::string(peer.peerId())] = std::move(kept);
    peer.hasWideAmounts = true;
}

TorrentPeers::FullRecords& TorrentPeers::keptRecords() {
    Extras& kept = extras();
    if (kept.fullRecords == nullptr) kept.fullRecords = std::make_unique<FullRecords>();
    return *kept.fullRecords;
}

// The entry must exist, as erasing end() is undefined; callers test the peer's flags first.
void TorrentPeers::dropKept(std::string_view id) {
    FullRecords& records = *block_->extras->fullRecords;
    records.erase(records.find(id));
}

// The address family may change, so the peer leaves the counts and re-enters them, also when the
// text is refused. recordAnnounce does its own counting and therefore calls assignAddress
// directly.
bool TorrentPeers::setAddress(Peer& peer, std::string_view text) {
    count(peer, -1);
    const bool set = assignAddress(peer, text);
    count(peer, 1);
    return set;
}

bool TorrentPeers::assignAddress(Peer& peer, std::string_view text) {
    if (parseCanonicalIp(text, peer.ip)) {
        peer.isIpv6 = false;
        return true;
    }
    Ipv6Bytes address;
    if (!parseCanonicalIpv6(text, address)) return false;
    Extras& kept = extras();
    // Sized by capacity and not by size, so that peers added later have a place until resize()
    // makes a new array.
    if (kept.addresses6 == nullptr) kept.addresses6 = std::make_unique<Ipv6Bytes[]>(block_->capacity);
    // The position comes from the record's own address, so `peer` must refer to the record in this
    // table and never to a copy. The same holds wherever addresses6 is read.
    kept.addresses6[&peer - block_->peers()] = address;
    peer.isIpv6 = true;
    return true;
}

std::string TorrentPeers::addressText(const Peer& peer) const {
    return peer.isIpv6 ? ipv6Text(block_->extras->addresses6[&peer - block_->peers()]) : ipText(peer.ip);
}

bool TorrentPeers::handOutAddressEntry(const Peer& peer, std::string& entry) const {
    entry.clear();
    if (const AtomDictionary* record = fullRecord(peer)) {
        std::string dictionary;
        if (!keptRecordEntry(peer.peerId(), *record, dictionary)) return false;
        appendDictionaryEntry(entry, dictionary);
        return true;
    }
    if (peer.port == 0) return false;
    if (peer.isIpv6) {
        const Ipv6Bytes& address = block_->extras->addresses6[&peer - block_->peers()];
        appendAddressEntry(entry, std::string_view(reinterpret_cast<const char*>(address.data()), address.size()),
                           peer.port, peer.peerId());
        return true;
    }
    const char address[4] = {static_cast<char>(peer.ip >> 24), static_cast<char>(peer.ip >> 16),
                             static_cast<char>(peer.ip >> 8), static_cast<char>(peer.ip)};
    appendAddressEntry(entry, std::string_view(address, 4), peer.port, peer.peerId());
    return true;
}

// Returns the slot that holds `id` or, if it is absent, the free slot where it belongs. The loop
// ends because add() keeps at least half the slots free. It compares ids through the records, so
// each indexed record must still be in its place.
uint32_t TorrentPeers::indexSlot(std::string_view id) const {
    const Extras& kept = *block_->extras;
    const uint32_t mask = kept.indexSlots - 1;
    uint32_t slot = static_cast<uint32_t>(hashOf(id)) & mask;
    while (kept.index[slot] != 0 && !sameId(block_->peers()[kept.index[slot] - 1], id)) slot = (slot + 1) & mask;
    return slot;
}

Peer* TorrentPeers::find(std::string_view id) {
    if (block_ == nullptr) return nullptr;
    Peer* peers = block_->peers();
    // add() builds an index beyond kDirectSearchLimit peers, so this walk stays short.
    if (block_->extras == nullptr || block_->extras->index == nullptr) {
        for (uint32_t position = 0; position < block_->size; ++position) {
            if (sameId(peers[position], id)) return &peers[position];
        }
        return nullptr;
    }
    const uint32_t position = block_->extras->index[indexSlot(id)];
    return position == 0 ? nullptr : &peers[position - 1];
}

// `slots` must be 0 or a power of two greater than the number of peers.
void TorrentPeers::rebuildIndex(uint32_t slots) {
    if (slots == 0) {
        if (block_->extras == nullptr) return;
        block_->extras->index.reset();
        block_->extras->indexSlots = 0;
        return;
    }
    Extras& kept = extras();
    kept.index = std::make_unique<uint32_t[]>(slots);
    // Set before the loop, because indexSlot takes its mask from it. The new array starts zeroed,
    // that is, with every slot free.
    kept.indexSlots = slots;
    for (uint32_t position = 0; position < block_->size; ++position) {
        kept.index[indexSlot(block_->peers()[position].peerId())] = position + 1;
    }
}

void TorrentPeers::resize(uint32_t capacity) {
    const bool fresh = block_ == nullptr;
    // With a null block realloc acts as malloc. The records move as raw bytes, which their plain
    // fields allow, and pointers to them are invalid afterwards. Positions stay the same, so the
    // index and the id order remain valid.
    void* moved = std::realloc(block_, sizeof(Block) + std::size_t{capacity} * sizeof(Peer));
    // Out of memory ends the process here, as a failed allocation does anywhere else.
    if (moved == nullptr) std::abort();
    block_ = static_cast<Block*>(moved);
    // Only the header is cleared; record space stays uninitialised until add() fills it.
    if (fresh) std::memset(static_cast<void*>(block_), 0, sizeof(Block));
    block_->capacity = capacity;
    Extras* kept = block_->extras;
    if (kept != nullptr && kept->addresses6 != nullptr) {
        auto movedAddresses = std::make_unique<Ipv6Bytes[]>(capacity);
        std::copy(kept->addresses6.get(), kept->addresses6.get() + std::min(capacity, block_->size),
                  movedAddresses.get());
        kept->addresses6 = std::move(movedAddresses);
    }
}

void TorrentPeers::reserve(std::size_t count) {
    if (block_ == nullptr) *this = TorrentPeers(std::string_view());
    if (count > block_->capacity) resize(static_cast<uint32_t>(count));
}

Peer& TorrentPeers::add(std::string_view id) {
    if (block_ == nullptr) *this = TorrentPeers(std::string_view());
    const uint32_t size = block_->size;
    if (size == block_->capacity) {
        // Small torrents grow one record at a time, large ones by a quarter: little slack either way.
        resize(size < kDirectSearchLimit ? size + 1 : size + size / 4);
    }
    forgetIdOrder();
    Peer& peer = block_->peers()[size];
    // The space may hold a removed peer or uninitialised bytes; a stale flag would send later
    // reads to side data that does not exist.
    peer = Peer{};
    std::memcpy(peer.id, id.data(), sizeof peer.id);
    block_->size = size + 1;
    // The zeroed record has a "left" of 0 and so counts as a seeder until its real fields are set
    // between count(-1) and count(+1).
    count(peer, 1);
    if (size + 1 > kDirectSearchLimit) {
        const uint32_t slots = block_->extras != nullptr ? block_->extras->indexSlots : 0;
        // Keeps the index at most half full: the 9th peer creates 32 slots, and the 17th (34 > 32)
        // doubles them to 64. The rebuild enters the new peer as well, since size is already
        // raised.
        if ((size + 1) * 2 > slots) {
            rebuildIndex(std::max<uint32_t>(32, slots * 2));
        } else {
            block_->extras->index[indexSlot(id)] = size + 1;
        }
    }
    return peer;
}

void TorrentPeers::remove(std::string_view id) {
    Peer* peer = find(id);
    if (peer == nullptr) return;
    // Must come before dropKept, because a kept record's "left" is read from the entry dropped
    // there.
    count(*peer, -1);
    if (peer->hasFullRecord || peer->hasWideAmounts) dropKept(id);
    forgetIdOrder();
    Peer* peers = block_->peers();
    const uint32_t position = static_cast<uint32_t>(peer - peers);
    const uint32_t last = block_->size - 1;
    Extras* kept = block_->extras;

    if (kept != nullptr && kept->index != nullptr) {
        // Backward-shift deletion keeps every probe sequence unbroken without tombstones.
        const uint32_t mask = kept->indexSlots - 1;
        // The index is repaired while the records still stand where they were, since both
        // indexSlot and the home slots below read ids through them.
        uint32_t hole = indexSlot(id);
        for (uint32_t next = (hole + 1) & mask; kept->index[next] != 0; next = (next + 1) & mask) {
            const uint32_t home = static_cast<uint32_t>(hashOf(peers[kept->index[next] - 1].peerId())) & mask;
            // An entry may fill the hole only if its home slot is not past the hole. With the hole
            // at 6 and an entry at 7, home 5 gives 2 >= 1 and it moves, while home 7 gives 0 >= 1
            // and it stays. The mask keeps the distances right across the end of the table.
            if (((next - home) & mask) >= ((next - hole) & mask)) {
                kept->index[hole] = kept->index[next];
                hole = next;
            }
        }
        kept->index[hole] = 0;
        // The last record is about to move to `position`, so its slot is redirected while its id
        // can still be found at the old place.
        if (position != last) kept->index[indexSlot(peers[last].peerId())] = position + 1;
    }
    if (position != last) {
        peers[position] = peers[last];
        if (kept != nullptr && kept->addresses6 != nullptr) kept->addresses6[position] = kept->addresses6[last];
    }
    block_->size = last;

    const uint32_t slots = kept != nullptr ? kept->indexSlots : 0;
    if (last <= kDirectSearchLimit) {
        rebuildIndex(0);
    } else if (last * 8 < slots) {
        // Halving happens below one eighth full, so 15 peers in 128 slots go to 64. That is still
        // under a quarter full, far from the point where add() doubles, so peers coming and going
        // do not cause repeated rebuilds.
        rebuildIndex(slots / 2);
    }
    // Gives memory back once less than half is used, keeping a quarter spare: 49 peers in room for
    // 100 shrink to room for 61. Blocks of up to 8 records are left as they are.
    if (last * 2 < block_->capacity && block_->capacity > kDirectSearchLimit) resize(last + last / 4);
}

void TorrentPeers::setFullRecord(Peer& peer, std::unique_ptr<AtomDictionary> record) {
    count(peer, -1);
    keepRecord(peer, std::move(record));
    count(peer, 1);
}

void TorrentPeers::keepRecord(Peer& peer, std::unique_ptr<AtomDictionary> record) {
    // Overwrites a wide-amounts entry of the same peer, as both kinds share the map; that is why
    // the flag can be cleared below without dropKept. The caller adjusts the counts.
    keptRecords()[std::string(peer.peerId())] = std::move(record);
    peer.hasFullRecord = true;
    peer.hasWideAmounts = false;
}

AtomDictionary* TorrentPeers::fullRecord(const Peer& peer) const {
    if (!peer.hasFullRecord) return nullptr;
    return block_->extras->fullRecords->find(peer.peerId())->second.get();
}

// Although const, this fills the stored id order of a large torrent, so calls on the same torrent
// must not overlap.
void TorrentPeers::sortedInto(std::vector<const Peer*>& out) const {
    out.clear();
    out.reserve(size());
    // memcmp compares unsigned bytes, so an id starting with 0x80 sorts after one starting with
    // 0x7F.
    const auto byId = [](const Peer* a, const Peer* b) { return std::memcmp(a->id, b->id, sizeof a->id) < 0; };
    if (size() <= kDirectSearchLimit) {
        for (const Peer& peer : *this) out.push_back(&peer);
        std::sort(out.begin(), out.end(), byId);
        return;
    }
    // A torrent this large has its extras (the index) already.
    std::vector<uint32_t>& order = block_->extras->idOrder;
    const Peer* peers = block_->peers();
    // The order is either empty or complete, because each add and remove clears it; a different
    // size therefore means it must be sorted anew.
    if (order.size() != block_->size) {
        for (const Peer& peer : *this) out.push_back(&peer);
        std::sort(out.begin(), out.end(), byId);
        order.clear();
        // Positions are stored, not pointers, because reserve() may move the block without
        // clearing the order.
        for (const Peer* peer : out) order.push_back(static_cast<uint32_t>(peer - peers));
        return;
    }
    for (const uint32_t position : order) out.push_back(peers + position);
}

void TorrentPeers::forgetIdOrder() {
    // Needed on both add and remove: one of each leaves the size unchanged, and sortedInto would
    // then take a stale order for a current one.
    if (block_->extras != nullptr) block_->extras->idOrder.clear();
}

void TorrentPeers::recordAnnounce(std::string_view id, const PeerAnnounce& announce, uint32_t time) {
    Peer* peer = find(id);
    const bool known = peer != nullptr;
    if (!known) peer = &add(id);
    // Taken out of the counts while its fields change, and counted again as it ends up.
    count(*peer, -1);
    if (!known) {
        // The port is tested first, so an address is stored in compact form only when the port
        // fits its 16 bits too.
        if (announce.port >= 0 && announce.port <= 65535 && assignAddress(*peer, announce.address)) {
            peer->port = static_cast<uint16_t>(announce.port);
            setAmounts(*peer, Amounts{announce.uploaded, announce.downloaded, announce.left});
        } else {
            keepRecord(*peer, announcedRecord(announce));
        }
    } else if (AtomDictionary* record = fullRecord(*peer)) {
        // Only the amounts are replaced; the other fields of the kept dictionary, its address and
        // port among them, stay as they were.
        assign(*record, "uploaded", std::make_unique<AtomLong>(announce.uploaded));
        assign(*record, "downloaded", std::make_unique<AtomLong>(announce.downloaded));
        assign(*record, "left", std::make_unique<AtomLong>(announce.left));
    } else {
        setAmounts(*peer, Amounts{announce.uploaded, announce.downloaded, announce.left});
    }
    count(*peer, 1);
    peer->time = time;
}

void TorrentPeers::removeFrom(std::string_view id, std::string_view address) {
    const Peer* peer = find(id);
    if (peer == nullptr) return;
    if (const AtomDictionary* record = fullRecord(*peer)) {
        const AtomString* ip = asString(record->getItem("ip"));
        // A kept record without a text "ip" matches no address, so such a peer is not removed this
        // way.
        if (ip == nullptr || ip->value() != address) return;
    } else if (addressText(*peer) != address) {
        return;
    }
    remove(id);
}

bool TorrentPeers::handOutEntry(const Peer& peer, std::string& entry) const {
    if (const AtomDictionary* record = fullRecord(peer)) return keptRecordEntry(peer.peerId(), *record, entry);
    entry.assign(kEntryStart);
    appendBencodedString(entry, addressText(peer));
    entry += kEntryIdStart;
    entry += peer.peerId();
    entry += kPortKey.text();
    appendBencodedInteger(entry, peer.port);
    entry += 'e';
    return true;
}

// On false `left` is not written, so the caller must test the result before using it.
bool TorrentPeers::leftOf(const Peer& peer, int64_t& left) const {
    if (const AtomDictionary* record = fullRecord(peer)) {
        const AtomLong* value = asLong(record->getItem("left"));
        if (value == nullptr) return false;
        left = value->value();
        return true;
    }
    left = amountsOf(peer).left;
    return true;
}

PeerText TorrentPeers::describe(const Peer& peer) const {
    if (const AtomDictionary* record = fullRecord(peer)) {
        return PeerText{textOrDash(record->getItem("ip")), textOrDash(record->getItem("uploaded")),
                        textOrDash(record->getItem("downloaded")), textOrDash(record->getItem("left"))};
    }
    const Amounts amounts = amountsOf(peer);
    return PeerText{addressText(peer), std::to_string(amounts.uploaded), std::to_string(amounts.downloaded),
                    std::to_string(amounts.left)};
}

