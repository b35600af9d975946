#include "tracker/hand_out_order.h"

#include <cstdlib>

void HandOutOrder::draw(std::size_t count) {
    places_.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
        places_[k] = k == 0 ? 0 : static_cast<std::uint32_t>(static_cast<unsigned>(std::rand()) % k);
    }

    // The entries present after the k-th insertion keep their order through every later one, and
    // fill the places the later entries leave free: so, from the last entry back, each takes the
    // free place whose rank among the free places is its draw.
    free_.assign(count + 1, 0);
    for (std::size_t i = 1; i <= count; ++i) free_[i] = static_cast<std::uint32_t>(i & (~i + 1));
    std::size_t highBit = 1;
    while (highBit * 2 <= count) highBit *= 2;
    for (std::size_t k = count; k-- > 0;) {
        // The free place of rank places_[k] (0-based): the smallest position whose free count
        // before and at it exceeds the rank, found by descending the tree.
        std::size_t position = 0;
        std::uint32_t rank = places_[k];
        for (std::size_t step = highBit; step > 0; step /= 2) {
            const std::size_t next = position + step;
            if (next <= count && free_[next] <= rank) {
                position = next;
                rank -= free_[next];
            }
        }
        // `position` places are taken before it: the place is position (0-based), tree index position + 1.
        places_[k] = static_cast<std::uint32_t>(position);
        for (std::size_t i = position + 1; i <= count; i += i & (~i + 1)) --free_[i];
    }
}
