/*
 * Checks that addresses survive parsing and writing, that socket addresses convert to the same
 * form, and that lists match by whole bytes and by single bits.
 */
#include "http/net_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(NetAddress, ParsesAndWritesBothFamilies) {
    struct Case {
        std::string text;
        int family;
        std::string written;
    };
    // The long row shows that text() shortens what was parsed, and the mapped row has to come out
    // as IPv4.
    const std::vector<Case> cases = {
        {"127.0.0.1", AF_INET, "127.0.0.1"},
        {"::1", AF_INET6, "::1"},
        {"[2001:db8::7]", AF_INET6, "2001:db8::7"},
        {"2001:0db8:0000:0000:0000:0000:0000:0007", AF_INET6, "2001:db8::7"},
        {"::ffff:10.1.2.3", AF_INET, "10.1.2.3"},
    };
    for (const Case& c : cases) {
        NetAddress address;
        ASSERT_TRUE(parseNetAddress(c.text, address)) << c.text;
        EXPECT_EQ(address.family, c.family) << c.text;
        EXPECT_EQ(address.text(), c.written) << c.text;
    }
}

TEST(NetAddress, RefusesAnythingButOneAddress) {
    // Near misses: missing parts, a blank at either end, a number above 255, a scope name, a host
    // name, a single bracket. The length 8 keeps the zero byte after the seven characters of
    // 1.2.3.4.
    for (const std::string& text : std::vector<std::string>{"", "127.1", "1.2.3.4 ", " ::1", "1.2.3.256", "::1%lo", "example.org",
                                   std::string("1.2.3.4\0", 8), "[::1", "::1]"}) {
        NetAddress address;
        EXPECT_FALSE(parseNetAddress(text, address)) << text;
    }
}

TEST(NetAddress, TakesTheAddressOfEitherSocketFamily) {
    sockaddr_storage storage{};
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    v6.sin6_family = AF_INET6;
    // Ten zero bytes and two of 0xff form the mapped prefix; the last four bytes then read
    // 192.0.0.9.
    v6.sin6_addr.s6_addr[10] = 0xff;
    v6.sin6_addr.s6_addr[11] = 0xff;
    v6.sin6_addr.s6_addr[12] = 192;
    v6.sin6_addr.s6_addr[15] = 9;
    EXPECT_EQ(addressOf(storage).text(), "192.0.0.9");
    // Without the 0xff bytes the address is no longer mapped and stays IPv6.
    v6.sin6_addr.s6_addr[10] = 0;
    v6.sin6_addr.s6_addr[11] = 0;
    EXPECT_EQ(addressOf(storage).text(), "::192.0.0.9");
    storage.ss_family = AF_UNIX;
    EXPECT_EQ(addressOf(storage).family, 0);
}

TEST(NetAddress, ListsMatchAddressesAndNetworks) {
    std::vector<AddressRange> ranges;
    // Comma, blank, tab and a doubled comma all separate, which leaves five ranges.
    ASSERT_TRUE(parseAddressList("10.0.0.1, 192.168.0.0/16 ::1\t2001:db8::/33,,127.0.0.0/7", ranges));
    ASSERT_EQ(ranges.size(), 5u);
    const auto contains = [&](const char* text) {
        NetAddress address;
        // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros need a function that
        // returns void.
        EXPECT_TRUE(parseNetAddress(text, address)) << text;
        return listContains(ranges, address);
    };
    EXPECT_TRUE(contains("10.0.0.1"));
    EXPECT_FALSE(contains("10.0.0.2"));
    EXPECT_TRUE(contains("192.168.255.1"));
    EXPECT_FALSE(contains("192.169.0.1"));
    EXPECT_TRUE(contains("::1"));
    EXPECT_FALSE(contains("::2"));
    // The 33rd bit is the top bit of the third group: clear in 7fff as in the base, set in 8000.
    EXPECT_TRUE(contains("2001:db8:7fff::1"));
    EXPECT_FALSE(contains("2001:db8:8000::1"));
    // A /7 masks the first byte with 0xfe, so 126 and 127 fall together and 128 does not.
    EXPECT_TRUE(contains("126.1.1.1"));
    EXPECT_FALSE(contains("128.0.0.1"));
    EXPECT_FALSE(contains("::ffff:10.0.0.2"));
    EXPECT_TRUE(contains("::ffff:10.0.0.1"));

    for (const char* bad : {"10.0.0.1/33", "::/129", "10.0.0.1/", "10.0.0.1/x", "localhost"}) {
        EXPECT_FALSE(parseAddressList(bad, ranges)) << bad;
    }
    // An empty text is a valid list without ranges, not a failure.
    ASSERT_TRUE(parseAddressList("", ranges));
    EXPECT_TRUE(ranges.empty());
}

}  // namespace
