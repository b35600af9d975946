#include "http/client_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/request_parser.h"

namespace {

NetAddress address(const char* text) {
    NetAddress parsed;
    EXPECT_TRUE(parseNetAddress(text, parsed)) << text;
    return parsed;
}

const NetAddress kConnection = address("127.0.0.1");
const std::string kLine = "GET /announce?port=1 HTTP/1.1\r\n";
// The first of the two addresses is the client's, so rows that trust this header expect
// 2001:db8::9.
const std::string kProxyLine = "PROXY TCP6 2001:db8::9 ::1 5000 6969\r\n";
// The length is given because the fifth byte is zero: built from the bare literal, the string
// would stop after four bytes.
const std::string kProxyV2("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c\xc0\x00\x02\x07\x7f\x00\x00\x01\x1f\x90\x1b\x39", 28);

using Status = ClientRequest::Status;
using Kind = TrustedHeader;

struct Case {
    std::string name;
    std::string bytes;
    Kind kind;
    Status status;
    std::size_t start;
    std::string address;  // for Complete
};

// What a full buffer holds of `head` and a padding header line after it: kRequestCapacity bytes,
// so whatever the proxy appended after the padding was never received.
std::string padded(const std::string& head) {
    std::string bytes = head + "X-Pad: ";
    // resize also cuts: a head longer than the buffer loses its tail and the X-Pad text, so "GET
    // /" followed by kRequestCapacity letters becomes a full buffer with no line feed in it.
    bytes.resize(kRequestCapacity, 'p');
    return bytes;
}

void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        const ClientRequest request = readClientRequest(c.bytes, c.kind, kConnection);
        EXPECT_EQ(request.status, c.status) << c.name;
        // Only a complete request has a start and an address to compare; rows for the other two
        // statuses carry 0 and an empty string as fillers.
        if (request.status != Status::Complete) continue;
        EXPECT_EQ(request.start, c.start) << c.name;
        EXPECT_EQ(request.address.text(), c.address) << c.name;
    }
}

// Rows that trust a PROXY header expect start to equal the header's length, for example 15 for
// "PROXY UNKNOWN" with its line end, because the request text begins right after it.
TEST(ClientRequest, EachKindReadsOnlyItsOwnHeader) {
    const std::string both = kLine + "Host: t\r\nX-Real-IP: 192.0.2.5\r\nX-Forwarded-For: 192.0.2.1, 192.0.2.2\r\n\r\n";
    check({
        {"untrusted: request line", kLine, Kind::None, Status::Complete, 0, "127.0.0.1"},
        {"untrusted: forwarded line ignored", both, Kind::None, Status::Complete, 0, "127.0.0.1"},
        {"untrusted: PROXY header is a plain request", kProxyLine + kLine, Kind::None, Status::Complete, 0,
         "127.0.0.1"},
        {"untrusted: waits for a line", "GET /a", Kind::None, Status::NeedMore, 0, ""},
        {"untrusted: a full buffer is answered", std::string(kRequestCapacity, 'x'), Kind::None, Status::Complete, 0,
         "127.0.0.1"},
        {"X-Forwarded-For", both, Kind::ForwardedFor, Status::Complete, 0, "192.0.2.2"},
        {"X-Real-IP", both, Kind::RealIp, Status::Complete, 0, "192.0.2.5"},
        {"bare line feeds", "GET /a HTTP/1.0\nX-Real-IP: 192.0.2.6\n\n", Kind::RealIp, Status::Complete, 0,
         "192.0.2.6"},
        {"forwarded: waits for the header block", kLine + "X-Forwarded-For: 192.0.2.1\r\n", Kind::ForwardedFor,
         Status::NeedMore, 0, ""},
        {"forwarded: waits for the request line", "GET /a", Kind::ForwardedFor, Status::NeedMore, 0, ""},
        {"PROXY v1", kProxyLine + kLine, Kind::ProxyProtocol, Status::Complete, kProxyLine.size(), "2001:db8::9"},
        {"PROXY v2", kProxyV2 + kLine, Kind::ProxyProtocol, Status::Complete, kProxyV2.size(), "192.0.2.7"},
        {"PROXY: forwarded lines are not read", kProxyLine + both, Kind::ProxyProtocol, Status::Complete,
         kProxyLine.size(), "2001:db8::9"},
        {"PROXY: waits for the request line", kProxyLine + "GET /a", Kind::ProxyProtocol, Status::NeedMore, 0, ""},
        {"PROXY UNKNOWN keeps the connection's address", "PROXY UNKNOWN\r\n" + kLine, Kind::ProxyProtocol,
         Status::Complete, 15, "127.0.0.1"},
    });
}

