/*
 * Checks the peer table, the peers of a single torrent and their state file form. Two tests make
 * thousands of random changes and compare the result with a std::map given the same changes; their
 * generators have fixed seeds, so a failure repeats. The others compare encoded bytes and address
 * texts with expected values, above all at the borders where a compact record no longer fits and
 * the dictionary or wider amounts must be kept.
 */
#include "tracker/peer_table.h"
#include "tracker/peer_table_state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bencode/codec.h"

namespace {

// A 20-byte id with the raw bytes of `n` at 12 to 15, so different numbers give different ids.
// Their order is that of the bytes in memory, not of the numbers.
std::string idOf(uint32_t n) {
    std::string id = "-TT0001-";
    id.resize(20, '0');
    std::memcpy(id.data() + 12, &n, sizeof n);
    return id;
}

// A record with just the five keys of the compact form. The default of -3 for uploaded also puts a
// negative amount through the encoding.
std::unique_ptr<AtomDictionary> record(const std::string& ip, int64_t port, int64_t left, int64_t uploaded = -3,
                                       int64_t downloaded = 7) {
    auto fields = std::make_unique<AtomDictionary>();
    fields->setItem("downloaded", std::make_unique<AtomLong>(downloaded));
    fields->setItem("ip", std::make_unique<AtomString>(ip));
    fields->setItem("left", std::make_unique<AtomLong>(left));
    fields->setItem("port", std::make_unique<AtomLong>(port));
    fields->setItem("uploaded", std::make_unique<AtomLong>(uploaded));
    return fields;
}

}  // namespace

TEST(PeerTable, CanonicalAddressesOnly) {
    struct Case {
        std::string_view text;
        bool canonical;
    };
    // Canonical means the text that ipText would give back, so leading zeros, blanks and a
    // trailing dot are refused. The last case needs its length of 8 spelled out, or the view would
    // end before the zero byte.
    const Case cases[] = {
        {"0.0.0.0", true},      {"255.255.255.255", true}, {"10.0.0.1", true},    {"010.0.0.1", false},
        {"256.0.0.1", false},   {"1.2.3", false},          {"1.2.3.4.", false},   {"1.2.3.4 ", false},
        {"1..3.4", false},      {"::1", false},            {"", false},           {"1.2.3.1000", false},
        {"1.2.3.04", false},    {std::string_view("1.2.3.4\0", 8), false},
    };
    for (const Case& c : cases) {
        uint32_t ip = 0;
        EXPECT_EQ(parseCanonicalIp(c.text, ip), c.canonical) << c.text;
        if (c.canonical) {
            EXPECT_EQ(ipText(ip), c.text);
        }
    }
}

