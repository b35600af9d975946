/*
 * Compares header names with only the ASCII letters folded, whatever the locale, and turns the
 * operator's setting text into a kind by trimming its blanks and trying three spellings in turn.
 */
#include "http/trusted_header.h"

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool sameHeaderName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// On false `kind` keeps its earlier value, so the result has to be checked first.
bool parseTrustedHeader(std::string_view text, TrustedHeader& kind) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    if (sameHeaderName(text, "PROXY")) {
        kind = TrustedHeader::ProxyProtocol;
    } else if (sameHeaderName(text, "X-Forwarded-For")) {
        kind = TrustedHeader::ForwardedFor;
    } else if (sameHeaderName(text, "X-Real-IP")) {
        kind = TrustedHeader::RealIp;
    } else {
        return false;
    }
    return true;
}
