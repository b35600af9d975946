/*
 * Runs forwardedAddress over a table of header texts and checks both its result and the address
 * written back as text.
 */
#include "http/forwarded_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ForwardedHeader, TakesTheNamedLineOnly) {
    struct Case {
        std::string lines;
        TrustedHeader kind;
        std::string address;  // empty: none found
    };
    using Kind = TrustedHeader;
    // The rows that find nothing cover a wanted line that is absent, an unparsable later line that
    // hides a good earlier one, a name without its colon, a blank before the name, a port after
    // the address, and a list in X-Real-IP.
    const std::vector<Case> cases = {
        {"X-Forwarded-For: 192.0.2.1\r\n", Kind::ForwardedFor, "192.0.2.1"},
        {"x-forwarded-for: 10.9.9.9, 192.0.2.1 , 192.0.2.2\r\n", Kind::ForwardedFor, "192.0.2.2"},
        {"X-Forwarded-For: 10.0.0.1\nX-Forwarded-For: 2001:db8::1\n", Kind::ForwardedFor, "2001:db8::1"},
        {"X-Forwarded-For: [::1]\r\n", Kind::ForwardedFor, "::1"},
        {"X-Real-IP: 192.0.2.3\r\nX-Forwarded-For: 192.0.2.4\r\n", Kind::ForwardedFor, "192.0.2.4"},
        {"X-Real-IP: 192.0.2.3\r\nX-Forwarded-For: 192.0.2.4\r\n", Kind::RealIp, "192.0.2.3"},
        {"X-Real-IP:192.0.2.3", Kind::RealIp, "192.0.2.3"},
        {"X-Forwarded-For: 192.0.2.4\r\n", Kind::RealIp, ""},
        {"X-Forwarded-For: 192.0.2.4\r\nX-Forwarded-For: unknown\r\n", Kind::ForwardedFor, ""},
        {"X-Forwarded-For 192.0.2.1\r\n", Kind::ForwardedFor, ""},
        {" X-Forwarded-For: 192.0.2.1\r\n", Kind::ForwardedFor, ""},
        {"X-Forwarded-For: 192.0.2.1:8080\r\n", Kind::ForwardedFor, ""},
        {"X-Real-IP: 192.0.2.1, 192.0.2.2\r\n", Kind::RealIp, ""},
        {"", Kind::ForwardedFor, ""},
    };
    for (const Case& c : cases) {
        NetAddress address;
        const bool found = forwardedAddress(c.lines, c.kind, address);
        // An empty expected address stands for a false result. In that case address is not
        // compared, because a failed call leaves it as constructed.
        EXPECT_EQ(found, !c.address.empty()) << c.lines;
        if (found) {
            EXPECT_EQ(address.text(), c.address) << c.lines;
        }
    }
}

}  // namespace