// Records that the compact form cannot hold keep their dictionary, so every state file is written
// back byte for byte.
TEST(PeerTable, StateIsWrittenBackByteForByte) {
    AtomDictionary state;
    auto peers = std::make_unique<AtomDictionary>();
    peers->setItem(idOf(1), record("10.0.0.1", 6881, 0));
    // Kept whole: the leading zero would be lost if the address were stored in binary.
    peers->setItem(idOf(2), record("010.0.0.1", 6881, 5));
    peers->setItem(idOf(3), record("::1", 1, 5));
    // Kept whole, as 70000 does not fit a 16-bit port.
    peers->setItem(idOf(4), record("10.0.0.4", 70000, 5));
    peers->setItem(idOf(5), record("10.0.0.5", 1, std::numeric_limits<int64_t>::max()));
    // A sixth key makes this record one to keep whole.
    auto extra = record("10.0.0.6", 2, 0);
    extra->setItem("nat", std::make_unique<AtomLong>(1));
    peers->setItem(idOf(6), std::move(extra));
    // Only three of the five keys, so this one is kept as well.
    auto bare = std::make_unique<AtomDictionary>();
    bare->setItem("ip", std::make_unique<AtomString>("10.0.0.7"));
    bare->setItem("left", std::make_unique<AtomLong>(0));
    bare->setItem("port", std::make_unique<AtomLong>(3));
    peers->setItem(idOf(7), std::move(bare));
    auto textUploaded = record("10.0.0.8", 4, 1);
    // Replaces the number by a string under the same key: there are still five keys, but one is of
    // the wrong kind.
    textUploaded->setItem("uploaded", std::make_unique<AtomString>("12"));
    peers->setItem(idOf(8), std::move(textUploaded));
    // The same address as ::1 in another spelling, which the compact form would not give back.
    peers->setItem(idOf(9), record("0::1", 1, 5));
    peers->setItem(idOf(10), record("2001:db8::a", 1, 5));
    state.setItem(std::string(20, 'a'), std::move(peers));
    // A key shorter than 20 bytes and a torrent without peers must both survive.
    state.setItem("short", std::make_unique<AtomDictionary>());
    // Encoded before restoring, which takes the kept records out of `state`.
    const std::string bytes = encode(state);

    PeerTable table;
    for (const AtomDictionary::Entry& torrent : state.entries()) {
        // Each reference from replace is used up before the next call, which may move the
        // torrents.
        restorePeers(table.replace(torrent.key->value()), static_cast<AtomDictionary&>(*torrent.value));
    }
    std::string written;
    encodePeerTable(table, written);
    EXPECT_EQ(written, bytes);

    const TorrentPeers& torrent = *table.find(std::string(20, 'a'));
    EXPECT_EQ(torrent.fullRecord(*torrent.find(idOf(1))), nullptr);
    EXPECT_EQ(torrent.fullRecord(*torrent.find(idOf(5))), nullptr);
    // IPv6 peers have compact records of their own when their text is the standard one.
    for (uint32_t n : {3u, 10u}) {
        EXPECT_EQ(torrent.fullRecord(*torrent.find(idOf(n))), nullptr) << n;
        EXPECT_TRUE(torrent.find(idOf(n))->isIpv6) << n;
    }
    // The other six, each unfit for the compact fields for its own reason.
    for (uint32_t n : {2u, 4u, 6u, 7u, 8u, 9u}) EXPECT_NE(torrent.fullRecord(*torrent.find(idOf(n))), nullptr) << n;
}

// IPv6 addresses stay with their peers while others come and go and the table grows and shrinks.
TEST(PeerTable, Ipv6AddressesFollowTheirPeers) {
    TorrentPeers torrent;
    // Even numbers get IPv6 addresses and odd ones IPv4, so both kinds are mixed in one torrent.
    const auto textOf = [](uint32_t n) {
        return n % 2 == 0 ? "2001:db8::" + std::to_string(n) : "10.0.0." + std::to_string(n);
    };
    for (uint32_t n = 1; n <= 40; ++n) ASSERT_TRUE(torrent.setAddress(torrent.add(idOf(n)), textOf(n)));
    // Removes 1, 4, 7 and so on up to 40: 14 peers of both families, leaving 26 whose addresses
    // must not have been swapped.
    for (uint32_t n = 1; n <= 40; n += 3) torrent.remove(idOf(n));
    for (uint32_t n = 1; n <= 40; ++n) {
        const Peer* peer = torrent.find(idOf(n));
        if (n % 3 == 1) {
            EXPECT_EQ(peer, nullptr);
        } else {
            ASSERT_NE(peer, nullptr);
            EXPECT_EQ(torrent.addressText(*peer), textOf(n)) << n;
        }
    }
    Peer& peer = torrent.add(idOf(41));
    // Upper case is not the standard spelling, and the next text has a stray character at its end;
    // setAddress reports both with false.
    EXPECT_FALSE(torrent.setAddress(peer, "2001:DB8::1"));
    EXPECT_FALSE(torrent.setAddress(peer, "::ffff:10.0.0.1x"));
}

