/*
 * Checks Sha1Hasher against known digests, first with whole messages and then with the same
 * messages cut into pieces. The boundary table is shared: its digests were made for pattern
 * messages, and the piecewise tests must arrive at the same values however update is called. The
 * last tests cover reuse after reset and the text forms of reportHash.
 */
#include "hash/sha1_hasher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Hashes the whole message with a single update; 41 characters hold 40 digits and the terminator.
std::string hexDigest(const std::vector<uint8_t>& message) {
    Sha1Hasher hasher;
    hasher.update(message.data(), static_cast<uint32_t>(message.size()));
    hasher.finalize();
    char text[41];
    hasher.reportHash(text, 0);
    return text;
}

std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Bytes (7i + 3) mod 256: a message whose every byte differs from its neighbours.
std::vector<uint8_t> pattern(std::size_t length) {
    std::vector<uint8_t> message(length);
    for (std::size_t i = 0; i < length; ++i) {
        // Gives 3, 10, 17 and so on, wrapping from 255 at i = 36 to 6 at i = 37. The sequence
        // repeats only after 256 bytes, so neighbouring 64-byte blocks differ and a skipped or
        // repeated block changes the digest.
        message[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    return message;
}

TEST(Sha1Hasher, MatchesTheStandardsTestVectors) {
    struct Case {
        std::string message;
        const char* digest;
    } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto& c : cases) {
        // The 56-byte message needs a second block for its length, and the million bytes fill
        // exactly 15625 blocks, so their padding takes a block of its own.
        EXPECT_EQ(hexDigest(bytesOf(c.message)), c.digest) << "message of " << c.message.size() << " bytes";
    }
}

// Lengths around the zero fill: 55 bytes leave room for the length in the same block, 56 do not.
const struct {
    std::size_t length;
    const char* digest;
} kBoundaryCases[] = {
    {0, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},   {1, "9842926af7ca0a8cca12604f945414f07b01e13d"},
    {55, "ddf57317ef34bfee3b6df83d359098930eb278bc"},  {56, "a0d492bb0fc889d0eca3bc137066ab6f4f74f369"},
    {57, "11a02dcf95859677a62e75024067c22b165d890f"},  {63, "c55856749bef509bdfe6bfebfc7bf4e793e82132"},
    {64, "bede92be29c3874e1b54ddc77988d606fc857a8e"},  {65, "b05a80522b053d6dc7e0a517d0e70212c7dad11f"},
    {127, "34d5e582029e9b9b85b2febe31da3db7cdabaaea"}, {128, "a09133e6730ffe899efb70204cb5646cd5dc24ee"},
    {1000, "4231a8a50a10fa9758db8ec71fdef855b751048a"},
};

TEST(Sha1Hasher, MatchesAtTheFillBoundaries) {
    for (const auto& c : kBoundaryCases) {
        // For 55 bytes, marker and length give 55 + 1 + 8 = 64, one block. For 56, the marker
        // makes 57, zeros run up to 120 and the length ends at 128, two blocks.
        EXPECT_EQ(hexDigest(pattern(c.length)), c.digest) << c.length << " bytes";
    }
}

TEST(Sha1Hasher, PiecesOfAnySizeGiveTheSameDigest) {
    // The fixed seed makes the same cuts on every run, so a failing round can be repeated.
    std::mt19937 random(1234);
    for (const auto& c : kBoundaryCases) {
        std::vector<uint8_t> message = pattern(c.length);
        for (int round = 0; round < 20; ++round) {
            Sha1Hasher hasher;
            std::size_t at = 0;
            while (at < message.size()) {
                // Pieces of 0 to 70 bytes, so that empty pieces and pieces across blocks both occur.
                std::size_t piece = std::min<std::size_t>(random() % 71, message.size() - at);
                hasher.update(message.data() + at, static_cast<uint32_t>(piece));
                at += piece;
            }
            // An empty update at the end must change neither the count nor the buffer. For the
            // message of length 0 it is the only update, and data() may then be null, which is
            // fine as nothing is read.
            hasher.update(message.data(), 0);
            hasher.finalize();
            char text[41];
            hasher.reportHash(text, 0);
            EXPECT_EQ(std::string(text), c.digest) << c.length << " bytes, round " << round;
        }
    }
}

TEST(Sha1Hasher, ByteAtATimeGivesTheSameDigest) {
    std::vector<uint8_t> message = pattern(1000);
    Sha1Hasher hasher;
    for (uint8_t byte : message) {
        // Here update's loop over whole blocks never runs: each block is completed by its 64th
        // single byte, and 40 bytes are left for finalize to pad.
        hasher.update(&byte, 1);
    }
    hasher.finalize();
    char text[41];
    hasher.reportHash(text, 0);
    EXPECT_STREQ(text, "4231a8a50a10fa9758db8ec71fdef855b751048a");
}

TEST(Sha1Hasher, ResetAllowsASecondMessage) {
    Sha1Hasher hasher;
    auto first = bytesOf("first message");
    hasher.update(first.data(), static_cast<uint32_t>(first.size()));
    hasher.finalize();
    // finalize overwrites state_, so without this call the second message would not start from
    // SHA-1's initial values.
    hasher.reset();
    auto abc = bytesOf("abc");
    hasher.update(abc.data(), 3);
    hasher.finalize();
    char text[41];
    hasher.reportHash(text, 0);
    EXPECT_STREQ(text, "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Sha1Hasher, ReportsInEveryType) {
    Sha1Hasher hasher;
    auto abc = bytesOf("abc");
    hasher.update(abc.data(), 3);
    hasher.finalize();

    // The buffers are filled beyond the text first, so a missing terminator or an overrun shows.
    char hex[64];
    std::memset(hex, 'X', sizeof hex);
    hasher.reportHash(hex, 0);
    EXPECT_EQ(std::strlen(hex), 40u);
    EXPECT_STREQ(hex, "a9993e364706816aba3e25717850c26c9cd0d89d");
    // The terminator belongs at index 40, so index 41 must still hold the fill.
    EXPECT_EQ(hex[41], 'X');

    char decimal[96];
    std::memset(decimal, 'X', sizeof decimal);
    hasher.reportHash(decimal, 1);
    // The same digest byte by byte: a9 is 169, 99 is 153. The longest such text is 20 * 3 digits,
    // 19 blanks and a terminator, 80 characters.
    EXPECT_STREQ(decimal, "169 153 62 54 71 6 129 106 186 62 37 113 120 80 194 108 156 208 216 157");

    for (uint8_t type : {2, 7, 255}) {
        char error[64];
        hasher.reportHash(error, type);
        EXPECT_STREQ(error, "Error: Unknown report type!") << int(type);
    }
}

}  // namespace
