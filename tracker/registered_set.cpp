#include "tracker/registered_set.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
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

bool isZero(std::string_view hash) { return hash.find_first_not_of('\0') == std::string_view::npos; }

}  // namespace

InfoHashSet::InfoHashSet(std::initializer_list<std::string_view> hashes) {
    for (std::string_view hash : hashes) insert(hash);
}

std::size_t InfoHashSet::find(std::string_view hash) const {
    std::uint64_t start = 0;
    std::memcpy(&start, hash.data(), sizeof start);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = start & mask;; at = (at + 1) & mask) {
        const Slot& slot = slots_[at];
        if (std::memcmp(slot.data(), hash.data(), slot.size()) == 0 || isZero({slot.data(), slot.size()})) return at;
    }
}

bool InfoHashSet::contains(std::string_view hash) const {
    if (hash.size() != 20) return false;
    if (isZero(hash)) return holdsZero_;
    if (slots_.empty()) return false;
    const Slot& slot = slots_[find(hash)];
    return std::memcmp(slot.data(), hash.data(), slot.size()) == 0;
}

bool InfoHashSet::insert(std::string_view hash) {
    if (hash.size() != 20 || contains(hash)) return false;
    ++size_;
    if (isZero(hash)) {
        holdsZero_ = true;
        return true;
    }
    if (2 * size_ > slots_.size()) grow();
    std::memcpy(slots_[find(hash)].data(), hash.data(), 20);
    return true;
}

void InfoHashSet::grow() {
    std::vector<Slot> old(std::max<std::size_t>(16, 2 * slots_.size()));
    old.swap(slots_);
    for (const Slot& slot : old) {
        const std::string_view hash(slot.data(), slot.size());
        if (!isZero(hash)) std::memcpy(slots_[find(hash)].data(), slot.data(), slot.size());
    }
}

void InfoHashSet::clear() { *this = InfoHashSet(); }

std::vector<std::string_view> InfoHashSet::hashes() const {
    static constexpr char kZero[20] = {};
    std::vector<std::string_view> all;
    all.reserve(size_);
    if (holdsZero_) all.emplace_back(kZero, sizeof kZero);
    for (const Slot& slot : slots_) {
        if (!isZero({slot.data(), slot.size()})) all.emplace_back(slot.data(), slot.size());
    }
    return all;
}

bool InfoHashSet::operator==(const InfoHashSet& other) const {
    if (size_ != other.size_) return false;
    const std::vector<std::string_view> all = hashes();
    return std::all_of(all.begin(), all.end(), [&other](std::string_view hash) { return other.contains(hash); });
}

bool registeredInfoHash(std::string_view trackerAndinfo, std::string_view tracker, std::string& infoHash) {
    if (trackerAndinfo.size() <= kHexLength) return false;
    const std::size_t bar = trackerAndinfo.size() - kHexLength - 1;
    if (trackerAndinfo[bar] != '|') return false;
    if (tracker != "local" && trackerAndinfo.substr(0, bar) != tracker) return false;
    return bytesOfHex(trackerAndinfo.substr(bar + 1), infoHash);
}

std::string encodeRegisteredFile(const InfoHashSet& hashes) {
    std::vector<std::string_view> sorted = hashes.hashes();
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
