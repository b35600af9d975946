/*
 * Makes and checks connection ids without a table: issue() hashes the address with the current
 * window number, and accepts() computes that hash again for the current and the previous window
 * and compares.
 */
#include "http/udp_connection_ids.h"

#include <array>
#include <cstring>
#include <random>
#include <string_view>

SipHashKey UdpConnectionIds::randomKey() {
    std::random_device source;
    SipHashKey key{};
    // Each random word fills four key bytes, so the key size has to be a multiple of 4.
    for (std::size_t i = 0; i < key.size(); i += 4) {
        const unsigned int word = source();
        for (std::size_t j = 0; j < 4; ++j) key[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
    }
    return key;
}

std::uint64_t UdpConnectionIds::issue(const NetAddress& address, std::time_t now) const {
    return idFor(address, static_cast<std::int64_t>(now) / kWindowSeconds);
}

bool UdpConnectionIds::accepts(std::uint64_t id, const NetAddress& address, std::time_t now) const {
    // An id issued at second 119 (window 0) still passes at 239 (window 1) and fails at 240
    // (window 2).
    const std::int64_t window = static_cast<std::int64_t>(now) / kWindowSeconds;
    return id == idFor(address, window) || id == idFor(address, window - 1);
}

std::uint64_t UdpConnectionIds::idFor(const NetAddress& address, std::int64_t window) const {
    // Family, all 16 address bytes and the window: 25 bytes, one fixed layout for every client, on
    // the stack, since every announce checks its id.
    std::array<char, 25> message{};
    message[0] = static_cast<char>(address.family);
    std::memcpy(message.data() + 1, address.bytes.data(), address.bytes.size());
    for (std::size_t i = 0; i < 8; ++i) {
        message[17 + i] = static_cast<char>((static_cast<std::uint64_t>(window) >> (8 * (7 - i))) & 0xff);
    }
    return sipHash24(key_, std::string_view(message.data(), message.size()));
}
