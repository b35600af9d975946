// The first place one run of bytes occurs in another, as the C library's memmem finds it (in time
// linear in the input, whatever bytes a client sends). Pure function; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace win32 {

// The offset of the first `needle` in `haystack`, or std::string_view::npos; 0 for an empty needle.
std::size_t FindBytes(std::string_view haystack, std::string_view needle);

}  // namespace win32
