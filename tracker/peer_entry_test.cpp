/*
 * Builds an IPv4, an IPv6 and a kept dictionary entry and compares each output form with its exact
 * bytes, then checks which entries a client of one address family can use. The second test is a
 * table of cases, each asked for all three values of PeerReach.
 */
#include "tracker/peer_entry.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kId = "-AB0001-0123456789ab";

TEST(PeerEntry, WritesEachForm) {
    std::string ipv4;
    // The length is given because the address holds a zero byte, at which a plain literal would
    // end.
    appendAddressEntry(ipv4, std::string("\xc0\x00\x02\x07", 4), 6881, kId);
    std::string ipv6;
    // 4 + 11 + 1 bytes make the 16 of 2001:db8::1.
    appendAddressEntry(ipv6, std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01", 51413, kId);
    std::string kept;
    appendDictionaryEntry(kept, "d2:ip8:hostname7:peer id20:" + kId + "4:porti1ee");

    std::string out;
    appendAsDictionary(out, ipv4, true);
    EXPECT_EQ(out, "d2:ip9:192.0.2.77:peer id20:" + kId + "4:porti6881ee");
    // The functions append, so the output is cleared between forms.
    out.clear();
    appendAsDictionary(out, ipv4, false);
    EXPECT_EQ(out, "d2:ip9:192.0.2.74:porti6881ee");
    out.clear();
    appendAsDictionary(out, ipv6, true);
    EXPECT_EQ(out, "d2:ip11:2001:db8::17:peer id20:" + kId + "4:porti51413ee");
    out.clear();
    appendAsDictionary(out, kept, true);
    EXPECT_EQ(out, "d2:ip8:hostname7:peer id20:" + kId + "4:porti1ee");
    // The fault this guards against: no_peer_id=1 still sent the id of a record kept whole.
    out.clear();
    appendAsDictionary(out, kept, false);
    EXPECT_EQ(out, "d2:ip8:hostname4:porti1ee");

    std::string peers;
    std::string peers6;
    // The IPv4 entry comes twice to show that entries are added one after another: 2 * 6 = 12
    // bytes. Port 6881 is 0x1ae1 and 51413 is 0xc8d5, high byte first. The kept entry leaves both
    // strings as they were.
    for (const std::string& entry : {ipv4, ipv6, kept, ipv4}) appendAsCompact(peers, peers6, entry);
    EXPECT_EQ(peers, std::string("\xc0\x00\x02\x07\x1a\xe1\xc0\x00\x02\x07\x1a\xe1", 12));
    EXPECT_EQ(peers6, std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01\xc8\xd5");
}

TEST(PeerEntry, AClientOfOneFamilyReachesOnlyItsOwnAtAPort) {
    const std::string kId = "-XX0001-abcdefghijkl";
    const std::string v6Address = std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01";
    const auto address = [&](std::string_view bytes, std::uint16_t port) {
        std::string entry;
        appendAddressEntry(entry, bytes, port, kId);
        return entry;
    };
    const auto dictionary = [&](std::string_view ip, std::string_view port) {
        // `port` brings its own key and closing "e", so an empty one leaves the port out of the
        // dictionary altogether.
        return "d2:ip" + std::to_string(ip.size()) + ":" + std::string(ip) + "7:peer id20:" + kId + std::string(port) + "e";
    };
    std::string kept;
    appendDictionaryEntry(kept, dictionary("hostname", "4:porti1e"));
    const struct {
        const char* name;
        std::string entry;
        bool addressEntry;
        bool ipv4, ipv6;  // reachable by a client of that family
    } cases[] = {
        {"IPv4 entry", address(std::string_view("\xc0\x00\x02\x07", 4), 6881), true, true, false},
        {"IPv6 entry", address(v6Address, 51413), true, false, true},
        {"IPv4 entry at port 0", address(std::string_view("\xc0\x00\x02\x07", 4), 0), true, false, false},
        {"kept record", kept, true, false, false},
        {"IPv4 dictionary", dictionary("192.0.2.7", "4:porti6881e"), false, true, false},
        {"IPv6 dictionary", dictionary("2001:db8::1", "4:porti6881e"), false, false, true},
        {"dictionary at port 0", dictionary("192.0.2.7", "4:porti0e"), false, false, false},
        {"dictionary without port", dictionary("192.0.2.7", ""), false, false, false},
        {"dictionary of a host name", dictionary("hostname", "4:porti1e"), false, false, false},
        {"dictionary without ip", "d7:peer id20:" + kId + "4:porti1ee", false, false, false},
    };
    for (const auto& c : cases) {
        // With PeerReach::Any even the rows without an ip or a port pass, since the entry is not
        // looked into.
        EXPECT_TRUE(reachableEntry(c.entry, c.addressEntry, PeerReach::Any)) << c.name;
        EXPECT_EQ(reachableEntry(c.entry, c.addressEntry, PeerReach::Ipv4), c.ipv4) << c.name;
        EXPECT_EQ(reachableEntry(c.entry, c.addressEntry, PeerReach::Ipv6), c.ipv6) << c.name;
    }
}

}  // namespace
