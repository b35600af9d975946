/*
 * Converts addresses between text and binary in both directions. The parsers accept only text that
 * the matching writer would produce again, and set their output only on success.
 */
#include "tracker/peer_address.h"

#include <cstddef>

#include "os/sockets.h"

std::string ipText(uint32_t ip) {
    char text[16];
    std::size_t length = 0;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned part = (ip >> shift) & 0xff;
        if (part >= 100) text[length++] = static_cast<char>('0' + part / 100);
        // Tests part, not the digit, so inner zeros stay: 105 gives '1', then 10 % 10 = '0', then
        // '5'.
        if (part >= 10) text[length++] = static_cast<char>('0' + part / 10 % 10);
        text[length++] = static_cast<char>('0' + part % 10);
        if (shift != 0) text[length++] = '.';
    }
    return std::string(text, length);
}

bool parseCanonicalIp(std::string_view text, uint32_t& ip) {
    // The address parser takes exactly four decimal parts of at most 255 without leading zeros: the texts
    // ipText writes. It stops at a zero byte, which ipText would not give back.
    char terminated[16] = {};
    if (text.size() >= sizeof terminated || text.find('\0') != std::string_view::npos) return false;
    text.copy(terminated, text.size());
    in_addr address{};
    if (!os::parseAddress(AF_INET, terminated, &address)) return false;
    ip = ntohl(address.s_addr);
    return true;
}

bool parseCanonicalIpv6(std::string_view text, Ipv6Bytes& address) {
    char terminated[INET6_ADDRSTRLEN] = {};
    if (text.size() >= sizeof terminated || text.find('\0') != std::string_view::npos) return false;
    text.copy(terminated, text.size());
    Ipv6Bytes parsed{};
    if (!os::parseAddress(AF_INET6, terminated, parsed.data())) return false;
    // "0::1" parses to the same bytes as "::1" but is written back as "::1", so it is refused
    // here.
    if (ipv6Text(parsed) != text) return false;
    address = parsed;
    return true;
}

std::string ipv6Text(const Ipv6Bytes& address) {
    char text[INET6_ADDRSTRLEN] = {};
    os::addressText(AF_INET6, address.data(), text, sizeof text);
    return text;
}
