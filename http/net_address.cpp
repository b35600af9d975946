/*
 * Brings address text and socket addresses into one byte form and tests them against networks.
 * parseNetAddress and addressOf both reduce an IPv4-mapped IPv6 address to plain IPv4, and
 * matching by family and bytes relies on that. parseAddressList reads each network's base through
 * parseNetAddress, so bases and the addresses tested by listContains follow the same rule.
 */
#include "http/net_address.h"

#include <cstring>

namespace {

constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool parsePrefix(std::string_view digits, unsigned limit, unsigned& prefix) {
    // Three digits are enough for the widest prefix, 128, and keep the number far from overflow.
    if (digits.empty() || digits.size() > 3) return false;
    prefix = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        prefix = prefix * 10 + static_cast<unsigned>(c - '0');
    }
    return prefix <= limit;
}

}  // namespace

std::string NetAddress::text() const {
    char out[INET6_ADDRSTRLEN] = {};
    if (family != AF_INET && family != AF_INET6) return std::string();
    if (!os::addressText(family, bytes.data(), out, sizeof out)) return std::string();
    return out;
}

bool parseNetAddress(std::string_view text, NetAddress& address) {
    // Brackets are dropped as a pair only; with one of them missing the text stays as it is and
    // fails below.
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    char terminated[INET6_ADDRSTRLEN] = {};
    // The parser gets zero-terminated text, so one byte must stay free for the terminator. An
    // inner zero byte is refused because the text would otherwise be read only up to it.
    if (text.empty() || text.size() >= sizeof terminated || text.find('\0') != std::string_view::npos) return false;
    text.copy(terminated, text.size());
    NetAddress parsed;
    if (os::parseAddress(AF_INET, terminated, parsed.bytes.data())) {
        parsed.family = AF_INET;
    } else if (os::parseAddress(AF_INET6, terminated, parsed.bytes.data())) {
        parsed.family = AF_INET6;
        if (std::memcmp(parsed.bytes.data(), kMappedPrefix, sizeof kMappedPrefix) == 0) {
            std::memmove(parsed.bytes.data(), parsed.bytes.data() + 12, 4);
            // Clears the bytes IPv4 does not use, since the defaulted operator== compares all 16.
            std::memset(parsed.bytes.data() + 4, 0, 12);
            parsed.family = AF_INET;
        }
    } else {
        return false;
    }
    // Assigned only after a successful parse, so a failed call leaves the caller's address
    // unchanged.
    address = parsed;
    return true;
}

NetAddress addressOf(const sockaddr_storage& peer) {
    NetAddress address;
    if (peer.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
        address.family = AF_INET;
        std::memcpy(address.bytes.data(), &v4.sin_addr, 4);
    } else if (peer.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
        address.family = AF_INET6;
        std::memcpy(address.bytes.data(), &v6.sin6_addr, 16);
        if (std::memcmp(address.bytes.data(), kMappedPrefix, sizeof kMappedPrefix) == 0) {
            std::memmove(address.bytes.data(), address.bytes.data() + 12, 4);
            std::memset(address.bytes.data() + 4, 0, 12);
            address.family = AF_INET;
        }
    }
    return address;
}

bool AddressRange::contains(const NetAddress& address) const {
    // Families do not mix: an IPv4 address is outside even ::/0.
    if (address.family != base.family) return false;
    const unsigned wholeBytes = prefix / 8;
    if (std::memcmp(address.bytes.data(), base.bytes.data(), wholeBytes) != 0) return false;
    const unsigned restBits = prefix % 8;
    // Also keeps a full-width prefix inside the array: /128 gives wholeBytes 16, one past the last
    // index.
    if (restBits == 0) return true;
    // For /33 four whole bytes were compared and one bit is left, so the mask is 0x80.
    const std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - restBits));
    return (address.bytes[wholeBytes] & mask) == (base.bytes[wholeBytes] & mask);
}

bool parseAddressList(std::string_view text, std::vector<AddressRange>& ranges) {
    ranges.clear();
    const auto isSeparator = [](char c) { return c == ',' || c == ' ' || c == '\t'; };
    std::size_t at = 0;
    while (at < text.size()) {
        // Runs of separators are skipped, so ",," adds no element and is no error.
        if (isSeparator(text[at])) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && !isSeparator(text[end])) ++end;
        std::string_view element = text.substr(at, end - at);
        at = end;

        AddressRange range;
        const std::size_t slash = element.find('/');
        if (!parseNetAddress(element.substr(0, slash), range.base)) return false;
        const unsigned width = range.base.isIpv4() ? 32 : 128;
        range.prefix = width;
        if (slash != std::string_view::npos && !parsePrefix(element.substr(slash + 1), width, range.prefix)) {
            return false;
        }
        ranges.push_back(range);
    }
    return true;
}

bool listContains(const std::vector<AddressRange>& ranges, const NetAddress& address) {
    for (const AddressRange& range : ranges) {
        if (range.contains(address)) return true;
    }
    return false;
}
