#include "tracker/hand_out_order.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

// Each entry inserted before the item at index rand() % n, as the written hand-out does.
std::vector<std::size_t> insertedOneByOne(std::size_t count) {
    std::vector<std::size_t> order;
    for (std::size_t k = 0; k < count; ++k) {
        if (order.empty()) {
            order.push_back(k);
        } else {
            const std::size_t index = static_cast<unsigned>(std::rand()) % order.size();
            order.insert(order.begin() + static_cast<std::ptrdiff_t>(index), k);
        }
    }
    return order;
}

// The order must be the very one the inserts gave from the same draws, so an answer keeps its
// bytes for a given seed, and rand() must be left where the inserts left it.
TEST(HandOutOrder, GivesTheOrderOfInsertingAtRandomFromTheSameDraws) {
    for (std::size_t count : {0u, 1u, 2u, 3u, 7u, 64u, 1000u, 4097u}) {
        for (unsigned seed : {1u, 42u, 20261217u}) {
            std::srand(seed);
            const std::vector<std::size_t> expected = insertedOneByOne(count);
            const int nextExpected = std::rand();

            std::srand(seed);
            HandOutOrder order;
            order.draw(count);
            EXPECT_EQ(std::rand(), nextExpected) << count << " " << seed;
            std::vector<std::size_t> placed(count);
            for (std::size_t k = 0; k < count; ++k) placed[order.place(k)] = k;
            EXPECT_EQ(placed, expected) << count << " " << seed;
        }
    }
}

}  // namespace
