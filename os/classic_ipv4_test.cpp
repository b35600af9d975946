/*
 * Compares readClassicIpv4 with the C library's inet_aton, first on chosen edge cases and then on
 * 200000 random texts. Both must agree on whether a text is an address and, if so, on its value.
 */
#include "os/classic_ipv4.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// The C library's reading of the same text, which the Windows build must match.
bool libraryReads(const std::string& text, std::uint32_t& address) {
    in_addr parsed{};
    if (inet_aton(text.c_str(), &parsed) == 0) return false;
    // inet_aton gives network byte order, ours is host order.
    address = ntohl(parsed.s_addr);
    return true;
}

void expectSameAsLibrary(const std::string& text) {
    std::uint32_t ours = 0;
    std::uint32_t theirs = 0;
    const bool oursRead = os::readClassicIpv4(text.c_str(), ours);
    const bool theirsRead = libraryReads(text, theirs);
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(oursRead, theirsRead) << '"' << text << '"';
    if (oursRead) {
        EXPECT_EQ(ours, theirs) << '"' << text << '"';
    }
}

TEST(ClassicIpv4, ReadsEveryFormAsTheCLibraryDoes) {
    const char* cases[] = {
        "127.0.0.1", "127.1", "127.0.1", "2130706433", "0x7f.0.0.1", "0X7F000001", "0177.0.0.1", "0",
        "0x", "0x.1", "00", "255.255.255.255", "256.0.0.1", "1.256.0.1", "1.2.65535", "1.2.65536",
        "1.16777215", "1.16777216", "4294967295", "4294967296", "08.1.1.1", "0.8", "1.2.3.4.5",
        "1..2", "1.", ".1", "", " ", "127.0.0.1 ", "127.0.0.1\tx", "127.0.0.1x", "0xg", "0x1g",
        "99999999999", "0xffffffff", "0x100000000", "1.2.3.0377", "1.2.3.0400", "+1", "-1",
    };
    for (const char* text : cases) expectSameAsLibrary(text);
}

TEST(ClassicIpv4, AgreesWithTheCLibraryOnRandomTexts) {
    std::mt19937 random(20261217);
    // Digits, dots, the hexadecimal prefix and blanks make near-addresses likely; g is the first
    // letter that is no hexadecimal digit.
    const std::string alphabet = "0123456789.xXabfg \t";
    // Zero is included, so empty texts are tried too.
    std::uniform_int_distribution<std::size_t> length(0, 14);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    for (int round = 0; round < 200000; ++round) {
        std::string text(length(random), ' ');
        for (char& c : text) c = alphabet[pick(random)];
        expectSameAsLibrary(text);
        // Stops at the first disagreement instead of repeating it for the remaining rounds.
        if (HasFatalFailure()) return;
    }
}

}  // namespace
