/*
 * Checks the reader and the answer writers of the UDP protocol against bytes spelled out in
 * hexadecimal. The bytes() helper builds the datagrams and the expected answers, so the tests do
 * not lean on the code's own big-endian functions. announceDatagram() is the shared valid
 * announce, which the tests use whole, cut short, extended or with one field replaced. The length
 * cases sit right at the limits, where an off-by-one would show.
 */
#include "http/udp_datagram.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// Bytes from a hexadecimal text; blanks separate fields for the reader only.
std::string bytes(std::string_view hex) {
    std::string out;
    // -1 means that no first digit of a pair is waiting. A digit left without a partner at the end
    // is dropped, so each text needs an even number of digits.
    int high = -1;
    for (char c : hex) {
        if (c == ' ') continue;
        // Only lowercase letters are handled: 'a' gives 10 and 'f' gives 15.
        const int digit = c <= '9' ? c - '0' : c - 'a' + 10;
        if (high < 0) {
            high = digit;
        } else {
            out.push_back(static_cast<char>(high * 16 + digit));
            high = -1;
        }
    }
    return out;
}

const std::string kInfoHash(20, '\x11');
// Exactly 20 characters, as the fixed offsets of the fields after it require.
const std::string kPeerId = "-XX0001-abcdefghijkl";

// An announce with every field distinct, so a field read from the wrong place shows.
std::string announceDatagram() {
    // 16 header bytes, two 20-byte ids and 42 bytes of numbers make the 98 of a whole announce.
    // The numbers are downloaded 100, left 200, uploaded 300, event 2, the ip, the key, numWant
    // and port 6881 (0x1ae1).
    return bytes("0102030405060708 00000001 0a0b0c0d") + kInfoHash + kPeerId +
           bytes(
               "0000000000000064 00000000000000c8 000000000000012c 00000002 7f000001 00c0ffee ffffffff 1ae1");
}

TEST(UdpDatagram, ReadsEachRequestAndRefusesWhatItCannotServe) {
    const std::string announce = announceDatagram();
    // The lengths lie just under the limits: 15 of the 16 bytes of a connect, 97 of the 98 of an
    // announce, 19 of the 20 of a hash.
    const struct {
        const char* name;
        std::string datagram;
        UdpRead read;
        std::string_view problem;
    } cases[] = {
        {"connect", bytes("0000041727101980 00000000 deadbeef"), UdpRead::Connect, ""},
        {"connect without the protocol id", bytes("0000041727101981 00000000 deadbeef"), UdpRead::Ignored,
         ""},
        {"empty", "", UdpRead::Ignored, ""},
        {"15 bytes", bytes("0000041727101980 00000000 deadbe"), UdpRead::Ignored, ""},
        {"announce", announce, UdpRead::Announce, ""},
        {"announce with options after it", announce + bytes("0201 2f"), UdpRead::Announce, ""},
        {"announce one byte short", announce.substr(0, 97), UdpRead::Malformed, "announce too short"},
        {"announce header only", announce.substr(0, 16), UdpRead::Malformed, "announce too short"},
        {"scrape of two", bytes("0102030405060708 00000002 0a0b0c0d") + kInfoHash + std::string(20, 'x'),
         UdpRead::Scrape, ""},
        {"scrape of none", bytes("0102030405060708 00000002 0a0b0c0d"), UdpRead::Malformed, "no info hash"},
        {"scrape of a part hash", bytes("0102030405060708 00000002 0a0b0c0d") + std::string(19, 'x'),
         UdpRead::Malformed, "no info hash"},
        {"error is no request", bytes("0102030405060708 00000003 0a0b0c0d"), UdpRead::Malformed,
         "unknown action"},
        {"unknown action", bytes("0102030405060708 ffffffff 0a0b0c0d"), UdpRead::Malformed, "unknown action"},
    };
    for (const auto& c : cases) {
        // Made anew for each case, because readUdpRequest() sets `problem` but never clears it,
        // and a text from an earlier case would remain.
        UdpRequest request;
        EXPECT_EQ(readUdpRequest(c.datagram, request), c.read) << c.name;
        EXPECT_EQ(request.problem, c.problem) << c.name;
    }
}

TEST(UdpDatagram, ReadsTheAnnounceFieldsBigEndian) {
    // Kept in a named variable because infoHash and peerId are views into it and are compared
    // further down.
    const std::string datagram = announceDatagram();
    UdpRequest request;
    ASSERT_EQ(readUdpRequest(datagram, request), UdpRead::Announce);
    EXPECT_EQ(request.connectionId, 0x0102030405060708ULL);
    EXPECT_EQ(request.transactionId, 0x0a0b0c0du);
    EXPECT_EQ(request.infoHash, kInfoHash);
    EXPECT_EQ(request.peerId, kPeerId);
    EXPECT_EQ(request.downloaded, 100);
    EXPECT_EQ(request.left, 200);
    EXPECT_EQ(request.uploaded, 300);
    EXPECT_EQ(request.event, 2u);
    EXPECT_EQ(request.ip, 0x7f000001u);
    EXPECT_EQ(request.key, 0x00c0ffeeu);
    // The four ff bytes turn into -1 through the signed cast, the value that asks for the
    // tracker's default.
    EXPECT_EQ(request.numWant, -1);
    EXPECT_EQ(request.port, 6881);
}