// Adds and removes peers at random in one torrent, past the size where the index takes over and
// back, and compares with an ordered map of the same ids.
TEST(PeerTable, MatchesAnOrderedMapThroughGrowthAndShrinking) {
    std::mt19937 random(7);
    TorrentPeers torrent;
    std::map<std::string, uint32_t> expected;
    std::vector<const Peer*> sorted;
    // Asked often, and twice in a row: the order kept between changes must follow every one.
    const auto expectSorted = [&] {
        ASSERT_EQ(torrent.size(), expected.size());
        torrent.sortedInto(sorted);
        ASSERT_EQ(sorted.size(), expected.size());
        auto want = expected.begin();
        for (const Peer* peer : sorted) {
            ASSERT_EQ(peer->peerId(), want->first);
            EXPECT_EQ(peer->time, want->second);
            ++want;
        }
    };
    for (int round = 0; round < 3; ++round) {
        // Each round has 3000 steps that add and then 1000 that remove, drawn from 1500 ids. Later
        // rounds start with the peers left over from the one before.
        for (int step = 0; step < 4000; ++step) {
            const uint32_t n = random() % 1500;
            const std::string id = idOf(n);
            const bool growing = step < 3000;
            if (growing && expected.count(id) == 0) {
                // The number is stored as the time, so a peer that ends up under another's id
                // shows up in the comparison.
                torrent.add(id).time = n;
                expected[id] = n;
            } else if (!growing) {
                // The id may not be there, in which case the torrent has to stay as it is, just
                // like the map.
                torrent.remove(id);
                expected.erase(id);
            }
            if (step % 37 == 0) expectSorted();
        }
        expectSorted();
        // Nothing changed since the call above, so this one checks an order asked for again
        // without a change.
        expectSorted();
        // Goes through all 1500 ids, so a removed peer that can still be found fails as well.
        for (uint32_t n = 0; n < 1500; ++n) {
            const Peer* peer = torrent.find(idOf(n));
            ASSERT_EQ(peer != nullptr, expected.count(idOf(n)) == 1) << n;
            if (peer != nullptr) {
                EXPECT_EQ(peer->time, n);
            }
        }
    }
    for (const auto& [id, time] : expected) torrent.remove(id);
    EXPECT_TRUE(torrent.isEmpty());
    EXPECT_EQ(torrent.find(idOf(1)), nullptr);
}

// Amounts too wide for a record's narrow fields are kept beside it; an announce's amounts come
// back unchanged in the state file and the log either way, and when they narrow again.
TEST(PeerTable, AmountsOfAnyWidthComeBackUnchanged) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    struct Case {
        int64_t uploaded;
        int64_t downloaded;
        int64_t left;
    };
    // The borders are those of signed 48-bit uploaded and downloaded amounts and a signed 40-bit
    // left; the four rows after the widest that fit each go one step past a single border.
    const Case cases[] = {
        {0, 0, 0},
        {(int64_t{1} << 47) - 1, -(int64_t{1} << 47), (int64_t{1} << 39) - 1},  // the widest that fit
        {int64_t{1} << 47, 0, 5},
        {0, -(int64_t{1} << 47) - 1, 5},
        {0, 0, int64_t{1} << 39},
        {0, 0, -(int64_t{1} << 39) - 1},
        {kMax, kMin, kMax},
        {-1, -1, -1},
    };
    const std::string id = idOf(1);
    // All 8 * 8 ordered pairs, so amounts go from narrow to wide, from wide to narrow and from one
    // wide value to another.
    for (const Case& first : cases) {
        for (const Case& then : cases) {
            // A new torrent for each pair; the second announce then updates the peer that the
            // first one added.
            TorrentPeers torrent;
            for (const Case& amounts : {first, then}) {
                torrent.recordAnnounce(id, PeerAnnounce{"10.0.0.1", 6881, amounts.uploaded, amounts.downloaded,
                                                        amounts.left},
                                       1);
                const Peer& peer = *torrent.find(id);
                std::string written;
                encodePeerRecord(torrent, peer, written);
                EXPECT_EQ(written, encode(*record("10.0.0.1", 6881, amounts.left, amounts.uploaded,
                                                  amounts.downloaded)))
                    << amounts.uploaded << " " << amounts.downloaded << " " << amounts.left;
                // Wide amounts alone must not turn the peer into one with a whole dictionary.
                EXPECT_EQ(torrent.fullRecord(peer), nullptr);
                int64_t left = 0;
                ASSERT_TRUE(torrent.leftOf(peer, left));
                EXPECT_EQ(left, amounts.left);
                EXPECT_EQ(torrent.describe(peer).uploaded, std::to_string(amounts.uploaded));
                // If the first announce had left 0 and the second does not, the seeder counted
                // before must be gone again.
                EXPECT_EQ(torrent.tally().seeders, amounts.left == 0 ? 1u : 0u);
            }
            torrent.remove(id);
            // After the last peer leaves, the tally must be back at its initial value.
            EXPECT_EQ(torrent.tally(), PeerTally{});
        }
    }
}

