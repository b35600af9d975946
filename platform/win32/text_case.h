// Upper-casing text as the system does for names compared without regard to case (file extensions).
// Surrogates stay as they are. Pure function; any thread.
#pragma once

#include <string>
#include <string_view>

namespace win32 {

std::u16string UpperCase(std::u16string_view text);

}  // namespace win32
