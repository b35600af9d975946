// The one reader of a decimal number at the start of a text (settings, query values, database
// columns): it saturates instead of overflowing, so no text can make it fail.
#pragma once

#include <cstdint>
#include <string_view>

// An optional sign and the decimal digits after it, from the first byte up to the first other
// byte. No digits give 0; a number beyond [low, high] gives the nearer end (low < 0 < high).
std::int64_t saturatedNumber(std::string_view text, std::int64_t low, std::int64_t high);

// saturatedNumber after any leading white space (" \t\n\v\f\r"), as the C library's readers skip it.
std::int64_t leadingNumber(std::string_view text, std::int64_t low, std::int64_t high);
