// An IPv4 or IPv6 address as bytes, its text form, and lists of addresses and networks that the
// operator names in a setting (trusted proxies, metrics readers). Values only, no sockets.
// Thread: any (no shared state).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "os/sockets.h"

struct NetAddress {
    // AF_INET uses the first four bytes; 0 means no address.
    std::uint8_t family = 0;
    std::array<std::uint8_t, 16> bytes{};

    bool isIpv4() const { return family == AF_INET; }
    bool isIpv6() const { return family == AF_INET6; }
    // Dotted IPv4, or IPv6 in its shortest standard text ("::1").
    std::string text() const;
    bool operator==(const NetAddress&) const = default;
};

// Parses "a.b.c.d" or an IPv6 text (also in brackets); an IPv4-mapped IPv6 address ("::ffff:a.b.c.d")
// gives the IPv4 address, so a peer has one address whichever socket it came through. False on
// anything else, including white space and a zero byte.
bool parseNetAddress(std::string_view text, NetAddress& address);
// The address of a socket address from accept or getpeername; family 0 for other kinds.
NetAddress addressOf(const sockaddr_storage& peer);

// An address, or a network written "address/prefix".
struct AddressRange {
    NetAddress base;
    unsigned prefix = 0;  // leading bits that must match

    bool contains(const NetAddress& address) const;
};

// A list of addresses and networks separated by commas or blanks ("10.0.0.1, 192.168.0.0/16 ::1").
// False when an element does not parse; `ranges` then holds those before it.
bool parseAddressList(std::string_view text, std::vector<AddressRange>& ranges);
bool listContains(const std::vector<AddressRange>& ranges, const NetAddress& address);
