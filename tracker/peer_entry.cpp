/*
 * Packs a peer into one byte string whose first byte tells its layout, and later writes it out in
 * the form a client asked for. An address entry is the tag, 4 or 16 address bytes, two port bytes
 * with the high one first, then the peer id; a kept dictionary is the tag and its bencoded bytes.
 * The readers find each field by its offset from the tag, so they and the append functions must
 * change together. reachableEntry also takes bare dictionaries without a tag, which it picks apart
 * by text search instead of a full decode.
 */
#include "tracker/peer_entry.h"

#include <memory>

#include "bencode/atom.h"
#include "bencode/codec.h"
#include "http/net_address.h"
#include "os/sockets.h"

namespace {

constexpr std::size_t kIdBytes = 20;
constexpr BencodedKey kIpKey("ip");
constexpr BencodedKey kPeerIdKey("peer id");
constexpr BencodedKey kPortKey("port");

std::size_t addressBytes(EntryKind kind) { return kind == EntryKind::Ipv4 ? 4 : 16; }

// The digits at `at` up to the byte `end`, at most 5 of them; false when there are none, or more.
bool readSmallNumber(std::string_view text, std::size_t at, char end, std::size_t& value,
                     std::size_t& after) {
    value = 0;
    std::size_t digits = 0;
    // Taking up to six digits lets the return tell a number of six or more from one that fits, and
    // keeps the value under a million, so it cannot overflow.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 6) {
        value = value * 10 + static_cast<std::size_t>(text[at] - '0');
        ++at;
        ++digits;
    }
    after = at;
    return digits > 0 && digits < 6 && at < text.size() && text[at] == end;
}

// The "ip" text and "port" of a handed-out dictionary, whose keys come in the order ip, peer id,
// port; false when either is missing or not of its kind.
bool dictionaryAddress(std::string_view dictionary, std::string_view& ip, std::size_t& port) {
    constexpr std::string_view kIpStart = "d2:ip";
    constexpr std::string_view kPortStart = "4:porti";
    if (dictionary.substr(0, kIpStart.size()) != kIpStart) return false;
    std::size_t length = 0;
    std::size_t colon = 0;
    if (!readSmallNumber(dictionary, kIpStart.size(), ':', length, colon)) return false;
    if (colon + 1 + length > dictionary.size()) return false;
    ip = dictionary.substr(colon + 1, length);
    const std::size_t key = dictionary.rfind(kPortStart);
    if (key == std::string_view::npos || key < colon + 1 + length) return false;
    std::size_t end = 0;
    return readSmallNumber(dictionary, key + kPortStart.size(), 'e', port, end);
}

}  // namespace

void appendAddressEntry(std::string& entry, std::string_view address, std::uint16_t port, std::string_view peerId) {
    // Any size but 4 is tagged Ipv6, and readers then count on 16 bytes, so the caller must pass
    // exactly 4 or 16.
    entry += static_cast<char>(address.size() == 4 ? EntryKind::Ipv4 : EntryKind::Ipv6);
    entry += address;
    entry += static_cast<char>(port >> 8);
    entry += static_cast<char>(port & 0xff);
    entry += peerId;
}

void appendDictionaryEntry(std::string& entry, std::string_view dictionary) {
    entry += static_cast<char>(EntryKind::Dictionary);
    entry += dictionary;
}

void appendAsDictionary(std::string& out, std::string_view entry, bool withPeerId) {
    const EntryKind kind = static_cast<EntryKind>(entry[0]);
    if (kind == EntryKind::Dictionary) {
        const std::string_view dictionary = entry.substr(1);
        if (withPeerId) {
            out += dictionary;
            return;
        }
        // A record kept whole (its "ip" is no address) is rare: rewritten without its id.
        std::unique_ptr<Atom> fields = decode(dictionary);
        // Bytes that do not decode to a dictionary add nothing to `out`.
        if (fields == nullptr || !fields->isDictionary()) return;
        static_cast<AtomDictionary&>(*fields).deleteItem("peer id");
        encodeTo(*fields, out);
        return;
    }
    const std::size_t size = addressBytes(kind);
    const std::string_view address = entry.substr(1, size);
    // Through unsigned char, because a plain char may be signed and a port byte such as 0xe1 would
    // turn negative and spoil the port.
    const auto byteAt = [entry](std::size_t at) { return static_cast<unsigned char>(entry[at]); };
    // For IPv4 the address fills bytes 1 to 4, the port 5 and 6, and the id starts at 7.
    const unsigned port = byteAt(1 + size) << 8 | byteAt(2 + size);
    char text[INET6_ADDRSTRLEN] = {};
    os::addressText(kind == EntryKind::Ipv4 ? AF_INET : AF_INET6, address.data(), text, sizeof text);
    // The keys go out in sorted order, as bencoding requires: ip, peer id, port.
    out += 'd';
    out += kIpKey.text();
    appendBencodedString(out, text);
    if (withPeerId) {
        out += kPeerIdKey.text();
        appendBencodedString(out, entry.substr(3 + size, kIdBytes));
    }
    out += kPortKey.text();
    appendBencodedInteger(out, port);
    out += 'e';
}

void appendAsCompact(std::string& peers, std::string& peers6, std::string_view entry) {
    const EntryKind kind = static_cast<EntryKind>(entry[0]);
    // Past this point the address and port lie next to each other after the tag, so one slice of 4
    // + 2 or 16 + 2 bytes is the whole compact form.
    if (kind == EntryKind::Dictionary) return;
    (kind == EntryKind::Ipv4 ? peers : peers6) += entry.substr(1, addressBytes(kind) + 2);
}

bool reachableEntry(std::string_view entry, bool addressEntries, PeerReach reach) {
    // Answered without reading the entry, so even one with port 0 passes.
    if (reach == PeerReach::Any) return true;
    bool ipv6 = false;
    std::size_t port = 0;
    if (addressEntries) {
        const EntryKind kind = static_cast<EntryKind>(entry[0]);
        // A kept record's dictionary has no compact form.
        if (kind == EntryKind::Dictionary) return false;
        const std::size_t size = addressBytes(kind);
        ipv6 = kind == EntryKind::Ipv6;
        port = static_cast<unsigned char>(entry[1 + size]) << 8 | static_cast<unsigned char>(entry[2 + size]);
    } else {
        std::string_view ip;
        NetAddress address;
        if (!dictionaryAddress(entry, ip, port) || !parseNetAddress(ip, address)) return false;
        ipv6 = address.isIpv6();
    }
    // Five digits allow a dictionary port of up to 99999, hence the upper bound; the two bytes of
    // an address entry cannot exceed it.
    return ipv6 == (reach == PeerReach::Ipv6) && port != 0 && port <= 0xffff;
}
