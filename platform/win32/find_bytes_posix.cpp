/*
 * Hands the search to memmem and turns the pointer it returns into an offset; null becomes npos.
 */
#include "platform/win32/find_bytes.h"

#include <string.h>

namespace win32 {

std::size_t FindBytes(std::string_view haystack, std::string_view needle) {
    const void* hit = memmem(haystack.data(), haystack.size(), needle.data(), needle.size());
    return hit == nullptr ? std::string_view::npos : std::size_t(static_cast<const char*>(hit) - haystack.data());
}

}  // namespace win32
