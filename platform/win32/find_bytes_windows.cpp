#include "platform/win32/find_bytes.h"

#include <algorithm>
#include <functional>

namespace win32 {

// The system's C library has no memmem: Boyer-Moore, whose good-suffix rule keeps the search for a
// first occurrence linear.
std::size_t FindBytes(std::string_view haystack, std::string_view needle) {
    if (needle.empty()) return 0;
    auto hit = std::search(haystack.begin(), haystack.end(), std::boyer_moore_searcher(needle.begin(), needle.end()));
    return hit == haystack.end() ? std::string_view::npos : std::size_t(hit - haystack.begin());
}

}  // namespace win32
