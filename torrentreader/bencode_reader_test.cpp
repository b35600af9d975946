/*
 * Tests the bencode reader from three sides: a table of inputs with the status expected for each,
 * hand-written values read back through the accessors and cursors, and random values that must
 * parse whole but be reported as truncated at every shorter length. The tests share statusOf,
 * which drops the parsed value and keeps only the status.
 */
#include "torrentreader/bencode_reader.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace torrentreader {
namespace {

DecodeStatus statusOf(std::string_view input) {
    BValue v;
    return BValue::parse(input, v).status;
}

TEST(BencodeReader, ClassifiesInputs) {
    struct Case {
        std::string input;
        DecodeStatus status;
    };
    // The long integers sit on both sides of the int64_t limits: 9223372036854775807 and
    // -9223372036854775808 pass, and one step further out is invalid. A bare 12 is truncated, not
    // invalid, because it could still become a string length.
    const std::vector<Case> cases = {
        {"i0e", DecodeStatus::Complete},
        {"i-7e", DecodeStatus::Complete},
        {"i9223372036854775807e", DecodeStatus::Complete},
        {"i-9223372036854775808e", DecodeStatus::Complete},
        {"0:", DecodeStatus::Complete},
        {"4:spam", DecodeStatus::Complete},
        {"le", DecodeStatus::Complete},
        {"de", DecodeStatus::Complete},
        {"l4:spami42ee", DecodeStatus::Complete},
        {"d3:bar4:spam3:fooi42ee", DecodeStatus::Complete},
        {"", DecodeStatus::Truncated},
        {"i12", DecodeStatus::Truncated},
        {"5:spam", DecodeStatus::Truncated},
        {"l4:spam", DecodeStatus::Truncated},
        {"d3:bar", DecodeStatus::Truncated},
        {"12", DecodeStatus::Truncated},
        {"i9223372036854775808e", DecodeStatus::Invalid},
        {"i-9223372036854775809e", DecodeStatus::Invalid},
        {"i99999999999999999999999e", DecodeStatus::Invalid},
        {"ie", DecodeStatus::Invalid},
        {"i-e", DecodeStatus::Invalid},
        {"i-0e", DecodeStatus::Invalid},
        {"i03e", DecodeStatus::Invalid},
        {"i1.5e", DecodeStatus::Invalid},
        {"04:spam", DecodeStatus::Invalid},
        {"4spam", DecodeStatus::Invalid},
        {"99999999999999999999999:x", DecodeStatus::Invalid},
        {"x", DecodeStatus::Invalid},
        {"-3:abc", DecodeStatus::Invalid},
        {"di1ei2ee", DecodeStatus::Invalid},
        {"d3:foo1:a3:bar1:be", DecodeStatus::Invalid},
        {"d3:foo1:a3:foo1:be", DecodeStatus::Invalid},
        {"i1ei2e", DecodeStatus::Invalid},
        {"4:spam\n", DecodeStatus::Invalid},
        {"e", DecodeStatus::Invalid},
    };
    for (const Case& c : cases) EXPECT_EQ(statusOf(c.input), c.status) << c.input;
}

TEST(BencodeReader, ReportsWhereTheProblemIs) {
    BValue v;
    const DecodeResult r = BValue::parse("d3:bar4:spam3:bar4:eggse", v);
    EXPECT_EQ(r.status, DecodeStatus::Invalid);
    // The d takes 1 byte, 3:bar takes 5 and 4:spam takes 6, so the repeated key starts at offset
    // 12.
    EXPECT_EQ(r.offset, 12u);
    EXPECT_FALSE(r.reason.empty());
    // A failed parse must leave the output value as it was, here still None.
    EXPECT_TRUE(v.isNone());
}

TEST(BencodeReader, RefusesNestingPastTheBoundWithoutRecursingFurther) {
    const std::string atBound = std::string(kMaxDepth, 'l') + std::string(kMaxDepth, 'e');
    EXPECT_EQ(statusOf(atBound), DecodeStatus::Complete);
    const std::string tooDeep = std::string(kMaxDepth + 1, 'l') + std::string(kMaxDepth + 1, 'e');
    EXPECT_EQ(statusOf(tooDeep), DecodeStatus::Invalid);
    // These lists are never closed, so a scan that reached the end would say Truncated. Invalid
    // shows that the depth bound stopped it first.
    EXPECT_EQ(statusOf(std::string(1000000, 'l')), DecodeStatus::Invalid);
}

TEST(BencodeReader, ReadsIntegersAndStrings) {
    BValue v;
    int64_t i = 0;
    ASSERT_EQ(BValue::parse("i-9223372036854775808e", v).status, DecodeStatus::Complete);
    ASSERT_TRUE(v.integer(i));
    EXPECT_EQ(i, INT64_MIN);
    std::string_view s;
    EXPECT_FALSE(v.string(s));

    // The explicit size of 7 is needed because building the string from the literal alone would
    // stop at the zero byte. The content also holds a colon, which must not be taken for the one
    // after the length.
    const std::string withZero("5:a\0b:c", 7);
    ASSERT_EQ(BValue::parse(withZero, v).status, DecodeStatus::Complete);
    ASSERT_TRUE(v.string(s));
    EXPECT_EQ(s, std::string_view("a\0b:c", 5));
    EXPECT_FALSE(v.integer(i));
}

TEST(BencodeReader, FindsKeysAndWalksItems) {
    const std::string input = "d1:ai1e1:bl1:x1:yd1:zi2eee1:c0:e";
    BValue root;
    ASSERT_EQ(BValue::parse(input, root).status, DecodeStatus::Complete);
    EXPECT_EQ(root.kind(), BValue::Kind::Dictionary);
    EXPECT_EQ(root.find("b").raw(), "l1:x1:yd1:zi2eee");
    EXPECT_EQ(root.find("c").raw(), "0:");
    // The key bb sorts between b and c, so the search gives up on reaching c.
    EXPECT_TRUE(root.find("bb").isNone());
    // The value of b is a list, and a lookup in anything but a dictionary gives None.
    EXPECT_TRUE(root.find("b").find("x").isNone());

    std::vector<std::string> seen;
    BValue::Cursor cursor = root.find("b").items();
    BValue item;
    while (cursor.next(item)) seen.emplace_back(item.raw());
    // The nested dictionary comes back as one item, with its own closing e included.
    EXPECT_EQ(seen, (std::vector<std::string>{"1:x", "1:y", "d1:zi2ee"}));

    std::vector<std::string> keys;
    BValue::Cursor entries = root.items();
    std::string_view key;
    BValue value;
    while (entries.next(key, value)) keys.emplace_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c"}));
}

// Canonical random values: every one must parse, and every proper prefix of one must be reported
// as cut short rather than invalid or complete.
std::string randomValue(std::mt19937& rng, int depth) {
    // Below depth 3 only integers and strings are drawn, which ends the recursion and keeps the
    // nesting far under kMaxDepth.
    const int kind = depth > 3 ? static_cast<int>(rng() % 2) : static_cast<int>(rng() % 4);
    switch (kind) {
        case 0: {
            // Both draws are widened before subtracting, so negative numbers occur too.
            const int64_t n = static_cast<int64_t>(rng()) - static_cast<int64_t>(rng());
            return "i" + std::to_string(n) + "e";
        }
        case 1: {
            std::string s(rng() % 6, '\0');
            // Any byte may appear, including e, digits and colons, so the end of a string can be
            // found only from its length.
            for (char& c : s) c = static_cast<char>(rng() % 256);
            return std::to_string(s.size()) + ":" + s;
        }
        case 2: {
            std::string out = "l";
            for (unsigned n = rng() % 4; n > 0; --n) out += randomValue(rng, depth + 1);
            return out + "e";
        }
        default: {
            std::string out = "d";
            // Draws n once and counts k upwards, so the keys k0, k1 and k2 come out ascending and
            // distinct, as the parser demands.
            for (unsigned n = rng() % 4, k = 0; k < n; ++k) {
                const std::string key = "k" + std::to_string(k);
                out += std::to_string(key.size()) + ":" + key + randomValue(rng, depth + 1);
            }
            return out + "e";
        }
    }
}

TEST(BencodeReader, RandomValuesParseAndTheirPrefixesAreTruncated) {
    // A fixed seed repeats the same values in each run, so a failure can be reproduced.
    std::mt19937 rng(12345);
    for (int round = 0; round < 300; ++round) {
        const std::string value = randomValue(rng, 0);
        BValue v;
        ASSERT_EQ(BValue::parse(value, v).status, DecodeStatus::Complete) << value;
        EXPECT_EQ(v.raw(), value);
        // Starts with the empty prefix and stops one byte short of the whole. A value is complete
        // only with its last byte, so no prefix can pass as a shorter value.
        for (size_t cut = 0; cut < value.size(); ++cut) {
            ASSERT_EQ(statusOf(std::string_view(value).substr(0, cut)), DecodeStatus::Truncated)
                << value << " cut at " << cut;
        }
    }
}

}  // namespace
}  // namespace torrentreader
