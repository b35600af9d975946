/*
 * Checks both conversions: valid text survives the round trip, invalid bytes come through as
 * characters of equal number, and lone surrogates are replaced.
 */
#include "torrentreader/text.h"

#include <gtest/gtest.h>

#include <string>

namespace torrentreader {
namespace {

TEST(Text, ConvertsValidUtf8BothWays) {
    const std::string samples[] = {"", "plain", "caf\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC",
                                   "\xF0\x9F\x8E\xB5 music"};
    for (const std::string& s : samples) EXPECT_EQ(utf16ToUtf8(utf8ToUtf16(s)), s) << s;
    // Four UTF-8 bytes become a surrogate pair, two UTF-16 units.
    EXPECT_EQ(utf8ToUtf16("\xF0\x9F\x8E\xB5"), u"\U0001F3B5");
    EXPECT_EQ(utf8ToUtf16("caf\xC3\xA9"), u"caf\u00E9");
}

TEST(Text, KeepsInvalidBytesAsTheCharactersOfTheSameNumber) {
    struct Case {
        std::string bytes;
        std::u16string text;
    };
    // A rejected sequence falls back byte by byte, so ED A0 80 yields three characters, not one.
    const Case cases[] = {
        {"caf\xE9", u"caf\u00E9"},               // Latin-1 name
        {"\xC3", u"\u00C3"},                      // cut sequence
        {"\xC0\xAF", u"\u00C0\u00AF"},            // overlong slash
        {"\xED\xA0\x80", u"\u00ED\u00A0\u0080"},  // encoded surrogate
        {"\xF4\x90\x80\x80", u"\u00F4\u0090\u0080\u0080"},  // past U+10FFFF
        {"a\xFF" "b", u"a\u00FFb"},
    };
    for (const Case& c : cases) EXPECT_EQ(utf8ToUtf16(c.bytes), c.text);
}

TEST(Text, ReplacesUnpairedSurrogates) {
    EXPECT_EQ(utf16ToUtf8(std::u16string(1, char16_t(0xD800)) + u"x"), "\xEF\xBF\xBDx");
    EXPECT_EQ(utf16ToUtf8(u"x" + std::u16string(1, char16_t(0xDC00))), "x\xEF\xBF\xBD");
}

}  // namespace
}  // namespace torrentreader
