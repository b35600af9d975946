/*
 * Writes the peer table as bencoded bytes and turns bencoded records back into peers. Restoring
 * uses the compact fields only for a record they can give back unchanged and otherwise keeps its
 * whole dictionary; encodePeerRecord asks fullRecord which of the two it has, so both ways lead to
 * the same bytes. Torrents and peers are sorted before writing, and the hand-written keys of a
 * compact record stand in sorted order too, as the dictionary encoding needs.
 */
#include "tracker/peer_table_state.h"

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "bencode/codec.h"

namespace {

// The keys of a recorded peer, in key order.
constexpr BencodedKey kDownloadedKey("downloaded");
constexpr BencodedKey kIpKey("ip");
constexpr BencodedKey kLeftKey("left");
constexpr BencodedKey kPortKey("port");
constexpr BencodedKey kUploadedKey("uploaded");

// Fixed runs of the encoding, made once so that each is one append per record.
std::string idLength() {
    std::string text;
    appendBencodedLength(text, sizeof Peer::id);
    return text;
}
const std::string kIdLength = idLength();
const std::string kRecordStart = std::string("d").append(kDownloadedKey.text());

// A record exactly as an announce records it: the five keys, integers, and a port that fits;
// `address` is the "ip" text, which the compact fields hold only when they can give it back unchanged.
struct CompactRecord {
    std::string_view address;
    uint16_t port = 0;
    int64_t uploaded = 0;
    int64_t downloaded = 0;
    int64_t left = 0;
};

bool compactFields(const AtomDictionary& record, CompactRecord& fields) {
    // Five entries, with all five names found below, leave no room for an unknown key, which the
    // compact form would lose.
    if (record.size() != 5) return false;
    const Atom* ip = record.getItem("ip");
    const AtomLong* port = asLong(record.getItem("port"));
    const AtomLong* uploaded = asLong(record.getItem("uploaded"));
    const AtomLong* downloaded = asLong(record.getItem("downloaded"));
    const AtomLong* left = asLong(record.getItem("left"));
    if (ip == nullptr || !ip->isString() || port == nullptr || uploaded == nullptr || downloaded == nullptr ||
        left == nullptr) {
        return false;
    }
    // Checked before the narrowing cast, which would turn 70000 into 4464.
    if (port->value() < 0 || port->value() > 65535) return false;
    // A view into the record's own string, valid only while the record lives.
    fields.address = static_cast<const AtomString*>(ip)->value();
    fields.port = static_cast<uint16_t>(port->value());
    fields.uploaded = uploaded->value();
    fields.downloaded = downloaded->value();
    fields.left = left->value();
    return true;
}

}  // namespace

void encodePeerRecord(const TorrentPeers& torrent, const Peer& peer, std::string& out) {
    if (const AtomDictionary* record = torrent.fullRecord(peer)) {
        encodeTo(*record, out);
        return;
    }
    const TorrentPeers::Amounts amounts = torrent.amountsOf(peer);
    // From here the keys must follow in the order downloaded, ip, left, port, uploaded; the first
    // is already part of kRecordStart.
    out += kRecordStart;
    appendBencodedInteger(out, amounts.downloaded);
    out += kIpKey.text();
    appendBencodedString(out, torrent.addressText(peer));
    out += kLeftKey.text();
    appendBencodedInteger(out, amounts.left);
    out += kPortKey.text();
    appendBencodedInteger(out, peer.port);
    out += kUploadedKey.text();
    appendBencodedInteger(out, amounts.uploaded);
    out += 'e';
}

void restorePeers(TorrentPeers& torrent, AtomDictionary& records) {
    torrent.reserve(records.size());
    for (const AtomDictionary::Entry& record : records.entries()) {
        Peer& peer = torrent.add(record.key->value());
        // Counted out before its fields change and counted in again once they are set, so the two
        // calls must stay around the whole change.
        torrent.count(peer, -1);
        CompactRecord fields;
        // The address is tried only when the other fields fit; if either step fails, the record is
        // kept whole.
        if (compactFields(static_cast<const AtomDictionary&>(*record.value), fields) &&
            torrent.assignAddress(peer, fields.address)) {
            peer.port = fields.port;
            torrent.setAmounts(peer, TorrentPeers::Amounts{fields.uploaded, fields.downloaded, fields.left});
        } else {
            // Ownership passes to the torrent, so `records` can no longer be encoded in full after
            // this.
            torrent.keepRecord(peer, std::unique_ptr<AtomDictionary>(static_cast<AtomDictionary*>(record.value.release())));
        }
        torrent.count(peer, 1);
    }
}

bool encodePeerTable(const PeerTable& table, std::string& out, const EncodedBytesSink& sink) {
    constexpr std::size_t kSinkBytes = std::size_t{1} << 20;
    std::vector<const TorrentPeers*> torrents;
    table.sortedInto(torrents);
    std::vector<const Peer*> sorted;
    out += 'd';
    for (const TorrentPeers* torrent : torrents) {
        appendBencodedString(out, torrent->infoHash());
        out += 'd';
        torrent->sortedInto(sorted);
        for (const Peer* peer : sorted) {
            out += kIdLength;
            out += peer->peerId();
            encodePeerRecord(*torrent, *peer, out);
            // Asked after a whole peer record, so a hand-over never splits one. The sink has to
            // clear the bytes: otherwise the size stays over the limit and it is called again
            // after each further peer.
            if (sink && out.size() > kSinkBytes && !sink(out)) return false;
        }
        out += 'e';
    }
    // What was added since the last hand-over stays in `out`, and the caller has to write it
    // itself.
    out += 'e';
    return true;
}
