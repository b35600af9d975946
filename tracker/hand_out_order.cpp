#include "tracker/hand_out_order.h"

#include <bit>
#include <cstdlib>

// The package runs on any x86-64, whose baseline has no popcount instruction: each popcount would
// be a library call. The draw is built twice, with and without the instruction, and the loader
// picks the one the processor can run (an ifunc: ELF targets only). Not under the thread sanitizer,
// whose instrumented resolver would run in the loader before the sanitizer's runtime is up.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VOSSA_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define VOSSA_THREAD_SANITIZER 1
#endif
#if defined(__x86_64__) && defined(__ELF__) && !defined(VOSSA_THREAD_SANITIZER)
#define VOSSA_WITH_POPCOUNT_INSTRUCTION __attribute__((target_clones("popcnt", "default")))
#else
#define VOSSA_WITH_POPCOUNT_INSTRUCTION
#endif

namespace {

// The position (0-63) of the set bit of `word` that has `rank` set bits below it. Inlined, so it
// takes the instruction set of the draw's build.
[[gnu::always_inline]] inline unsigned selectBit(std::uint64_t word, std::uint32_t rank) {
    unsigned base = 0;
    for (unsigned width = 32; width > 0; width /= 2) {
        const std::uint64_t low = word & ((std::uint64_t{1} << width) - 1);
        const auto count = static_cast<std::uint32_t>(std::popcount(low));
        if (rank >= count) {
            rank -= count;
            word >>= width;
            base += width;
        } else {
            word = low;
        }
    }
    return base;
}

}  // namespace

VOSSA_WITH_POPCOUNT_INSTRUCTION void HandOutOrder::draw(std::size_t count) {
    places_.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
        places_[k] = k == 0 ? 0 : static_cast<std::uint32_t>(static_cast<unsigned>(std::rand()) % k);
    }

    // The entries present after the k-th insertion keep their order through every later one, and
    // fill the places the later entries leave free: so, from the last entry back, each takes the
    // free place whose rank among the free places is its draw. The free places are bits of 64-bit
    // words, with a Fenwick tree of free counts per word: small enough to stay in the cache.
    const std::size_t words = (count + 63) / 64;
    free_.assign(words, ~std::uint64_t{0});
    if (count % 64 != 0) free_.back() = (std::uint64_t{1} << (count % 64)) - 1;
    counts_.assign(words + 1, 0);
    for (std::size_t i = 1; i <= words; ++i) {
        counts_[i] += static_cast<std::uint32_t>(std::popcount(free_[i - 1]));
        const std::size_t parent = i + (i & (~i + 1));
        if (parent <= words) counts_[parent] += counts_[i];
    }
    const std::size_t highBit = words == 0 ? 0 : std::bit_floor(words);
    for (std::size_t k = count; k-- > 0;) {
        // The word holding the free place of rank places_[k] (0-based), found by descending the tree.
        std::size_t word = 0;
        std::uint32_t rank = places_[k];
        for (std::size_t step = highBit; step > 0; step /= 2) {
            const std::size_t next = word + step;
            if (next <= words && counts_[next] <= rank) {
                word = next;
                rank -= counts_[next];
            }
        }
        const unsigned bit = selectBit(free_[word], rank);
        places_[k] = static_cast<std::uint32_t>(word * 64 + bit);
        free_[word] &= ~(std::uint64_t{1} << bit);
        for (std::size_t i = word + 1; i <= words; i += i & (~i + 1)) --counts_[i];
    }
}
