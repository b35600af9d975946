#include "tracker/peer_entry.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kId = "-AB0001-0123456789ab";

TEST(PeerEntry, WritesEachForm) {
    std::string ipv4;
    appendAddressEntry(ipv4, std::string("\xc0\x00\x02\x07", 4), 6881, kId);
    std::string ipv6;
    appendAddressEntry(ipv6, std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01", 51413, kId);
    std::string kept;
    appendDictionaryEntry(kept, "d2:ip8:hostname7:peer id20:" + kId + "4:porti1ee");

    std::string out;
    appendAsDictionary(out, ipv4, true);
    EXPECT_EQ(out, "d2:ip9:192.0.2.77:peer id20:" + kId + "4:porti6881ee");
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
    for (const std::string& entry : {ipv4, ipv6, kept, ipv4}) appendAsCompact(peers, peers6, entry);
    EXPECT_EQ(peers, std::string("\xc0\x00\x02\x07\x1a\xe1\xc0\x00\x02\x07\x1a\xe1", 12));
    EXPECT_EQ(peers6, std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01\xc8\xd5");
}

}  // namespace
