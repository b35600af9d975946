/*
 * Computes SipHash-2-4 in one call with no state kept between calls. The key's two halves are
 * mixed into four words, absorb takes in the message eight bytes at a time, a last word adds the
 * tail and the length, and the finishing rounds reduce the state to one number.
 */
#include "hash/siphash.h"

#include <cstddef>

namespace {

// bits must lie between 1 and 63, since a shift by 64 is undefined.
std::uint64_t rotateLeft(std::uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

// Shifting makes the result independent of the machine's byte order. count may be at most 8; 0
// reads nothing and gives 0.
std::uint64_t readLittleEndian(const std::uint8_t* bytes, std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    return value;
}

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = rotateLeft(v1, 13);
        v1 ^= v0;
        v0 = rotateLeft(v0, 32);
        v2 += v3;
        v3 = rotateLeft(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotateLeft(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotateLeft(v1, 17);
        v1 ^= v2;
        v2 = rotateLeft(v2, 32);
    }

    // Two rounds per message word, the "2" of SipHash-2-4.
    void absorb(std::uint64_t word) {
        v3 ^= word;
        round();
        round();
        v0 ^= word;
    }
};

}  // namespace

std::uint64_t sipHash24(const SipHashKey& key, std::string_view message) {
    const std::uint64_t k0 = readLittleEndian(key.data(), 8);
    const std::uint64_t k1 = readLittleEndian(key.data() + 8, 8);
    SipState state{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
                   k1 ^ 0x7465646279746573ULL};

    const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.data());
    // For 20 bytes this is 16: two words are absorbed and 4 bytes are left. At most 7 can remain,
    // so the last word's top byte is free for the length.
    const std::size_t whole = message.size() / 8 * 8;
    for (std::size_t at = 0; at < whole; at += 8) state.absorb(readLittleEndian(bytes + at, 8));
    // The last word holds the remaining bytes and, in its top byte, the message length modulo 256.
    const std::uint64_t last = readLittleEndian(bytes + whole, message.size() - whole) |
                               (static_cast<std::uint64_t>(message.size()) << 56);
    state.absorb(last);

    // Four finishing rounds, the "4".
    state.v2 ^= 0xff;
    for (int i = 0; i < 4; ++i) state.round();
    return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}
