/*
 * Checks Sha1 against known digests, against itself with the message fed in different pieces, and
 * at lengths where the padding changes shape.
 */
#include "torrentreader/sha1.h"

#include <gtest/gtest.h>

#include <string>

namespace torrentreader {
namespace {

TEST(Sha1, MatchesPublishedVectors) {
    struct Case {
        std::string message;
        const char* digest;
    };
    // The million-letter message is exactly 15625 blocks, so nothing is left pending and the
    // padding forms a block of its own.
    const Case cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const Case& c : cases) EXPECT_EQ(Sha1::hex(Sha1::of(c.message)), c.digest) << c.message.size();
}

TEST(Sha1, GivesTheSameDigestHoweverTheMessageIsSplit) {
    std::string message;
    for (int i = 0; i < 200; ++i) message.push_back(static_cast<char>(i * 7));
    const Sha1::Digest whole = Sha1::of(message);
    // Cuts run from 0 to 200 inclusive, which covers an empty first or second piece as well as
    // cuts at 64 and 128.
    for (size_t cut = 0; cut <= message.size(); ++cut) {
        Sha1 sha;
        sha.update(std::string_view(message).substr(0, cut));
        sha.update(std::string_view(message).substr(cut));
        ASSERT_EQ(sha.finish(), whole) << cut;
    }
    Sha1 bytewise;
    // Fed one byte at a time, the blocks are assembled in pending_ and none is hashed straight
    // from the input.
    for (char c : message) bytewise.update(std::string_view(&c, 1));
    EXPECT_EQ(bytewise.finish(), whole);
}

TEST(Sha1, PadsMessagesAroundTheBlockBoundary) {
    // Lengths 55, 56 and 64 put the length field in the same or the next block.
    EXPECT_EQ(Sha1::hex(Sha1::of(std::string(55, 'a'))), "c1c8bbdc22796e28c0e15163d20899b65621d65a");
    EXPECT_EQ(Sha1::hex(Sha1::of(std::string(56, 'a'))), "c2db330f6083854c99d4b5bfb6e8f29f201be699");
    EXPECT_EQ(Sha1::hex(Sha1::of(std::string(64, 'a'))), "0098ba824b5c16427bd7a1122a5a442a25ec644d");
}

}  // namespace
}  // namespace torrentreader
