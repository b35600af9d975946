#include "tracker/registered_set.h"

#include <algorithm>
#include <vector>

#include "tracker/tracker.h"

namespace {

constexpr std::size_t kHexLength = 40;

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// 40 lower-case hexadecimal digits as their 20 bytes; false for any other text.
bool bytesOfHex(std::string_view hex, std::string& bytes) {
    if (hex.size() != kHexLength) return false;
    bytes.clear();
    for (std::size_t at = 0; at < kHexLength; at += 2) {
        const int high = hexDigit(hex[at]);
        const int low = hexDigit(hex[at + 1]);
        if (high < 0 || low < 0) return false;
        bytes.push_back(static_cast<char>(high << 4 | low));
    }
    return true;
}

}  // namespace

bool registeredInfoHash(std::string_view trackerAndinfo, std::string_view tracker, std::string& infoHash) {
    if (trackerAndinfo.size() <= kHexLength) return false;
    const std::size_t bar = trackerAndinfo.size() - kHexLength - 1;
    if (trackerAndinfo[bar] != '|') return false;
    if (tracker != "local" && trackerAndinfo.substr(0, bar) != tracker) return false;
    return bytesOfHex(trackerAndinfo.substr(bar + 1), infoHash);
}

std::string encodeRegisteredFile(const InfoHashSet& hashes) {
    std::vector<std::string_view> sorted(hashes.begin(), hashes.end());
    std::sort(sorted.begin(), sorted.end());
    std::string bytes;
    bytes.reserve(sorted.size() * (kHexLength + 1));
    for (std::string_view hash : sorted) {
        bytes += toHex(hash);
        bytes += '\n';
    }
    return bytes;
}

bool decodeRegisteredFile(std::string_view bytes, InfoHashSet& hashes) {
    hashes.clear();
    std::string hash;
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\n');
        if (end == std::string_view::npos || !bytesOfHex(bytes.substr(0, end), hash)) {
            hashes.clear();
            return false;
        }
        hashes.insert(hash);
        bytes.remove_prefix(end + 1);
    }
    return true;
}
