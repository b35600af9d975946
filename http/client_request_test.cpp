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

struct Case {
    std::string name;
    std::string bytes;
    bool trusted;
    ClientRequest::Status status;
    std::size_t start;
    std::string address;
};

TEST(ClientRequest, TrustedProxiesAloneNameTheClient) {
    using Status = ClientRequest::Status;
    const std::string line = "GET /announce?port=1 HTTP/1.1\r\n";
    const std::string forwarded = line + "Host: t\r\nX-Forwarded-For: 192.0.2.1, 192.0.2.2\r\n\r\n";
    const std::string proxyLine = "PROXY TCP6 2001:db8::9 ::1 5000 6969\r\n";
    const std::vector<Case> cases = {
        {"untrusted: request line", line, false, Status::Complete, 0, "127.0.0.1"},
        {"untrusted: forwarded line ignored", forwarded, false, Status::Complete, 0, "127.0.0.1"},
        {"untrusted: PROXY header is a plain request", proxyLine + line, false, Status::Complete, 0, "127.0.0.1"},
        {"untrusted: waits for a line", "GET /a", false, Status::NeedMore, 0, "127.0.0.1"},
        {"trusted: forwarded", forwarded, true, Status::Complete, 0, "192.0.2.2"},
        {"trusted: waits for the header block", line + "X-Forwarded-For: 192.0.2.1\r\n", true, Status::NeedMore, 0,
         "127.0.0.1"},
        {"trusted: no forwarded line", line + "\r\n", true, Status::Complete, 0, "127.0.0.1"},
        {"trusted: PROXY v1", proxyLine + line, true, Status::Complete, proxyLine.size(), "2001:db8::9"},
        {"trusted: PROXY then forwarded line", proxyLine + forwarded, true, Status::Complete, proxyLine.size(),
         "2001:db8::9"},
        {"trusted: PROXY waits for the request line", proxyLine + "GET /a", true, Status::NeedMore, proxyLine.size(),
         "2001:db8::9"},
        {"trusted: PROXY UNKNOWN", "PROXY UNKNOWN\r\n" + line, true, Status::Complete, 15, "127.0.0.1"},
        {"trusted: broken PROXY", "PROXY TCP4 x y 1 2\r\n" + line, true, Status::Refused, 0, "127.0.0.1"},
        {"trusted: full buffer without the header block", line + std::string(kRequestCapacity, 'x'), true,
         Status::Complete, 0, "127.0.0.1"},
    };
    for (const Case& c : cases) {
        const ClientRequest request = readClientRequest(c.bytes, c.trusted, kConnection);
        EXPECT_EQ(request.status, c.status) << c.name;
        if (request.status == Status::Refused) continue;
        EXPECT_EQ(request.start, c.start) << c.name;
        EXPECT_EQ(request.address.text(), c.address) << c.name;
    }
}

TEST(ClientRequest, EveryCutOfAProxiedRequestWaits) {
    std::string v2("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c\xc0\x00\x02\x07\x7f\x00\x00\x01\x1f\x90\x1b\x39", 28);
    const std::string whole = v2 + "GET /announce?port=1 HTTP/1.1\r\n";
    for (std::size_t cut = 0; cut + 1 < whole.size(); ++cut) {
        EXPECT_EQ(readClientRequest(whole.substr(0, cut), true, kConnection).status, ClientRequest::Status::NeedMore)
            << cut;
    }
    const ClientRequest request = readClientRequest(whole, true, kConnection);
    EXPECT_EQ(request.status, ClientRequest::Status::Complete);
    EXPECT_EQ(request.start, v2.size());
    EXPECT_EQ(request.address.text(), "192.0.2.7");
}

}  // namespace
