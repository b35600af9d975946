/*
 * Walks the header lines from first to last, remembers the value of the latest line with the
 * wanted name, and for X-Forwarded-For cuts that value down to what follows its last comma before
 * parsing it.
 */
#include "http/forwarded_header.h"

#include "http/header_block.h"

namespace {

std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

bool forwardedAddress(std::string_view lines, TrustedHeader kind, NetAddress& address) {
    const std::string_view wanted = kind == TrustedHeader::ForwardedFor ? "X-Forwarded-For" : "X-Real-IP";
    std::string_view value;
    bool found = false;
    while (!lines.empty()) {
        const std::string_view line = takeHeaderLine(lines);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !sameHeaderName(line.substr(0, colon), wanted)) continue;
        // Overwrites an earlier match, so the later of two lines decides even when its value turns
        // out to be no address.
        value = line.substr(colon + 1);
        found = true;
    }
    if (!found) return false;
    if (kind == TrustedHeader::ForwardedFor) {
        // Each proxy appends the address it took the connection from: the last one is the nearest's.
        const std::size_t comma = value.rfind(',');
        if (comma != std::string_view::npos) value = value.substr(comma + 1);
    }
    // An X-Real-IP value arrives here uncut, so one with a comma in it fails to parse.
    return parseNetAddress(trimmed(value), address);
}
