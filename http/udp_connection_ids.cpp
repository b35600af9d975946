#include "http/udp_connection_ids.h"

#include <random>
#include <string>

SipHashKey UdpConnectionIds::randomKey() {
    std::random_device source;
    SipHashKey key{};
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
    const std::int64_t window = static_cast<std::int64_t>(now) / kWindowSeconds;
    return id == idFor(address, window) || id == idFor(address, window - 1);
}

std::uint64_t UdpConnectionIds::idFor(const NetAddress& address, std::int64_t window) const {
    // Family, all 16 address bytes and the window: 25 bytes, one fixed layout for every client.
    std::string message;
    message.reserve(25);
    message.push_back(static_cast<char>(address.family));
    message.append(reinterpret_cast<const char*>(address.bytes.data()), address.bytes.size());
    for (int i = 7; i >= 0; --i)
        message.push_back(static_cast<char>((static_cast<std::uint64_t>(window) >> (8 * i)) & 0xff));
    return sipHash24(key_, message);
}