// What a client behind a trusted proxy may send to choose its recorded address, or to stall the
// connection: each is refused at once, never answered with an address it chose.
TEST(ClientRequest, HostileInputFromATrustedProxyIsRefused) {
    const std::string proxyAppends = "X-Forwarded-For: 192.0.2.99\r\n\r\n";
    check({
        // The fault this guards against: the client's own line, then padding that pushes the line
        // the proxy appends past the buffer, was read as the client's address.
        {"padding cuts off the proxy's line", padded(kLine + "X-Forwarded-For: 6.6.6.6\r\n"), Kind::ForwardedFor,
         Status::Refused, 0, ""},
        {"padding cuts off X-Real-IP", padded(kLine + "X-Real-IP: 6.6.6.6\r\n"), Kind::RealIp, Status::Refused, 0, ""},
        {"request line longer than the buffer", padded("GET /" + std::string(kRequestCapacity, 'a')),
         Kind::ForwardedFor, Status::Refused, 0, ""},
        {"PROXY header without its end", padded("PROXY TCP4 "), Kind::ProxyProtocol, Status::Refused, 0, ""},
        {"PROXY header the client sent through a TCP proxy", kProxyLine + kLine + "\r\n", Kind::ForwardedFor,
         Status::Refused, 0, ""},
        {"no PROXY header from a PROXY proxy", kLine, Kind::ProxyProtocol, Status::Refused, 0, ""},
        {"broken PROXY header", "PROXY TCP4 x y 1 2\r\n" + kLine, Kind::ProxyProtocol, Status::Refused, 0, ""},
        {"forwarded line missing", kLine + "Host: t\r\n\r\n", Kind::ForwardedFor, Status::Refused, 0, ""},
        {"only X-Forwarded-For where X-Real-IP is the kind", kLine + "X-Forwarded-For: 6.6.6.6\r\n\r\n", Kind::RealIp,
         Status::Refused, 0, ""},
        {"forwarded value not an address", kLine + "X-Forwarded-For: unknown\r\n\r\n", Kind::ForwardedFor,
         Status::Refused, 0, ""},
        {"X-Real-IP with two addresses", kLine + "X-Real-IP: 6.6.6.6, 192.0.2.1\r\n\r\n", Kind::RealIp,
         Status::Refused, 0, ""},
        {"zero byte in a header line", kLine + std::string("X-A: \0\r\n", 8) + proxyAppends, Kind::ForwardedFor,
         Status::Refused, 0, ""},
        {"zero byte with no end in sight", kLine + std::string("X-A: \0", 6), Kind::ForwardedFor, Status::Refused, 0,
         ""},
        {"zero byte in the request line", std::string("GET /\0 HTTP/1.1\r\n", 17) + proxyAppends, Kind::ForwardedFor,
         Status::Refused, 0, ""},
        // A line of blanks is a header line, not the block's end, for every reader alike.
        {"a line of blanks does not end the block", kLine + "X-Forwarded-For: 6.6.6.6\r\n \r\n" + proxyAppends,
         Kind::ForwardedFor, Status::Complete, 0, "192.0.2.99"},
        {"a line of blanks alone waits", kLine + "X-Forwarded-For: 6.6.6.6\r\n \r\n", Kind::ForwardedFor,
         Status::NeedMore, 0, ""},
        {"the proxy's line is the last one", kLine + "X-Forwarded-For: 6.6.6.6\r\n" + proxyAppends,
         Kind::ForwardedFor, Status::Complete, 0, "192.0.2.99"},
        {"lines after the block are not headers", kLine + "X-Forwarded-For: 192.0.2.99\r\n\r\nX-Forwarded-For: 6.6.6.6",
         Kind::ForwardedFor, Status::Complete, 0, "192.0.2.99"},
    });
}

TEST(ClientRequest, EveryCutOfAProxiedRequestWaits) {
    const std::vector<std::pair<Kind, std::string>> wholes = {
        {Kind::ProxyProtocol, kProxyV2 + kLine},
        {Kind::ProxyProtocol, kProxyLine + kLine},
        {Kind::ForwardedFor, kLine + "Host: t\r\nX-Forwarded-For: 6.6.6.6, 192.0.2.7\r\n\r\n"},
        {Kind::RealIp, kLine + "X-Real-IP: 192.0.2.7\r\n\r\n"},
    };
    for (const auto& [kind, whole] : wholes) {
        // Stops one byte short of the whole: the last byte is the line feed that completes the
        // request, so every shorter prefix, the empty one included, must wait rather than be
        // refused or answered early.
        for (std::size_t cut = 0; cut < whole.size(); ++cut) {
            EXPECT_EQ(readClientRequest(whole.substr(0, cut), kind, kConnection).status, Status::NeedMore) << cut;
        }
        const ClientRequest request = readClientRequest(whole, kind, kConnection);
        EXPECT_EQ(request.status, Status::Complete);
        // Only the text PROXY header starts with P; the binary one starts with a carriage return,
        // and it and both forwarded requests name 192.0.2.7.
        EXPECT_EQ(request.address.text(), kind == Kind::ProxyProtocol && whole[0] == 'P' ? "2001:db8::9" : "192.0.2.7");
    }
}

// Names match in either case and with a blank or carriage return around them, but the text must be
// one whole name: a list, or PROXY with a version after it, is turned down.
TEST(TrustedHeader, NamesOneOfThreeKinds) {
    const std::vector<std::pair<std::string, Kind>> known = {
        {"PROXY", Kind::ProxyProtocol},       {"proxy", Kind::ProxyProtocol}, {"X-Forwarded-For", Kind::ForwardedFor},
        {" x-forwarded-for ", Kind::ForwardedFor}, {"X-Real-IP", Kind::RealIp}, {"x-real-ip\r", Kind::RealIp},
    };
    for (const auto& [text, expected] : known) {
        // Reset for each row, so a kind left by the row before cannot pass for a parsed one.
        Kind kind = Kind::None;
        EXPECT_TRUE(parseTrustedHeader(text, kind)) << text;
        EXPECT_EQ(kind, expected) << text;
    }
    for (const char* text : {"", "Forwarded", "X-Forwarded-For, X-Real-IP", "send-proxy", "PROXY v2"}) {
        Kind kind = Kind::None;
        EXPECT_FALSE(parseTrustedHeader(text, kind)) << text;
    }
}

}  // namespace
