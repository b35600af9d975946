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

TEST(RegisteredFile, RoundTripsInByteOrder) {
    InfoHashSet hashes = {kBytes, std::string(20, '\xff'), std::string(20, '\0')};
    const std::string bytes = encodeRegisteredFile(hashes);
    EXPECT_EQ(bytes, std::string(40, '0') + "\n" + kHex + "\n" + std::string(40, 'f') + "\n");
    InfoHashSet read = {"left over"};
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
