// An address in a peer record as bytes, and back to the exact text it came from: a record keeps
// an address in binary form only when the text can be rebuilt unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// "a.b.c.d" for an address held as (a << 24) | (b << 16) | (c << 8) | d.
std::string ipText(uint32_t ip);
// True when `text` is an address exactly as ipText writes it, so the text can be rebuilt.
bool parseCanonicalIp(std::string_view text, uint32_t& ip);

using Ipv6Bytes = std::array<uint8_t, 16>;
// True when `text` is an IPv6 address exactly as the standard text form writes it ("::1", not
// "0::1"), so the text can be rebuilt from the 16 bytes.
bool parseCanonicalIpv6(std::string_view text, Ipv6Bytes& address);
std::string ipv6Text(const Ipv6Bytes& address);
