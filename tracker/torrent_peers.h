// One torrent's peers in compact form: one fixed 48-byte record per peer, in one heap block per
// torrent, instead of a dictionary of values per peer. A record that the compact form cannot give
// back unchanged keeps its whole dictionary; only this unit tells the two forms apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bencode/atom.h"
#include "tracker/peer_address.h"

struct Peer {
    char id[20];
    uint32_t ip;    // a.b.c.d as (a << 24) | (b << 16) | (c << 8) | d
    uint32_t time;  // of the last announce other than "stopped"; 0 for peers restored from a state file
    uint16_t port;
    bool hasFullRecord : 1;  // the record is a dictionary kept beside the table; ip to amounts are unused
    bool isIpv6 : 1;         // the address is the torrent's IPv6 address for this record; ip is unused
    bool hasWideAmounts : 1;  // uploaded, downloaded or left did not fit `amounts`: kept beside the table
    // Uploaded (6 bytes), downloaded (6) and left (5), little-endian two's complement: what clients
    // send fits, so the record stays small; only TorrentPeers reads them.
    uint8_t amounts[17];

    std::string_view peerId() const { return std::string_view(id, sizeof id); }
};

// What an announce other than "stopped" records of its peer.
struct PeerAnnounce {
    std::string_view address;  // the client's address as text
    int64_t port = 0;
    int64_t uploaded = 0;
    int64_t downloaded = 0;
    int64_t left = 0;
};

// How many peers a torrent (or the whole tracker) holds, kept as peers come, change and go, so
// that nothing that reports them walks the peers. Seeders: "left" an integer of 0; downloaders:
// any other integer "left"; a kept record without an integer "left" is neither.
struct PeerTally {
    uint64_t peers = 0;
    uint64_t ipv6 = 0;  // peers with a compact IPv6 address; a kept record counts as IPv4
    uint64_t seeders = 0;
    uint64_t downloaders = 0;

    PeerTally& operator+=(const PeerTally& other);
    PeerTally& operator-=(const PeerTally& other);
    bool operator==(const PeerTally&) const = default;
};

// A peer's recorded fields as text, for the log; "-" for a field a kept record lacks.
struct PeerText {
    std::string ip;
    std::string uploaded;
    std::string downloaded;
    std::string left;
};
class TorrentPeers {
public:
    TorrentPeers() = default;
    TorrentPeers(TorrentPeers&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
    TorrentPeers& operator=(TorrentPeers&& other) noexcept;
    ~TorrentPeers();

    // The info hash the torrent is kept under in a PeerTable; empty for one made on its own.
    std::string_view infoHash() const;
    std::size_t size() const { return block_ != nullptr ? block_->size : 0; }
    bool isEmpty() const { return size() == 0; }
    // The counts of the peers as they stand now, without a walk.
    PeerTally tally() const;
    // In no particular order; adding or removing a peer moves others.
    const Peer* begin() const { return block_ != nullptr ? block_->peers() : nullptr; }
    const Peer* end() const { return block_ != nullptr ? block_->peers() + block_->size : nullptr; }

    // Every id here is 20 bytes, as the announce and the state check require. A peer's "left",
    // address and record are changed through this class only, which keeps the counts with them.
    Peer* find(std::string_view id);
    const Peer* find(std::string_view id) const { return const_cast<TorrentPeers*>(this)->find(id); }
    // A new zeroed peer with `id`, which must not be in the table yet. Invalidates earlier pointers.
    Peer& add(std::string_view id);
    // Removes the peer with `id`, if any. Invalidates earlier pointers.
    void remove(std::string_view id);
    void reserve(std::size_t count);

    // Records an announce of peer `id` at `time`: a new peer's first record is compact when the
    // address and port fit, else the whole dictionary; a known peer takes the new counts and keeps
    // its address and port. Invalidates earlier pointers when the peer is new.
    void recordAnnounce(std::string_view id, const PeerAnnounce& announce, uint32_t time);
    // Removes the peer with `id` when it was recorded from `address`, as a "stopped" requires.
    void removeFrom(std::string_view id, std::string_view address);

    // The peer's entry as handed out, the dictionary {"ip", "peer id", "port"} bencoded; a field a
    // kept record lacks, or holds as another kind of value, is left out. False for a peer never
    // handed out (marked "nat").
    bool handOutEntry(const Peer& peer, std::string& entry) const;
    // The peer's entry for compact answers (see peer_entry.h): its binary address, port and id, or
    // the dictionary of a kept record. False for a peer never handed out, and for one at port 0,
    // which nobody can reach.
    bool handOutAddressEntry(const Peer& peer, std::string& entry) const;
    // The peer's "left"; false when a kept record has none that is an integer.
    bool leftOf(const Peer& peer, int64_t& left) const;
    PeerText describe(const Peer& peer) const;

    // Sets the peer's address from its text when the compact fields can give the text back: an
    // IPv4 address in `ip`, or an IPv6 address in the torrent's IPv6 addresses. False otherwise.
    bool setAddress(Peer& peer, std::string_view text);
    // The address of a compact record as its "ip" writes it.
    std::string addressText(const Peer& peer) const;

    // Replaces the peer's compact fields with a whole record.
    void setFullRecord(Peer& peer, std::unique_ptr<AtomDictionary> record);
    // The kept record, or null for a compact peer (for tests).
    AtomDictionary* fullRecord(const Peer& peer) const;

    // The peers in ascending id order, the order of the state file and of a refill. The order of
    // a large torrent is kept until a peer comes or goes.
    void sortedInto(std::vector<const Peer*>& out) const;

private:
    friend class PeerTable;
    friend void encodePeerRecord(const TorrentPeers& torrent, const Peer& peer, std::string& out);
    friend void restorePeers(TorrentPeers& torrent, AtomDictionary& records);
    struct Extras;
    // By peer id: the whole record of a peer that keeps one, or the amounts {"downloaded", "left",
    // "uploaded"} of a compact peer whose amounts are too wide for its record.
    using FullRecords = std::map<std::string, std::unique_ptr<AtomDictionary>, std::less<>>;

    // The allocation: this header, then `capacity` peer records. 40 bytes, so that a torrent of
    // five peers fills a 288-byte heap block exactly.
    struct Block {
        char key[20];  // the info hash when it is 20 bytes long
        uint32_t size;
        uint32_t capacity;
        uint32_t seeders;
        Extras* extras;  // null until the torrent needs one of its parts

        Peer* peers() { return reinterpret_cast<Peer*>(this + 1); }
        const Peer* peers() const { return reinterpret_cast<const Peer*>(this + 1); }
    };

    explicit TorrentPeers(std::string_view infoHash);
    void destroy();

    Extras& extras();
    // Where a peer stands in the counts: its "left" and address family as tally() counts them.
    void count(const Peer& peer, int direction);
    // The three amounts of a compact record, from its narrow fields or kept beside the table.
    struct Amounts {
        int64_t uploaded = 0;
        int64_t downloaded = 0;
        int64_t left = 0;
    };
    Amounts amountsOf(const Peer& peer) const;
    void setAmounts(Peer& peer, const Amounts& amounts);
    bool assignAddress(Peer& peer, std::string_view text);
    void keepRecord(Peer& peer, std::unique_ptr<AtomDictionary> record);
    FullRecords& keptRecords();
    void dropKept(std::string_view id);
    uint32_t indexSlot(std::string_view id) const;
    void rebuildIndex(uint32_t slots);
    // Called before positions change: a peer comes or goes.
    void forgetIdOrder();
    void resize(uint32_t capacity);

    Block* block_ = nullptr;
};
