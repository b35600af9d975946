#include "platform/win32/codepage.h"

#include <gtest/gtest.h>

namespace {

TEST(Codepage, Utf8KeepsBytesThatDoNotConvert) {
    std::string bytes = "ok \xE7\xBB\x84 bad \xFF\xC3 end\xE2\x82";
    std::u16string wide = win32::BytesToWide(bytes, "UTF-8");
    EXPECT_EQ(wide.substr(0, 4), u"ok \u7EC4");
    EXPECT_EQ(wide[9], char16_t(0xDCFF));
    EXPECT_EQ(win32::WideToBytes(wide, "UTF-8"), bytes);
}

TEST(Codepage, EveryByteSurvivesARoundTrip) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(char(i));
    for (const char* codeset : {"UTF-8", "ISO-8859-1", "GB18030", "CP1252"})
        EXPECT_EQ(win32::WideToBytes(win32::BytesToWide(all, codeset), codeset), all) << codeset;
}

TEST(Codepage, OtherCodesetsConvertTheirCharacters) {
    EXPECT_EQ(win32::BytesToWide("\xE9", "ISO-8859-1"), u"\u00E9");
    EXPECT_EQ(win32::BytesToWide("\xD7\xE9\xBC\xFE", "GB18030"), u"\u7EC4\u4EF6");
    EXPECT_EQ(win32::WideToBytes(u"\u7EC4\u4EF6", "GB18030"), "\xD7\xE9\xBC\xFE");
    // Text the codeset cannot show becomes '?', one per character (a surrogate pair is one).
    EXPECT_EQ(win32::WideToBytes(u"a\u7EC4\U0001F600b", "ISO-8859-1"), "a??b");
    EXPECT_EQ(win32::WideToBytes(std::u16string(1, char16_t(0xD800)), "UTF-8"), "?");
}

TEST(Codepage, TheCLocaleCountsAsUtf8) {
    // The tests run under C.UTF-8 or C; either way the codeset is UTF-8.
    EXPECT_EQ(win32::AnsiCodeset(), "UTF-8");
    EXPECT_EQ(win32::AnsiToWide("\xE7\xBB\x84"), u"\u7EC4");
}

}  // namespace
