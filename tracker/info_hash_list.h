// Info hashes gathered by a walk over the peer table, held by value in one buffer, so that a list
// of a hundred thousand costs two allocations rather than one each, and their sort by info hash.
// Thread: the loop thread only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class InfoHashList {
public:
    void add(std::string_view infoHash) {
        bytes_.append(infoHash);
        ends_.push_back(bytes_.size());
    }
    std::size_t size() const { return ends_.size(); }
    // Valid until the next add.
    std::string_view operator[](std::size_t index) const {
        const std::size_t start = index == 0 ? 0 : ends_[index - 1];
        return std::string_view(bytes_).substr(start, ends_[index] - start);
    }
    void clear() {
        bytes_.clear();
        ends_.clear();
    }
    // The indexes of the list in ascending info hash order.
    void sortedOrder(std::vector<uint32_t>& order) const;

private:
    std::string bytes_;
    std::vector<std::size_t> ends_;
};

// Items in the order of their info hashes. The first eight bytes, read as one number, settle
// almost every comparison without reaching into the items' memory again.
template <typename Item, typename InfoHashOf>
void sortByInfoHash(std::vector<Item>& items, InfoHashOf infoHashOf) {
    struct Keyed {
        uint64_t prefix;
        Item item;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(items.size());
    for (Item& item : items) {
        const std::string_view key = infoHashOf(item);
        uint64_t prefix = 0;
        for (std::size_t i = 0; i < 8; ++i) {
            prefix = (prefix << 8) | (i < key.size() ? static_cast<uint8_t>(key[i]) : 0);
        }
        keyed.push_back(Keyed{prefix, item});
    }
    std::sort(keyed.begin(), keyed.end(), [&infoHashOf](const Keyed& a, const Keyed& b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        return infoHashOf(a.item) < infoHashOf(b.item);
    });
    for (std::size_t i = 0; i < keyed.size(); ++i) items[i] = keyed[i].item;
}
