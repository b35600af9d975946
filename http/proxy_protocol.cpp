#include "http/proxy_protocol.h"

#include <cstdint>
#include <algorithm>
#include <cstring>

namespace {

constexpr std::string_view kV1Start = "PROXY ";
constexpr std::size_t kV1Limit = 107;
constexpr std::string_view kV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};
constexpr std::size_t kV2Fixed = 16;

ProxyHeader withStatus(ProxyStatus status) {
    ProxyHeader header;
    header.status = status;
    return header;
}

// True when `received` is a prefix of `start` or starts with it; `whole` tells which.
bool startsLike(std::string_view received, std::string_view start, bool& whole) {
    const std::size_t common = std::min(received.size(), start.size());
    if (received.substr(0, common) != start.substr(0, common)) return false;
    whole = received.size() >= start.size();
    return true;
}

// The next blank-separated word of a version 1 line; empty when there is none.
std::string_view nextWord(std::string_view& rest) {
    const std::size_t blank = rest.find(' ');
    const std::string_view word = rest.substr(0, blank);
    rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
    return word;
}

bool isPort(std::string_view text) {
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535;
}

// "PROXY TCP4|TCP6 <source> <destination> <source port> <destination port>\r\n" or
// "PROXY UNKNOWN ...\r\n".
ProxyHeader parseVersion1(std::string_view received) {
    const std::size_t lineFeed = received.find('\n');
    if (lineFeed == std::string_view::npos) {
        return withStatus(received.size() >= kV1Limit ? ProxyStatus::Invalid : ProxyStatus::NeedMore);
    }
    if (lineFeed + 1 > kV1Limit || received[lineFeed - 1] != '\r') return withStatus(ProxyStatus::Invalid);
    const std::size_t lineEnd = lineFeed - 1;
    std::string_view rest = received.substr(kV1Start.size(), lineEnd - kV1Start.size());
    ProxyHeader header;
    header.status = ProxyStatus::Complete;
    header.length = lineEnd + 2;

    const std::string_view protocol = nextWord(rest);
    if (protocol == "UNKNOWN") return header;
    const bool ipv4 = protocol == "TCP4";
    if (!ipv4 && protocol != "TCP6") return withStatus(ProxyStatus::Invalid);
    const std::string_view source = nextWord(rest);
    const std::string_view destination = nextWord(rest);
    const std::string_view sourcePort = nextWord(rest);
    const std::string_view destinationPort = nextWord(rest);
    NetAddress parsedSource;
    NetAddress parsedDestination;
    if (!rest.empty() || !isPort(sourcePort) || !isPort(destinationPort)) return withStatus(ProxyStatus::Invalid);
    if (!parseNetAddress(source, parsedSource) || !parseNetAddress(destination, parsedDestination)) {
        return withStatus(ProxyStatus::Invalid);
    }
    // TCP4 names dotted addresses, TCP6 IPv6 texts (a mapped IPv4 address among them).
    const bool sourceIsIpv6Text = source.find(':') != std::string_view::npos;
    if (sourceIsIpv6Text == ipv4 || (destination.find(':') != std::string_view::npos) == ipv4) {
        return withStatus(ProxyStatus::Invalid);
    }
    header.source = parsedSource;
    return header;
}

// The 12-byte signature, version and command, family and protocol, a 16-bit length of what
// follows, then the addresses and ports (and optional extensions).
ProxyHeader parseVersion2(std::string_view received) {
    if (received.size() < kV2Fixed) return withStatus(ProxyStatus::NeedMore);
    const auto byteAt = [received](std::size_t at) { return static_cast<std::uint8_t>(received[at]); };
    const std::uint8_t versionCommand = byteAt(12);
    const std::uint8_t familyProtocol = byteAt(13);
    const std::size_t length = kV2Fixed + (static_cast<std::size_t>(byteAt(14)) << 8 | byteAt(15));
    if ((versionCommand >> 4) != 2 || (versionCommand & 0x0f) > 1) return withStatus(ProxyStatus::Invalid);
    if (length > kProxyHeaderLimit) return withStatus(ProxyStatus::Invalid);
    if (received.size() < length) return withStatus(ProxyStatus::NeedMore);

    ProxyHeader header;
    header.status = ProxyStatus::Complete;
    header.length = length;
    if ((versionCommand & 0x0f) == 0) return header;  // LOCAL

    const std::size_t addressBytes = length - kV2Fixed;
    if (familyProtocol == 0x11) {  // TCP over IPv4
        if (addressBytes < 12) return withStatus(ProxyStatus::Invalid);
        header.source.family = AF_INET;
        std::memcpy(header.source.bytes.data(), received.data() + kV2Fixed, 4);
    } else if (familyProtocol == 0x21) {  // TCP over IPv6
        if (addressBytes < 36) return withStatus(ProxyStatus::Invalid);
        header.source.family = AF_INET6;
        std::memcpy(header.source.bytes.data(), received.data() + kV2Fixed, 16);
        // A mapped IPv4 address stands for its IPv4 peer, as a connection's address does.
        NetAddress plain;
        if (parseNetAddress(header.source.text(), plain)) header.source = plain;
    }
    return header;
}

}  // namespace

ProxyHeader parseProxyHeader(std::string_view received) {
    bool whole = false;
    if (startsLike(received, kV1Start, whole)) {
        return whole ? parseVersion1(received) : withStatus(ProxyStatus::NeedMore);
    }
    if (startsLike(received, kV2Signature, whole)) {
        return whole ? parseVersion2(received) : withStatus(ProxyStatus::NeedMore);
    }
    return withStatus(ProxyStatus::Absent);
}
