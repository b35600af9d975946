/*
 * Sorts indexes instead of the hashes themselves, so the packed bytes and their ends stay put.
 */
#include "tracker/info_hash_list.h"

void InfoHashList::sortedOrder(std::vector<uint32_t>& order) const {
    order.resize(size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
    sortByInfoHash(order, [this](uint32_t index) { return (*this)[index]; });
}
