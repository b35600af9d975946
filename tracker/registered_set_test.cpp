#include "tracker/registered_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string kHex = "0123456789abcdef0123456789abcdef01234567";
const std::string kBytes("\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67", 20);
const std::string kUrl = "http://t.example:6969/announce";

}  // namespace

// Which trackerAndinfo values register a torrent, for a tracker with its own URL and for "local".
TEST(RegisteredInfoHash, ReadsOnlyRowsRegisteredForTheTracker) {
    struct Case {
        std::string trackerAndinfo;
        std::string tracker;
        bool registered;
    };
    const std::vector<Case> cases = {
        {kUrl + "|" + kHex, kUrl, true},
        {kUrl + "|" + kHex, "local", true},
        {"http://other.example/announce|" + kHex, kUrl, false},
        {"http://other.example/announce|" + kHex, "local", true},
        {"|" + kHex, "local", true},  // registered from a torrent without an announce URL
        {"|" + kHex, kUrl, false},
        {"none", "local", false},
        {"", "local", false},
        {"Fail", "local", false},
        {kUrl + "|", kUrl, false},  // a torrent without an info dictionary
        {kUrl + "|" + kHex.substr(1), kUrl, false},
        {kUrl + "|" + kHex + "0", kUrl, false},
        {kUrl + "|0123456789ABCDEF0123456789abcdef01234567", kUrl, false},
        {kUrl + "|0123456789abcdeg0123456789abcdef01234567", kUrl, false},
        {kUrl + "x|" + kHex, kUrl, false},
        {kUrl.substr(1) + "|" + kHex, kUrl, false},
        {kUrl + "/" + kHex, "local", false},
        {kHex, "local", false},
    };
    for (const Case& c : cases) {
        std::string hash;
        EXPECT_EQ(registeredInfoHash(c.trackerAndinfo, c.tracker, hash), c.registered)
            << c.trackerAndinfo << " for " << c.tracker;
        if (c.registered) {
            EXPECT_EQ(hash, kBytes) << c.trackerAndinfo;
        }
    }
}

// Thousands of hashes through several growths, the all-zero hash, and keys that are never held.
TEST(InfoHashSet, HoldsWhatWasInsertedAndNothingElse) {
    InfoHashSet set;
    std::vector<std::string> inserted;
    for (int i = 0; i < 5000; ++i) {
        std::string hash(20, '\0');
        for (int b = 0; b < 20; ++b) hash[b] = static_cast<char>((i * 2654435761u >> (b % 4 * 8)) + b);
        inserted.push_back(hash);
        EXPECT_TRUE(set.insert(hash));
        EXPECT_FALSE(set.insert(hash));
    }
    EXPECT_TRUE(set.insert(std::string(20, '\0')));
    EXPECT_EQ(set.size(), 5001u);
    for (const std::string& hash : inserted) EXPECT_TRUE(set.contains(hash));
    EXPECT_TRUE(set.contains(std::string(20, '\0')));
    EXPECT_EQ(set.hashes().size(), 5001u);

    std::string absent = inserted.front();
    absent[19] ^= 1;
    EXPECT_FALSE(set.contains(absent));
    for (const std::string& key : {std::string(), std::string(19, 'a'), inserted.front() + "x"}) {
        EXPECT_FALSE(set.insert(key));
        EXPECT_FALSE(set.contains(key));
    }
    EXPECT_FALSE(InfoHashSet().contains(inserted.front()));
    EXPECT_FALSE(InfoHashSet().contains(std::string(20, '\0')));

    InfoHashSet same;
    for (auto it = inserted.rbegin(); it != inserted.rend(); ++it) same.insert(*it);
    EXPECT_FALSE(same == set);
    same.insert(std::string(20, '\0'));
    EXPECT_TRUE(same == set);
}

TEST(RegisteredFile, RoundTripsInByteOrder) {
    InfoHashSet hashes = {kBytes, std::string(20, '\xff'), std::string(20, '\0')};
    const std::string bytes = encodeRegisteredFile(hashes);
    EXPECT_EQ(bytes, std::string(40, '0') + "\n" + kHex + "\n" + std::string(40, 'f') + "\n");
    InfoHashSet read = {std::string(20, 'x')};
    ASSERT_TRUE(decodeRegisteredFile(bytes, read));
    EXPECT_EQ(read, hashes);

    ASSERT_TRUE(decodeRegisteredFile("", read));
    EXPECT_TRUE(read.empty());
    EXPECT_EQ(encodeRegisteredFile(read), "");
}

TEST(RegisteredFile, DamagedFileKeepsNothing) {
    for (const std::string& bytes : std::vector<std::string>{kHex, kHex + "\n" + kHex.substr(2) + "\n", kHex + "\n\n",
                                    kHex + "\r\n", kHex + "\nzz" + kHex.substr(2) + "\n"}) {
        InfoHashSet read;
        EXPECT_FALSE(decodeRegisteredFile(bytes, read)) << bytes;
        EXPECT_TRUE(read.empty()) << bytes;
    }
}
