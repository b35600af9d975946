#include "tracker/peer_entry.h"

#include <memory>

#include "bencode/atom.h"
#include "bencode/codec.h"
#include "os/sockets.h"

namespace {

constexpr std::size_t kIdBytes = 20;
constexpr BencodedKey kIpKey("ip");
constexpr BencodedKey kPeerIdKey("peer id");
constexpr BencodedKey kPortKey("port");

std::size_t addressBytes(EntryKind kind) { return kind == EntryKind::Ipv4 ? 4 : 16; }

}  // namespace

void appendAddressEntry(std::string& entry, std::string_view address, std::uint16_t port, std::string_view peerId) {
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
        if (fields == nullptr || !fields->isDictionary()) return;
        static_cast<AtomDictionary&>(*fields).deleteItem("peer id");
        encodeTo(*fields, out);
        return;
    }
    const std::size_t size = addressBytes(kind);
    const std::string_view address = entry.substr(1, size);
    const auto byteAt = [entry](std::size_t at) { return static_cast<unsigned char>(entry[at]); };
    const unsigned port = byteAt(1 + size) << 8 | byteAt(2 + size);
    char text[INET6_ADDRSTRLEN] = {};
    os::addressText(kind == EntryKind::Ipv4 ? AF_INET : AF_INET6, address.data(), text, sizeof text);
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
    if (kind == EntryKind::Dictionary) return;
    (kind == EntryKind::Ipv4 ? peers : peers6) += entry.substr(1, addressBytes(kind) + 2);
}
