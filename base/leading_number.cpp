#include "base/leading_number.h"

namespace {

bool isWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::int64_t saturatedNumber(std::string_view text, std::int64_t low, std::int64_t high) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulate as a negative number, whose range reaches the lowest limit; the magnitude stops
    // growing once past the limit, so long digit runs cannot overflow.
    const std::int64_t floor = negative ? low : -high;
    std::int64_t accumulated = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        if (accumulated < (floor + digit) / 10) {
            accumulated = floor;
        } else {
            accumulated = accumulated * 10 - digit;
        }
    }
    return negative ? accumulated : -accumulated;
}

std::int64_t leadingNumber(std::string_view text, std::int64_t low, std::int64_t high) {
    std::size_t i = 0;
    while (i < text.size() && isWhiteSpace(text[i])) ++i;
    return saturatedNumber(text.substr(i), low, high);
}
