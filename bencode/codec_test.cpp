#include "bencode/codec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include "base/run_state.h"
#include "bencode/reference_decoder.h"

namespace {

const char kMissingValueLine[] = "error decoding dictionary - last kv-pair missing value, ignoring last kv-pair";

int countOf(const std::string& haystack, const std::string& needle) {
    int count = 0;
    for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

// Decodes while counting the "missing value" log lines on the console.
std::unique_ptr<Atom> decodeCounting(std::string_view input, int& missingValues) {
    testing::internal::CaptureStdout();
    std::unique_ptr<Atom> atom = decode(input);
    missingValues = countOf(testing::internal::GetCapturedStdout(), kMissingValueLine);
    return atom;
}

TEST(Decode, FollowsTheFormatAndItsLeniencies) {
    struct Case {
        std::string input;
        std::optional<std::string> encoded;  // encode of the result, or none for null
        int missingValues = 0;
    } cases[] = {
        {"d3:bar4:spam3:fooi42ee", "d3:bar4:spam3:fooi42ee"},
        {"d1:bi1e1:ai2ee", "d1:ai2e1:bi1ee"},
        {"d1:ai1e1:ai2ee", "d1:ai2ee"},
        {"d1:ai1e1:be", "d1:ai1ee", 1},
        {"d1:ai1e1:b", std::nullopt},
        {"l", std::nullopt},
        {"li12", std::nullopt},
        {"di1ei2ee", std::nullopt},
        {"dli1ee1:ae", std::nullopt},
        {"le", "le"},
        {"de", "de"},
        {"0:", "0:"},
        {"i-3e", "i-3e"},
        {"i1eXYZ", "i1e"},
        {"i12", std::nullopt},
        {"3xabc", "3:abc"},
        {"5:abc", "3:abc"},
        {"i042e", "i42e"},
        {"li042ei1ee", "li42ee"},
        {"i4294967296e", "i4294967296e"},
        {"i-9223372036854775808e", "i-9223372036854775808e"},
        {"", std::nullopt},
        {"x", std::nullopt},
        {"e", std::nullopt},
        {"-1", std::nullopt},
        {"12", std::nullopt},
        // Integers: no digits read as 0, sign and white space as a C reader takes them, out of
        // range saturates.
        {"ie", "i0e"},
        {"i-e", "i0e"},
        {"i+5e", "i5e"},
        {"i \t7e", "i7e"},
        {"i12abce", "i12e"},
        {"i99999999999999999999e", "i9223372036854775807e"},
        {"i-99999999999999999999e", "i-9223372036854775808e"},
        {"i" + std::string(50, '0') + "7e", "i7e"},
        // Strings: any separator, length prefixes with leading zeros or beyond the input.
        {"03:abc", "3:abc"},
        {"99999999999999999999:ab", "2:ab"},
        {std::string("4:a\0bc", 6), std::string("4:a\0bc", 6)},
        // A dictionary ends where a key lacks its value.
        {"d1:ai1e1:bei5e", "d1:ai1ee", 1},
        // The next element is looked for where the canonical encoding of the previous one ends: the
        // dictionary below took 14 bytes but, with its repeated key, encodes in 8.
        {"ld1:ai1e1:ai2eee", std::nullopt},
        {"ld1:a4:abee1:a1:yee", "ld1:a1:yee"},
        // After an ignored pair the dictionary counts without it: "d1:ae" encodes in 2 bytes.
        {"ld1:aei7ee", std::nullopt, 1},
        {"ld1:aeei7ee", std::nullopt, 1},
        {"ld10:eeeeeeeeeee", "lde0:e", 1},
        {"ll", std::nullopt},
        {"lie", std::nullopt},
    };
    for (const auto& c : cases) {
        int missingValues = 0;
        std::unique_ptr<Atom> atom = decodeCounting(c.input, missingValues);
        if (c.encoded) {
            ASSERT_TRUE(atom) << "input " << c.input;
            EXPECT_EQ(encode(*atom), *c.encoded) << "input " << c.input;
        } else {
            EXPECT_FALSE(atom) << "input " << c.input << " gave " << encode(*atom);
        }
        EXPECT_EQ(missingValues, c.missingValues) << "input " << c.input;

        int referenceMissing = 0;
        std::unique_ptr<Atom> expected = reference::decode(c.input, referenceMissing);
        EXPECT_EQ(bool(expected), bool(atom)) << "input " << c.input;
        if (expected && atom) {
            EXPECT_EQ(encode(*expected), encode(*atom)) << "input " << c.input;
        }
        EXPECT_EQ(referenceMissing, missingValues) << "input " << c.input;
    }
}

TEST(Decode, IntegersAreAlwaysLong) {
    for (const char* input : {"i1e", "i-2147483648e", "i4294967296e"}) {
        std::unique_ptr<Atom> atom = decode(input);
        ASSERT_TRUE(atom);
        EXPECT_TRUE(atom->isLong()) << input;
    }
    EXPECT_EQ(static_cast<AtomLong&>(*decode("i4294967296e")).value(), 4294967296LL);
}

TEST(Decode, DecodedDictionaryIsSearchable) {
    std::unique_ptr<Atom> atom = decode("d8:announce3:url4:infod4:name1:x6:lengthi5eee");
    ASSERT_TRUE(atom && atom->isDictionary());
    auto& top = static_cast<AtomDictionary&>(*atom);
    ASSERT_NE(top.getItem("info"), nullptr);
    auto& info = static_cast<AtomDictionary&>(*top.getItem("info"));
    EXPECT_EQ(encode(info), "d6:lengthi5e4:name1:xe");
    EXPECT_EQ(top.getItem("missing"), nullptr);
}

TEST(Decode, NestingIsBoundedAtTheMaximumDepth) {
    auto nested = [](int depth) { return std::string(depth, 'l') + std::string(depth, 'e'); };
    std::unique_ptr<Atom> deepest = decode(nested(kMaxDecodeDepth));
    ASSERT_TRUE(deepest);
    EXPECT_EQ(encode(*deepest), nested(kMaxDecodeDepth));
    EXPECT_FALSE(decode(nested(kMaxDecodeDepth + 1)));
    // Far deeper input must give null, not exhaust the stack.
    EXPECT_FALSE(decode(std::string(1000000, 'l')));
    EXPECT_FALSE(decode(std::string(500000, 'd') + "1:a"));
}

TEST(Decode, LenientInputIsReadInLinearTime) {
    // Each input starts a new element inside a long run of digits or zeros again and again; scanning
    // the run afresh each time would take hours, so a fault shows as a test time-out.
    const std::size_t n = 1'000'000;
    std::string pairs;
    for (std::size_t i = 0; i < n / 2; ++i) {
        pairs += "i1";
    }
    const struct {
        std::string input;
        bool decodes;
    } cases[] = {
        {"l1" + std::string(n, '0') + ":", false},
        // An integer 0, then empty strings inside the zeros, then the closing "e".
        {"li" + std::string(n, '0') + "e", true},
        {"l" + std::string(n, '5') + "x", false},
        {"l" + pairs + "e", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bool(decode(c.input)), c.decodes) << c.input.substr(0, 8);
    }
}

// Random trees of every kind, for round trips and length checks.
std::unique_ptr<Atom> randomTree(std::mt19937& random, int depth) {
    int kind = static_cast<int>(random() % (depth > 4 ? 3 : 5));
    switch (kind) {
        case 0:
            return std::make_unique<AtomInt>(static_cast<int32_t>(random()));
        case 1:
            return std::make_unique<AtomLong>(static_cast<int64_t>((uint64_t{random()} << 32) | random()) >> (random() % 64));
        case 2: {
            std::string bytes(random() % 30, '\0');
            for (char& b : bytes) {
                b = static_cast<char>(random());
            }
            return std::make_unique<AtomString>(bytes);
        }
        case 3: {
            auto list = std::make_unique<AtomList>();
            for (int i = static_cast<int>(random() % 6); i > 0; --i) {
                list->addItem(randomTree(random, depth + 1));
            }
            return list;
        }
        default: {
            auto dictionary = std::make_unique<AtomDictionary>();
            for (int i = static_cast<int>(random() % 6); i > 0; --i) {
                std::string key(random() % 4, 'a');
                for (char& b : key) {
                    b = static_cast<char>('a' + random() % 3);
                }
                dictionary->setItem(key, randomTree(random, depth + 1));
            }
            return dictionary;
        }
    }
}

TEST(Codec, RandomTreesRoundTripAndMeasureTheirEncoding) {
    std::mt19937 random(20240601);
    for (int round = 0; round < 2000; ++round) {
        std::unique_ptr<Atom> tree = randomTree(random, 0);
        std::string bytes = encode(*tree);
        ASSERT_EQ(tree->encodedLength(), bytes.size()) << tree->toText();
        std::unique_ptr<Atom> decoded = decode(bytes);
        ASSERT_TRUE(decoded) << bytes;
        EXPECT_EQ(encode(*decoded), bytes);
        EXPECT_EQ(decoded->encodedLength(), bytes.size());
        EXPECT_EQ(encode(*tree->clone()), bytes);

        std::string appended = "x";
        encodeTo(*tree, appended);
        EXPECT_EQ(appended, "x" + bytes);
    }
}

// The fixed keys of the tracker's writers come out as the encoder writes the same strings, across
// the step from one length digit to two.
TEST(Codec, FixedKeysAreEncodedAsStrings) {
    static constexpr BencodedKey kEmpty("");
    static constexpr BencodedKey kIp("ip");
    static constexpr BencodedKey kPeerId("peer id");
    static constexpr BencodedKey kNine("123456789");
    static constexpr BencodedKey kDownloaded("downloaded");
    const std::string_view texts[] = {kEmpty.text(), kIp.text(), kPeerId.text(), kNine.text(), kDownloaded.text()};
    const char* keys[] = {"", "ip", "peer id", "123456789", "downloaded"};
    for (std::size_t i = 0; i < std::size(keys); ++i) {
        EXPECT_EQ(texts[i], encode(AtomString(keys[i]))) << keys[i];
    }
    static_assert(kDownloaded.text() == "10:downloaded");
}

TEST(Codec, MutatedInputsDecodeAsTheRulesSay) {
    // Canonical encodings with a few bytes changed exercise the lenient paths; the literal
    // transcription of the rules must agree with the real decoder on every one.
    std::mt19937 random(77);
    const char alphabet[] = "ilde0123456789:-+ x";
    for (int round = 0; round < 3000; ++round) {
        std::string bytes = encode(*randomTree(random, 0));
        for (int edits = static_cast<int>(random() % 4); edits >= 0 && !bytes.empty(); --edits) {
            bytes[random() % bytes.size()] = alphabet[random() % (sizeof alphabet - 1)];
        }
        int missing = 0;
        int referenceMissing = 0;
        std::unique_ptr<Atom> atom = decodeCounting(bytes, missing);
        std::unique_ptr<Atom> expected = reference::decode(bytes, referenceMissing);
        ASSERT_EQ(bool(atom), bool(expected)) << bytes;
        if (atom) {
            EXPECT_EQ(encode(*atom), encode(*expected)) << bytes;
        }
        EXPECT_EQ(missing, referenceMissing) << bytes;

        // Read pair by pair, a dictionary comes out the same, a later pair replacing an earlier.
        AtomDictionary pairs;
        testing::internal::CaptureStdout();
        const bool read = decodeDictionaryPairs(
            bytes, [&](std::string_view key, std::unique_ptr<Atom> value) { pairs.setItem(key, std::move(value)); });
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(read, atom && atom->isDictionary()) << bytes;
        if (read) {
            EXPECT_EQ(encode(pairs), encode(*atom)) << bytes;
        }
    }
}

TEST(DecodeFile, ReadsTheWholeFileAsBytes) {
    char path[] = "/tmp/codec_test_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string content("d4:data5:a\0\r\nb4:sizei5ee", 24);
    {
        std::ofstream out(path, std::ios::binary);
        out << content;
    }
    std::unique_ptr<Atom> atom = decodeFile(path);
    ASSERT_TRUE(atom);
    EXPECT_EQ(encode(*atom), content);

    { std::ofstream truncate(path, std::ios::binary | std::ios::trunc); }
    EXPECT_FALSE(decodeFile(path));
    std::remove(path);
    EXPECT_FALSE(decodeFile(path));
}

}  // namespace

namespace {

// The fault this guards against: nested lists and dictionaries with long zero-padded length
// prefixes end, by their canonical lengths, before the bytes they read, so each level was read
// again from every start inside it; 2,327 bytes built over a million values before being refused.
// Each list and dictionary is now measured once per start and depth, and only built once it can be.
TEST(Decode, NestedLenientInputIsReadOncePerStart) {
    std::ifstream file(std::string(VOSSA_SOURCE_DIR) + "/fuzz/corpus/bencode/slow-nested-lenient", std::ios::binary);
    ASSERT_TRUE(file);
    const std::string input((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    int missingValues = 0;
    // What the literal rules give, run once (they take seconds on it): no value, three lines.
    EXPECT_EQ(decodeCounting(input, missingValues), nullptr);
    EXPECT_EQ(missingValues, 3);
}

// Input whose elements are read again and again gives what the literal rules give (a tree far
// larger than its input is refused by both).
TEST(Decode, InputReadAgainAndAgainDecodesAsTheRulesSay) {
    // Each "l00:" opens a list whose first element, "00:", counts as two bytes ("0:"), so the next
    // element starts at the second "0" and reads the rest again.
    for (int nesting : {4, 16, 64}) {
        std::string input;
        for (int i = 0; i < nesting; ++i) input += "l0";
        input += std::string(static_cast<std::size_t>(nesting), 'e');
        int missingValues = 0;
        const std::unique_ptr<Atom> atom = decodeCounting(input, missingValues);
        int referenceMissing = 0;
        const std::unique_ptr<Atom> expected = reference::decode(input, referenceMissing);
        EXPECT_EQ(bool(atom), bool(expected)) << input;
        if (atom && expected) {
            EXPECT_EQ(encode(*atom), encode(*expected)) << input;
        }
    }
}

}  // namespace