TEST(UdpDatagram, AnnounceFieldsAsRealClientsSendThem) {
    // The announce of announceDatagram() with the bytes from offset `at` replaced.
    const auto changed = [](std::size_t at, std::string_view hex) {
        // The replacement takes the place of as many bytes as it has, so the length stays 98 and
        // the other fields keep their offsets.
        std::string datagram = announceDatagram();
        const std::string replacement = bytes(hex);
        return datagram.replace(at, replacement.size(), replacement);
    };
    // Counts up to 2^63 - 1 pass unchanged and larger ones stop at INT64_MAX; without that limit
    // 2^64 - 1 would come out as -1. Each count is tried in its own field, with the other two
    // expected unchanged.
    const struct {
        const char* name;
        std::string datagram;
        std::int64_t downloaded, left, uploaded;
        AnnounceEvent event;
        std::uint16_t port;
    } cases[] = {
        {"as sent", announceDatagram(), 100, 200, 300, AnnounceEvent::Started, 6881},
        {"paused", changed(80, "00000004"), 100, 200, 300, AnnounceEvent::None, 6881},
        {"port 0", changed(96, "0000"), 100, 200, 300, AnnounceEvent::Started, 0},
        {"the largest count", changed(56, "7fffffffffffffff"), INT64_MAX, 200, 300, AnnounceEvent::Started, 6881},
        {"2^63 downloaded", changed(56, "8000000000000000"), INT64_MAX, 200, 300, AnnounceEvent::Started, 6881},
        {"2^64 - 1 left", changed(64, "ffffffffffffffff"), 100, INT64_MAX, 300, AnnounceEvent::Started, 6881},
        {"2^64 - 1 uploaded", changed(72, "ffffffffffffffff"), 100, 200, INT64_MAX, AnnounceEvent::Started, 6881},
    };
    for (const auto& c : cases) {
        UdpRequest request;
        ASSERT_EQ(readUdpRequest(c.datagram, request), UdpRead::Announce) << c.name;
        EXPECT_EQ(request.downloaded, c.downloaded) << c.name;
        EXPECT_EQ(request.left, c.left) << c.name;
        EXPECT_EQ(request.uploaded, c.uploaded) << c.name;
        EXPECT_EQ(udpEvent(request.event), c.event) << c.name;
        EXPECT_EQ(request.port, c.port) << c.name;
    }
}

TEST(UdpDatagram, ScrapeKeepsWholeHashesUpToTheAnswerLimit) {
    const std::string header = bytes("0102030405060708 00000002 0a0b0c0d");
    UdpRequest request;
    // 47 bytes after the header hold two whole hashes, so 40 bytes are kept. The datagram is a
    // temporary that ends with this statement, which is why only the size of the view is looked at
    // afterwards.
    ASSERT_EQ(readUdpRequest(header + std::string(20 * 2 + 7, 'h'), request), UdpRead::Scrape);
    EXPECT_EQ(request.infoHashes.size(), 40u);
    // 107 hashes are sent and 102 are kept, since 8 + 102 * 12 is exactly 1232.
    ASSERT_EQ(readUdpRequest(header + std::string(20 * (kUdpMostScrapeHashes + 5), 'h'), request),
              UdpRead::Scrape);
    EXPECT_EQ(request.infoHashes.size(), 20 * kUdpMostScrapeHashes);
    EXPECT_LE(8 + kUdpScrapeAnswerEntry * kUdpMostScrapeHashes, kUdpAnswerLimit);
}

TEST(UdpDatagram, EventNumbersMapToTheAnnounceEvents) {
    EXPECT_EQ(udpEvent(0), AnnounceEvent::None);
    EXPECT_EQ(udpEvent(1), AnnounceEvent::Completed);
    EXPECT_EQ(udpEvent(2), AnnounceEvent::Started);
    EXPECT_EQ(udpEvent(3), AnnounceEvent::Stopped);
    EXPECT_EQ(udpEvent(4), AnnounceEvent::None);  // paused
    EXPECT_EQ(udpEvent(5), AnnounceEvent::Invalid);
}

TEST(UdpDatagram, WritesEachAnswerByteForByte) {
    std::string connect;
    appendConnectAnswer(connect, 0xdeadbeef, 0x0102030405060708ULL);
    EXPECT_EQ(connect, bytes("00000000 deadbeef 0102030405060708"));

    std::string announce;
    // The interval 1800 is 0x708, and the different counts 3 and 2 would show leechers and seeders
    // swapped.
    appendAnnounceAnswer(announce, 7, 1800, 3, 2, bytes("7f000001 1ae1"));
    EXPECT_EQ(announce, bytes("00000001 00000007 00000708 00000003 00000002 7f0000011ae1"));

    std::string scrape;
    // The second entry has no counts and still has to take its 12 bytes, or the entries after it
    // would be matched to the wrong hashes.
    appendScrapeAnswer(scrape, 9, {ScrapeCounts{5, 6, 7}, ScrapeCounts{}});
    EXPECT_EQ(scrape, bytes("00000002 00000009 00000005 00000006 00000007 00000000 00000000 00000000"));

    std::string error;
    appendErrorAnswer(error, 0x01020304, "no info hash");
    EXPECT_EQ(error, bytes("00000003 01020304") + "no info hash");

    std::string longError;
    // Of the 5000 characters 1224 remain, which with the 8 header bytes fill the limit exactly.
    appendErrorAnswer(longError, 1, std::string(5000, 'e'));
    EXPECT_EQ(longError.size(), kUdpAnswerLimit);
}

}  // namespace
