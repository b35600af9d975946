#include "http/forwarded_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ForwardedHeader, TakesTheNearestProxysAddress) {
    struct Case {
        std::string request;
        std::string address;  // empty: none found
    };
    const std::vector<Case> cases = {
        {"GET /a HTTP/1.1\r\nX-Forwarded-For: 192.0.2.1\r\n\r\n", "192.0.2.1"},
        {"GET /a HTTP/1.1\r\nx-forwarded-for: 10.9.9.9, 192.0.2.1 , 192.0.2.2\r\n\r\n", "192.0.2.2"},
        {"GET /a HTTP/1.1\nX-Forwarded-For: 10.0.0.1\nX-Forwarded-For: 2001:db8::1\n\n", "2001:db8::1"},
        {"GET /a HTTP/1.1\r\nX-Real-IP: 192.0.2.3\r\n\r\n", "192.0.2.3"},
        {"GET /a HTTP/1.1\r\nX-Real-IP: 192.0.2.3\r\nX-Forwarded-For: 192.0.2.4\r\n\r\n", "192.0.2.4"},
        {"GET /a HTTP/1.1\r\nX-Forwarded-For: [::1]\r\n\r\n", "::1"},
        {"GET /a HTTP/1.1\r\nX-Forwarded-For: unknown\r\nX-Real-IP: 192.0.2.3\r\n\r\n", ""},
        {"GET /a HTTP/1.1\r\nHost: x\r\n\r\nX-Forwarded-For: 192.0.2.9\r\n", ""},
        {"GET /a?X-Forwarded-For:1.2.3.4 HTTP/1.1\r\n\r\n", ""},
        {"GET /a HTTP/1.1\r\nX-Forwarded-For 192.0.2.1\r\n\r\n", ""},
        {"GET /a HTTP/1.1\r\nX-Forwarded-For: 192.0.2.1:8080\r\n\r\n", ""},
    };
    for (const Case& c : cases) {
        NetAddress address;
        const bool found = forwardedAddress(c.request, address);
        EXPECT_EQ(found, !c.address.empty()) << c.request;
        if (found) {
            EXPECT_EQ(address.text(), c.address) << c.request;
        }
    }
}

TEST(ForwardedHeader, BlockEndsWithABlankLine) {
    EXPECT_TRUE(headerBlockComplete("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(headerBlockComplete("GET / HTTP/1.0\n\n"));
    EXPECT_FALSE(headerBlockComplete("GET / HTTP/1.1\r\nHost: x\r\n"));
    EXPECT_FALSE(headerBlockComplete("GET / HTTP/1.1\r\n"));
}

}  // namespace
