/*
 * Reads IPv4 text of one to four numbers into one 32-bit value. readClassicIpv4 walks the text
 * with a single pointer, which readPart moves past each number, and then joins the parts: "127.1"
 * becomes 0x7f000001. The address is written only when the text is accepted.
 */
#include "os/classic_ipv4.h"

namespace os {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// One part: decimal, octal after a leading 0 ("0" alone is zero), hexadecimal after 0x (with at
// least one digit).
bool readPart(const char*& at, std::uint32_t& value) {
    // Refuses empty parts, signs and leading blanks.
    if (*at < '0' || *at > '9') return false;
    unsigned base = 10;
    if (at[0] == '0' && (at[1] == 'x' || at[1] == 'X')) {
        base = 16;
        at += 2;
    } else if (at[0] == '0') {
        // The pointer stays on the 0, which then counts as a digit, so "0" alone is read.
        base = 8;
    }
    const char* digits = at;
    std::uint64_t number = 0;
    for (;; ++at) {
        const char c = *at;
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            break;
        }
        // An 8 or 9 after a leading 0 refuses the text instead of ending the number.
        if (digit >= base) return false;
        number = number * base + digit;
        // Tested after each digit, so the 64-bit number cannot overflow however many digits
        // follow.
        if (number > 0xffffffffu) return false;
    }
    if (base == 16 && at == digits) return false;
    value = static_cast<std::uint32_t>(number);
    return true;
}

}  // namespace

bool readClassicIpv4(const char* text, std::uint32_t& address) {
    std::uint32_t parts[4] = {};
    int count = 0;
    const char* at = text;
    for (;;) {
        // The count is tested first, so a fifth part never reaches parts[4].
        if (count == 4 || !readPart(at, parts[count])) return false;
        ++count;
        if (*at != '.') break;
        ++at;
    }
    if (*at != '\0' && !isBlank(*at)) return false;
    // Every part but the last is one byte; the last fills the bytes that remain.
    static constexpr std::uint32_t kLastPartLimit[4] = {0xffffffffu, 0xffffffu, 0xffffu, 0xffu};
    std::uint32_t value = 0;
    for (int i = 0; i < count - 1; ++i) {
        if (parts[i] > 0xff) return false;
        value |= parts[i] << (24 - 8 * i);
    }
    if (parts[count - 1] > kLastPartLimit[count - 1]) return false;
    address = value | parts[count - 1];
    return true;
}

}  // namespace os
