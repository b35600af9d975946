#include "hash/siphash.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The key 00 01 ... 0f of the algorithm's published test vectors.
SipHashKey referenceKey() {
    SipHashKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    return key;
}

// The message 00 01 ... (length - 1) of the published test vectors.
std::string referenceMessage(std::size_t length) {
    std::string message;
    for (std::size_t i = 0; i < length; ++i) message.push_back(static_cast<char>(i));
    return message;
}

TEST(SipHash, MatchesThePublishedVectors) {
    const struct {
        std::size_t length;
        std::uint64_t hash;
    } cases[] = {
        {0, 0x726fdb47dd0e0e31ULL},   // an empty message: only the length word
        {1, 0x74f839c593dc67fdULL},   // one byte in the length word
        {15, 0xa129ca6149be45e5ULL},  // the worked example: one whole word and seven bytes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sipHash24(referenceKey(), referenceMessage(c.length)), c.hash) << "length " << c.length;
    }
}

TEST(SipHash, EveryKeyByteAndMessageLengthChangesTheHash) {
    const std::uint64_t base = sipHash24(referenceKey(), referenceMessage(20));
    for (std::size_t i = 0; i < 16; ++i) {
        SipHashKey key = referenceKey();
        key[i] ^= 1;
        EXPECT_NE(sipHash24(key, referenceMessage(20)), base) << "key byte " << i;
    }
    for (std::size_t length = 0; length < 40; ++length) {
        if (length == 20) continue;
        EXPECT_NE(sipHash24(referenceKey(), referenceMessage(length)), base) << length;
    }
}

}  // namespace