// Torrents come and go at random in a table, through its growth and erasures that shift others
// back, and the table is compared with an ordered map: what is found, what a walk meets (each
// torrent once), and the info hash order. Keys of other lengths than 20 and keys sharing their
// first eight bytes are among them.
TEST(PeerTable, TorrentsMatchAnOrderedMapThroughGrowthAndErasure) {
    std::mt19937 random(11);
    const auto keyOf = [](uint32_t n) {
        // The four kinds of key cannot coincide, as their lengths differ: 20 bytes, 9 to 12, 1 to
        // 4, and 21 to 24 for numbers below 2500.
        switch (n % 4) {
        case 0: return std::string(20, '\0').replace(0, 4, reinterpret_cast<const char*>(&n), 4);
        case 1: return std::string("sharedpr") + std::to_string(n);  // the same first eight bytes
        case 2: return std::to_string(n);                            // short
        default: return std::string(20, static_cast<char>(n % 251)) + std::to_string(n);
        }
    };
    PeerTable table;
    std::map<std::string, uint32_t> expected;  // key -> how many peers
    std::vector<const TorrentPeers*> sorted;
    for (int round = 0; round < 6; ++round) {
        for (int step = 0; step < 3000; ++step) {
            const uint32_t n = random() % 2500;
            const std::string key = keyOf(n);
            switch (random() % 5) {
            case 0:
            case 1:
                // Reading expected[key] creates a missing entry with 0, so the torrent and its
                // entry appear together. The count doubles as the number of the next id: a torrent
                // with 2 peers holds ids 0 and 1 and now gets 2, and three is the most it can
                // have.
                if (expected.count(key) == 0 || expected[key] < 3) {
                    table.findOrAdd(key).add(idOf(expected[key]++));
                }
                break;
            case 2:
                // Often the key is not there, which must change nothing.
                table.erase(key);
                expected.erase(key);
                break;
            case 3:
                // Removes the peer with the highest number, so the ids left still run from 0 to
                // the count less one. A torrent that loses its last peer this way stays in the
                // table and in the map.
                if (TorrentPeers* torrent = table.find(key); torrent != nullptr && !torrent->isEmpty()) {
                    torrent->remove(idOf(--expected[key]));
                }
                break;
            default:
                // Whether the torrent was there or not, it is now present without peers, hence the
                // 0.
                table.replace(key);
                expected[key] = 0;
            }
        }

        ASSERT_EQ(table.size(), expected.size());
        // Counts how often the walk meets each key, so a torrent left behind in a second slot
        // would show as 2.
        std::map<std::string, int> walked;
        for (const TorrentPeers& torrent : table) ++walked[std::string(torrent.infoHash())];
        ASSERT_EQ(walked.size(), expected.size());
        for (const auto& [key, times] : walked) EXPECT_EQ(times, 1) << key;
        table.sortedInto(sorted);
        ASSERT_EQ(sorted.size(), expected.size());
        // std::map orders its string keys by unsigned bytes, a shorter key before a longer one
        // that starts with it, and sortedInto must agree also for keys of unequal length.
        auto want = expected.begin();
        for (const TorrentPeers* torrent : sorted) {
            ASSERT_EQ(torrent->infoHash(), want->first);
            EXPECT_EQ(torrent->size(), want->second);
            ++want;
        }
        // Asks for every key that can be drawn, including the erased ones: a gap wrongly left in a
        // probe by an erasure would hide a torrent that is still there.
        for (uint32_t n = 0; n < 2500; ++n) {
            ASSERT_EQ(table.find(keyOf(n)) != nullptr, expected.count(keyOf(n)) == 1) << keyOf(n);
        }
    }
}
