#include "http/forwarded_header.h"

namespace {

bool sameNameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// The header lines: after the first line, up to the blank line or the end of what was received.
std::string_view headerLines(std::string_view request) {
    const std::size_t firstEnd = request.find('\n');
    if (firstEnd == std::string_view::npos) return std::string_view();
    std::string_view lines = request.substr(firstEnd + 1);
    for (std::size_t at = 0; at < lines.size();) {
        std::size_t end = lines.find('\n', at);
        if (end == std::string_view::npos) end = lines.size();
        if (trimmed(lines.substr(at, end - at)).empty()) return lines.substr(0, at);
        at = end + 1;
    }
    return lines;
}

}  // namespace

bool headerBlockComplete(std::string_view request) {
    const std::size_t firstEnd = request.find('\n');
    if (firstEnd == std::string_view::npos) return false;
    return request.find("\n\n", firstEnd) != std::string_view::npos ||
           request.find("\n\r\n", firstEnd) != std::string_view::npos;
}

bool forwardedAddress(std::string_view request, NetAddress& address) {
    std::string_view forwardedFor;
    std::string_view realIp;
    bool haveForwardedFor = false;
    bool haveRealIp = false;
    const std::string_view lines = headerLines(request);
    for (std::size_t at = 0; at < lines.size();) {
        std::size_t end = lines.find('\n', at);
        if (end == std::string_view::npos) end = lines.size();
        const std::string_view line = lines.substr(at, end - at);
        at = end + 1;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = line.substr(colon + 1);
        if (sameNameIgnoringCase(name, "X-Forwarded-For")) {
            forwardedFor = value;
            haveForwardedFor = true;
        } else if (sameNameIgnoringCase(name, "X-Real-IP")) {
            realIp = value;
            haveRealIp = true;
        }
    }
    if (haveForwardedFor) {
        const std::size_t comma = forwardedFor.rfind(',');
        const std::string_view last = comma == std::string_view::npos ? forwardedFor : forwardedFor.substr(comma + 1);
        return parseNetAddress(trimmed(last), address);
    }
    return haveRealIp && parseNetAddress(trimmed(realIp), address);
}
