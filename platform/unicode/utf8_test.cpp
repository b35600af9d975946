#include "platform/unicode/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Shows the rejected byte itself, so a case can tell which bytes were refused and that the bytes
// after one are read afresh.
char16_t Marked(unsigned char byte) { return char16_t(0xE000 + byte); }

TEST(Utf8, ConvertsValidTextBothWays) {
    struct Case {
        std::string bytes;
        std::u16string text;
    };
    const Case cases[] = {
        {"", u""},
        {"plain", u"plain"},
        {"caf\xC3\xA9", u"caf\u00E9"},                         // two bytes
        {"\xE6\x97\xA5\xEF\xBF\xBF", u"\u65E5\uFFFF"},         // three bytes, highest of the plane
        {"\xF0\x9F\x8E\xB5 x", u"\U0001F3B5 x"},               // four bytes, a surrogate pair
        {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},                   // the last code point
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},  // zero is a character like any
    };
    for (const Case& c : cases) {
        EXPECT_EQ(unicode::Utf16FromUtf8(c.bytes), c.text) << c.bytes;
        EXPECT_EQ(unicode::Utf8FromUtf16(c.text), c.bytes) << c.bytes;
    }
}

TEST(Utf8, EachInvalidByteGoesToTheCallersRule) {
    struct Case {
        std::string bytes;
        std::u16string text;
    };
    const Case cases[] = {
        {"a\xFF!", u"a\uE0FF!"},
        {"\xC3", u"\uE0C3"},                                // cut at the end
        {"\xC3!", u"\uE0C3!"},                              // cut by a plain byte
        {"\x80\xBF", u"\uE080\uE0BF"},                      // stray continuations
        {"\xC0\xAF", u"\uE0C0\uE0AF"},                      // overlong slash
        {"\xE0\x9F\xBF", u"\uE0E0\uE09F\uE0BF"},            // overlong three bytes
        {"\xED\xA0\x80", u"\uE0ED\uE0A0\uE080"},            // encoded surrogate
        {"\xF4\x90\x80\x80", u"\uE0F4\uE090\uE080\uE080"},  // past U+10FFFF
        {"\xE2\x82\xC3\xA9", u"\uE0E2\uE082\u00E9"},        // a good sequence after a cut one
    };
    for (const Case& c : cases) EXPECT_EQ(unicode::Utf16FromUtf8(c.bytes, Marked), c.text) << c.bytes;
    EXPECT_EQ(unicode::Utf16FromUtf8("a\xFF\xC3"), u"a\uFFFD\uFFFD");
}

TEST(Utf8, EachUnpairedSurrogateGoesToTheCallersRule) {
    const std::u16string high(1, char16_t(0xD800)), low(1, char16_t(0xDC00));
    EXPECT_EQ(unicode::Utf8FromUtf16(high + u"x" + low), "\xEF\xBF\xBDx\xEF\xBF\xBD");
    EXPECT_EQ(unicode::Utf8FromUtf16(low + high), "\xEF\xBF\xBD\xEF\xBF\xBD");  // wrong order
    auto named = [](char16_t unit, std::string& out) { out += "<" + std::to_string(unsigned(unit)) + ">"; };
    EXPECT_EQ(unicode::Utf8FromUtf16(u"a" + high + high + low, named), "a<55296>\xF0\x90\x80\x80");
}

}  // namespace
