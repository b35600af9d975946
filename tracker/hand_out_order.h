// The order of the entries handed out in one answer: each entry taken goes in at a place drawn
// from rand() among those taken before it (before the item at index rand() % n, so never last once
// there is one). Worked out from the draws in n log n steps, instead of inserting into a vector,
// which moved entries quadratically with every peer of a large torrent.
// Thread: the loop thread only (it draws from the process's rand()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class HandOutOrder {
  public:
    // Draws from rand() exactly as inserting `count` entries one after another would, and sets
    // place(k), the index the k-th entry taken ends at once all are in.
    void draw(std::size_t count);
    std::uint32_t place(std::size_t k) const { return places_[k]; }

  private:
    std::vector<std::uint32_t> places_;  // the draws, then the final places
    std::vector<std::uint64_t> free_;    // one bit per place not given out yet
    std::vector<std::uint32_t> counts_;  // a Fenwick tree of the free places per word of free_
};
