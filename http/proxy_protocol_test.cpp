/*
 * Checks the PROXY header reader against hand-built byte strings. One table of valid headers
 * drives two tests: with a request behind it, each header must end exactly where its own bytes
 * end, and cut short at any point it must ask for more. Broken headers and plain requests have
 * lists of their own, since Invalid and Absent are different answers.
 */
#include "http/proxy_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The length is given because the fifth byte is zero: built from the literal alone, the string
// would stop after four bytes.
const std::string kSignature("\r\n\r\n\0\r\nQUIT\n", 12);

// A version 2 header as HAProxy's send-proxy-v2 writes it: PROXY command, TCP over the family.
std::string version2(std::uint8_t command, std::uint8_t family, const std::string& addresses) {
    std::string header = kSignature;
    header += static_cast<char>(0x20 | command);
    header += static_cast<char>(family);
    // Big-endian, and counting only what follows the 16 fixed bytes: 216 bytes of addresses give
    // 0x00 0xd8.
    header += static_cast<char>(addresses.size() >> 8);
    header += static_cast<char>(addresses.size() & 0xff);
    return header + addresses;
}

std::string ipv4Addresses() { return std::string("\xc0\x00\x02\x07\x7f\x00\x00\x01\x1f\x90\x1b\x39", 12); }

std::string ipv6Addresses() {
    std::string source(16, '\0');
    source[0] = '\x20';
    source[1] = '\x01';
    source[2] = '\x0d';
    source[3] = '\xb8';
    source[15] = '\x05';
    std::string destination(16, '\0');
    destination[15] = '\x01';
    return source + destination + std::string("\x1f\x90\x1b\x39", 4);
}

struct Case {
    std::string name;
    std::string header;
    std::string source;  // empty: no address given
};

std::vector<Case> wholeHeaders() {
    return {
        {"v1 TCP4", "PROXY TCP4 192.0.2.7 127.0.0.1 8080 6969\r\n", "192.0.2.7"},
        {"v1 TCP6", "PROXY TCP6 2001:db8::5 ::1 8080 6969\r\n", "2001:db8::5"},
        {"v1 TCP6 mapped", "PROXY TCP6 ::ffff:192.0.2.8 ::1 1 2\r\n", "192.0.2.8"},
        {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", ""},
        {"v1 UNKNOWN with addresses", "PROXY UNKNOWN ffff:: ffff:: 1 2\r\n", ""},
        {"v2 TCP4", version2(1, 0x11, ipv4Addresses()), "192.0.2.7"},
        {"v2 TCP6", version2(1, 0x21, ipv6Addresses()), "2001:db8::5"},
        {"v2 TCP4 with extensions", version2(1, 0x11, ipv4Addresses() + std::string("\x04\x00\x01\x00", 4)),
         "192.0.2.7"},
        {"v2 LOCAL", version2(0, 0x00, ""), ""},
        {"v2 UDP4", version2(1, 0x12, ipv4Addresses()), ""},
        {"v2 UNIX", version2(1, 0x31, std::string(216, 'x')), ""},
    };
}

TEST(ProxyProtocol, ReadsWholeHeadersAndStopsAtTheirEnd) {
    for (const Case& c : wholeHeaders()) {
        const std::string received = c.header + "GET /announce?x=1 HTTP/1.1\r\n";
        const ProxyHeader header = parseProxyHeader(received);
        ASSERT_EQ(header.status, ProxyStatus::Complete) << c.name;
        EXPECT_EQ(header.length, c.header.size()) << c.name;
        EXPECT_EQ(header.source.text(), c.source) << c.name;
    }
}

TEST(ProxyProtocol, WaitsForMoreAtEveryCutOfAHeader) {
    for (const Case& c : wholeHeaders()) {
        // The cut stops one byte short of the full size, where the answer turns to Complete; cut 0
        // is the empty input.
        for (std::size_t cut = 0; cut < c.header.size(); ++cut) {
            EXPECT_EQ(parseProxyHeader(c.header.substr(0, cut)).status, ProxyStatus::NeedMore) << c.name << " " << cut;
        }
    }
}

TEST(ProxyProtocol, RefusesBrokenHeaders) {
    std::string badVersion = version2(1, 0x11, ipv4Addresses());
    // Byte 12 follows the signature, with the version in its high half and the command in its low
    // half: 0x11 is version 1, 0x22 is version 2 with command 2.
    badVersion[12] = '\x11';
    std::string badCommand = version2(1, 0x11, ipv4Addresses());
    badCommand[12] = '\x22';
    // The version 2 entries at the end break the length: "short" gives 5 address bytes where IPv4
    // needs 12, the next gives 12 where IPv6 needs 36, and the last declares 2048, which passes
    // kProxyHeaderLimit once the 16 fixed bytes are added. The 126-byte line without an end must
    // be refused, not waited for, as it is past version 1's 107 bytes.
    const std::vector<std::string> broken = {
        "PROXY TCP4 192.0.2.7 127.0.0.1 8080\r\n",
        "PROXY TCP4 192.0.2.7 127.0.0.1 8080 6969 7\r\n",
        "PROXY TCP4 192.0.2.7 127.0.0.1 65536 6969\r\n",
        "PROXY TCP4 192.0.2.7 127.0.0.1 080 6969\r\n",
        "PROXY TCP4 2001:db8::5 ::1 8080 6969\r\n",
        "PROXY TCP6 192.0.2.7 127.0.0.1 8080 6969\r\n",
        "PROXY TCP4 192.0.2.x 127.0.0.1 8080 6969\r\n",
        "PROXY UDP4 192.0.2.7 127.0.0.1 8080 6969\r\n",
        "PROXY TCP4  192.0.2.7 127.0.0.1 8080 6969\r\n",
        "PROXY TCP4 192.0.2.7 127.0.0.1 8080 6969\n",
        "PROXY " + std::string(120, '1'),
        "PROXY TCP4 " + std::string(100, ' ') + "\r\n",
        badVersion,
        badCommand,
        version2(1, 0x11, "short"),
        version2(1, 0x21, ipv4Addresses()),
        version2(1, 0x11, std::string(kProxyHeaderLimit, 'x')),
    };
    for (const std::string& bytes : broken) {
        EXPECT_EQ(parseProxyHeader(bytes).status, ProxyStatus::Invalid) << bytes;
    }
}

TEST(ProxyProtocol, PlainRequestsHaveNoHeader) {
    // "PROXX" departs from a header only at its fifth byte, and the blank lines match the binary
    // signature for four bytes before the X.
    for (const std::string bytes : {"GET /announce HTTP/1.1\r\n", "PROXX", "\r\n\r\nX", "proxy TCP4"}) {
        EXPECT_EQ(parseProxyHeader(bytes).status, ProxyStatus::Absent) << bytes;
    }
}

}  // namespace
