/*
 * Runs one table of texts through both readers and compares the results with the expected numbers.
 * Each row goes through leadingNumber with the 32-bit and the 64-bit limits, then through
 * saturatedNumber with the 64-bit ones. The same text thus shows where the narrower range clamps
 * and the wider one does not.
 */
#include "base/leading_number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string_view>

namespace {

constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();

// Each text read in the int32 range and in the int64 range, with and without leading white space
// allowed: the two readers differ only there.
TEST(LeadingNumber, SaturatesAtEitherEndAndSkipsWhiteSpaceOnlyWhenAsked) {
    const struct {
        std::string_view text;
        std::int64_t asInt32;
        std::int64_t asInt64;
        bool startsWithSpace;
    } cases[] = {
        {"", 0, 0, false},
        {"+", 0, 0, false},
        {"-0", 0, 0, false},
        {"42abc", 42, 42, false},
        {"-17 ", -17, -17, false},
        {" \t\n\v\f\r+8", 8, 8, true},
        {" -3", -3, -3, true},
        {"2147483647", 2147483647, 2147483647, false},
        {"2147483648", 2147483647, 2147483648LL, false},
        {"-2147483648", -2147483648LL, -2147483648LL, false},
        {"-2147483649", -2147483648LL, -2147483649LL, false},
        {"9223372036854775807", 2147483647, kMax64, false},
        {"9223372036854775808", 2147483647, kMax64, false},
        {"-9223372036854775808", -2147483648LL, kMin64, false},
        {"-99999999999999999999999999", -2147483648LL, kMin64, false},
        {"00000000000000000000000000012", 12, 12, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(leadingNumber(c.text, INT32_MIN, INT32_MAX), c.asInt32) << c.text;
        EXPECT_EQ(leadingNumber(c.text, kMin64, kMax64), c.asInt64) << c.text;
        // saturatedNumber stops at the first byte that is neither sign nor digit, so a leading
        // space gives 0: " -3" is -3 above and 0 here.
        EXPECT_EQ(saturatedNumber(c.text, kMin64, kMax64), c.startsWithSpace ? 0 : c.asInt64) << c.text;
    }
}

}  // namespace
